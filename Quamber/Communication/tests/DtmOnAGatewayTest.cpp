// The DTM on a gateway board whose gateway stops answering (it reads and
// answers nothing, or it stops reading at all): the frame takes it offline
// and releases it in a bounded time, whatever the driver waits for. The link
// is lost, so the I/O channel's restart waits in the driver's open of the
// board for the gateway, each answer for as long as the board's
// ResponseTimeout (an hour). Virtual time throughout.
#include "Quamber/Communication/tests/RealBusFixture.h"

#include "Platform/Base/Clock.h"
#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>

namespace io::testing {
namespace {

using coretest::Dtm;

constexpr DWORD kGatewayAnswerWait = 3600000;   // ms: the driver's wait for each answer of the gateway
constexpr DWORD kChainTimeout = 5000;           // ms: the channel's wait for each confirmation

struct Misbehaviour {
    const char* name;
    std::function<void(sim::gateway::GatewayFaults&)> fault;
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

class DtmOnAGateway : public RealBusTest, public ::testing::WithParamInterface<Misbehaviour> {
protected:
    DtmOnAGateway() : RealBusTest(BoardKind::Gateway) { gatewayResponseTimeout_ = kGatewayAnswerWait; }
};

TEST_P(DtmOnAGateway, GoesOfflineAndIsReleasedWhileTheDriverWaitsForTheGateway)
{
    SetQuamberDword(u"RequestTimeout", kChainTimeout);
    Dtm& d = Online();
    ASSERT_EQ(d.State(), DTM_STATE_ONLINE);

    // The link goes, and the gateway answers nothing from now on: the
    // channel's restart opens the board, and the driver's open waits for
    // the gateway once it has connected.
    Gateway().UpdateFaults(GetParam().fault);
    const size_t connections = Gateway().DeviceConnections();
    Gateway().DropConnections();
    ASSERT_TRUE(Eventually([&] { return Gateway().DeviceConnections() > connections; }))
        << "the restart's open reached the gateway";

    // The frame's calls, on a thread of their own (the test watches them in
    // virtual time): offline, released, and its references let go. The end
    // is waited for with a bound in real time.
    std::atomic<plat::clock::Ticks> ended{0};
    std::mutex lock;
    plat::clock::Condition changed;
    bool finished = false;
    bool released = false;
    const plat::clock::Ticks start = plat::clock::Now();
    plat::clock::Thread frame([&] {
        bool ok = d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToReleaseCommunication(r); });
        ok = d.Ok([&](VARIANT_BOOL* r) { return d.dtm->ReleaseCommunication(r); }) && ok;
        ok = d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToRelease(r); }) && ok;
        ok = d.State() == DTM_STATE_RELEASED && ok;
        d = Dtm{};
        ended = plat::clock::Now();
        {
            std::lock_guard<std::mutex> guard(lock);
            released = ok;
            finished = true;
        }
        changed.NotifyAll();
    }, "the frame");
    {
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(changed.WaitForReal(guard, std::chrono::seconds(45), [&] { return finished; }))
            << "offline and released";
    }
    frame.join();
    EXPECT_TRUE(released);
    // The stop's two confirmations within the chain time-out, then the
    // driver's open of the board is cancelled: none of the gateway's answers
    // was waited for.
    EXPECT_GE(ended - start, plat::clock::Milliseconds(kChainTimeout)) << "the stop waited for its confirmation";
    EXPECT_LT(ended - start, plat::clock::Milliseconds(kGatewayAnswerWait));
}

INSTANTIATE_TEST_SUITE_P(Gateways, DtmOnAGateway,
                         ::testing::Values(Misbehaviour{"Silent", [](auto& f) { f.silent = true; }},
                                           Misbehaviour{"StoppedReading", [](auto& f) { f.stopReading = true; }}),
                         plat::testing::CaseName());

} // namespace
} // namespace io::testing
