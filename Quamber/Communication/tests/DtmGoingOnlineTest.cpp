// The DTM going online on board 0 when a step after its channel's run
// fails: the frame's SetCommunication leaves the object offline, and the
// board's DP master that the going-online started is stopped again, so the
// board is free for another DTM object without going offline first.
#include "Quamber/Communication/tests/RealBusFixture.h"

#include "Quamber/Communication/IoManager.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace io::testing {
namespace {

using coretest::Dtm;
using coretest::Text;

// The End of going online fails (after the channel's run).
void FailEndGoOnline(LPCWSTR method)
{
    if (std::u16string_view(method) == u"EndGoOnline")
        throw CCmCodeException(E_OUTOFMEMORY);
}

class DtmGoingOnline : public RealBusTest {
protected:
    void TearDown() override
    {
        CdtmEnvironment::SetEndProbe(nullptr);
        RealBusTest::TearDown();
    }

    static LONG BoardState()
    {
        const CioManager::ChannelArray channels = CioManager::GetInstance()->GetChannels();
        return CioChannelTestAccess::State(*channels.GetAt(0));
    }
    bool MasterOnTheBus(const Dtm& d)
    {
        const auto address = static_cast<uint8_t>(d.gate->GetDataSet()->GetConfiguration().MasterAddress);
        return Bus().MasterParameters(address).has_value();
    }
};

TEST_F(DtmGoingOnline, AFailureAfterTheChannelRanStopsTheBoardsMasterAgain)
{
    Dtm& d = Configured();
    EXPECT_EQ(d.gate->GetChannel()->put_BoardName(Text(kBoardName)), S_OK);
    ClearRequests();
    log_.Clear();
    CdtmEnvironment::SetEndProbe(&FailEndGoOnline);
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->SetCommunication(nullptr, r); }));
    CdtmEnvironment::SetEndProbe(nullptr);

    // Offline, and stopped alike: the master was started, then stopped.
    EXPECT_EQ(d.State(), DTM_STATE_COMMUNICATION);
    EXPECT_FALSE(d.gate->GetEnvironment()->IsBusy());
    EXPECT_EQ(log_.Count("OnOnlineStateChanged"), 0u);
    VARIANT_BOOL online = VARIANT_TRUE;
    EXPECT_EQ(d.gate->GetChannel()->IsOnline(&online), S_OK);
    EXPECT_EQ(online, VARIANT_FALSE);
    std::vector<int> expected = kStartChain;
    expected.insert(expected.end(), kStopServices.begin(), kStopServices.end());
    EXPECT_EQ(Requests(), expected);
    EXPECT_EQ(BoardState(), IO_STATE_IDLE);
    EXPECT_TRUE(Eventually([&] { return !MasterOnTheBus(d); }));

    // The board is free: another object goes online on it.
    Dtm& other = Online();
    EXPECT_EQ(BoardState(), IO_STATE_RUNNING);
    EXPECT_TRUE(Eventually([&] { return MasterOnTheBus(other); }));
    // The first one is offline already: releasing its communication only
    // tells the frame.
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToReleaseCommunication(r); }));
    EXPECT_EQ(d.State(), DTM_STATE_COMMUNICATION);
    EXPECT_EQ(BoardState(), IO_STATE_RUNNING);
}

} // namespace
} // namespace io::testing
