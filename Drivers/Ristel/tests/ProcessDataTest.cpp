// The data device against the simulated protocol firmware's slave table and
// process image (no bus cycle: the tests deliver inputs and hold semaphores
// themselves): reads and writes by byte offset, the request-record codes,
// the data-indication list, outputs held back by a busy semaphore, inputs
// fetched again later, and the firmware's faults.
#include "Drivers/Ristel/ProtocolLayout.h"
#include "Drivers/Ristel/tests/ChannelFixture.h"
#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ristel::testing {
namespace {

using sim::boards::ProtocolSlave;
using sim::boards::SemaphoreHalf;
namespace pm = protocolmem;

constexpr uint8_t kStation = 5;
constexpr ULONG kInputs = 8;
constexpr ULONG kOutputs = 5;
// Laid out by the firmware: inputs of station 5 at 0, station 9's at 8, then the outputs.
constexpr ULONG kOutputOffset = 12;
const std::vector<UCHAR> kInputData{1, 2, 3, 4, 5, 6, 7, 8};

ULONG ReadOffset(ULONG station, ULONG offset, bool outputArea = false)
{
    return (station << V6_DATA_STATION_SHIFT) | offset | (outputArea ? V6_DATA_OUTPUT_AREA : 0);
}

class ProcessDataTest : public ChannelTest {
protected:
    // Channel open in mode 0, station 5 (8 in, 5 out) and station 9 (4 in,
    // no outputs) in the table, station 5 in data exchange with its inputs.
    void OpenReady()
    {
        OpenBoth();
        ASSERT_EQ(OpenDevice(u"Data", kReadWrite, &data_), STATUS_SUCCESS);
        ASSERT_EQ(OpenChannel(0, 1), STATUS_SUCCESS);
        ASSERT_TRUE(Firmware().PublishSlaves({ProtocolSlave{kStation, kInputs, kOutputs}, ProtocolSlave{9, 4, 0}}));
        ASSERT_TRUE(Firmware().DeliverInputs(kStation, kInputData));
        Quiet();
    }
    std::vector<UCHAR> Image(ULONG offset, size_t length)
    {
        std::vector<UCHAR> bytes(length);
        Board().Dpram().ReadBytes(pm::PROCESS_IMAGE + offset, bytes.data(), length);
        return bytes;
    }
    std::vector<UCHAR> Got(const Pending& p) { return {p.buffer.begin(), p.buffer.begin() + ptrdiff_t(p.bytes)}; }
    v6_data_info DataInfo()
    {
        Pending& p = Control(data_, IOCTL_KOLMA_GET_DATA_INFO, nullptr, 0, V6_DATA_INFO_SIZE);
        EXPECT_EQ(Result(p), STATUS_SUCCESS);
        EXPECT_EQ(p.bytes, V6_DATA_INFO_SIZE);
        v6_data_info info{};
        std::memcpy(&info, p.buffer.data(), sizeof info);
        return info;
    }
    bool Listed(const v6_data_info& info, ULONG station) { return (info.NewInputs[station / 8] >> (station % 8)) & 1; }

    PFILE_OBJECT data_ = nullptr;
};

TEST_F(ProcessDataTest, InputsAreReadByByteOffsetAfterTheirIndication)
{
    OpenReady();
    const v6_data_info info = DataInfo();
    EXPECT_TRUE(Listed(info, kStation));
    EXPECT_FALSE(Listed(info, 9));
    // Delivered once.
    EXPECT_FALSE(Listed(DataInfo(), kStation));

    Pending& all = ReadAt(data_, ReadOffset(kStation, 0), 100);
    ASSERT_EQ(Result(all), STATUS_SUCCESS);
    EXPECT_EQ(Got(all), kInputData);
    Pending& tail = ReadAt(data_, ReadOffset(kStation, 6), 8);
    ASSERT_EQ(Result(tail), STATUS_SUCCESS);
    EXPECT_EQ(Got(tail), (std::vector<UCHAR>{7, 8}));
}

TEST_F(ProcessDataTest, OutputsAreWrittenToBothImagesAndReadBack)
{
    OpenReady();
    Pending& write = WriteAt(data_, ReadOffset(kStation, 1), {0xA1, 0xA2, 0xA3, 0xA4});
    ASSERT_EQ(Result(write), STATUS_SUCCESS);
    EXPECT_EQ(write.bytes, 4u);
    EXPECT_EQ(Image(kOutputOffset, kOutputs), (std::vector<UCHAR>{0, 0xA1, 0xA2, 0xA3, 0xA4}));
    // Bit 15 of a write's offset is not the station's.
    ASSERT_EQ(Result(WriteAt(data_, ReadOffset(kStation, 0, true), {0xB0})), STATUS_SUCCESS);
    Pending& read = ReadAt(data_, ReadOffset(kStation, 0, true), 16);
    ASSERT_EQ(Result(read), STATUS_SUCCESS);
    EXPECT_EQ(Got(read), (std::vector<UCHAR>{0xB0, 0xA1, 0xA2, 0xA3, 0xA4}));
    // The host semaphore was given back.
    EXPECT_EQ(Board().Dpram().Read8(pm::SLAVE_TABLE + kStation * pm::SLAVE_ENTRY_SIZE), 0u);
}

struct WriteCase {
    const char* name;
    uint8_t station;
    ULONG offset;
    std::vector<UCHAR> data;
    NTSTATUS status;
    ULONG_PTR bytes;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class DataWriteTest : public ProcessDataTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(DataWriteTest, RefusedOrIgnoredWritesLeaveTheImage)
{
    const WriteCase& c = GetParam();
    OpenReady();
    const std::vector<UCHAR> before = Image(0, 32);
    Pending& write = WriteAt(data_, ReadOffset(c.station, c.offset), c.data);
    EXPECT_EQ(Result(write), c.status);
    EXPECT_EQ(write.bytes, c.bytes);
    EXPECT_EQ(Image(0, 32), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataWriteTest,
    ::testing::Values(
        WriteCase{"BeyondTheOutputs", kStation, 2, {1, 2, 3, 4}, VeskStatus(VESK_ERR_INVALID_DATA_SIZE), 0},
        WriteCase{"OffsetAtTheEnd", kStation, kOutputs, {1}, VeskStatus(VESK_ERR_INVALID_DATA_OFFSET), 0},
        WriteCase{"NothingWritten", kStation, 0, {}, STATUS_SUCCESS, 0},
        WriteCase{"SlaveNotInDataExchange", 9, 0, {1}, STATUS_SUCCESS, 1},
        WriteCase{"StationOutsideTheTable", 126, 0, {1}, VeskStatus(VESK_ERR_INVALID_SLAVE_ADDRESS), 0}),
    plat::testing::CaseName());

struct ReadCase {
    const char* name;
    ULONG byteOffset;
    ULONG length;
    NTSTATUS status;
    ULONG_PTR bytes;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class DataReadTest : public ProcessDataTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(DataReadTest, EndsAsTheAreaAllows)
{
    const ReadCase& c = GetParam();
    OpenReady();
    Pending& read = ReadAt(data_, c.byteOffset, c.length);
    EXPECT_EQ(Result(read), c.status);
    EXPECT_EQ(read.bytes, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataReadTest,
    ::testing::Values(ReadCase{"MoreThanTheInputs", ReadOffset(kStation, 0), 100, STATUS_SUCCESS, kInputs},
                      ReadCase{"OutputArea", ReadOffset(kStation, 3, true), 100, STATUS_SUCCESS, kOutputs - 3},
                      ReadCase{"Station126", ReadOffset(126, 0), 8, VeskStatus(VESK_ERR_INVALID_SLAVE_ADDRESS), 0},
                      ReadCase{"OffsetAtTheEnd", ReadOffset(kStation, kInputs), 8,
                               VeskStatus(VESK_ERR_INVALID_DATA_OFFSET), 0},
                      ReadCase{"NotInDataExchange", ReadOffset(9, 0), 8,
                               VeskStatus(vesk_slave_not_in_data_exchange), 0}),
    plat::testing::CaseName());

TEST_F(ProcessDataTest, RequestRecordsReadAndWriteFromOffsetZero)
{
    OpenReady();
    std::vector<UCHAR> request(8, 0);
    request[0] = kStation;
    request[4] = 100;
    Pending& read = Control(data_, IOCTL_KOLMA_READ_SLAVE_DATA, request.data(), 8, 8 + 100);
    ASSERT_EQ(Result(read), STATUS_SUCCESS);
    EXPECT_EQ(read.bytes, 8u + kInputs);
    v6_slave_data_request header{};
    std::memcpy(&header, read.buffer.data(), sizeof header);
    EXPECT_EQ(header.Length, kInputs);
    EXPECT_EQ(std::vector<UCHAR>(read.buffer.begin() + 8, read.buffer.begin() + 16), kInputData);

    const std::vector<UCHAR> write{kStation, 0, 0, 0, 3, 0, 0, 0, 0xC1, 0xC2, 0xC3};
    ASSERT_EQ(Result(Control(data_, IOCTL_KOLMA_WRITE_SLAVE_DATA, write.data(), ULONG(write.size()), 0)),
              STATUS_SUCCESS);
    EXPECT_EQ(Image(kOutputOffset, 3), (std::vector<UCHAR>{0xC1, 0xC2, 0xC3}));
}

// Lengths near the top of the u32 range must not wrap past the buffer checks.
struct RecordCase {
    const char* name;
    ULONG code;
    ULONG length;
    ULONG inLength;
    ULONG outLength;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordLengthTest : public ProcessDataTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordLengthTest, IsRefusedBeforeAnyCopy)
{
    const RecordCase& c = GetParam();
    OpenReady();
    const std::vector<UCHAR> before = Image(0, 32);
    std::vector<UCHAR> input(std::max<ULONG>(c.inLength, 8), 0xEE);
    v6_slave_data_request header{kStation, c.length};
    std::memcpy(input.data(), &header, sizeof header);
    Pending& p = Control(data_, c.code, input.data(), c.inLength, c.outLength);
    EXPECT_EQ(Result(p), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(p.bytes, 0u);
    EXPECT_EQ(Image(0, 32), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordLengthTest,
    ::testing::Values(RecordCase{"ReadWrappingLength", IOCTL_KOLMA_READ_SLAVE_DATA, 0xFFFFFFF8u, 8, 8},
                      RecordCase{"ReadOneByteShort", IOCTL_KOLMA_READ_SLAVE_DATA, 8, 8, 15},
                      RecordCase{"ReadWithoutHeader", IOCTL_KOLMA_READ_SLAVE_DATA, 0, 7, 16},
                      RecordCase{"WriteWrappingLength", IOCTL_KOLMA_WRITE_SLAVE_DATA, 0xFFFFFFF8u, 12, 0},
                      RecordCase{"WriteOneByteShort", IOCTL_KOLMA_WRITE_SLAVE_DATA, 5, 12, 0}),
    plat::testing::CaseName());

TEST_F(ProcessDataTest, DataInfoNeedsItsWholeRecordAndWritesNeedWriteAccess)
{
    OpenReady();
    EXPECT_EQ(Result(Control(data_, IOCTL_KOLMA_GET_DATA_INFO, nullptr, 0, V6_DATA_INFO_SIZE - 1)),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Result(Control(data_, 0x80002424u, nullptr, 0, 0)), STATUS_INVALID_DEVICE_REQUEST);
    PFILE_OBJECT reader = nullptr;
    // Read access without the reader slot.
    ASSERT_EQ(OpenDevice(u"Data", FILE_READ_DATA, &reader), STATUS_SUCCESS);
    EXPECT_EQ(Result(WriteAt(reader, ReadOffset(kStation, 0), {1})), STATUS_ACCESS_DENIED);
    const std::vector<UCHAR> write{kStation, 0, 0, 0, 1, 0, 0, 0, 0x11};
    EXPECT_EQ(Result(Control(reader, IOCTL_KOLMA_WRITE_SLAVE_DATA, write.data(), ULONG(write.size()), 0)),
              STATUS_ACCESS_DENIED);
    Pending& read = ReadAt(reader, ReadOffset(kStation, 0), 8);
    EXPECT_EQ(Result(read), STATUS_SUCCESS);
    CloseDevice(reader);
}

// The firmware holds station 5's outputs: the write waits in the host image,
// the mask loses 0x100, and the firmware's output update flushes it.
TEST_F(ProcessDataTest, OutputsHeldBackAreFlushedAtTheOutputUpdate)
{
    OpenReady();
    ASSERT_TRUE(WaitFor([&] { return Firmware().Status().eventMask == 510u; }));
    ASSERT_TRUE(Firmware().HoldHalf(kStation, SemaphoreHalf::Outputs));
    ASSERT_EQ(Result(WriteAt(data_, ReadOffset(kStation, 0), {9, 8, 7, 6, 5})), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return Firmware().Status().eventMask == (510u & ~0x100u); }));
    EXPECT_EQ(Image(kOutputOffset, kOutputs), std::vector<UCHAR>(kOutputs, 0));
    // The host image has them already.
    Pending& read = ReadAt(data_, ReadOffset(kStation, 0, true), 8);
    ASSERT_EQ(Result(read), STATUS_SUCCESS);
    EXPECT_EQ(Got(read), (std::vector<UCHAR>{9, 8, 7, 6, 5}));

    ASSERT_TRUE(Firmware().ReleaseHalf(kStation, SemaphoreHalf::Outputs));
    ASSERT_TRUE(WaitFor([&] { return Image(kOutputOffset, kOutputs) == std::vector<UCHAR>{9, 8, 7, 6, 5}; }));
    ASSERT_TRUE(WaitFor([&] { return Firmware().Status().eventMask == 510u; }));
    EXPECT_EQ(vesk_exception_check(0), 0u);
}

// Inputs busy for more than the retries go to the refetch list and come
// with the next data indication.
TEST_F(ProcessDataTest, InputsBusyBeyondTheRetriesAreFetchedAtTheNextIndication)
{
    OpenReady();
    EXPECT_TRUE(Listed(DataInfo(), kStation));
    ASSERT_TRUE(Firmware().HoldHalf(kStation, SemaphoreHalf::Inputs, 13));
    ASSERT_TRUE(Firmware().DeliverInputs(kStation, {8, 7, 6, 5, 4, 3, 2, 1}));
    Quiet();
    EXPECT_FALSE(Listed(DataInfo(), kStation));
    Pending& stale = ReadAt(data_, ReadOffset(kStation, 0), 8);
    ASSERT_EQ(Result(stale), STATUS_SUCCESS);
    EXPECT_EQ(Got(stale), kInputData);

    // The firmware gave the half back after the 13th attempt; the next
    // indication (of another station) fetches station 5 again.
    ASSERT_TRUE(Firmware().DeliverInputs(9, {1, 1, 1, 1}));
    Quiet();
    const v6_data_info info = DataInfo();
    EXPECT_TRUE(Listed(info, kStation));
    EXPECT_TRUE(Listed(info, 9));
    Pending& fresh = ReadAt(data_, ReadOffset(kStation, 0), 8);
    ASSERT_EQ(Result(fresh), STATUS_SUCCESS);
    EXPECT_EQ(Got(fresh), (std::vector<UCHAR>{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST_F(ProcessDataTest, InvalidDataRegisterIsAFatalError)
{
    OpenReady();
    ASSERT_TRUE(Firmware().RaiseData(0x0010));
    ASSERT_TRUE(Fatal());
    const auto r = FatalRecord();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->FileId, VESK_FATAL_FILE_DATA);
    EXPECT_EQ(r->ErrorId, 1u);
    EXPECT_EQ(r->UserValue, 0x0010u);
    EXPECT_EQ(Result(ReadAt(data_, ReadOffset(kStation, 0), 8)), VeskStatus(VESK_ERR_FATAL_ERROR));
}

// A slave table entry beyond the image is the firmware's fault: nothing is
// copied from or to it (ASan watches the host image).
struct OutsideCase {
    const char* name;
    uint16_t inputOffset;
    uint16_t outputOffset;
    bool viaIndication;
};
void PrintTo(const OutsideCase& c, std::ostream* os) { *os << c.name; }

class OutsideImageTest : public ProcessDataTest, public ::testing::WithParamInterface<OutsideCase> {};

TEST_P(OutsideImageTest, IsAFatalErrorAndNoCopy)
{
    const OutsideCase& c = GetParam();
    OpenBoth();
    ASSERT_EQ(OpenDevice(u"Data", kReadWrite, &data_), STATUS_SUCCESS);
    ASSERT_EQ(OpenChannel(0, 1), STATUS_SUCCESS);
    ASSERT_TRUE(Firmware().PublishSlaves({ProtocolSlave{kStation, kInputs, kOutputs, c.inputOffset, c.outputOffset}}));
    Quiet();
    ASSERT_TRUE(Firmware().DeliverInputs(kStation, kInputData));
    if (!c.viaIndication) {
        Quiet();
        EXPECT_EQ(vesk_exception_check(0), 0u);
        EXPECT_EQ(Result(WriteAt(data_, ReadOffset(kStation, 0), {1, 2, 3, 4, 5})), VeskStatus(VESK_ERR_INVALID_POINTER));
    }
    ASSERT_TRUE(Fatal());
    const auto r = FatalRecord();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->FileId, VESK_FATAL_FILE_DATA);
    EXPECT_EQ(r->ErrorId, 2u);
    EXPECT_EQ(r->UserValue, kStation);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutsideImageTest,
                         ::testing::Values(OutsideCase{"InputsPastTheEnd", 1020, 0, true},
                                           OutsideCase{"InputsFarOut", 0xFFF0, 0, true},
                                           OutsideCase{"OutputsPastTheEnd", 0, 1022, false}),
                         plat::testing::CaseName());

} // namespace
} // namespace ristel::testing
