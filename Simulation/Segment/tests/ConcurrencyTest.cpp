// Firmware threads use the segment while a test thread adds, removes,
// silences and refuses stations.
#include "Simulation/Segment/DpConfig.h"
#include "Simulation/Segment/Segment.h"
#include "Simulation/Segment/tests/TestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace sim::segment;
using namespace sim::segment::testing;

namespace {

constexpr uint16_t kIdent = 0x4711;
constexpr int kRounds = 300;

class CountingObserver : public SegmentObserver {
public:
    void OnTelegram(const Telegram&) override { ++telegrams; }
    void OnConnectionAborted(const ConnectionAbort&) override { ++aborts; }
    std::atomic<uint64_t> telegrams{0};
    std::atomic<uint64_t> aborts{0};
};

// One firmware: keeps its slaves in data exchange and checks every answer is
// one a live bus can give.
void RunMaster(Segment& segment, uint8_t master, std::vector<uint8_t> slaves, std::atomic<bool>& stop,
               std::atomic<uint64_t>& calls, std::atomic<int>& badAnswers)
{
    while (!stop.load()) {
        for (uint8_t slave : slaves) {
            DpReply d = segment.ReadDiagnosis(master, slave);
            calls += 1;
            if (d.status == LinkStatus::Ok && (d.data[1] & diag::kPrmReq)) {
                segment.SetParameters(master, slave, Prm(kIdent));
                segment.CheckConfig(master, slave, MakeConfig(2, 2));
                calls += 2;
            }
            DpReply x = segment.DataExchange(master, slave, {master, slave});
            calls += 1;
            if (x.status == LinkStatus::Ok && x.data.size() != 2)
                ++badAnswers;
            if (x.status != LinkStatus::Ok && x.status != LinkStatus::NoAnswer &&
                x.status != LinkStatus::NotActivated && x.status != LinkStatus::NoResource)
                ++badAnswers;
        }
    }
}

TEST(SegmentConcurrencyTest, StationsChangeWhileFirmwaresRun)
{
    Segment segment;
    for (uint8_t a : {3, 4, 5, 6})
        ASSERT_TRUE(segment.AddStation(MakeDpSlave(a, kIdent, 2, 2)));
    BusParameters bus;
    bus.ownAddress = 1;
    bus.highestAddress = 10;
    ASSERT_TRUE(segment.AttachMaster(bus));
    auto observer = std::make_shared<CountingObserver>();
    segment.AddObserver(observer);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0};
    std::atomic<int> bad{0};
    std::thread first(RunMaster, std::ref(segment), 1, std::vector<uint8_t>{3, 5}, std::ref(stop), std::ref(calls),
                      std::ref(bad));
    std::thread second(RunMaster, std::ref(segment), 2, std::vector<uint8_t>{4, 6}, std::ref(stop), std::ref(calls),
                       std::ref(bad));
    std::thread scanner([&] {
        while (!stop.load()) {
            std::vector<LiveListEntry> list = segment.LiveList(1);
            if (list.empty() || list.front().address != 1)
                ++bad;
        }
    });

    for (int round = 0; round < kRounds; ++round) {
        segment.SetAnswerMode(5, round % 3 == 0 ? AnswerMode::Silent : AnswerMode::Negative, LinkStatus::NoResource);
        segment.RemoveStation(6);
        segment.SetAnswerMode(5, AnswerMode::Normal);
        ASSERT_TRUE(segment.AddStation(MakeDpSlave(6, kIdent, 2, 2)));
        segment.SetInputs(3, {static_cast<uint8_t>(round), 0});
    }
    stop = true;
    first.join();
    second.join();
    scanner.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(segment.TelegramCount(), calls.load());
    EXPECT_EQ(observer->telegrams.load(), segment.TelegramCount());
    // Station 6 came back fresh and is picked up again by its master.
    EXPECT_EQ(segment.ReadDiagnosis(2, 6).status, LinkStatus::Ok);
}

TEST(SegmentConcurrencyTest, RemovedStationIsGoneForEveryThreadAtOnce)
{
    Segment segment;
    std::atomic<int> removedRound{-1};
    std::atomic<int> doneRound{-1};
    std::atomic<int> stale{0};
    std::thread firmware([&] {
        for (int round = 0; round < kRounds; ++round) {
            while (removedRound.load() < round)
                std::this_thread::yield();
            // The test thread removed the station before publishing the round.
            if (segment.ReadDiagnosis(kMaster, 9).status != LinkStatus::NoAnswer)
                ++stale;
            doneRound = round;
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(segment.AddStation(MakeDpSlave(9, kIdent, 1, 1)));
        EXPECT_EQ(segment.ReadDiagnosis(kMaster, 9).status, LinkStatus::Ok);
        segment.RemoveStation(9);
        removedRound = round;
        while (doneRound.load() < round)
            std::this_thread::yield();
    }
    firmware.join();
    EXPECT_EQ(stale.load(), 0);
}

TEST(SegmentConcurrencyTest, ConnectionsAbortedWhileInUse)
{
    Segment segment;
    StationConfig c = MakeDpSlave(7, kIdent, 1, 1);
    c.dpv1 = true;
    c.objects = {{0, 1, {1, 2, 3}, true, false}};
    ASSERT_TRUE(segment.AddStation(c));
    auto observer = std::make_shared<CountingObserver>();
    segment.AddObserver(observer);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread firmware([&] {
        uint32_t cr = 0;
        while (!stop.load()) {
            if (cr == 0) {
                Dpv1Result init = segment.Initiate(kMaster, 7);
                cr = init.outcome == Dpv1Outcome::Ok ? init.connection : 0;
                continue;
            }
            Dpv1Result r = segment.Read(cr, 0, 1, 240);
            if (r.outcome == Dpv1Outcome::Ok && r.data != Bytes{1, 2, 3})
                ++bad;
            if (r.outcome != Dpv1Outcome::Ok)
                cr = 0;
        }
    });
    size_t aborted = 0;
    for (int round = 0; round < kRounds; ++round)
        aborted += segment.AbortConnections(7, 1, 0);
    stop = true;
    firmware.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(observer->aborts.load(), aborted);
}

} // namespace
