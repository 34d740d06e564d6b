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
#include <future>
#include <ostream>
#include <thread>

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

// While it lives, a thread waits in virtual time in steps of 10 ms, so
// time moves on in those steps whenever every other thread is idle.
class Metronome {
public:
    Metronome()
        : thread_([this] {
              while (!stop_)
                  plat::clock::SleepFor(plat::clock::Milliseconds(10));
          })
    {
    }
    ~Metronome()
    {
        stop_ = true;
        thread_.join();
    }
    Metronome(const Metronome&) = delete;
    Metronome& operator=(const Metronome&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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
    // virtual time): offline, released, and its references let go.
    const plat::clock::Ticks start = plat::clock::Now();
    // Taken by the frame's thread: once everything has ended, time may jump
    // to the driver's long waits before this thread looks again.
    std::atomic<plat::clock::Ticks> ended{0};
    std::future<bool> released = std::async(std::launch::async, [&] {
        bool ok = d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToReleaseCommunication(r); });
        ok = d.Ok([&](VARIANT_BOOL* r) { return d.dtm->ReleaseCommunication(r); }) && ok;
        ok = d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToRelease(r); }) && ok;
        ok = d.State() == DTM_STATE_RELEASED && ok;
        d = Dtm{};
        ended = plat::clock::Now();
        return ok;
    });
    // The frame's thread works between its waits unseen by the clock: a
    // waiter of short steps keeps virtual time from leaping to the driver's
    // long waits meanwhile, and the end is waited for in real time.
    {
        Metronome steps;
        ASSERT_EQ(released.wait_for(std::chrono::seconds(45)), std::future_status::ready) << "offline and released";
    }
    EXPECT_TRUE(released.get());
    // The stop's two confirmations within the chain time-out, then the
    // driver's open of the board is cancelled: none of the gateway's answers
    // was waited for. (The clock cannot see the frame's thread between its
    // waits, so on a loaded machine time may step past the stop's own bound
    // to a nearer deadline; it never reaches the driver's wait for the
    // gateway unless the release waited for it.)
    EXPECT_GE(ended - start, plat::clock::Milliseconds(kChainTimeout)) << "the stop waited for its confirmation";
    EXPECT_LT(ended - start, plat::clock::Milliseconds(kGatewayAnswerWait));
}

INSTANTIATE_TEST_SUITE_P(Gateways, DtmOnAGateway,
                         ::testing::Values(Misbehaviour{"Silent", [](auto& f) { f.silent = true; }},
                                           Misbehaviour{"StoppedReading", [](auto& f) { f.stopReading = true; }}),
                         plat::testing::CaseName());

} // namespace
} // namespace io::testing
