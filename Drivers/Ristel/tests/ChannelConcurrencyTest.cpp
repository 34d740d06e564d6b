// A waiting read cancelled while the firmware's indication arrives for it:
// the cancel routine and the deferred call's completion take the read under
// one lock, so it ends exactly once, and an indication it did not get waits
// for the next read. Process data read and written while the firmware's
// data signals are processed in the deferred call, and an event wait
// cancelled while its event arrives.
#include "Drivers/Ristel/tests/ChannelFixture.h"

#include "Drivers/Ristel/ChannelDevices.h"
#include "Platform/Base/Clock.h"
#include "Platform/Kernel/Control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

namespace ristel::testing {
namespace {

namespace v6 = sim::boards::v6;

sim::boards::V6Entry Indication(uint8_t tag)
{
    sim::boards::V6Entry e;
    e.service = v6::kDpAbortIndication;
    e.primitive = v6::kPrimitiveIndication;
    e.client = CLIENT_ID_DPV2;
    e.tag = tag;
    e.data = {0, 0, 0, 0, 0};
    return e;
}

class ChannelConcurrencyTest : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        OpenBoth();
        ASSERT_EQ(OpenChannel(), STATUS_SUCCESS);
        ASSERT_EQ(SetPendingRead(service_, 100), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        plat::kernel::SetCancelHook(nullptr);
        ChannelTest::TearDown();
    }
    // The deferred call found no read it could take and left its bits.
    bool NotificationSeen()
    {
        CHANNEL_DEVICE_ENTRY& t = channel_device_table[0];
        KIRQL irql;
        channel_lock_acquire(&t.ServiceLock, &irql);
        const bool seen = t.ServiceSeen;
        channel_lock_release(&t.ServiceLock, irql);
        return seen;
    }
    // The read's end, and the indication of `tag` reaching the next read if
    // the cancelled one did not take it.
    void ExpectOneEndAndNothingLost(Pending& read, uint8_t tag)
    {
        ASSERT_TRUE(Ends(read));
        EXPECT_EQ(read.completions, 1);
        if (read.status == STATUS_SUCCESS) {
            ASSERT_EQ(Entries(read.buffer).size(), 1u);
            EXPECT_EQ(Entries(read.buffer)[0].header.UserTag, tag);
            return;
        }
        EXPECT_EQ(read.status, STATUS_CANCELLED);
        Pending& next = Read();
        ASSERT_EQ(Result(next), STATUS_SUCCESS);
        ASSERT_EQ(Entries(next.buffer).size(), 1u);
        EXPECT_EQ(Entries(next.buffer)[0].header.UserTag, tag);
    }
};

// The indication's completion runs inside the cancel's window: after the
// cancel routine was taken from the read, before it runs.
TEST_F(ChannelConcurrencyTest, CompletionInsideTheCancelWindowLeavesTheReadToTheCancel)
{
    for (uint8_t round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        Pending& read = Read();
        ASSERT_TRUE(StillPending(read));
        plat::kernel::SetCancelHook([&](PIRP) {
            EXPECT_TRUE(Firmware().InjectEntry(Indication(round)));
            EXPECT_TRUE(WaitFor([&] { return NotificationSeen(); }));
        });
        plat::kernel::io::CancelAllIo(service_);
        plat::kernel::SetCancelHook(nullptr);
        ASSERT_TRUE(Ends(read));
        EXPECT_EQ(read.status, STATUS_CANCELLED);
        ExpectOneEndAndNothingLost(read, round);
    }
}

TEST_F(ChannelConcurrencyTest, CancelRacingTheIndication)
{
    for (uint8_t round = 1; round <= 30; ++round) {
        SCOPED_TRACE(round);
        Pending& read = Read();
        ASSERT_TRUE(StillPending(read));
        plat::clock::Thread firmware([&] { EXPECT_TRUE(Firmware().InjectEntry(Indication(round))); });
        plat::kernel::io::CancelAllIo(service_);
        firmware.join();
        ExpectOneEndAndNothingLost(read, round);
    }
}

class ProcessDataConcurrencyTest : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        OpenBoth();
        ASSERT_EQ(OpenDevice(u"Data", kReadWrite, &data_), STATUS_SUCCESS);
        ASSERT_EQ(OpenChannel(0, 1), STATUS_SUCCESS);
        ASSERT_TRUE(Firmware().PublishSlaves({sim::boards::ProtocolSlave{5, 8, 5}}));
        ASSERT_TRUE(Firmware().DeliverInputs(5, std::vector<uint8_t>(8, 1)));
        Quiet();
    }
    PFILE_OBJECT data_ = nullptr;
};

TEST_F(ProcessDataConcurrencyTest, ReadsAndWritesWhileInputsArrive)
{
    plat::clock::Thread firmware([&] {
        for (uint8_t round = 2; round < 40; ++round)
            EXPECT_TRUE(Firmware().DeliverInputs(5, std::vector<uint8_t>(8, round)));
    });
    for (uint8_t round = 0; round < 40; ++round) {
        Pending& read = ReadAt(data_, 0x0500, 8);
        ASSERT_EQ(Result(read), STATUS_SUCCESS);
        // Never a torn copy: all eight bytes of one delivery.
        EXPECT_EQ(std::count(read.buffer.begin(), read.buffer.end(), read.buffer[0]), 8);
        EXPECT_EQ(Result(WriteAt(data_, 0x0500, {round, round, round, round, round})), STATUS_SUCCESS);
    }
    firmware.join();
    Quiet();
    EXPECT_EQ(vesk_exception_check(0), 0u);
}

// New inputs arrive while the deferred call copies the station's last ones
// (the firmware delivers them from inside the driver's read of the fifth
// byte): they wait until the driver lets go of the inputs, so the copy is
// never torn, and they reach the host image after it.
TEST_F(ProcessDataConcurrencyTest, InputsArrivingDuringTheCopyAreNeitherTornNorLost)
{
    struct Probe {
        std::atomic<bool> armed{false};
        std::vector<uint8_t> imageDuringCopy;
    };
    auto probe = std::make_shared<Probe>();
    sim::boards::ProtocolFirmware* firmware = &Firmware();
    plat::kernel::sim::MemoryWindow* dpram = &Board().Dpram();
    dpram->OnRead(protocolmem::PROCESS_IMAGE + 4, 1, [probe, firmware, dpram](size_t, unsigned, uint32_t&) {
        if (probe->armed.exchange(false)) {
            EXPECT_TRUE(firmware->DeliverInputs(5, std::vector<uint8_t>(8, 3)));
            probe->imageDuringCopy.resize(8);
            dpram->ReadBytes(protocolmem::PROCESS_IMAGE, probe->imageDuringCopy.data(), 8);
        }
        return false;
    });
    probe->armed = true;
    ASSERT_TRUE(Firmware().DeliverInputs(5, std::vector<uint8_t>(8, 2)));
    Quiet();
    ASSERT_FALSE(probe->armed) << "the deferred call copied the inputs";
    EXPECT_EQ(probe->imageDuringCopy, std::vector<uint8_t>(8, 2)) << "the firmware left the inputs being copied alone";
    Pending& read = ReadAt(data_, 0x0500, 8);
    ASSERT_EQ(Result(read), STATUS_SUCCESS);
    EXPECT_EQ(read.buffer, std::vector<UCHAR>(8, 3));
    EXPECT_EQ(vesk_exception_check(0), 0u);
}

TEST_F(ProcessDataConcurrencyTest, EventWaitCancelledWhileItsEventArrives)
{
    ASSERT_EQ(SetPendingRead(event_, 1), STATUS_SUCCESS);
    for (uint8_t round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        Pending& wait = Control(event_, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, V6_EVENT_RECORD_SIZE);
        ASSERT_TRUE(StillPending(wait));
        sim::boards::ProtocolEvents e;
        e.kinds = 0x1;
        e.mode = round;
        plat::clock::Thread firmware([&] { EXPECT_TRUE(Firmware().ReportEvents(e)); });
        plat::kernel::io::CancelAllIo(event_);
        firmware.join();
        ASSERT_TRUE(Ends(wait));
        EXPECT_EQ(wait.completions, 1);
        if (wait.status == STATUS_CANCELLED) {
            // The event waits for the next wait.
            Quiet();
            Pending& next = Control(event_, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, V6_EVENT_RECORD_SIZE);
            ASSERT_EQ(Result(next), STATUS_SUCCESS);
            v6_event_record r{};
            std::memcpy(&r, next.buffer.data(), sizeof r);
            EXPECT_EQ(r.OperationMode, round);
        } else {
            EXPECT_EQ(wait.status, STATUS_SUCCESS);
        }
        Quiet();
    }
}

} // namespace
} // namespace ristel::testing
