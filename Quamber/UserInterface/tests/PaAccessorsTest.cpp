// PA decoders on fixed big-endian bytes, the block accessors' reading order
// and parsing, and the manufacturer table.
#include "Quamber/UserInterface/AxPaAccessors.h"
#include "Quamber/UserInterface/tests/DeviceFakes.h"

#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace axtest {
namespace {

// Each UTF-16 unit below 0x80 is kept as one char and every other unit becomes '?', so the checks
// compare ASCII only. The loop runs to GetLength, so zeros inside the text are kept.
std::string Utf8(const CCmString& text)
{
    std::string out;
    for (ULONG i = 0; i < text.GetLength(); ++i) {
        const char16_t c = text.c_str()[i];
        out += c < 0x80 ? char(c) : '?';
    }
    return out;
}

struct DecodeCase {
    const char* name;
    Bytes bytes;
    std::function<std::string(const CCmByteBuffer&)> decode;
    // decode turns the buffer into a string the test can compare; each decoder reads from offset
    // 0.
    std::string expected;   // the decoded value, when error is S_OK
    HRESULT error = S_OK;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

std::string Num(unsigned long v) { return std::to_string(v); }

const auto kU8 = [](const CCmByteBuffer& b) { return Num(PaDecodeUnsigned8(b, 0)); };
const auto kU16 = [](const CCmByteBuffer& b) { return Num(PaDecodeUnsigned16(b, 0)); };
// The four bytes go into a fixed array and only the first and last are reported; longer data is
// accepted, while three bytes fail with E_FAIL.
const auto kOctet4 = [](const CCmByteBuffer& b) {
    std::array<BYTE, 4> out{};
    PaDecodeOctetString(b, 0, out);
    return Num(out[0]) + "," + Num(out[3]);
};
// The brackets make the padding visible, blanks and zeros alike.
const auto kVisible16 = [](const CCmByteBuffer& b) { return "[" + Utf8(PaDecodeVisibleString(b, 0, 16)) + "]"; };
const auto kMode = [](const CCmByteBuffer& b) {
    const TpaMode m = PaDecodeMode(b, 0);
    return Num(m.actual) + "," + Num(m.permitted) + "," + Num(m.normal);
};
// Four big-endian 16-bit values; the last one, 0x01 0x00, is 256.
const auto kAlarm = [](const CCmByteBuffer& b) {
    const TpaAlarmSummary a = PaDecodeAlarmSummary(b, 0);
    return Num(a.current) + "," + Num(a.unacknowledged) + "," + Num(a.unreported) + "," + Num(a.disabled);
};
const auto kBlock = [](const CCmByteBuffer& b) {
    const TpaBlockObject o = PaDecodeBlockObject(b, 0);
    return Num(o.blockObject) + "," + Num(o.ddReference) + "," + Num(o.ddRevision) + "," + Num(o.profile[0]) + "," +
           Num(o.profile[1]) + "," + Num(o.profileRevision) + "," + Num(o.numberOfParameters) + "," +
           Num(o.addressOfView1) + "," + Num(o.numberOfViews);
};

// Traced against the expected text: byte 1 gives 1; bytes 4 to 7 give 0x01020304 = 16909060;
// 0x0005 gives 5; the profile bytes give 64 and 2; 0x0302 gives 770; 0x001A gives 26; 0x0100 gives
// 256; and the last byte gives 4. Bytes 0, 2, 3 and 14 are not reported. Cut after 11 bytes, the
// data ends inside the profile and fails with E_FAIL; cut after 19, only the last byte is missing
// and it fails with E_INVALIDARG.
const Bytes kBlockObject = {0, 1, 2, 3, 0x01, 0x02, 0x03, 0x04, 0x00, 0x05, 0x40, 0x02,
                            0x03, 0x02, 9, 0x00, 0x1A, 0x01, 0x00, 4};

class PaDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PaDecode, ReadsBigEndianValuesOrFails)
{
    const DecodeCase& c = GetParam();
    if (c.error == S_OK) {
        EXPECT_EQ(c.decode(Buffer(c.bytes)), c.expected);
        return;
    }
    try {
        c.decode(Buffer(c.bytes));
        ADD_FAILURE() << "no failure";
    } catch (const CCmException& e) {
        EXPECT_EQ(e.GetCode(), c.error);
    }
}

// The numeric decoders fail with E_INVALIDARG on short data, while the octet and visible strings
// fail with E_FAIL; a 16-byte visible string needs all 16 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, PaDecode,
    ::testing::Values(
        DecodeCase{"u8", {7, 9}, kU8, "7"},
        DecodeCase{"u8 empty", {}, kU8, "", E_INVALIDARG},
        DecodeCase{"u16 big endian", {0x01, 0x02}, kU16, "258"},
        DecodeCase{"u16 one byte", {0x01}, kU16, "", E_INVALIDARG},
        DecodeCase{"octet string longer data", {1, 2, 3, 4, 5}, kOctet4, "1,4"},
        DecodeCase{"octet string short", {1, 2, 3}, kOctet4, "", E_FAIL},
        DecodeCase{"visible string keeps blanks", Text("ABC", 16), kVisible16, "[ABC             ]"},
        DecodeCase{"visible string keeps zeros", Text("1.0", 16, '\0'), kVisible16,
                   std::string("[1.0") + std::string(13, '\0') + "]"},
        DecodeCase{"visible string short", Text("ABC", 15), kVisible16, "", E_FAIL},
        DecodeCase{"mode", {0x08, 0x98, 0x08}, kMode, "8,152,8"},
        DecodeCase{"mode short", {0x08, 0x98}, kMode, "", E_INVALIDARG},
        DecodeCase{"alarm summary", {0, 1, 0, 2, 0, 3, 0x01, 0x00}, kAlarm, "1,2,3,256"},
        DecodeCase{"alarm summary short", {0, 1, 0, 2, 0, 3, 0x01}, kAlarm, "", E_INVALIDARG},
        DecodeCase{"block object", kBlockObject, kBlock, "1,16909060,5,64,2,770,26,256,4"},
        DecodeCase{"block object short profile", Bytes(kBlockObject.begin(), kBlockObject.begin() + 11), kBlock, "",
                   E_FAIL},
        DecodeCase{"block object short", Bytes(kBlockObject.begin(), kBlockObject.begin() + 19), kBlock, "",
                   E_INVALIDARG}),
    plat::testing::CaseName());

TEST(PaDecode, VisibleStringConvertsFromCodePage1252)
{
    Bytes bytes = Text("x", 16);
    bytes[0] = 0x80;   // the euro sign in 1252
    bytes[1] = 0xFC;   // u umlaut
    const CCmString text = PaDecodeVisibleString(Buffer(bytes), 0, 16);
    // Each byte becomes one UTF-16 unit, so the length stays 16 even after conversion.
    ASSERT_EQ(text.GetLength(), 16u);
    EXPECT_EQ(text.c_str()[0], u'\u20AC');
    EXPECT_EQ(text.c_str()[1], u'\u00FC');
}

CCmArray<ULONG> Objects(std::initializer_list<ULONG> list)
{
    CCmArray<ULONG> objects;
    for (ULONG r : list)
        objects.Append(r);
    return objects;
}

// Each parameter is stored at start plus its relative index within the slot; the access by
// reference creates the entry in the map.
ObjectStore PhysicalBlockAt(BYTE slot, BYTE start)
{
    ObjectStore store;
    auto at = [&](ULONG r) -> Bytes& { return store.objects[{slot, BYTE(start + r)}]; };
    at(PA_REL_TAG_DESC) = Text("TT-301", 32);
    at(PA_REL_SOFTWARE_REVISION) = Text("1.0", 16);
    at(PA_REL_HARDWARE_REVISION) = Text("HW2", 16);
    PutU16(at(PA_REL_DEVICE_MAN_ID), 42);
    at(PA_REL_DEVICE_ID) = Text("ABC", 16);
    at(PA_REL_DEVICE_SER_NUM) = Text("0815", 16);
    at(PA_REL_DESCRIPTOR) = Text("descriptor", 32);
    at(PA_REL_DEVICE_MESSAGE) = Text("message", 32);
    PutU16(at(PA_REL_ST_REV), 7);
    return store;
}

TEST(PaBlockAccessor, ReadsTheListedObjectsInOrderAtStartPlusRelativeIndex)
{
    CCmRef<AccessorDriver> owner = new AccessorDriver(PhysicalBlockAt(1, 16));
    // Relative indexes 2, 9 and 8 with start 16 are read at 18, 25 and 24, in the order of the
    // list and not sorted.
    CCmRef<CpaPhysicalBlockAccessor> accessor = new CpaPhysicalBlockAccessor({1, 16, 30}, Objects({2, 9, 8}));
    owner->RunToEnd(*accessor);
    ASSERT_EQ(owner->reads.size(), 3u);
    EXPECT_EQ(owner->reads[0], (ObjectKey{1, 18}));
    EXPECT_EQ(owner->reads[1], (ObjectKey{1, 25}));
    EXPECT_EQ(owner->reads[2], (ObjectKey{1, 24}));
    EXPECT_EQ(accessor->GetResult(), S_OK);
    EXPECT_EQ(owner->completions, 1);
    const TpaPhysicalBlock block = accessor->GetData();
    EXPECT_EQ(Utf8(block.softwareRevision), "1.0             ");
    EXPECT_EQ(Utf8(block.hardwareRevision), "HW2             ");
    EXPECT_EQ(block.tagDescription[1], 'T');
    // Parameters that are not in the list are never read and stay zero.
    EXPECT_EQ(block.deviceManufacturerId, 0);   // not in the list
}

TEST(PaBlockAccessor, DecodesEveryParameterTheDeviceInformationReads)
{
    CCmRef<AccessorDriver> owner = new AccessorDriver(PhysicalBlockAt(2, 100));
    CCmRef<CpaPhysicalBlockAccessor> accessor =
        new CpaPhysicalBlockAccessor({2, 100, 30}, Objects({1, 2, 9, 8, 10, 11, 12, 20, 21}));
    owner->RunToEnd(*accessor);
    ASSERT_EQ(accessor->GetResult(), S_OK);
    const TpaPhysicalBlock block = accessor->GetData();
    EXPECT_EQ(block.staticRevision, 7);
    EXPECT_EQ(block.deviceManufacturerId, 42);
    EXPECT_EQ(Utf8(block.deviceId), "ABC             ");
    EXPECT_EQ(Utf8(block.deviceSerialNumber), "0815            ");
    EXPECT_EQ(block.descriptor[0], 'd');
    EXPECT_EQ(block.deviceMessage[6], 'e');
}

TEST(PaBlockAccessor, EmptyListCompletesAtOnceWithoutReading)
{
    // No objects and no reads: the accessor still completes exactly once with S_OK.
    CCmRef<AccessorDriver> owner = new AccessorDriver({});
    CCmRef<CpaPhysicalBlockAccessor> accessor = new CpaPhysicalBlockAccessor({1, 16, 30}, Objects({}));
    owner->RunToEnd(*accessor);
    EXPECT_TRUE(owner->reads.empty());
    EXPECT_EQ(accessor->GetResult(), S_OK);
    EXPECT_EQ(owner->completions, 1);
}

struct FailureCase {
    const char* name;
    ObjectStore store;
    CCmArray<ULONG> objects;
    HRESULT result;
    // The number of reads sent before the failure ends the accessor; no read follows a failure.
    size_t reads;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PaBlockAccessorFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PaBlockAccessorFailure, EndsTheAccessorWithTheCode)
{
    const FailureCase& c = GetParam();
    CCmRef<AccessorDriver> owner = new AccessorDriver(c.store);
    CCmRef<CpaPhysicalBlockAccessor> accessor = new CpaPhysicalBlockAccessor({1, 16, 30}, c.objects);
    owner->RunToEnd(*accessor);
    EXPECT_EQ(accessor->GetResult(), c.result);
    EXPECT_EQ(owner->reads.size(), c.reads);
    EXPECT_EQ(owner->completions, 1);
}

ObjectStore WithShortObject()
{
    ObjectStore store = PhysicalBlockAt(1, 16);
    // The device id is one byte short of its 16-byte visible string, which makes its decode fail.
    store.objects[{1, 16 + PA_REL_DEVICE_ID}] = Text("ABC", 15);
    return store;
}
ObjectStore WithDeviceError(HRESULT local)
{
    ObjectStore store = PhysicalBlockAt(1, 16);
    store.errors[{1, 16 + PA_REL_HARDWARE_REVISION}] = local;
    return store;
}

// A device error keeps its local code when it has one, and an S_OK local code becomes E_FAIL. In
// the last case, 16 + 250 = 266 does not fit in a byte index, so the second entry fails before any
// read is sent, which leaves one read.
INSTANTIATE_TEST_SUITE_P(
    Cases, PaBlockAccessorFailure,
    ::testing::Values(FailureCase{"unknown relative index", PhysicalBlockAt(1, 16), Objects({2, 26, 8}), E_FAIL, 2},
                      FailureCase{"short visible string", WithShortObject(), Objects({2, 11, 12}), E_FAIL, 2},
                      FailureCase{"device error with local code", WithDeviceError(HRESULT(0xE0000040)),
                                  Objects({2, 9, 8}), HRESULT(0xE0000040), 2},
                      FailureCase{"device error without local code", WithDeviceError(S_OK), Objects({2, 9, 8}),
                                  E_FAIL, 2},
                      FailureCase{"index past the slot", PhysicalBlockAt(1, 16), Objects({2, 250}),
                                  CM_E_INDEX_OUT_OF_RANGE, 1}),
    plat::testing::CaseName());

TEST(PaBlockAccessor, StrayResponsesChangeNothing)
{
    CCmRef<AccessorDriver> owner = new AccessorDriver(PhysicalBlockAt(1, 16));
    CCmRef<CpaPhysicalBlockAccessor> accessor = new CpaPhysicalBlockAccessor({1, 16, 30}, Objects({10}));
    // Run sends the single read and leaves it open, so the answers that follow arrive while a
    // request is pending.
    accessor->Run(owner.Get());
    ASSERT_TRUE(owner->Outstanding());
    Bytes other;
    PutU16(other, 99);
    // An answer and an error under another transaction id than the open read are ignored, and the
    // accessor keeps running.
    accessor->ReadComplete(CCmGuid(true), Buffer(other));
    accessor->TransactionError(CCmGuid(true), E_FAIL, 0, 0, 0, 0);
    EXPECT_EQ(accessor->GetState(), DEV_ACCESSOR_RUNNING);
    owner->AnswerAll(*accessor);
    EXPECT_EQ(accessor->GetResult(), S_OK);
    EXPECT_EQ(accessor->GetData().deviceManufacturerId, 42);
}

TEST(PaBlockAccessor, RunAgainStartsFromAnEmptyRecordAndCompletesOnce)
{
    CCmRef<AccessorDriver> owner = new AccessorDriver(PhysicalBlockAt(1, 16));
    CCmRef<CpaPhysicalBlockAccessor> accessor = new CpaPhysicalBlockAccessor({1, 16, 30}, Objects({10}));
    owner->RunToEnd(*accessor);
    ASSERT_EQ(accessor->GetData().deviceManufacturerId, 42);
    // A second Run clears the record before reading again, and completion is counted a second
    // time.
    accessor->Run(owner.Get());
    EXPECT_EQ(accessor->GetData().deviceManufacturerId, 0);
    owner->AnswerAll(*accessor);
    EXPECT_EQ(owner->completions, 2);
}

TEST(PaManufacturer, NamesFromTheTable)
{
    const std::pair<USHORT, const char16_t*> known[] = {
        {1, u"Acromag"}, {5, u"Elsag Bailey"}, {18, u"Elsag Bailey"}, {22, u"Elsag Bailey"},
        {17, u"Endress+Hauser"}, {26, u"ABB Automation Products GmbH"}, {42, u"SIEMENS AG"},
        {118, u"Action Instruments"}, {137, u"Action Instruments"}, {160, u"Fieldbus International"},
        {256, u"R\u00FCeger"}, {274, u"Baum\u00FCller N\u00FCrnberg El.GmbhCo"}, {279, u"CORVANE AG"},
        {1488, u"BEKA associates Ltd."}, {7556, u"Elomatic"}, {65535, u"PNO"}};
    for (const auto& [id, name] : known) {
        TpaManufacturer m;
        ASSERT_TRUE(PaGetManufacturerName(id, m)) << id;
        EXPECT_EQ(m.id, id);
        EXPECT_EQ(std::u16string(m.name.c_str()), std::u16string(name)) << id;
    }
    // 146-159, 257-273, 281, 282 and 287 have no name here (README).
    for (USHORT id : {0, 4, 146, 159, 161, 257, 273, 281, 282, 287, 65534}) {
        TpaManufacturer m{7, u"kept"};
        EXPECT_FALSE(PaGetManufacturerName(id, m)) << id;
        EXPECT_EQ(m.id, 7);
    }
}

} // namespace
} // namespace axtest
