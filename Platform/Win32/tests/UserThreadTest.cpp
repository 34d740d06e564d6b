// CONCURRENCY: threads, their handles and exit codes, suspension, TLS per
// thread, critical sections and events between threads, holds at a place.
#include "Platform/Base/Clock.h"
#include "Platform/Base/LastError.h"
#include "Platform/Win32/FaultInjection.h"
#include "Platform/Win32/Synch.h"
#include "Platform/Win32/Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Uses three manual-reset events, so a signal set once stays visible to any later wait, whichever
// thread reaches it first.
struct Gate {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE reached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Atomic because the worker writes it and the test thread reads it without a lock.
    std::atomic<bool> ran{false};
    // Set by the test before the worker is created; the worker returns it as its exit code.
    DWORD result = 0;
    // The worker must be done with the gate before it is destroyed, so tests wait on the thread
    // handle or on finished first.
    ~Gate()
    {
        CloseHandle(go);
        CloseHandle(reached);
        CloseHandle(finished);
    }
};

// Signals `reached`, waits for `go`, returns the gate's result. `finished`
// is its last touch of the gate, for tests that have no handle to wait on.
DWORD WINAPI_GatedWorker(LPVOID p)
{
    auto* g = static_cast<Gate*>(p);
    g->ran = true;
    SetEvent(g->reached);
    WaitForSingleObject(g->go, INFINITE);
    // The result is copied before finished is set, so after that signal the worker no longer reads
    // the gate.
    const DWORD result = g->result;
    SetEvent(g->finished);
    return result;
}

DWORD Return42(LPVOID) { return 42; }

TEST(Thread, HandleIsSignalledAtExitAndStaysSignalled)
{
    DWORD id = 0;
    // Creation writes a nonzero thread id through the last argument.
    HANDLE h = CreateThread(nullptr, 0, Return42, nullptr, 0, &id);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    // The exit signal stays set, so a second wait returns at once.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(CloseHandle(h));
    // After CloseHandle, the exit code can no longer be read through that handle.
    EXPECT_FALSE(GetExitCodeThread(h, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Thread, StillActiveWhileRunning)
{
    Gate g;
    g.result = 7;
    HANDLE h = CreateThread(nullptr, 0, WINAPI_GatedWorker, &g, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(g.reached, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(h, &code));
    // A running thread reports STILL_ACTIVE as its code, and its handle is unsignalled.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    SetEvent(g.go);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 7u);
    CloseHandle(h);
}

TEST(Thread, ClosingTheHandleDoesNotStopTheThread)
{
    Gate g;
    HANDLE h = CreateThread(nullptr, 0, WINAPI_GatedWorker, &g, 0, nullptr);
    // Closing drops only the handle: the worker still reaches its gate and finishes, which the
    // test sees through finished because no handle is left.
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(WaitForSingleObject(g.reached, INFINITE), WAIT_OBJECT_0);
    SetEvent(g.go);
    EXPECT_EQ(WaitForSingleObject(g.finished, INFINITE), WAIT_OBJECT_0);
}

TEST(Thread, CreatedSuspendedRunsOnlyWhenResumed)
{
    Gate g;
    // go is set first so the worker never blocks once it runs; only suspension decides when it
    // runs.
    SetEvent(g.go);
    HANDLE h = CreateThread(nullptr, 0, WINAPI_GatedWorker, &g, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(g.ran.load());
    // SuspendThread and ResumeThread return the count before the change. Created suspended, the
    // count is 1: suspend returns 1 and makes it 2, resume returns 2 and makes it 1 with the
    // thread still not run, and the next resume returns 1 and lets the thread start.
    EXPECT_EQ(SuspendThread(h), 1u);
    EXPECT_EQ(ResumeThread(h), 2u);
    EXPECT_FALSE(g.ran.load());
    EXPECT_EQ(ResumeThread(h), 1u);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(g.ran.load());
    // Resuming a finished thread whose count is already 0 returns 0.
    EXPECT_EQ(ResumeThread(h), 0u);
    CloseHandle(h);
}

TEST(Thread, SuspendCountsOfARunningThread)
{
    Gate g;
    HANDLE h = CreateThread(nullptr, 0, WINAPI_GatedWorker, &g, 0, nullptr);
    WaitForSingleObject(g.reached, INFINITE);
    // The worker is blocked on go, so it is running but not suspended. Suspends return 0 then 1,
    // and resumes return 2, 1, and then 0 when nothing is left to lift.
    EXPECT_EQ(SuspendThread(h), 0u);
    EXPECT_EQ(SuspendThread(h), 1u);
    EXPECT_EQ(ResumeThread(h), 2u);
    EXPECT_EQ(ResumeThread(h), 1u);
    EXPECT_EQ(ResumeThread(h), 0u);
    // After MAXIMUM_SUSPEND_COUNT more suspends, the next one is refused with -1 and
    // ERROR_SIGNAL_REFUSED.
    for (DWORD i = 0; i < MAXIMUM_SUSPEND_COUNT; ++i)
        SuspendThread(h);
    EXPECT_EQ(SuspendThread(h), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), ERROR_SIGNAL_REFUSED);
    // Each resume returns the count before it, so the loop stops once a resume finds the count
    // already 0.
    while (ResumeThread(h) > 0) {
    }
    SetEvent(g.go);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    // Through a closed handle, suspension fails with ERROR_INVALID_HANDLE.
    EXPECT_EQ(SuspendThread(h), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

struct SelfSuspend {
    HANDLE self = nullptr;
    std::atomic<bool> resumed{false};
};

DWORD SuspendsItself(LPVOID p)
{
    auto* s = static_cast<SelfSuspend*>(p);
    // Nobody else suspended the thread, so the previous count is 0, which becomes the exit code
    // the test expects.
    const DWORD previous = SuspendThread(s->self);   // waits until resumed
    s->resumed = true;
    return previous;
}

TEST(Thread, AThreadThatSuspendsItselfWaitsForResume)
{
    SelfSuspend s;
    // Created suspended so that s.self is set before the thread can read it.
    HANDLE h = CreateThread(nullptr, 0, SuspendsItself, &s, CREATE_SUSPENDED, nullptr);
    s.self = h;
    // Lifts the creation suspension from 1 to 0, so the thread starts; later resumes return 0
    // until its own suspension takes hold.
    ResumeThread(h);
    // Resume until the resume finds the thread's own suspension (count 1).
    while (ResumeThread(h) != 1)
        std::this_thread::yield();
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(s.resumed.load());
    DWORD code = 99;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(h);
}

TEST(Thread, TerminateMarksTheThreadEndedAndAbandonsIt)
{
    Gate g;
    g.result = 99;
    HANDLE h = CreateThread(nullptr, 0, WINAPI_GatedWorker, &g, 0, nullptr);
    WaitForSingleObject(g.reached, INFINITE);
    // The exit code becomes the given value and the handle is signalled at once, while the worker
    // is still blocked on go.
    ASSERT_TRUE(TerminateThread(h, 0xFFFFFFFFu));
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 0xFFFFFFFFu);
    SetEvent(g.go);   // the abandoned thread returns 99, which is ignored
    EXPECT_EQ(WaitForSingleObject(g.finished, INFINITE), WAIT_OBJECT_0);
    GetExitCodeThread(h, &code);
    // The abandoned worker's own return does not overwrite the code it was terminated with.
    EXPECT_EQ(code, 0xFFFFFFFFu);
    CloseHandle(h);
}

TEST(Thread, TerminatedBeforeItStartedNeverRuns)
{
    Gate g;
    HANDLE h = CreateThread(nullptr, 0, WINAPI_GatedWorker, &g, CREATE_SUSPENDED, nullptr);
    ASSERT_TRUE(TerminateThread(h, 5));
    // Terminating a suspended thread keeps its suspend count, so the resume still returns 1; the
    // handle is signalled and the worker never ran.
    EXPECT_EQ(ResumeThread(h), 1u);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_FALSE(g.ran.load());
    CloseHandle(h);
}

TEST(Thread, WaitForAnyOfTwoThreads)
{
    Gate slow;
    HANDLE a = CreateThread(nullptr, 0, WINAPI_GatedWorker, &slow, 0, nullptr);
    HANDLE b = CreateThread(nullptr, 0, Return42, nullptr, 0, nullptr);
    const HANDLE both[] = {a, b};
    // b returns at once while a is held at its gate, so wait-any reports index 1.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    SetEvent(slow.go);
    // When both threads have exited, wait-all reports WAIT_OBJECT_0.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    CloseHandle(a);
    CloseHandle(b);
}

unsigned CrtReturn5(void*) { return 5; }

TEST(Thread, RuntimeThreadStart)
{
    unsigned id = 0;
    // Returns the thread handle as an integer, or 0 on failure; it is used as a HANDLE below.
    const uintptr_t h = _beginthreadex(nullptr, 0, CrtReturn5, nullptr, 0, &id);
    ASSERT_NE(h, 0u);
    EXPECT_NE(id, 0u);
    HANDLE handle = reinterpret_cast<HANDLE>(h);
    EXPECT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(handle, &code);
    EXPECT_EQ(code, 5u);
    CloseHandle(handle);
}

TEST(Thread, StartFailures)
{
    {
        // While the thread-start failure is in scope, CreateThread fails with
        // ERROR_NOT_ENOUGH_MEMORY.
        plat::fault::ScopedFault fault(plat::fault::Point::ThreadStart);
        EXPECT_EQ(CreateThread(nullptr, 0, Return42, nullptr, 0, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    }
    // Starts as nonzero so the check proves _get_doserrno wrote 0.
    DWORD os = 123;
    {
        // A failure the runtime has no OS error for.
        plat::fault::ScopedFault fault(plat::fault::Point::ThreadStart, 1, 0, 0);
        // Both values are cleared first so that only this failure can set them.
        _set_doserrno(0);
        errno = 0;
        EXPECT_EQ(_beginthreadex(nullptr, 0, CrtReturn5, nullptr, 0, nullptr), 0u);
        // When the injected failure carries no OS error, errno is EAGAIN and the OS error stays 0.
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(_get_doserrno(&os), 0);
        EXPECT_EQ(os, 0u);
    }
    {
        // The last argument is the OS error the failure carries, and _get_doserrno reports it.
        plat::fault::ScopedFault fault(plat::fault::Point::ThreadStart, 1, 0, ERROR_NOT_ENOUGH_MEMORY);
        _set_doserrno(0);
        EXPECT_EQ(_beginthreadex(nullptr, 0, CrtReturn5, nullptr, 0, nullptr), 0u);
        _get_doserrno(&os);
        EXPECT_EQ(os, ERROR_NOT_ENOUGH_MEMORY);
    }
    // A null start routine is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

struct IdProbe {
    DWORD seen = 0;
};

DWORD RecordId(LPVOID p)
{
    static_cast<IdProbe*>(p)->seen = GetCurrentThreadId();
    return 0;
}

TEST(Thread, ThreadIds)
{
    IdProbe probe;
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, RecordId, &probe, 0, &id);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    // The id written by CreateThread equals the id the thread saw for itself.
    EXPECT_EQ(probe.seen, id);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
    DWORD other = 0;
    // A std::thread also gets a nonzero id, distinct from the test thread's.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, GetCurrentThreadId());
}

// A thread that reaches a place with a hold runs the hold there and goes on
// after it; places without one, and a cleared hold, keep nobody.
DWORD PassThePlaces(LPVOID)
{
    // No hold is set for this place, so the call returns at once.
    plat::fault::Hold("Other place");
    plat::fault::Hold("Test place");
    // A null place is accepted and holds nobody.
    plat::fault::Hold(nullptr);
    return 7;
}

TEST(Hold, RunsOnTheThreadThatReachesItsPlaceUntilCleared)
{
    std::atomic<int> runs{0};
    std::atomic<DWORD> holder{0};
    HANDLE reached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        // The hold runs on the thread that reaches the place. It records that thread's id, counts
        // the run, signals reached, and keeps the thread there until release is set or 60 s pass.
        plat::fault::ScopedHold hold("Test place", [&] {
            holder = GetCurrentThreadId();
            ++runs;
            SetEvent(reached);
            WaitForSingleObject(release, 60000);
        });
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 0, PassThePlaces, nullptr, 0, &id);
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(WaitForSingleObject(reached, 60000), WAIT_OBJECT_0);
        // While the hold keeps it, the thread has not exited.
        EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));   // held there
        SetEvent(release);
        ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 7u);
        EXPECT_EQ(holder, id);
        CloseHandle(thread);
    }
    // The hold ran once, on the created thread; leaving the scope cleared it, so the call below
    // adds no run.
    EXPECT_EQ(runs, 1);
    PassThePlaces(nullptr);   // cleared: runs nothing
    EXPECT_EQ(runs, 1);
    CloseHandle(reached);
    CloseHandle(release);
}

struct TlsProbe {
    DWORD index;
    int value;
    // Starts at 1 rather than null, so a null read proves the thread saw a fresh slot.
    LPVOID before = reinterpret_cast<LPVOID>(1);
    LPVOID after = nullptr;
};

DWORD UseTls(LPVOID p)
{
    auto* t = static_cast<TlsProbe*>(p);
    // A new thread's slot reads null, not the test thread's value.
    t->before = TlsGetValue(t->index);
    TlsSetValue(t->index, &t->value);
    // Sleep(0) gives the other threads a chance to set their own values before this one reads
    // back.
    Sleep(0);
    t->after = TlsGetValue(t->index);
    return 0;
}

TEST(Tls, ValuesArePerThread)
{
    const DWORD index = TlsAlloc();
    int mine = 0;
    ASSERT_TRUE(TlsSetValue(index, &mine));
    TlsProbe probes[4];
    HANDLE threads[4];
    for (int i = 0; i < 4; ++i) {
        probes[i].index = index;
        threads[i] = CreateThread(nullptr, 0, UseTls, &probes[i], 0, nullptr);
    }
    WaitForMultipleObjects(4, threads, TRUE, INFINITE);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(probes[i].before, nullptr);
        EXPECT_EQ(probes[i].after, &probes[i].value);
        CloseHandle(threads[i]);
    }
    // The four workers leave the test thread's value untouched.
    EXPECT_EQ(TlsGetValue(index), &mine);
    TlsFree(index);
}

struct Counter {
    CRITICAL_SECTION cs;
    long value = 0;
};

DWORD Count(LPVOID p)
{
    auto* c = static_cast<Counter*>(p);
    // Each step enters and leaves twice, so recursion and exclusion are exercised together.
    for (int i = 0; i < 2000; ++i) {
        EnterCriticalSection(&c->cs);
        EnterCriticalSection(&c->cs);
        ++c->value;
        LeaveCriticalSection(&c->cs);
        LeaveCriticalSection(&c->cs);
    }
    return 0;
}

TEST(CriticalSection, ExcludesOtherThreads)
{
    Counter c;
    InitializeCriticalSection(&c.cs);
    HANDLE threads[4];
    for (HANDLE& h : threads)
        h = CreateThread(nullptr, 0, Count, &c, 0, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    // 4 threads times 2000 increments gives 8000; any lost increment would show as fewer.
    EXPECT_EQ(c.value, 8000);
    for (HANDLE h : threads)
        CloseHandle(h);
    DeleteCriticalSection(&c.cs);
}

TEST(CriticalSection, TryEnterFailsWhileAnotherThreadHoldsIt)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    BOOL entered = TRUE;
    // Run on another thread, TryEnter returns FALSE while the test thread owns the section.
    std::thread([&] { entered = TryEnterCriticalSection(&cs); }).join();
    EXPECT_FALSE(entered);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

TEST(Event, PingPongBetweenThreads)
{
    // Auto-reset events, so each set is consumed by exactly one wait.
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> served{0};
    constexpr int kRounds = 500;
    // In each round the server waits for ping, counts the round, then answers with pong.
    std::thread server([&] {
        for (int i = 0; i < kRounds; ++i) {
            WaitForSingleObject(ping, INFINITE);
            ++served;
            SetEvent(pong);
        }
    });
    int mismatches = 0;
    for (int i = 0; i < kRounds; ++i) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
        // Each set is taken by exactly one wait: the server is exactly one round on.
        if (served.load() != i + 1)
            ++mismatches;
    }
    server.join();
    EXPECT_EQ(mismatches, 0);
    CloseHandle(ping);
    CloseHandle(pong);
}

// ---- threads in virtual time ----

class ThreadInVirtualTime : public ::testing::Test {
protected:
    // Virtual time applies only inside this fixture; TearDown switches back so other tests run in
    // real time.
    void SetUp() override { plat::clock::UseVirtualTime(); }
    void TearDown() override { plat::clock::UseRealTime(); }
};

struct Relay {
    // Auto-reset events, so each round's set of go and done is taken by one wait and the pair can
    // be reused.
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~Relay()
    {
        CloseHandle(go);
        CloseHandle(done);
    }
};

// Waits for `go`, then works for 20 ms of real time without waiting (as
// long as a thread on a loaded machine may wait for a processor), then
// sets `done`.
DWORD SlowRelay(LPVOID p)
{
    auto* r = static_cast<Relay*>(p);
    WaitForSingleObject(r->go, INFINITE);
    // sleep_for spends real time only and is not a wait of the emulated layer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(r->done);
    return 0;
}

// Another thread's time-out comes after the work a woken thread does before
// its next wait, however long that takes in real time: time does not leap
// to the time-out while the thread runs.
TEST_F(ThreadInVirtualTime, AThreadsWorkBetweenItsWaitsComesBeforeATimeOut)
{
    Relay relay;
    // Three rounds, each with a new thread, reuse the same relay events.
    for (int round = 0; round < 3; ++round) {
        HANDLE thread = CreateThread(nullptr, 0, SlowRelay, &relay, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        const plat::clock::Ticks start = plat::clock::Now();
        SetEvent(relay.go);
        // With a 60 s virtual time-out and 20 ms of real work, done must arrive first; if time
        // leapt to the time-out, the wait would return WAIT_TIMEOUT.
        EXPECT_EQ(WaitForSingleObject(relay.done, 60000), WAIT_OBJECT_0) << "round " << round;
        // The virtual clock must also stay short of the 60 s limit.
        EXPECT_LT(plat::clock::Now() - start, plat::clock::Seconds(60));
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
}

DWORD RecordTheTime(LPVOID p)
{
    static_cast<std::atomic<plat::clock::Ticks>*>(p)->store(plat::clock::Now());
    return 0;
}

// A thread created suspended and resumed at once, perhaps before it has even
// begun, runs before time moves: it takes part from its creation on.
TEST_F(ThreadInVirtualTime, AThreadResumedBeforeItBeganRunsBeforeTimeMoves)
{
    // Runs 50 rounds, since the resume may come before or after the thread has begun.
    for (int round = 0; round < 50; ++round) {
        // -1 marks "not yet run", so a thread that never ran fails the comparison.
        std::atomic<plat::clock::Ticks> ranAt{-1};
        HANDLE thread = CreateThread(nullptr, 0, RecordTheTime, &ranAt, CREATE_SUSPENDED, nullptr);
        ASSERT_NE(thread, nullptr);
        const plat::clock::Ticks start = plat::clock::Now();
        ASSERT_EQ(ResumeThread(thread), 1u);
        // Sleeping on the test thread moves virtual time by 1000 ms, so the thread must record the
        // time before that happens.
        Sleep(1000);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(ranAt.load(), start) << "round " << round;
        CloseHandle(thread);
    }
}

struct LockedOut {
    CRITICAL_SECTION cs;
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Initialises the section on construction; the destructor deletes it, so the section must be
    // free by then.
    LockedOut() { InitializeCriticalSection(&cs); }
    ~LockedOut()
    {
        CloseHandle(entered);
        DeleteCriticalSection(&cs);
    }
};

DWORD EnterAndLeave(LPVOID p)
{
    auto* l = static_cast<LockedOut*>(p);
    // Blocks while the test thread holds the section.
    EnterCriticalSection(&l->cs);
    LeaveCriticalSection(&l->cs);
    // entered is set only after the section was obtained and released.
    SetEvent(l->entered);
    return 0;
}

// A thread blocked on a critical section waits for its owner, not for
// time: the owner's sleep with the section held still ends.
TEST_F(ThreadInVirtualTime, AThreadBlockedOnACriticalSectionLetsTimeMove)
{
    LockedOut locked;
    // The test thread holds the section before the worker starts, so the worker blocks at once.
    EnterCriticalSection(&locked.cs);
    HANDLE thread = CreateThread(nullptr, 0, EnterAndLeave, &locked, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // A watchdog in real time: should time stand still, it moves it on and
    // the test fails instead of hanging.
    std::atomic<bool> slept{false};
    std::atomic<bool> rescued{false};
    // Polls every 5 ms for up to 20 s of real time. If Sleep has not returned by then, it moves
    // the clock 3600 s so the Sleep ends, and records the rescue.
    std::thread watchdog([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!slept && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!slept) {
            rescued = true;
            plat::clock::Advance(plat::clock::Seconds(3600));
        }
    });
    // Asks for 5 s of virtual time, which ends only if the blocked worker does not keep time from
    // moving.
    Sleep(5000);
    slept = true;
    watchdog.join();
    EXPECT_FALSE(rescued) << "time stood still while a thread waited for the critical section";
    // The worker is still blocked, so entered is not yet set.
    EXPECT_EQ(WaitForSingleObject(locked.entered, 0), WAIT_TIMEOUT);
    // Releasing the section lets the worker enter, leave and set entered.
    LeaveCriticalSection(&locked.cs);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(locked.entered, 0), WAIT_OBJECT_0);
    CloseHandle(thread);
}

} // namespace
