// The service device's rules: what a write must be, when it is refused,
// what a read returns or waits for, and how the driver's negative
// confirmations and the firmware's confirmations share the reads.
#include "Drivers/Ristel/tests/ChannelFixture.h"

#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <functional>

namespace ristel::testing {
namespace {

using plat::kernel::LogContains;
using sim::boards::V6Entry;
namespace v6 = sim::boards::v6;

// Encoded, this request is 60 bytes: the header plus 32 zero data bytes, as the
// HeaderNamesMoreData log line "length=60" shows. The refusal cases and the tests that only need
// some valid write that the firmware accepts both use it.
ServiceEntry Fmb48() { return Request(CLIENT_ID_FMB, v6::kFmb48, 0, std::vector<UCHAR>(32, 0)); }

class ServiceDeviceTest : public ChannelTest {
protected:
    // Opens both devices, then channel 1 in mode 0, then sets the service handle's pending-read
    // value. A value of 0 makes a read with nothing waiting return at once (PendingReadsOff); 100
    // makes it wait (PendingReadsOn).
    void OpenReady(ULONG pendingRead)
    {
        OpenBoth();
        ASSERT_EQ(OpenChannel(1, 0), STATUS_SUCCESS);
        ASSERT_EQ(SetPendingRead(service_, pendingRead), STATUS_SUCCESS);
    }
};

// A write refused at once, with the status and the log line it gives.
struct WriteCase {
    const char* name;
    // A factory rather than a buffer, so each case builds its bytes when the test runs, after the
    // fixture is set up.
    std::function<std::vector<UCHAR>()> bytes;
    NTSTATUS status;
    // A substring the kernel log must contain after the refusal.
    const char* log;
};
// Prints only the case name, so gtest's messages name the case instead of dumping the function and
// bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// Encodes Fmb48 with dataLength zero data bytes, so Encode makes the header's DataLength agree
// with the data. It then copies the header out, lets change edit it and copies it back. This gives
// a buffer whose header can contradict what follows: DataLength 33 over 32 data bytes is 60 bytes
// that claim 61.
std::vector<UCHAR> WithHeader(std::function<void(v6_service_descr&)> change, size_t dataLength)
{
    ServiceEntry e = Fmb48();
    e.data.assign(dataLength, 0);
    std::vector<UCHAR> bytes = Encode(e);
    v6_service_descr h;
    std::memcpy(&h, bytes.data(), sizeof h);
    change(h);
    std::memcpy(bytes.data(), &h, sizeof h);
    return bytes;
}

class ServiceWriteTest : public ServiceDeviceTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ServiceWriteTest, RefusedBeforeTheFirmwareSeesIt)
{
    OpenReady(0);
    // Snapshot of the firmware's request count; an unchanged count after the write proves the
    // driver refused it itself.
    const uint64_t before = Firmware().Status().requests;
    EXPECT_EQ(Result(Write(GetParam().bytes())), GetParam().status);
    EXPECT_TRUE(LogContains(GetParam().log)) << plat::kernel::LogText();
    EXPECT_EQ(Firmware().Status().requests, before);
    // The interface is free for the next request.
    EXPECT_EQ(Result(Write(Encode(Fmb48()))), STATUS_SUCCESS);
}

// LongerThan1728 adds 1729 - 28 data bytes to the 28-byte header, so the whole write is 1729
// bytes, one over the limit. Data769 has a self-consistent header and passes the size checks, yet
// it is still refused before the firmware. The refusal comes as a vesk status instead of an NT
// status.
INSTANTIATE_TEST_SUITE_P(
    Writes, ServiceWriteTest,
    ::testing::Values(
        WriteCase{"LongerThan1728", [] { return WithHeader([](v6_service_descr&) {}, 1729 - 28); },
                  STATUS_BUFFER_TOO_SMALL, "status=STATUS_BUFFER_TOO_SMALL"},
        WriteCase{"ShorterThanTheHeader", [] { return std::vector<UCHAR>(20, 0); }, STATUS_INVALID_PARAMETER,
                  "status=STATUS_INVALID_PARAMETER length=20"},
        WriteCase{"HeaderNamesMoreData", [] { return WithHeader([](v6_service_descr& h) { h.DataLength = 33; }, 32); },
                  STATUS_INVALID_PARAMETER, "status=STATUS_INVALID_PARAMETER length=60"},
        WriteCase{"PrimitiveConfirmation",
                  [] { return WithHeader([](v6_service_descr& h) { h.Primitive = VESK_PRIMITIVE_CON; }, 32); },
                  STATUS_ACCESS_DENIED, "status=STATUS_ACCESS_DENIED primitive=3"},
        WriteCase{"InstanceThree", [] { return WithHeader([](v6_service_descr& h) { h.Instance = 3; }, 32); },
                  STATUS_ACCESS_DENIED, "status=STATUS_ACCESS_DENIED instance=3"},
        WriteCase{"Data769", [] { return WithHeader([](v6_service_descr&) {}, 769); },
                  VeskStatus(VESK_ERR_INVALID_LENGTH), "\nchannel 0: unknown vesk result 270"}),
    plat::testing::CaseName());

TEST_F(ServiceDeviceTest, WriteWhileOneIsQueuedIsRefused)
{
    // With takesSignals false the firmware never takes the request, so the first write stays
    // queued. This is what lets the second write meet an occupied channel.
    Firmware().Update([](sim::boards::ProtocolFirmwareSpec& s) { s.takesSignals = false; });
    OpenReady(0);
    Pending& first = Write(Encode(Fmb48()));
    ASSERT_TRUE(StillPending(first));
    EXPECT_EQ(Result(Write(Encode(Fmb48()))), VeskStatus(VESK_ERR_NO_PARALLEL_SERVICES));
    EXPECT_TRUE(LogContains("\nRistel/service_write() - WriteIrp occupied channel 0 "));
    EXPECT_FALSE(first.done);
}

TEST_F(ServiceDeviceTest, WriteWhileNegativesWaitFindsTheInterfaceBusy)
{
    // blockResult = 1 makes the firmware refuse the request. The write still succeeds, and the
    // driver keeps a negative confirmation for it until a reader fetches it; until then the
    // interface stays busy.
    Firmware().Update([](sim::boards::ProtocolFirmwareSpec& s) { s.blockResult = 1; });
    OpenReady(0);
    EXPECT_EQ(Result(Write(Encode(Fmb48()))), STATUS_SUCCESS);
    EXPECT_EQ(Result(Write(Encode(Fmb48()))), VeskStatus(VESK_ERR_SERVICE_INTERFACE_BUSY));
    // Fetching the negatives frees it.
    Pending& read = Read();
    ASSERT_EQ(Result(read), STATUS_SUCCESS);
    const std::vector<ServiceEntry> entries = Entries(read.buffer);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].data, (std::vector<UCHAR>{0x00, 0x04, 0xFF, 0x00}));
    EXPECT_EQ(Result(Write(Encode(Fmb48()))), STATUS_SUCCESS);
}

TEST_F(ServiceDeviceTest, WriteNeedsAHandleOpenedForWriting)
{
    OpenReady(0);
    PFILE_OBJECT reader = nullptr;
    ASSERT_EQ(OpenDevice(u"Service", FILE_READ_ATTRIBUTES, &reader), STATUS_SUCCESS);
    // The handle was opened with FILE_READ_ATTRIBUTES only, so setting pending reads (a 4-byte
    // value of 1) is refused on access grounds.
    EXPECT_EQ(Call(reader, IOCTL_KOLMA_SET_PENDING_READ, "\x01\0\0\0", 4), STATUS_ACCESS_DENIED);
}

struct ReadCase {
    const char* name;
    ULONG length;
    ULONG pendingRead;
    NTSTATUS status;   // STATUS_PENDING: the read waits
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ServiceReadTest : public ServiceDeviceTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ServiceReadTest, ReadWithNothingWaiting)
{
    OpenReady(GetParam().pendingRead);
    Pending& read = Read(GetParam().length);
    // A waiting read has no result yet, so the pending case checks the busy refusal and returns
    // instead of comparing a status.
    if (GetParam().status == STATUS_PENDING) {
        EXPECT_TRUE(StillPending(read));
        // A second read while one waits is refused; the first stays.
        EXPECT_EQ(Result(Read()), STATUS_DEVICE_BUSY);
        EXPECT_TRUE(StillPending(read));
        return;
    }
    EXPECT_EQ(Result(read), GetParam().status);
    // Every refused read transfers no bytes.
    EXPECT_EQ(read.bytes, 0u);
}

// 2519 is one byte short of the 2520-byte read block; 2520 with pending reads off ends with a vesk
// status, not a wait.
INSTANTIATE_TEST_SUITE_P(Reads, ServiceReadTest,
                         ::testing::Values(ReadCase{"BufferOf2519", 2519, 100, STATUS_BUFFER_TOO_SMALL},
                                           ReadCase{"PendingReadsOff", 2520, 0, VeskStatus(vesk_no_service_con_received)},
                                           ReadCase{"PendingReadsOn", 2520, 100, STATUS_PENDING}),
                         plat::testing::CaseName());

TEST_F(ServiceDeviceTest, ReadTakesExactly2520BytesOfALargerBuffer)
{
    OpenReady(100);
    EXPECT_EQ(Result(Write(Encode(Fmb48()))), STATUS_SUCCESS);
    Pending& read = Read(4000);
    ASSERT_EQ(Result(read), STATUS_SUCCESS);
    // A larger buffer gets exactly one read block, not the whole 4000 bytes.
    EXPECT_EQ(read.bytes, sizeof(v6_service_read_block));
    EXPECT_EQ(Entries(read.buffer).size(), 1u);
}

// The firmware's confirmation arrives while the driver's negatives still
// wait: the first read takes the negatives, the next one the firmware's
// confirmation at once instead of waiting for a notification that came before.
TEST_F(ServiceDeviceTest, NegativesAndFirmwareConfirmationsBothReachTheReader)
{
    // The 50 ms answer delay keeps the Fmb48 confirmation back until the live-list request has
    // been written and refused, so both are queued when the reads start.
    Firmware().Update([](sim::boards::ProtocolFirmwareSpec& s) {
        s.answerDelay = plat::clock::Milliseconds(50);
        s.refusals.push_back({v6::kClientFmb, v6::kFmbLiveList, 7, 1});
    });
    OpenReady(100);
    EXPECT_EQ(Result(Write(Encode(Fmb48()))), STATUS_SUCCESS);
    EXPECT_EQ(Result(Write(Encode(Request(CLIENT_ID_FMB, v6::kFmbLiveList, 0, {})))), STATUS_SUCCESS);
    // Waits until the firmware has presented its confirmation, so the second read must take it
    // from what already arrived.
    ASSERT_TRUE(WaitFor([&] { return Firmware().Status().confirmationsPresented; }));

    Pending& first = Read();
    ASSERT_EQ(Result(first), STATUS_SUCCESS);
    std::vector<ServiceEntry> entries = Entries(first.buffer);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].header.Service, v6::kFmbLiveList);
    EXPECT_EQ(entries[0].data, (std::vector<UCHAR>{0x00, 0x04, 0x07, 0x00}));

    Pending& second = Read();
    ASSERT_EQ(Result(second), STATUS_SUCCESS);
    entries = Entries(second.buffer);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].header.Service, v6::kFmb48);
    EXPECT_EQ(entries[0].header.Result, 0u);
}

TEST_F(ServiceDeviceTest, ClosingTheHandleCancelsItsWaitingRead)
{
    OpenReady(100);
    PFILE_OBJECT other = nullptr;
    // A second handle with read access only; its waiting read is cancelled when it closes, while
    // service_ stays open.
    ASSERT_EQ(OpenDevice(u"Service", FILE_READ_DATA, &other), STATUS_SUCCESS);
    Pending& read = Read(sizeof(v6_service_read_block), other);
    ASSERT_TRUE(StillPending(read));
    CloseDevice(other);
    EXPECT_EQ(Result(read), STATUS_CANCELLED);
    // Exactly one completion: the cancel does not complete the read twice.
    EXPECT_EQ(read.completions, 1);
    // The channel and the other handles are untouched.
    EXPECT_TRUE(Firmware().Status().running);
    EXPECT_EQ(Result(Write(Encode(Fmb48()))), STATUS_SUCCESS);
}

} // namespace
} // namespace ristel::testing
