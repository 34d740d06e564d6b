// The container reader and the CRC against files the simulation's writer
// makes, in the V6 copy of the module.
#include "Drivers/Ristel/FirmwareContainer.h"
#include "Simulation/Firmware/FirmwareFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace ristel;
using sim::firmware::Bytes;
using sim::firmware::Record;
using sim::firmware::SbnWriter;

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Record DataRecord(uint32_t address, Bytes data) { return sim::firmware::MakeRecord(0, address, std::move(data)); }

// ---- CRC-16 ----

TEST(FirmwareCrcTest, CheckValues)
{
    const Bytes check = Text("123456789");
    EXPECT_EQ(firmware_crc16(check.data(), ULONG(check.size()), FALSE), 0x31C3);
    EXPECT_EQ(firmware_crc16(nullptr, 0, FALSE), 0);
    EXPECT_EQ(firmware_crc16(nullptr, 0, TRUE), 0);
    const Bytes zero(FIRMWARE_FLASH_IMAGE_SIZE, 0);
    EXPECT_EQ(firmware_crc16(zero.data(), ULONG(zero.size()), FALSE), 0);
    EXPECT_EQ(firmware_crc16(zero.data(), ULONG(zero.size()), TRUE), 0);
}

// The driver's table form against the simulation's bit-by-bit form, at
// lengths around the window the partial form leaves out.
TEST(FirmwareCrcTest, AgreesWithTheBitwiseFormAroundTheWindow)
{
    const Bytes image = sim::firmware::Pattern(FIRMWARE_FLASH_IMAGE_SIZE, 11);
    for (ULONG length : {ULONG{1}, ULONG{0x6FFF}, ULONG{0x7000}, ULONG{0x7001}, ULONG{0x7800}, ULONG{0x8000},
                         ULONG{0x8001}, FIRMWARE_FLASH_IMAGE_SIZE}) {
        const std::span<const uint8_t> part(image.data(), length);
        EXPECT_EQ(firmware_crc16(image.data(), length, FALSE), sim::firmware::Crc16(part, false)) << length;
        EXPECT_EQ(firmware_crc16(image.data(), length, TRUE), sim::firmware::Crc16(part, true)) << length;
    }
}

TEST(FirmwareCrcTest, PartialFormIsTheCrcOfTheBytesAroundTheWindow)
{
    const Bytes image = sim::firmware::Pattern(0x9000, 5);
    Bytes outside(image.begin(), image.begin() + 0x7000);
    outside.insert(outside.end(), image.begin() + 0x8000, image.end());
    EXPECT_EQ(firmware_crc16(image.data(), ULONG(image.size()), TRUE),
              firmware_crc16(outside.data(), ULONG(outside.size()), FALSE));
}

// ---- The V5 in-memory reader ----

struct ReadRecords {
    bool headerOk = false;
    std::vector<SBN_RECORD_HEADER> headers;
    Bytes data;
    ULONG remaining = 0;
};

ReadRecords ReadAll(const Bytes& file)
{
    ReadRecords out;
    const UCHAR* cursor = file.data();
    out.remaining = ULONG(file.size());
    SBN_RECORD_HEADER h;
    const UCHAR* data = nullptr;
    USHORT sum = 0;
    out.headerOk = sbn_read_header(&cursor, &out.remaining, &h, &data, &sum);
    if (!out.headerOk)
        return out;
    while (sbn_read_record(&cursor, &out.remaining, &h, &data, &sum)) {
        out.headers.push_back(h);
        if (h.Type == SBN_TYPE_DATA)
            out.data.insert(out.data.end(), data, data + h.Length);
        if (h.Type == SBN_TYPE_END)
            break;
    }
    return out;
}

TEST(SbnMemoryReaderTest, RoundTripOfAClassicFirmwareFile)
{
    sim::firmware::ClassicFirmware spec;
    spec.codeSize = 5000;
    spec.startAddress = 0x00100400;
    const ReadRecords r = ReadAll(sim::firmware::BuildClassicFirmware(spec));
    ASSERT_TRUE(r.headerOk);
    EXPECT_EQ(r.data, sim::firmware::ClassicFirmwareCode(spec));
    ASSERT_EQ(r.headers.size(), 5u);   // three data records, start, end
    EXPECT_EQ(+r.headers[0].Address, spec.loadAddress);
    EXPECT_EQ(+r.headers[1].Address, spec.loadAddress + 1760);
    EXPECT_EQ(+r.headers[2].Length, 5000 - 2 * 1760);
    EXPECT_EQ(+r.headers[3].Type, SBN_TYPE_START);
    EXPECT_EQ(+r.headers[3].Address, 0x00100400u);
    EXPECT_EQ(+r.headers[4].Type, SBN_TYPE_END);
    EXPECT_EQ(r.remaining, 0u);
}

TEST(SbnMemoryReaderTest, WithoutAChecksumAskedForTheSumIsNotLookedAt)
{
    const Bytes file = SbnWriter().Add(DataRecord(4, Bytes{1, 2}).WithSum(0x1234)).Build();
    const UCHAR* cursor = file.data();
    ULONG remaining = ULONG(file.size());
    SBN_RECORD_HEADER h;
    const UCHAR* data = nullptr;
    USHORT sum = 0;
    EXPECT_FALSE(sbn_read_record(&cursor, &remaining, &h, &data, &sum));
    EXPECT_TRUE(sbn_read_record(&cursor, &remaining, &h, &data, nullptr));
    EXPECT_EQ(data, file.data() + 8);
    EXPECT_EQ(remaining, 0u);
}

struct MalformedCase {
    const char* name;
    Bytes file;
};

Bytes OneRecordCut(size_t keep)
{
    Bytes file = SbnWriter().Data(0x10, Bytes(20, 0x5A)).Build();
    file.resize(keep);
    return file;
}

Bytes WithSumOff(int delta)
{
    Record r = DataRecord(0x10, Bytes(20, 0x5A));
    r.sum = uint16_t(sim::firmware::RecordSum(r) + delta);
    return SbnWriter().Add(r).Build();
}

// Every case fails and leaves cursor and remaining as they were.
TEST(SbnMemoryReaderTest, MalformedRecordsAreRefused)
{
    const std::vector<MalformedCase> cases = {
        {"empty input", Bytes{}},
        {"truncated header", OneRecordCut(7)},
        {"header only", OneRecordCut(8)},
        {"data cut", OneRecordCut(8 + 19)},
        {"sum missing", OneRecordCut(8 + 20)},
        {"sum cut", OneRecordCut(8 + 20 + 1)},
        {"sum one too high", WithSumOff(1)},
        {"sum one too low", WithSumOff(-1)},
        {"length beyond the input",
         SbnWriter().Add(DataRecord(0x10, Bytes(20, 1)).WithDeclaredLength(1000)).Build()},
        {"record over the per-record maximum", SbnWriter().Data(0x10, Bytes(1761, 2)).Build()},
        {"record the V6 reader takes", SbnWriter().Data(0x10, Bytes(2048, 3)).Build()},
        {"largest length field",
         SbnWriter().Add(DataRecord(0x10, Bytes(4, 1)).WithDeclaredLength(0xFFFF)).Build()},
    };
    for (const MalformedCase& c : cases) {
        const UCHAR* cursor = c.file.data();
        ULONG remaining = ULONG(c.file.size());
        SBN_RECORD_HEADER h{};
        const UCHAR* data = nullptr;
        USHORT sum = 0;
        EXPECT_FALSE(sbn_read_record(&cursor, &remaining, &h, &data, &sum)) << c.name;
        EXPECT_EQ(cursor, c.file.data()) << c.name;
        EXPECT_EQ(remaining, c.file.size()) << c.name;
    }
}

TEST(SbnMemoryReaderTest, LargestRecordIsTaken)
{
    const Bytes file = SbnWriter().Data(0x10, Bytes(1760, 7)).Build();
    const UCHAR* cursor = file.data();
    ULONG remaining = ULONG(file.size());
    SBN_RECORD_HEADER h;
    const UCHAR* data = nullptr;
    USHORT sum = 0;
    ASSERT_TRUE(sbn_read_record(&cursor, &remaining, &h, &data, &sum));
    EXPECT_EQ(+h.Length, 1760);
    EXPECT_EQ(remaining, 0u);
}

// ---- Header records: which text each driver takes ----

struct HeaderCase {
    const char* name;
    Record record;
    bool v5;
    bool v6;
};

Record HeaderRecord(std::string_view text, bool withZero)
{
    Bytes data = Text(text);
    if (withZero)
        data.push_back(0);
    return sim::firmware::MakeRecord(sim::firmware::kRecordHeader, 0, data);
}

TEST(SbnHeaderTest, EachDriverTakesItsTexts)
{
    using namespace sim::firmware;
    Record trailing = HeaderRecord(kHeaderGmbh, true);
    trailing.data.insert(trailing.data.end(), {'x', 'y', 0});
    Record dataType = HeaderRecord(kHeaderGmbh, true);
    dataType.type = kRecordData;
    const std::vector<HeaderCase> cases = {
        {"GmbH", HeaderRecord(kHeaderGmbh, true), true, true},
        {"GmbH, little endian", HeaderRecord(kHeaderGmbhLittleEndian, true), true, true},
        {"AG, little endian", HeaderRecord(kHeaderAgLittleEndian, true), true, true},
        {"GmbH with bytes after its zero", trailing, true, true},
        {"maker name alone", HeaderRecord("Structured Binary Format, Corvane", true), true, false},
        {"GmbH without its zero", HeaderRecord(kHeaderGmbh, false), true, false},
        {"AG without little endian", HeaderRecord("Structured Binary Format, Corvane AG", true), true, false},
        {"maker name cut short", HeaderRecord("Structured Binary Format, Corvan", false), false, false},
        {"other text", HeaderRecord("Some other format", true), false, false},
        {"empty text", HeaderRecord("", false), false, false},
        {"data record type", dataType, false, false},
    };
    for (const HeaderCase& c : cases) {
        const Bytes file = SbnWriter().Add(c.record).Build();
        const UCHAR* cursor = file.data();
        ULONG remaining = ULONG(file.size());
        SBN_RECORD_HEADER h{};
        const UCHAR* data = nullptr;
        EXPECT_EQ(bool(sbn_read_header(&cursor, &remaining, &h, &data, nullptr)), c.v5) << c.name;

        SBN_RECORD_HEADER h6{c.record.type, 0, USHORT(c.record.data.size())};
        EXPECT_EQ(bool(hw_pci_check_sbn_header(&h6, c.record.data.data())), c.v6) << c.name;
    }
}

TEST(SbnHeaderTest, V5HeaderNeedsItsSum)
{
    Record r = HeaderRecord(sim::firmware::kHeaderGmbh, true);
    r.sum = uint16_t(sim::firmware::RecordSum(r) ^ 1);
    const Bytes file = SbnWriter().Add(r).Build();
    const UCHAR* cursor = file.data();
    ULONG remaining = ULONG(file.size());
    SBN_RECORD_HEADER h;
    const UCHAR* data = nullptr;
    EXPECT_FALSE(sbn_read_header(&cursor, &remaining, &h, &data, nullptr));
}

// ---- The V6 reader over a byte source ----

// Hands out the bytes at most `chunk` at a time; after `failAt` bytes a
// read fails with `failure`.
struct MemorySource {
    const Bytes* bytes;
    size_t at = 0;
    size_t chunk = SIZE_MAX;
    size_t failAt = SIZE_MAX;
    NTSTATUS failure = STATUS_SUCCESS;

    static NTSTATUS Read(PVOID context, PVOID buffer, ULONG length, PULONG bytesRead)
    {
        auto* self = static_cast<MemorySource*>(context);
        *bytesRead = 0;
        if (self->at >= self->failAt)
            return self->failure;
        const size_t n = std::min({size_t(length), self->bytes->size() - self->at, self->chunk,
                                   self->failAt - self->at});
        std::copy_n(self->bytes->begin() + ptrdiff_t(self->at), n, static_cast<UCHAR*>(buffer));
        self->at += n;
        *bytesRead = ULONG(n);
        return n == 0 ? STATUS_END_OF_FILE : STATUS_SUCCESS;
    }
    SBN_SOURCE Source() { return SBN_SOURCE{&MemorySource::Read, this}; }
};

TEST(SbnSourceReaderTest, RoundTripInSmallPieces)
{
    sim::firmware::ClassicFirmware spec;
    spec.codeSize = 4100;
    spec.recordSize = 2048;
    const Bytes file = sim::firmware::BuildClassicFirmware(spec);
    MemorySource src{&file, 0, 3};
    const SBN_SOURCE source = src.Source();
    Bytes data(SBN_MAX_RECORD_LENGTH_V6);
    SBN_RECORD_HEADER h;
    USHORT sum = 0;
    SBN_READ_DETAIL detail;

    ASSERT_EQ(sbn_read_record_from(&source, SBN_MAX_RECORD_LENGTH_V6, data.data(), &h, &sum, &detail), SBN_READ_OK);
    EXPECT_TRUE(hw_pci_check_sbn_header(&h, data.data()));
    Bytes code;
    std::vector<USHORT> types;
    do {
        ASSERT_EQ(sbn_read_record_from(&source, SBN_MAX_RECORD_LENGTH_V6, data.data(), &h, &sum, &detail),
                  SBN_READ_OK);
        types.push_back(h.Type);
        if (h.Type == SBN_TYPE_DATA)
            code.insert(code.end(), data.begin(), data.begin() + h.Length);
    } while (h.Type != SBN_TYPE_END);
    EXPECT_EQ(code, sim::firmware::ClassicFirmwareCode(spec));
    EXPECT_EQ(types, (std::vector<USHORT>{0, 0, 0, SBN_TYPE_START, SBN_TYPE_END}));
    EXPECT_EQ(src.at, file.size());
}

struct SourceCase {
    const char* name;
    Bytes file;
    size_t failAt;
    SBN_READ_RESULT result;
    NTSTATUS status;
    ULONG length;
};

TEST(SbnSourceReaderTest, EachFailureSaysWhereItStopped)
{
    const Bytes good = SbnWriter().Data(0x10, Bytes(20, 0x5A)).Build();
    auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + ptrdiff_t(n)); };
    constexpr NTSTATUS kIoError = STATUS_INSUFFICIENT_RESOURCES;
    const std::vector<SourceCase> cases = {
        {"empty file", Bytes{}, SIZE_MAX, SBN_READ_SHORT_HEADER, STATUS_END_OF_FILE, 0},
        {"truncated header", cut(5), SIZE_MAX, SBN_READ_SHORT_HEADER, STATUS_END_OF_FILE, 5},
        {"read error in the header", good, 4, SBN_READ_SHORT_HEADER, kIoError, 4},
        {"record over the maximum", SbnWriter().Data(0x10, Bytes(2049, 1)).Build(), SIZE_MAX,
         SBN_READ_INVALID_LENGTH, STATUS_SUCCESS, 2049},
        {"data cut", cut(8 + 11), SIZE_MAX, SBN_READ_SHORT_DATA, STATUS_END_OF_FILE, 11},
        {"sum missing", cut(8 + 20), SIZE_MAX, SBN_READ_SHORT_CHECKSUM, STATUS_END_OF_FILE, 0},
        {"sum cut", cut(8 + 20 + 1), SIZE_MAX, SBN_READ_SHORT_CHECKSUM, STATUS_END_OF_FILE, 1},
        {"sum one off", WithSumOff(1), SIZE_MAX, SBN_READ_CHECKSUM_ERROR, STATUS_SUCCESS, 2},
    };
    for (const SourceCase& c : cases) {
        MemorySource src{&c.file, 0, SIZE_MAX, c.failAt, kIoError};
        const SBN_SOURCE source = src.Source();
        Bytes data(SBN_MAX_RECORD_LENGTH_V6, 0xEE);
        SBN_RECORD_HEADER h;
        USHORT sum = 0;
        SBN_READ_DETAIL detail;
        EXPECT_EQ(sbn_read_record_from(&source, SBN_MAX_RECORD_LENGTH_V6, data.data(), &h, &sum, &detail), c.result)
            << c.name;
        EXPECT_EQ(detail.Status, c.status) << c.name;
        EXPECT_EQ(detail.Length, c.length) << c.name;
        if (c.result == SBN_READ_INVALID_LENGTH) {
            EXPECT_EQ(data, Bytes(SBN_MAX_RECORD_LENGTH_V6, 0xEE)) << "nothing read into the buffer";
        }
    }
}

TEST(SbnSourceReaderTest, MaximumIsTheCallersBuffer)
{
    const Bytes file = SbnWriter().Data(0x10, Bytes(2048, 9)).Build();
    for (USHORT maximum : {SBN_MAX_RECORD_LENGTH_V6, SBN_MAX_RECORD_LENGTH_V5}) {
        MemorySource src{&file};
        const SBN_SOURCE source = src.Source();
        Bytes data(maximum);
        SBN_RECORD_HEADER h;
        USHORT sum = 0;
        SBN_READ_DETAIL detail;
        EXPECT_EQ(sbn_read_record_from(&source, maximum, data.data(), &h, &sum, &detail),
                  maximum == 2048 ? SBN_READ_OK : SBN_READ_INVALID_LENGTH);
    }
}

// ---- Firmware file names ----

TEST(FirmwareFileNameTest, OnlyPlainNamesInTheFolder)
{
    struct Case {
        std::u16string name;
        bool valid;
    };
    const std::vector<Case> cases = {
        {u"pbpci.sbn", true},
        {u"DP FMS 5.20.bin", true},
        {u"fw.v1.bin", true},
        {std::u16string(255, u'a'), true},
        {std::u16string(u"pbpci.sbn") + u'\0', true},   // registry terminator counted
        {u"", false},
        {std::u16string(256, u'a'), false},
        {u"..", false},
        {u"fw..bin", false},
        {u"..\\registry.db", false},
        {u"sub\\fw.bin", false},
        {u"sub/fw.bin", false},
        {u"\\fw.bin", false},
        {u"C:fw.bin", false},
        {u"C:\\Windows\\fw.bin", false},
        {u"fw.bin:stream", false},
        {std::u16string(u"fw") + u'\0' + u"x.bin", false},
    };
    for (const Case& c : cases) {
        UNICODE_STRING s{USHORT(c.name.size() * 2), USHORT(c.name.size() * 2), const_cast<PWSTR>(c.name.data())};
        EXPECT_EQ(bool(firmware_file_name_valid(&s)), c.valid) << c.name.size();
    }
    EXPECT_FALSE(firmware_file_name_valid(nullptr));
    UNICODE_STRING noBuffer{};
    EXPECT_FALSE(firmware_file_name_valid(&noBuffer));
}

} // namespace
