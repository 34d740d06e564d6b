// The data set's stored record: version 4 as written, versions 1 to 4 read
// from bytes laid out by hand, and the failures that leave a cleared data
// set.
#include "Quamber/Core/tests/DataSetSupport.h"

#include "Platform/Testing/TestNames.h"
#include "Quamber/Xml/CxmlElement.h"

#include <gtest/gtest.h>

namespace {

using namespace coretest;

// The bus parameters of the records below: every field different.
constexpr TdsBusParameters kBus = {2, ioBaudRate1m5, 100, 3, 20, 300, 1, 70000, 2, 12, -5};

// Appends the eleven bus fields as 32-bit values in the order the loader reads them. Negative
// fields such as MaxDelay −5 go in as their two's-complement bits, so the same bytes come back as
// the same LONG. It returns the builder so calls can be chained after it.
RecordBytes& BusParameters(RecordBytes& bytes)
{
    for (LONG value : {kBus.MasterAddress, kBus.BaudRate, kBus.HighestAddress, kBus.MaxRetryCount,
                       kBus.GapUpdateRate, kBus.SlotTime, kBus.QuietTime, kBus.TargetRotationTime, kBus.SetupTime,
                       kBus.MinDelay, kBus.MaxDelay})
        bytes.U32(static_cast<uint32_t>(value));
    return bytes;
}

// A record of the version with narrow (1-3) or wide (4) strings.
std::vector<uint8_t> Record(uint32_t version, uint32_t channels = 1)
{
    RecordBytes bytes;
    // Narrow strings in the ANSI code page (1252): these characters are
    // their own low byte there.
    auto text = [&](const std::u16string& s) -> RecordBytes& {
        if (version >= 4)
            return bytes.Wide(s);
        std::string narrow;
        for (char16_t c : s)
            narrow.push_back(static_cast<char>(c));
        return bytes.Narrow(narrow);
    };
    // The field order below is the one the loader expects: version, device tag, audit switch,
    // channel count, channel id, board name, bus parameters, then the fields that later versions
    // add.
    bytes.U32(version);
    text(u"Dev\u00C4");
    bytes.Bool(true);
    bytes.U32(channels);
    text(u"Chan");
    text(u"Board3");
    BusParameters(bytes);
    // A version-1 record stops after the bus parameters. The loader then keeps its default channel
    // tag "Channel", as the Version1 case expects.
    if (version >= 2)
        text(u"Tag");
    // Version 3 adds the scan range. 0x105 keeps only its low byte, 0x05, which gives the expected
    // start address 5; the end address is 90.
    if (version >= 3)
        bytes.U32(0x105).U32(90);   // only the low 8 bits count
    return bytes.Bytes();
}

// A version-4 record with the four strings given (device tag, channel id,
// board name, channel tag).
std::vector<uint8_t> WideRecord(const std::u16string& deviceTag, const std::u16string& channelId,
                                const std::u16string& boardName, const std::u16string& channelTag)
{
    RecordBytes bytes;
    // Unlike Record, the audit switch is off and the scan range is 0 to 126. That way, only the
    // string under test can make the load fail.
    bytes.U32(4).Wide(deviceTag).Bool(false).U32(1).Wide(channelId).Wide(boardName);
    BusParameters(bytes);
    bytes.Wide(channelTag).U32(0).U32(126);
    return bytes.Bytes();
}

struct LoadCase {
    std::string name;
    uint32_t version;
    std::u16string channelTag;
    BYTE scanStart;
    BYTE scanEnd;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class DataSetLoad : public DataSetTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(DataSetLoad, ReadsTheRecordOfItsVersion)
{
    const LoadCase& c = GetParam();
    CdsDataSetPtr d = NewDataSet();
    // The stream is at position 0, so Load reads the whole record from its first byte.
    d->Load(StreamOf(Record(c.version)).Get());
    EXPECT_EQ(Std(d->GetDeviceTag()), u"Dev\u00C4");
    EXPECT_TRUE(d->IsAuditTrailEnabled());
    EXPECT_EQ(Std(d->GetChannelId()), u"Chan");
    EXPECT_EQ(Std(d->GetBoardName()), u"Board3");
    // Comparing whole structures shows that every bus field, each with a different value, lands in
    // its own slot.
    EXPECT_EQ(d->GetConfiguration(), kBus);
    EXPECT_EQ(Std(d->GetChannelTag()), c.channelTag);
    EXPECT_EQ(d->GetScanStartAddress(), c.scanStart);
    EXPECT_EQ(d->GetScanEndAddress(), c.scanEnd);
    // Load leaves the data set unmodified, unlike New, which marks it modified.
    EXPECT_FALSE(d->IsModified());
    EXPECT_TRUE(environment_->GetLogger()->IsAuditTrailStarted());   // the loaded switch is followed
}

// Versions 1 and 2 have no scan fields and load the defaults 0 and 126. Versions 3 and 4 load 5
// and 90, the low byte of 0x105 and 90.
INSTANTIATE_TEST_SUITE_P(Versions, DataSetLoad,
                         ::testing::Values(LoadCase{"Version1", 1, u"Channel", 0, 126},
                                           LoadCase{"Version2", 2, u"Tag", 0, 126},
                                           LoadCase{"Version3", 3, u"Tag", 5, 90},
                                           LoadCase{"Version4", 4, u"Tag", 5, 90}),
                         plat::testing::CaseName());

struct BadRecord {
    std::string name;
    std::vector<uint8_t> bytes;
    HRESULT code;
};
void PrintTo(const BadRecord& c, std::ostream* os) { *os << c.name; }

class DataSetBadRecord : public DataSetTest, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(DataSetBadRecord, FailsAndLeavesTheDataSetCleared)
{
    CdsDataSetPtr d = NewDataSet();
    // A non-default channel tag set before the load lets the test see what a failed load does with
    // it.
    d->SetChannelTag(u"Kept");
    // CodeOf turns the exception thrown by Load into its HRESULT. Each case gives one exact code.
    EXPECT_EQ(CodeOf([&] { d->Load(StreamOf(GetParam().bytes).Get()); }), GetParam().code);
    EXPECT_EQ(Std(d->GetDeviceTag()), u"");
    EXPECT_EQ(Std(d->GetChannelId()), u"");
    EXPECT_EQ(Std(d->GetBoardName()), u"");
    // After a failed load, the data set holds the same values that Clear leaves: empty names,
    // default bus parameters at 93.75k, scan end 126 and the audit trail off.
    EXPECT_EQ(d->GetConfiguration(), GetDefaultBusParameters(ioBaudRate93k75));
    EXPECT_EQ(d->GetScanEndAddress(), 126);
    EXPECT_FALSE(d->IsAuditTrailEnabled());
    // What stays (the channel tag) is a text every document carries.
    EXPECT_TRUE(CxmlElement::IsDocumentText(d->GetChannelTag()));
}

std::vector<uint8_t> Truncated(std::vector<uint8_t> bytes, size_t drop)
{
    // drop must not be larger than the record. Record(4) minus 4 bytes removes exactly the final
    // scan-end U32.
    bytes.resize(bytes.size() - drop);
    return bytes;
}

// Versions 0 and 5 fail with DS_E_VERSION before anything else is read. Channel counts 0 and 2
// both fail with E_FAIL, so only a count of 1 loads in these records. A short or empty stream, or
// a string length of 0x7FFFFFF0 with no bytes after it, also gives E_FAIL.
INSTANTIATE_TEST_SUITE_P(
    Records, DataSetBadRecord,
    ::testing::Values(BadRecord{"Version0", RecordBytes().U32(0).Bytes(), DS_E_VERSION},
                      BadRecord{"Version5", Record(5), DS_E_VERSION},
                      BadRecord{"TwoChannels", Record(4, 2), E_FAIL},
                      BadRecord{"NoChannels", Record(3, 0), E_FAIL},
                      BadRecord{"Empty", {}, E_FAIL},
                      BadRecord{"ScanEndMissing", Truncated(Record(4), 4), E_FAIL},
                      BadRecord{"StringLongerThanTheStream", RecordBytes().U32(4).U32(0x7FFFFFF0).Bytes(), E_FAIL},
                      // Texts no parameter document could carry are refused as they are read.
                      BadRecord{"DeviceTagWithAControlCharacter", WideRecord(std::u16string(u"Dev") + char16_t(0x0001), u"C", u"B", u"T"),
                                E_INVALIDARG},
                      BadRecord{"ChannelIdWithUFFFE", WideRecord(u"D", std::u16string(u"C") + char16_t(0xFFFE), u"B", u"T"), E_INVALIDARG},
                      BadRecord{"BoardNameWithALoneSurrogate",
                                WideRecord(u"D", u"C", std::u16string(u"B") + char16_t(0xD800), u"T"), E_INVALIDARG},
                      BadRecord{"ChannelTagWithANul", WideRecord(u"D", u"C", u"B", std::u16string(u"T\0ag", 4)),
                                E_INVALIDARG},
                      BadRecord{"NarrowBoardNameWithAControlCharacter",
                                RecordBytes().U32(1).Narrow("D").Bool(false).U32(1).Narrow("C").Narrow("B\x02").Bytes(),
                                E_INVALIDARG}),
    plat::testing::CaseName());

// The expected bytes are built by hand in the loader's own field order. This makes the test check
// the exact layout, not just a round trip.
TEST_F(DataSetTest, AStoredRecordIsVersion4LaidOutAsExpected)
{
    CdsDataSetPtr d = NewDataSet();
    d->SetConfiguration(kBus);
    d->SetBoardName(u"B\u00E9");
    d->SetChannelTag(u"T");
    d->SetScanStartAddress(7);
    d->SetScanEndAddress(99);
    CCmComPtr<IStream> stream = EmptyStream();
    // false asks Store to leave the modified flag as it is.
    d->Store(stream.Get(), false);
    RecordBytes expected;
    expected.U32(4).Wide(u"Quamber").Bool(false).U32(1).Wide(u"Channel").Wide(u"B\u00E9");
    BusParameters(expected).Wide(u"T").U32(7).U32(99);
    const std::vector<uint8_t> bytes = BytesOf(stream.Get());
    EXPECT_EQ(bytes, expected.Bytes());
    // The fixed part is 77 bytes: version 4, four string lengths 16, bool 1, channel count 4, bus
    // fields 44, and scan start and end 8. The wide strings add 2 × (7 + 7 + 2 + 1) = 34 bytes,
    // for 111 in all.
    EXPECT_EQ(bytes.size(), 77u + 2 * (7 + 7 + 2 + 1));
    EXPECT_TRUE(d->IsModified());   // clear-dirty not asked for
}

TEST_F(DataSetTest, AStoredDataSetLoadsBackEqual)
{
    CdsDataSetPtr d = NewDataSet();
    d->SetConfiguration(kBus);
    d->SetScanStartAddress(3);
    d->EnableAuditTrail();
    CCmComPtr<IStream> stream = EmptyStream();
    // true makes Store clear the modified flag once the record is written.
    d->Store(stream.Get(), true);
    EXPECT_FALSE(d->IsModified());
    // This second data set gets the fixture's environment, as NewDataSet does, but it is never
    // attached to the DTM object.
    CdsDataSetPtr loaded = CdsDataSet::Create();
    loaded->SetEnvironment(environment_);
    loaded->Load(StreamOf(BytesOf(stream.Get())).Get());
    EXPECT_EQ(Std(loaded->GetDeviceTag()), Std(d->GetDeviceTag()));
    EXPECT_EQ(Std(loaded->GetChannelId()), Std(d->GetChannelId()));
    EXPECT_EQ(Std(loaded->GetChannelTag()), Std(d->GetChannelTag()));
    EXPECT_EQ(Std(loaded->GetBoardName()), Std(d->GetBoardName()));
    EXPECT_EQ(loaded->GetConfiguration(), d->GetConfiguration());
    EXPECT_EQ(loaded->GetScanStartAddress(), 3);
    // The scan end was never set, so the default 126 comes back through the record.
    EXPECT_EQ(loaded->GetScanEndAddress(), 126);
    // The audit switch set by EnableAuditTrail travels through the record's bool field.
    EXPECT_TRUE(loaded->IsAuditTrailEnabled());
}

} // namespace
