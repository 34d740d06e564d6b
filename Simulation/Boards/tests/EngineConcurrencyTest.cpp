// CONCURRENCY: the classic firmware's sim thread (bus cycles, confirmations,
// DP-slave data) against host threads writing requests, serving data cycles
// and object accesses, and against the bus changing under it. Every request
// is answered once and in order, no cycle or ring entry is lost without
// being counted, and nothing deadlocks between the host's writes (the
// board's hooks), the sim thread, the interrupt thread and the segment.
#include "Drivers/HardwareDriver/DpramLayout.h"
#include "Platform/Base/Clock.h"
#include "Simulation/Boards/tests/EngineFixture.h"
#include "Simulation/Boards/tests/FirmwareHost.h"

#include <atomic>
#include <thread>

using namespace sim::boards;
using namespace sim::boards::testing;

namespace {

namespace segment = sim::segment;

class EngineConcurrencyTest : public EngineTest {};

TEST_F(EngineConcurrencyTest, RequestsCyclesAndBusChangesAtOnce)
{
    ASSERT_TRUE(bus_->Load("3 dp ident=0x1234 in=4 out=2\n4 dp ident=0x0815 cfg=11,21 dpv1 obj=0/1:0A0B"));
    ServiceHost& host = Open(Spec(Family::Pci));
    StartMaster(host);
    Download(host, 3, SlaveParameterSet(Prm(0x1234), bus_->Snapshot(3)->config.config));
    Download(host, 4, SlaveParameterSet(Prm(0x0815), bus_->Snapshot(4)->config.config));
    ASSERT_EQ(StatusOf(host.Call(DpActParamLoc(0x40))), 0);
    ServiceHost::Layout layout = host.ReadLayout();
    ASSERT_EQ(StatusOf(host.Call(DpActParamLoc(0xC0))), 0);

    constexpr int kRequests = 150;
    constexpr unsigned kCycleBreaks = kRequests / 10;
    std::atomic<bool> done{false};
    std::atomic<unsigned> served{0};
    std::vector<uint8_t> answered;
    plat::clock::Thread service([&] {
        for (int i = 0; i < kRequests; ++i) {
            uint8_t station = i % 3 == 2 ? 9 : static_cast<uint8_t>(3 + i % 2);
            Block con = host.Call(DpSlaveDiag(station));
            answered.push_back(svc::Get8(con.data, 2));
            if (i % 25 == 0)
                host.Call(DpRead(1, 0, 1));   // no connection: a negative confirmation
            // A round trip may never wait, and the cycle thread may not have
            // run at all yet on a loaded machine: every tenth request waits
            // for a data cycle served in between.
            if (i % 10 == 9) {
                const unsigned before = served;
                EXPECT_TRUE(PollFor(plat::clock::Seconds(3), plat::clock::Milliseconds(1),
                                    [&] { return served > before; }))
                    << "no data cycle served after request " << i;
            }
        }
        done = true;
    });
    plat::clock::Thread cycles([&] {
        uint8_t n = 0;
        while (!done) {
            if (!host.WaitCount(dpram::IRQ_DATA_CYCLE, served + 1, plat::clock::Milliseconds(200)))
                continue;
            Bytes inputs, flags;
            host.ServeCycle(layout, {n, n, n, n}, inputs, flags);
            ++served;
            ++n;
            Bytes image;
            host.Cmi().GetData(ID_DP_PROCESS_IMAGE, 0, 16, image);   // busy or not, never torn
        }
    });
    // The bus changes all the time: a thread of its own outside virtual
    // time (it never waits, so taking part it would hold time for good).
    std::thread bus([&] {
        uint8_t v = 0;
        while (!done) {
            bus_->SetInputs(3, {v, v, v, v});
            bus_->SetInputs(4, {v, v});
            if (++v % 16 == 0) {
                bus_->SetAnswerMode(4, segment::AnswerMode::Silent);
                std::this_thread::yield();
                bus_->SetAnswerMode(4, segment::AnswerMode::Normal);
            }
            std::this_thread::yield();
        }
    });
    service.join();
    cycles.join();
    bus.join();

    ASSERT_EQ(answered.size(), static_cast<size_t>(kRequests));
    for (int i = 0; i < kRequests; ++i)
        EXPECT_EQ(answered[i], i % 3 == 2 ? 9 : 3 + i % 2) << "request " << i;
    EXPECT_GE(served.load(), kCycleBreaks);
    EXPECT_EQ(host.CommandWaitsExpired(), 0u);
    EXPECT_FALSE(Status().fatal);
}

TEST_F(EngineConcurrencyTest, SlaveDataBothWays)
{
    ServiceHost& host = Open(Spec(Family::PcCard));
    Bytes cfg{0x11, 0x21};
    ASSERT_EQ(host.Call(DpsStart(7, 0x0B0B, cfg, true)).header.result, 0);
    ASSERT_TRUE(bus_->AttachMaster({.ownAddress = 2}));
    ASSERT_EQ(bus_->SetParameters(2, 7, Prm(0x0B0B)), segment::LinkStatus::Ok);
    ASSERT_EQ(bus_->CheckConfig(2, 7, cfg), segment::LinkStatus::Ok);

    constexpr int kArrivals = 600;
    std::atomic<bool> sent{false};
    plat::clock::Thread master([&] {
        for (int i = 0; i < kArrivals; ++i) {
            bus_->DataExchange(2, 7, {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
            if (i % 8 == 0)
                std::this_thread::yield();
        }
        sent = true;
    });
    plat::clock::Thread inputs([&] {
        for (uint8_t i = 0; !sent; ++i)
            EXPECT_GE(host.SetDpsInput({i, i}), 0);
    });
    std::vector<int> taken;
    auto accounted = [&] {
        std::optional<EngineStatus> s = Firmware().Status();
        return s && s->dpsArrivals == kArrivals && taken.size() + s->dpsLost == kArrivals;
    };
    for (unsigned seen = 1; !(sent && accounted());) {
        if (!host.WaitCount(dpram::IRQ_DPS_OUTPUT, seen, plat::clock::Milliseconds(100)))
            continue;
        ++seen;
        for (const Bytes& b : host.TakeDpsRing()) {
            ASSERT_EQ(b.size(), 2u);
            taken.push_back(b[0] << 8 | b[1]);
        }
    }
    master.join();
    inputs.join();
    ASSERT_FALSE(taken.empty());
    for (size_t i = 1; i < taken.size(); ++i)
        ASSERT_LT(taken[i - 1], taken[i]) << "entries in the order they arrived";
    EXPECT_EQ(host.CommandWaitsExpired(), 0u);
}

} // namespace
