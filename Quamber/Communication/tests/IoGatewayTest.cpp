// The I/O channel on a gateway board: its writes stay pending in the V5
// driver until the gateway answers them over loopback TCP; the simulated
// gateway's node runs the classic firmware's engine on the same segment as
// the PCI board of the other tests. Virtual time throughout.
#include "Quamber/Communication/tests/IoChannelFixture.h"

#include "Include/V5Interface.h"
#include "Platform/Base/Clock.h"
#include "Platform/Testing/TestNames.h"

#include <gmock/gmock.h>

#include <ostream>

namespace io::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The gateway's writes from `first` on.
std::vector<int> From(const std::vector<int>& writes, size_t first)
{
    return first < writes.size() ? std::vector<int>(writes.begin() + ptrdiff_t(first), writes.end())
                                 : std::vector<int>{};
}

TEST_F(IoChannelTest, GatewayBoardRunsTheChainOverPendingWrites)
{
    ASSERT_NO_FATAL_FAILURE(AddGatewayBoard());
    ASSERT_EQ(Run(), S_OK);
    EXPECT_EQ(State(), IO_STATE_RUNNING);
    EXPECT_EQ(CioChannelTestAccess::CommRefCount(*channel_), 126);
    EXPECT_THAT(GatewayWrites(), ElementsAreArray(kStartChain));
    EXPECT_EQ(channel_->Stop(), S_OK);
    EXPECT_EQ(State(), IO_STATE_IDLE);
    EXPECT_EQ(From(GatewayWrites(), kStartChain.size()).at(0), Dp(DP_EXIT_MASTER));
    EXPECT_THAT(sink_->Reports(), IsEmpty());
}

TEST_F(IoChannelTest, LostGatewayLinkRestartsTheMaster)
{
    ASSERT_NO_FATAL_FAILURE(AddGatewayBoard());
    ASSERT_EQ(Run(), S_OK);
    const size_t before = GatewayWrites().size();
    const plat::clock::Ticks start = plat::clock::Now();
    Gateway().DropConnections();
    ASSERT_TRUE(sink_->WaitForReports(1));
    EXPECT_EQ(sink_->Reports().at(0), "NotifyBusError(-1)");
    ASSERT_TRUE(Eventually([&] { return State() == IO_STATE_RUNNING; }));
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Seconds(10));
    EXPECT_THAT(From(GatewayWrites(), before), ElementsAreArray(kStartChain));
    EXPECT_EQ(channel_->Stop(), S_OK);
}

// A service the gateway refuses: 0xE000001B fails only that service, any
// other refusal restarts the master.
struct RefusalCase {
    const char* name;
    UCHAR code;
    bool restarts;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class GatewayRefusalTest : public IoChannelTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(GatewayRefusalTest, DecidesWhetherTheMasterRestarts)
{
    ASSERT_NO_FATAL_FAILURE(AddGatewayBoard());
    ASSERT_EQ(Run(), S_OK);
    {
        std::lock_guard lock(Gateway().Lock());
        Gateway().Node(0).Faults().Update([](sim::boards::EngineFaults& f) {
            f.refuseCode = GetParam().code;
            f.refuseTimes = 1;
            f.refuseLayer = LAYER_DP;
        });
    }
    const size_t before = GatewayWrites().size();
    ASSERT_TRUE(CioChannelTestAccess::StartSlaveDiag(*channel_, 3));
    ASSERT_TRUE(CioChannelTestAccess::StartSlaveDiag(*channel_, 4));
    if (GetParam().restarts) {
        ASSERT_TRUE(sink_->WaitForReports(1));
        EXPECT_EQ(sink_->Reports().at(0), "NotifyBusError(-1)");
        ASSERT_TRUE(Eventually([&] { return State() == IO_STATE_RUNNING; }));
    } else {
        // The next block still goes out, and the master keeps running.
        ASSERT_TRUE(Eventually([&] { return GatewayWrites().size() == before + 2; }));
        EXPECT_EQ(State(), IO_STATE_RUNNING);
        EXPECT_THAT(sink_->Reports(), IsEmpty());
    }
    EXPECT_EQ(channel_->Stop(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Codes, GatewayRefusalTest,
                         ::testing::Values(RefusalCase{"ServiceStateConflict", E_IF_SERVICE_STATE_CONFLICT, false},
                                           RefusalCase{"NoParallelServices", E_IF_NO_PARALLEL_SERVICES, true}),
                         plat::testing::CaseName());

// A write the driver ends at once (here a block shorter than its header)
// is an I/O error on a gateway board: the master restarts.
TEST_F(IoChannelTest, GatewayWriteEndedAtOnceRestartsTheMaster)
{
    ASSERT_NO_FATAL_FAILURE(AddGatewayBoard());
    ASSERT_EQ(Run(), S_OK);
    EXPECT_FALSE(CioChannelTestAccess::Post(*channel_, {0, 0, LAYER_DP, DP_SLAVE_DIAG}));
    ASSERT_TRUE(sink_->WaitForReports(1));
    EXPECT_EQ(sink_->Reports().at(0), "NotifyBusError(-1)");
    ASSERT_TRUE(Eventually([&] { return State() == IO_STATE_RUNNING; }));
    EXPECT_EQ(channel_->Stop(), S_OK);
}

// Stop gives a write the gateway leaves unanswered about a second before it
// lets the block go, and still ends: the stop's own DP_EXIT_MASTER, sent
// after that second, is then awaited for the chain time-out (5 s here).
TEST_F(IoChannelTest, StopWaitsAboutASecondForAnUnansweredGatewayWrite)
{
    SetQuamberDword(u"RequestTimeout", 5000);
    ASSERT_NO_FATAL_FAILURE(AddGatewayBoard());
    ASSERT_EQ(Run(), S_OK);
    Gateway().UpdateFaults([](sim::gateway::GatewayFaults& f) { f.silent = true; });
    ASSERT_TRUE(CioChannelTestAccess::StartSlaveDiag(*channel_, 3));
    const plat::clock::Ticks start = plat::clock::Now();
    EXPECT_EQ(channel_->Stop(), S_OK);
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Seconds(1 + 5));
    EXPECT_EQ(State(), IO_STATE_IDLE);
}

} // namespace
} // namespace io::testing
