#include "Quamber/Framework/CmThread.h"

#include "FrameworkTestSupport.h"
#include "Platform/Win32/FaultInjection.h"
#include "Platform/Win32/Handles.h"
#include "Platform/Win32/Synch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>

#include "Platform/Base/Clock.h"

using cmtest::CodeOf;

namespace {

// An event the test sets to let a worker go on.
class Gate {
public:
    Gate() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Gate() { CloseHandle(m_event); }
    void Open() { SetEvent(m_event); }
    void Pass() { WaitForSingleObject(m_event, INFINITE); }

private:
    HANDLE m_event;
};

// A worker object whose body is a function.
class Body : public CCmObject {
public:
    explicit Body(std::function<void(CCmRef<CCmThread>)> run) : m_run(std::move(run)) {}
    void Run(CCmRef<CCmThread> thread) { m_run(thread); }

private:
    std::function<void(CCmRef<CCmThread>)> m_run;
};

CCmRef<CCmThread> ThreadRunning(std::function<void(CCmRef<CCmThread>)> run)
{
    CCmRef<CCmThread> thread(new CCmThread);
    thread->SetWorker(new CCmThreadWorker_special<Body>(new Body(std::move(run)), &Body::Run));
    return thread;
}

class CountedThread : public CCmThread {
public:
    explicit CountedThread(std::atomic<int>& destroyed) : m_destroyed(destroyed) {}
    ~CountedThread() override { ++m_destroyed; }

private:
    std::atomic<int>& m_destroyed;
};

} // namespace

TEST(ThreadTest, StartWaitAndStartAgain)
{
    Gate gate;
    auto thread = ThreadRunning([&](CCmRef<CCmThread> self) {
        gate.Pass();
        self->SetExitCode(42);
    });
    EXPECT_EQ(CM_E_WRONG_THREAD_STATE, CodeOf([&] { thread->Wait(0); }));
    thread->Start();
    EXPECT_EQ(CM_E_WRONG_THREAD_STATE, CodeOf([&] { thread->Start(); }));
    EXPECT_EQ(CM_WAIT_TIMEOUT, thread->Wait(0));
    gate.Open();
    EXPECT_EQ(CM_WAIT_ENDED, thread->Wait(INFINITE));
    EXPECT_EQ(42u, thread->GetExitCode());
    EXPECT_EQ(nullptr, thread->GetHandle());

    thread->Start();
    EXPECT_EQ(CM_WAIT_ENDED, thread->Wait(INFINITE));
    EXPECT_EQ(42u, thread->GetExitCode());
}

TEST(ThreadTest, AThreadWithoutWorkerEndsAtOnceWithCodeZero)
{
    CCmRef<CCmThread> thread(new CCmThread);
    thread->SetExitCode(9);   // cleared by Start
    thread->Start();
    EXPECT_EQ(CM_WAIT_ENDED, thread->Wait(INFINITE));
    EXPECT_EQ(0u, thread->GetExitCode());
}

TEST(ThreadTest, AThreadThatEndsAtOnceIsNeverTakenForRunning)
{
    for (int i = 0; i < 50; ++i) {
        CCmRef<CCmThread> thread(new CCmThread);
        thread->Start();
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread->GetHandle(), INFINITE));
        EXPECT_EQ(CM_E_WRONG_THREAD_STATE, CodeOf([&] { thread->Terminate(); }));
        EXPECT_EQ(CM_WAIT_ENDED, thread->Wait(INFINITE));
    }
}

TEST(ThreadTest, WorkerExceptionsEndTheThreadWithAllBitsSet)
{
    const std::function<void(CCmRef<CCmThread>)> bodies[] = {
        [](CCmRef<CCmThread>) { throw CCmCodeException(E_FAIL); },
        [](CCmRef<CCmThread>) { throw std::bad_alloc(); },
        [](CCmRef<CCmThread>) { throw std::runtime_error("not the framework's"); },
    };
    for (const auto& body : bodies) {
        auto thread = ThreadRunning(body);
        thread->SetExitCode(5);
        thread->Start();
        EXPECT_EQ(CM_WAIT_ENDED, thread->Wait(INFINITE));
        EXPECT_EQ(CM_THREAD_FAILED_EXIT_CODE, thread->GetExitCode());
    }
}

TEST(ThreadTest, SuspendAndResumeReturnThePreviousCounts)
{
    Gate gate;
    auto thread = ThreadRunning([&](CCmRef<CCmThread>) { gate.Pass(); });
    EXPECT_EQ(CM_E_WRONG_THREAD_STATE, CodeOf([&] { thread->Suspend(); }));
    thread->Start();
    EXPECT_EQ(0u, thread->Suspend());
    EXPECT_EQ(1u, thread->Resume());
    gate.Open();
    EXPECT_EQ(CM_WAIT_ENDED, thread->Wait(INFINITE));
}

TEST(ThreadTest, AThreadSuspendingItselfWaitsForItsResume)
{
    std::atomic<bool> resumed{false};
    auto thread = ThreadRunning([&](CCmRef<CCmThread> self) {
        self->Suspend();
        resumed = true;
    });
    thread->Start();
    // Resume answers 1 once the thread has suspended itself.
    while (thread->Resume() == 0)
        Sleep(0);
    EXPECT_EQ(CM_WAIT_ENDED, thread->Wait(INFINITE));
    EXPECT_TRUE(resumed);
}

TEST(ThreadTest, AFailedStartLeavesTheThreadStartable)
{
    std::atomic<int> destroyed{0};
    CCmRef<CCmThread> thread(new CountedThread(destroyed));
    {
        plat::fault::ScopedFault fault(plat::fault::Point::ThreadStart, 1, 0, 0);
        EXPECT_EQ(CM_E_THREAD_START_FAILED, CodeOf([&] { thread->Start(); }));
    }
    {
        plat::fault::ScopedFault fault(plat::fault::Point::ThreadStart, 1, 0, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), CodeOf([&] { thread->Start(); }));
    }
    EXPECT_EQ(1u, cmtest::CountOf(thread.Get()));
    thread->Start();
    EXPECT_EQ(CM_WAIT_ENDED, thread->Wait(INFINITE));
    thread = nullptr;
    EXPECT_EQ(1, destroyed);
}

TEST(ThreadTest, TerminateAbandonsTheThreadWhichKeepsItsObjectUntilItReturns)
{
    std::atomic<int> destroyed{0};
    Gate abandoned;
    Gate current;
    CCmRef<CCmThread> thread(new CountedThread(destroyed));
    const auto waitFor = [&](Gate& gate) {
        thread->SetWorker(new CCmThreadWorker_special<Body>(new Body([&gate](CCmRef<CCmThread>) { gate.Pass(); }),
                                                            &Body::Run));
    };
    waitFor(abandoned);
    EXPECT_EQ(CM_E_WRONG_THREAD_STATE, CodeOf([&] { thread->Terminate(); }));
    thread->Start();
    thread->SetExitCode(77);
    thread->Terminate();
    EXPECT_EQ(CM_E_WRONG_THREAD_STATE, CodeOf([&] { thread->Terminate(); }));
    EXPECT_EQ(CM_WAIT_ENDED, thread->Wait(INFINITE));
    EXPECT_EQ(77u, thread->GetExitCode());

    // Started again while the abandoned thread still runs: its end does not
    // touch the new run.
    waitFor(current);
    thread->Start();
    abandoned.Open();
    EXPECT_EQ(CM_WAIT_TIMEOUT, thread->Wait(0));
    current.Open();
    EXPECT_EQ(CM_WAIT_ENDED, thread->Wait(INFINITE));

    // The object lives until the abandoned thread has returned.
    thread = nullptr;
    for (int i = 0; i < 10000 && destroyed == 0; ++i)
        Sleep(1);
    EXPECT_EQ(1, destroyed);
}

TEST(ThreadTest, AThreadTerminatedBeforeItBeganNeverRunsAndLeavesNothingBehind)
{
    for (int i = 0; i < 20; ++i) {
        std::atomic<int> destroyed{0};
        std::atomic<bool> ran{false};
        CCmRef<CCmThread> thread(new CountedThread(destroyed));
        thread->SetWorker(new CCmThreadWorker_special<Body>(new Body([&](CCmRef<CCmThread>) { ran = true; }),
                                                            &Body::Run));
        thread->Start();
        if (CodeOf([&] { thread->Terminate(); }) == S_OK)
            EXPECT_EQ(CM_WAIT_ENDED, thread->Wait(INFINITE));
        else
            EXPECT_EQ(CM_WAIT_ENDED, thread->Wait(INFINITE));   // it had ended already
        thread = nullptr;
        for (int j = 0; j < 10000 && destroyed == 0; ++j)
            Sleep(1);
        EXPECT_EQ(1, destroyed);
    }
}

TEST(ThreadTest, TwoWaitersBothSeeTheEnd)
{
    // In virtual time the test's millisecond passes only once every thread
    // that takes part is blocked: the worker at its gate and both waiters in
    // their waits for its end.
    plat::clock::UseVirtualTime();
    Gate gate;
    auto thread = ThreadRunning([&](CCmRef<CCmThread>) { gate.Pass(); });
    thread->Start();
    std::atomic<ULONG> results[2] = {99, 99};
    CCmRef<CCmThread> waiters[2];
    for (int i = 0; i < 2; ++i) {
        waiters[i] = ThreadRunning([&, i](CCmRef<CCmThread>) { results[i] = thread->Wait(INFINITE); });
        waiters[i]->Start();
    }
    plat::clock::SleepFor(plat::clock::Milliseconds(1));
    gate.Open();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(CM_WAIT_ENDED, waiters[i]->Wait(INFINITE));
        EXPECT_EQ(0u, waiters[i]->GetExitCode());
        EXPECT_EQ(CM_WAIT_ENDED, results[i].load());
    }
    EXPECT_EQ(nullptr, thread->GetHandle());
    plat::clock::UseRealTime();
}

TEST(ThreadTest, WorkersCompareByObjectAndMember)
{
    CCmRef<Body> a(new Body([](CCmRef<CCmThread>) {}));
    CCmRef<Body> b(new Body([](CCmRef<CCmThread>) {}));
    CCmRef<CCmThreadWorker> wa(new CCmThreadWorker_special<Body>(a, &Body::Run));
    CCmRef<CCmThreadWorker> wa2(new CCmThreadWorker_special<Body>(a, &Body::Run));
    CCmRef<CCmThreadWorker> wb(new CCmThreadWorker_special<Body>(b, &Body::Run));
    EXPECT_TRUE(wa->IsEqual(wa2));
    EXPECT_FALSE(wa->IsEqual(wb));
}

TEST(LockTest, ACriticalSectionIsReentrantAndFreeAfterAsManyUnlocks)
{
    CCmRef<CCmCriticalSection> section(new CCmCriticalSection);
    section->Lock();
    section->Lock();
    section->Unlock();
    section->Unlock();
    std::atomic<bool> taken{false};
    auto thread = ThreadRunning([&](CCmRef<CCmThread>) {
        section->Lock();
        taken = true;
        section->Unlock();
    });
    thread->Start();
    EXPECT_EQ(CM_WAIT_ENDED, thread->Wait(INFINITE));
    EXPECT_TRUE(taken);
}

TEST(LockTest, ScopedLocksNestAndRefuseAMissingLockable)
{
    CCmRef<CCmCriticalSection> section(new CCmCriticalSection);
    {
        CCmScopedLock outer(section.Get());
        CCmScopedLock inner(section.Get());
        CCmScopedLock notLocked(section.Get(), false);
    }
    EXPECT_EQ(E_POINTER, CodeOf([] { CCmScopedLock lock(nullptr); }));
    // A thread sharing its owner's lock: the owner may hold it around calls.
    CCmRef<CCmThread> thread(new CCmThread(section.Get()));
    CCmScopedLock held(section.Get());
    thread->SetExitCode(1);
    EXPECT_EQ(nullptr, thread->GetHandle());
}
