#include "Platform/Base/Clock.h"
#include "Platform/Testing/TempSystemRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

using namespace plat::clock;

class VirtualClockTest : public plat::testing::VirtualTimeTest {};

TEST_F(VirtualClockTest, TwentyFiveSecondTimeoutFiresWithoutRealWait)
{
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    Ticks start = Now();
    auto realStart = std::chrono::steady_clock::now();
    bool satisfied = WaitUntil(cv, lock, start + Seconds(25), [] { return false; });
    EXPECT_FALSE(satisfied);
    EXPECT_GE(Now() - start, Seconds(25));
    // Generous bound: only guards against the wait having slept in real time.
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
}

TEST_F(VirtualClockTest, EarliestDeadlineIsServedBeforeTimeMovesOn)
{
    // Both wait under one mutex: the short waiter's wake-up and its action
    // happen before the long waiter can move time past it.
    std::mutex m;
    std::condition_variable cv;
    bool shortWoke = false;
    bool longSawShort = false;
    Ticks start = Now();
    Ticks longWokeAt = 0;
    std::thread longer, shorter;
    {
        BusyScope starting; // time must not move before both have started
        longer = std::thread([&] {
            std::unique_lock<std::mutex> lock(m);
            longSawShort = WaitUntil(cv, lock, start + Seconds(30), [&] { return shortWoke; });
            longWokeAt = Now();
        });
        shorter = std::thread([&] {
            std::unique_lock<std::mutex> lock(m);
            WaitUntil(cv, lock, start + Seconds(3), [] { return false; });
            shortWoke = true;
            cv.notify_all();
        });
        while (WaiterCount() < 2)
            std::this_thread::yield();
    }
    shorter.join();
    longer.join();
    EXPECT_TRUE(longSawShort);
    EXPECT_EQ(longWokeAt, start + Seconds(3));
}

TEST_F(VirtualClockTest, NotifiedWaitEndsBeforeDeadline)
{
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    Ticks start = Now();
    BusyToken handOver; // the producer has work to do: time waits for it
    std::thread producer([&, token = std::move(handOver)]() mutable {
        std::lock_guard<std::mutex> g(m);
        token.Release();
        ready = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(WaitUntil(cv, lock, start + Seconds(60), [&] { return ready; }));
    }
    producer.join();
    EXPECT_LT(Now() - start, Seconds(60));
}

// Time reaches the deadline between the predicate's last answer and the
// waiter's look at the clock: the wait asks the predicate once more, while
// it still counts as a waiter, and reports what it says then.
TEST_F(VirtualClockTest, WaitEndingAtItsDeadlineAsksThePredicateOnceMore)
{
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    const Ticks deadline = Now() + Seconds(2);
    int asked = 0;
    const bool satisfied = WaitUntil(cv, lock, deadline, [&] {
        if (asked++ > 0)
            return Now() >= deadline;
        Advance(Seconds(2));   // another thread moved time on meanwhile
        return false;
    });
    EXPECT_TRUE(satisfied);
    EXPECT_EQ(asked, 2);
}

TEST_F(VirtualClockTest, BusyScopeHoldsTimeStill)
{
    Ticks start = Now();
    std::atomic<bool> released{false};
    std::thread sleeper;
    {
        BusyScope busy;
        sleeper = std::thread([&] { SleepUntil(start + Seconds(10)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(Now(), start);
        released = true;
    }
    sleeper.join();
    EXPECT_GE(Now(), start + Seconds(10));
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
    std::thread sleeper([&] { SleepUntil(start + Seconds(10)); });
    while (looked < 3)
        std::this_thread::yield();
    EXPECT_EQ(Now(), start);
    inFlight = false;
    sleeper.join();
    EXPECT_GE(Now(), start + Seconds(10));
}

// The test's thread works unseen by the clock (it sleeps in real time) while
// another thread waits an hour: under a limit, time creeps on in the limit's
// steps and never leaps to the hour; once the limit goes, it leaps.
TEST_F(VirtualClockTest, JumpLimitLetsIdleTimeCreepInsteadOfLeaping)
{
    const Ticks start = Now();
    std::optional<JumpLimit> steps(std::in_place, Milliseconds(10));
    std::thread sleeper([&] { SleepUntil(start + Seconds(3600)); });
    const auto realLimit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Now() < start + Milliseconds(50) && std::chrono::steady_clock::now() < realLimit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Ticks crept = Now() - start;
    steps.reset();
    sleeper.join();
    EXPECT_GE(crept, Milliseconds(50));
    EXPECT_LT(crept, Seconds(3600));
    EXPECT_EQ(crept % Milliseconds(10), 0);
    EXPECT_EQ(Now(), start + Seconds(3600));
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
