// CONCURRENCY: two masters' traffic on two threads reaches the analyzer
// while the host's interrupt routine takes records into a small ring and the
// reader makes room again; every telegram arrives once, each thread's in its
// order, and nothing deadlocks between the traffic threads, the board's sim
// thread, the host's writes and the kernel's interrupt thread.
#include "Platform/Testing/TestNames.h"
#include "Simulation/Boards/AnalyzerFirmware.h"
#include "Simulation/Boards/tests/BoardFixture.h"
#include "Simulation/Boards/tests/FirmwareHost.h"
#include "Simulation/Segment/DpConfig.h"
#include "Simulation/Segment/Segment.h"

#include <map>
#include <thread>

using namespace sim::boards;
using namespace sim::boards::testing;
namespace seg = sim::segment;

namespace {

constexpr int kTelegrams = 150;   // per master

class AnalyzerConcurrencyTest : public BoardTest, public ::testing::WithParamInterface<Family> {};

TEST_P(AnalyzerConcurrencyTest, TrafficFromTwoThreadsArrivesOnceAndInOrder)
{
    auto segment = std::make_shared<seg::Segment>();
    ASSERT_TRUE(segment->AddStation(seg::MakeDpSlave(3, 0x1234, 4, 2)));
    ASSERT_TRUE(segment->AddStation(seg::MakeDpSlave(4, 0x4321, 2, 2)));
    BoardSpec spec = Spec(GetParam());
    spec.channel[0].bootblock.firmwareText = "PROFIBUS FIRMWARE Analyzer V1.10";
    spec.channel[0].analyzer.segment = segment;
    Board& board = Make(spec);
    HostView& h = View(board);
    AnalyzerHost host(board, h, 8);
    ASSERT_TRUE(host.Restart());

    auto traffic = [&](uint8_t master, uint8_t station) {
        for (int i = 0; i < kTelegrams; ++i)
            segment->SetParameters(master, station, {0x80, 1, 0, 0x12, 0x34, 0, 0, static_cast<uint8_t>(i)});
    };
    plat::clock::Thread a([&] { traffic(2, 3); });
    plat::clock::Thread b([&] { traffic(1, 4); });

    std::map<uint8_t, int> next;   // by station: the counter expected next
    std::map<uint8_t, bool> answerDue;
    for (int n = 0; n < 4 * kTelegrams; ++n) {
        std::optional<HostRecord> r = host.Read(plat::clock::Seconds(30));
        ASSERT_TRUE(r) << "record " << n;
        ASSERT_GE(r->data.size(), 4u);
        bool request = r->kind == analyzer::kRecordRequest;
        uint8_t station = request ? r->data[0] : r->data[1];
        ASSERT_EQ(answerDue[station], !request) << "station " << int(station) << " record " << n;
        if (request) {
            ASSERT_EQ(r->data.size(), 12u);
            ASSERT_EQ(r->data[11], next[station]++) << "station " << int(station);
        } else {
            ASSERT_EQ(r->kind, analyzer::kRecordAcknowledge);
        }
        answerDue[station] = request;
    }
    a.join();
    b.join();
    EXPECT_EQ(next[3], kTelegrams);
    EXPECT_EQ(next[4], kTelegrams);
    AnalyzerFirmware* analyzer = board.Channel(0).Analyzer();
    EXPECT_EQ(analyzer->Lost(), 0u);
    EXPECT_EQ(analyzer->Placed(), 4u * kTelegrams);
    EXPECT_EQ(host.Read(plat::clock::Milliseconds(100)), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Families, AnalyzerConcurrencyTest, ::testing::Values(Family::PcCard, Family::Pci),
                         plat::testing::CaseName());

} // namespace
