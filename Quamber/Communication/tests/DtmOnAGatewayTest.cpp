// The DTM on a gateway board whose gateway stops answering: the frame takes
// it offline and releases it in a bounded time, whatever the driver waits
// for. Here the link is lost and the gateway answers nothing any more, so
// the I/O channel's restart waits in the driver's open of the board for the
// gateway's devices, each answer for as long as the board's ResponseTimeout
// (an hour). Virtual time throughout.
#include "Quamber/Communication/tests/RealBusFixture.h"

#include "Platform/Base/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace io::testing {
namespace {

using coretest::Dtm;

constexpr DWORD kGatewayAnswerWait = 3600000;   // ms: the driver's wait for each answer of the gateway
constexpr DWORD kChainTimeout = 5000;           // ms: the channel's wait for each confirmation

class DtmOnAGateway : public RealBusTest {
protected:
    DtmOnAGateway() : RealBusTest(BoardKind::Gateway) { gatewayResponseTimeout_ = kGatewayAnswerWait; }

    size_t GatewayOpens()
    {
        const auto requests = Gateway().Requests();
        return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                                 [](const sim::gateway::RequestRecord& r) { return r.command == "open"; }));
    }
};

TEST_F(DtmOnAGateway, GoingOfflineAndReleasingEndWhileTheDriverWaitsForTheGateway)
{
    SetQuamberDword(u"RequestTimeout", kChainTimeout);
    Dtm& d = Online();
    ASSERT_EQ(d.State(), DTM_STATE_ONLINE);

    // The link goes, and the gateway answers nothing from now on: the
    // channel's restart opens the board, and the driver's open waits for
    // the gateway's devices.
    Gateway().UpdateFaults([](sim::gateway::GatewayFaults& f) { f.silent = true; });
    const size_t opens = GatewayOpens();
    Gateway().DropConnections();
    ASSERT_TRUE(Eventually([&] { return GatewayOpens() > opens; })) << "the restart's open reached the gateway";

    // The frame's calls, on a thread of their own (the test watches them in
    // virtual time): offline, released, and its references let go.
    const plat::clock::Ticks start = plat::clock::Now();
    std::future<bool> released = std::async(std::launch::async, [&] {
        bool ok = d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToReleaseCommunication(r); });
        ok = d.Ok([&](VARIANT_BOOL* r) { return d.dtm->ReleaseCommunication(r); }) && ok;
        ok = d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToRelease(r); }) && ok;
        ok = d.State() == DTM_STATE_RELEASED && ok;
        d = Dtm{};
        return ok;
    });
    ASSERT_TRUE(Eventually([&] { return released.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
        << "offline and released within two minutes";
    EXPECT_TRUE(released.get());
    // The stop's two confirmations within the chain time-out, then the
    // driver's open of the board is cancelled: none of the gateway's answers
    // was waited for.
    TioParameters parameters;
    parameters.RequestTimeout = kChainTimeout;
    EXPECT_LE(plat::clock::Now() - start,
              plat::clock::Milliseconds(IoWorkerWait(parameters, IO_STOP_CONFIRMATIONS) + IO_CANCELLED_WORKER_WAIT));
}

} // namespace
} // namespace io::testing
