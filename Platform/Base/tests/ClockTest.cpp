#include "Platform/Base/Clock.h"
#include "Platform/Testing/TempSystemRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

using namespace plat::clock;

class VirtualClockTest : public plat::testing::VirtualTimeTest {
protected:
    // Real time for a thread that works unseen: a wrong clock would move
    // meanwhile; a right one never does, however long this takes.
    static void WorkInRealTime() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
};

TEST_F(VirtualClockTest, TwentyFiveSecondTimeoutFiresWithoutRealWait)
{
    std::mutex m;
    Condition condition;
    std::unique_lock<std::mutex> lock(m);
    Ticks start = Now();
    auto realStart = std::chrono::steady_clock::now();
    bool satisfied = condition.WaitUntil(lock, start + Seconds(25), [] { return false; });
    EXPECT_FALSE(satisfied);
    EXPECT_EQ(Now(), start + Seconds(25));
    // Generous bound: only guards against the wait having slept in real time.
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
}

TEST_F(VirtualClockTest, EarliestDeadlineIsServedBeforeTimeMovesOn)
{
    // Both wait under one mutex: the short waiter's wake-up and its action
    // happen before time can move past it to the long waiter's deadline.
    std::mutex m;
    Condition condition;
    bool shortWoke = false;
    bool longSawShort = false;
    Ticks start = Now();
    Ticks longWokeAt = 0;
    Thread longer([&] {
        std::unique_lock<std::mutex> lock(m);
        longSawShort = condition.WaitUntil(lock, start + Seconds(30), [&] { return shortWoke; });
        longWokeAt = Now();
    });
    Thread shorter([&] {
        std::unique_lock<std::mutex> lock(m);
        condition.WaitUntil(lock, start + Seconds(3), [] { return false; });
        shortWoke = true;
        condition.NotifyAll();
    });
    shorter.join();
    longer.join();
    EXPECT_TRUE(longSawShort);
    EXPECT_EQ(longWokeAt, start + Seconds(3));
}

// A thread that takes part holds time while it runs: another thread's long
// time-out waits until it blocks, then fires at once.
TEST_F(VirtualClockTest, ARunningThreadHoldsTimeUntilItBlocks)
{
    const Ticks start = Now();
    Ticks sleeperWoke = 0;
    Thread sleeper([&] {
        SleepFor(Seconds(10));
        sleeperWoke = Now();
    });
    WorkInRealTime();
    EXPECT_EQ(Now(), start);
    sleeper.join();   // this thread blocks: time may move
    EXPECT_EQ(sleeperWoke, start + Seconds(10));
}

// A notified waiter counts as running from the notify on, before it is even
// scheduled: here it is kept from running (its predicate needs a lock this
// thread holds) while this thread lets time go, and time stays.
TEST_F(VirtualClockTest, ANotifiedWaiterHoldsTimeBeforeItRuns)
{
    std::mutex m;
    std::mutex gate;
    Condition condition;
    bool ready = false;
    const Ticks start = Now();
    Thread waiter([&] {
        std::unique_lock<std::mutex> lock(m);
        condition.Wait(lock, [&] {
            std::lock_guard<std::mutex> g(gate);
            return ready;
        });
    });
    Thread sleeper([] { SleepFor(Seconds(10)); });
    while (WaiterCount() < 2)
        std::this_thread::yield();
    {
        std::unique_lock<std::mutex> l(m);   // the waiter sleeps (it let go of m)
        std::lock_guard<std::mutex> g(gate);
        ready = true;
        l.unlock();
        condition.NotifyAll();
        BlockedScope blocked;
        WorkInRealTime();
        EXPECT_EQ(Now(), start);
    }
    waiter.join();
    sleeper.join();
    EXPECT_EQ(Now(), start + Seconds(10));
}

// A notify that comes while the waiter is still looking (it has not blocked
// yet) is not lost: the waiter looks again before it blocks.
TEST_F(VirtualClockTest, ANotifyBeforeTheWaiterBlocksIsNotLost)
{
    std::mutex m;
    Condition condition;
    std::atomic<bool> flag{false};
    int asked = 0;
    const Ticks start = Now();
    std::unique_lock<std::mutex> lock(m);
    const bool satisfied = condition.WaitUntil(lock, start + Seconds(60), [&] {
        const bool seen = flag.load();
        if (++asked == 2) {
            // Set and notified without the waiter's lock, after it looked.
            Thread notifier([&] {
                flag = true;
                condition.NotifyAll();
            });
            notifier.join();
        }
        return seen;
    });
    EXPECT_TRUE(satisfied);
    EXPECT_EQ(Now(), start);   // woken by the notify, not by its deadline
}

// Joining a clock thread: its end is handed to the joiner, which runs on
// before time can jump to another thread's later deadline.
TEST_F(VirtualClockTest, AJoinRunsOnBeforeTimeMovesOn)
{
    const Ticks start = Now();
    Thread later([] { SleepFor(Seconds(5)); });
    Thread first([] { SleepFor(Seconds(1)); });
    first.join();
    EXPECT_EQ(Now(), start + Seconds(1));
    later.join();
    EXPECT_EQ(Now(), start + Seconds(5));
}

TEST_F(VirtualClockTest, ABlockedScopeLetsTimeGo)
{
    const Ticks start = Now();
    Thread sleeper([] { SleepFor(Seconds(10)); });
    {
        BlockedScope blocked;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Now() < start + Seconds(10) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(Now(), start + Seconds(10));
}

TEST_F(VirtualClockTest, BusyScopeHoldsTimeStill)
{
    const Ticks start = Now();
    std::optional<BusyScope> busy(std::in_place);
    Thread sleeper([&] { SleepUntil(start + Seconds(10)); });
    {
        BlockedScope blocked;
        WorkInRealTime();
    }
    EXPECT_EQ(Now(), start);
    busy.reset();
    sleeper.join();
    EXPECT_EQ(Now(), start + Seconds(10));
}

TEST_F(VirtualClockTest, PendingWorkHoldsTimeStillUntilItIsDone)
{
    std::atomic<bool> inFlight{true};
    std::atomic<int> looked{0};
    PendingWork pending([&] {
        ++looked;
        return inFlight.load();
    });
    const Ticks start = Now();
    Thread sleeper([&] { SleepUntil(start + Seconds(10)); });
    {
        BlockedScope blocked;
        while (looked < 3)
            std::this_thread::yield();
    }
    EXPECT_EQ(Now(), start);
    inFlight = false;
    sleeper.join();
    EXPECT_EQ(Now(), start + Seconds(10));
}

// A thread waiting in another library's event loop: time moves while it
// waits there with nothing queued, and stands while an event is on its way.
TEST_F(VirtualClockTest, ALoopWaitCountsWhileWorkIsQueuedForIt)
{
    LoopWait loop;
    const Ticks start = Now();
    std::optional<LoopWork> event(std::in_place, loop);
    Thread sleeper([] { SleepFor(Seconds(10)); });
    loop.Begin();
    WorkInRealTime();
    EXPECT_EQ(Now(), start);
    event.reset();
    sleeper.join();
    loop.End();
    EXPECT_EQ(Now(), start + Seconds(10));
}

// A wait for rest ends once the other threads have done their work and
// blocked, before any of their deadlines, without moving time.
TEST_F(VirtualClockTest, AWaitForRestEndsWhenTheOthersBlockAndTimeStaysPut)
{
    const Ticks start = Now();
    std::atomic<bool> worked{false};
    Thread worker([&] {
        WorkInRealTime();
        worked = true;
        SleepFor(Seconds(10));
    });
    EXPECT_TRUE(WaitForRest(std::chrono::minutes(1)));
    EXPECT_TRUE(worked);
    EXPECT_EQ(Now(), start);
    worker.join();
    EXPECT_EQ(Now(), start + Seconds(10));
}

// The caller's own holds do not keep it from rest; anyone else's do.
TEST_F(VirtualClockTest, OnlyTheCallersOwnHoldsLetItRest)
{
    {
        BusyScope own;
        EXPECT_TRUE(WaitForRest(std::chrono::minutes(1)));
    }
    BusyToken another;
    EXPECT_FALSE(WaitForRest(std::chrono::milliseconds(20)));
    another.Release();
    EXPECT_TRUE(WaitForRest(std::chrono::minutes(1)));
}

// A wait for time to move ends at each moment another thread's deadline
// comes, one moment at a time, and at its own deadline when no one else has
// one; the thread due then has run by the next rest.
TEST_F(VirtualClockTest, AWaitForTimeToMoveEndsAtEachDeadlineThatComes)
{
    const Ticks start = Now();
    std::atomic<int> wakes{0};
    Thread worker([&] {
        SleepFor(Seconds(3));
        ++wakes;
        SleepFor(Seconds(4));
        ++wakes;
    });
    const Ticks end = start + Seconds(100);
    for (const auto& [at, woken] : {std::pair{Seconds(3), 1}, {Seconds(7), 2}, {Seconds(100), 2}}) {
        WaitForTimeToMove(end, std::chrono::minutes(1));
        EXPECT_EQ(Now(), start + at);
        EXPECT_TRUE(WaitForRest(std::chrono::minutes(1)));
        EXPECT_EQ(wakes, woken);
    }
    worker.join();
}

TEST_F(VirtualClockTest, WaitForRealEndsOnItsRealBound)
{
    std::mutex m;
    Condition condition;
    std::unique_lock<std::mutex> lock(m);
    const Ticks start = Now();
    EXPECT_FALSE(condition.WaitForReal(lock, std::chrono::milliseconds(20), [] { return false; }));
    EXPECT_EQ(Now(), start);   // nothing else waits: time had nowhere to go
}

// Time reaches the deadline between the predicate's last answer and the
// waiter's look at the clock: the wait asks the predicate once more and
// reports what it says then.
TEST_F(VirtualClockTest, WaitEndingAtItsDeadlineAsksThePredicateOnceMore)
{
    std::mutex m;
    Condition condition;
    std::unique_lock<std::mutex> lock(m);
    const Ticks deadline = Now() + Seconds(2);
    int asked = 0;
    const bool satisfied = condition.WaitUntil(lock, deadline, [&] {
        if (++asked == 2) {
            Advance(Seconds(2));   // another thread moved time on meanwhile
            return false;
        }
        return asked > 2 && Now() >= deadline;
    });
    EXPECT_TRUE(satisfied);
    EXPECT_EQ(asked, 3);
}

TEST_F(VirtualClockTest, PollStepMovesTimeForPollingLoops)
{
    SetPollStep(Milliseconds(1));
    Ticks start = Now();
    int polls = 0;
    while (PollNow() < start + Seconds(3))
        ++polls;
    EXPECT_EQ(polls, 2999);
    SetPollStep(0);
}

TEST_F(VirtualClockTest, LocalTimeFollowsVirtualTicks)
{
    SYSTEMTIME at{2026, 3, 0, 31, 23, 59, 59, 500};
    SetVirtualLocalTime(at);
    Advance(Milliseconds(700));
    SYSTEMTIME now = LocalTime();
    EXPECT_EQ(now.wYear, 2026);
    EXPECT_EQ(now.wMonth, 4);
    EXPECT_EQ(now.wDay, 1);
    EXPECT_EQ(now.wHour, 0);
    EXPECT_EQ(now.wSecond, 0);
    EXPECT_EQ(now.wMilliseconds, 200);
}

TEST(RealClockTest, DeadlineAfterSaturates)
{
    EXPECT_EQ(DeadlineAfter(kForever), kForever);
    EXPECT_GT(DeadlineAfter(Seconds(1)), Now());
}

TEST(RealClockTest, ConditionWaitsEndOnRealDeadlines)
{
    std::mutex m;
    Condition condition;
    std::unique_lock<std::mutex> lock(m);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(condition.WaitUntil(lock, DeadlineAfter(Milliseconds(20)), [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(20));
}
