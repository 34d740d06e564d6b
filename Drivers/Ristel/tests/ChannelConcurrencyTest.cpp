// A waiting read cancelled while the firmware's indication arrives for it:
// the cancel routine and the deferred call's completion take the read under
// one lock, so it ends exactly once, and an indication it did not get waits
// for the next read.
#include "Drivers/Ristel/tests/ChannelFixture.h"

#include "Drivers/Ristel/ChannelDevices.h"
#include "Platform/Kernel/Control.h"

#include <gtest/gtest.h>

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
        KeAcquireSpinLock(&t.ServiceLock, &irql);
        const bool seen = t.ServiceSeen;
        KeReleaseSpinLock(&t.ServiceLock, irql);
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
        std::thread firmware([&] { EXPECT_TRUE(Firmware().InjectEntry(Indication(round))); });
        plat::kernel::io::CancelAllIo(service_);
        firmware.join();
        ExpectOneEndAndNothingLost(read, round);
    }
}

} // namespace
} // namespace ristel::testing
