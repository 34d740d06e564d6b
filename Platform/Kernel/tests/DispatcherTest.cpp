// Events, mutexes and waits; DPCs, timers, the I/O timer, work items, system
// threads and interrupts; and the IRQL rules that stop the kernel.
#include "Platform/Kernel/tests/Helpers.h"

#include "Platform/Base/Clock.h"

#include <thread>

namespace kerneltest {
namespace {

class DispatcherTest : public plat::kernel::testing::KernelTest {};

LARGE_INTEGER Relative(int64_t ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

TEST_F(DispatcherTest, EventsAndWaitsFollowTheirKinds)
{
    KEVENT notification;
    KEVENT synchronization;
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    KeInitializeEvent(&synchronization, SynchronizationEvent, TRUE);
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT)
        << "a synchronization event resets when a wait takes it";
    KeSetEvent(&notification, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&notification), 1);

    KEVENT events[5];
    PVOID objects[5];
    KWAIT_BLOCK blocks[5];
    for (int i = 0; i < 5; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        objects[i] = &events[i];
    }
    KeSetEvent(&events[4], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&events[2], IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, &poll, blocks),
              STATUS_WAIT_0 + 2);
    EXPECT_EQ(KeWaitForMultipleObjects(5, objects, WaitAll, Executive, KernelMode, FALSE, &poll, blocks),
              STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, AWaitIsWokenByAnotherThread)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    // The setter takes part in virtual time: the wait's minute does not
    // pass while it has yet to run.
    plat::clock::Thread setter([&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
    LARGE_INTEGER timeout = Relative(60000);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    setter.join();
}

TEST_F(DispatcherTest, HasWaitersWhileAThreadIsBlockedOnTheObject)
{
    KEVENT wake;
    KEVENT other;
    KeInitializeEvent(&wake, SynchronizationEvent, FALSE);
    KeInitializeEvent(&other, SynchronizationEvent, FALSE);
    EXPECT_FALSE(plat::kernel::HasWaiters(&wake));
    plat::clock::Thread waiter([&] {
        PVOID objects[2] = {&wake, &other};
        KWAIT_BLOCK blocks[2];
        EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks),
                  STATUS_WAIT_0);
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!plat::kernel::HasWaiters(&wake) && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    EXPECT_TRUE(plat::kernel::HasWaiters(&wake));
    EXPECT_TRUE(plat::kernel::HasWaiters(&other));
    KeSetEvent(&wake, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_FALSE(plat::kernel::HasWaiters(&wake));
    EXPECT_FALSE(plat::kernel::HasWaiters(&other));
}

TEST_F(DispatcherTest, TwentyFiveSecondTimeOutElapsesInVirtualTime)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = Relative(25000);
    const int64_t start = plat::clock::Now();
    const auto realStart = std::chrono::steady_clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Seconds(25));
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(10));
}

TEST_F(DispatcherTest, MutexIsRecursiveForItsOwnerAndExcludesOthers)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    NTSTATUS other = STATUS_SUCCESS;
    plat::clock::Thread([&] {
        LARGE_INTEGER poll{};
        other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll);
    }).join();
    EXPECT_EQ(other, STATUS_TIMEOUT);
    KeReleaseMutex(&mutex, FALSE);
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

// A DPC that holds the single DPC processor until released.
struct Blocker {
    KDPC dpc;
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    static void Routine(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<Blocker*>(context);
        self->running = true;
        while (!self->release)
            std::this_thread::yield();
    }
    Blocker()
    {
        KeInitializeDpc(&dpc, &Routine, this);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        while (!running)
            std::this_thread::yield();
    }
};

struct Counter {
    KDPC dpc;
    std::atomic<int> runs{0};
    std::atomic<int> irql{-1};
    PVOID argument = nullptr;
    static void Routine(PKDPC, PVOID context, PVOID a1, PVOID)
    {
        auto* self = static_cast<Counter*>(context);
        self->irql = KeGetCurrentIrql();
        self->argument = a1;
        self->runs++;
    }
    Counter() { KeInitializeDpc(&dpc, &Routine, this); }
};

TEST_F(DispatcherTest, AQueuedDpcIsQueuedOnceAndRunsOnceAtDispatchLevel)
{
    Counter counter;
    {
        Blocker blocker;
        EXPECT_TRUE(KeInsertQueueDpc(&counter.dpc, reinterpret_cast<PVOID>(1), nullptr));
        EXPECT_FALSE(KeInsertQueueDpc(&counter.dpc, reinterpret_cast<PVOID>(2), nullptr));
        blocker.release = true;
        ASSERT_TRUE(WaitForIdle());
    }
    EXPECT_EQ(counter.runs, 1);
    EXPECT_EQ(counter.irql, DISPATCH_LEVEL);
    EXPECT_EQ(counter.argument, reinterpret_cast<PVOID>(1));
    EXPECT_TRUE(KeInsertQueueDpc(&counter.dpc, nullptr, nullptr)) << "it may be queued again once it ran";
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(counter.runs, 2);
}

TEST_F(DispatcherTest, ARemovedDpcDoesNotRun)
{
    Counter counter;
    Blocker blocker;
    ASSERT_TRUE(KeInsertQueueDpc(&counter.dpc, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&counter.dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&counter.dpc));
    blocker.release = true;
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(counter.runs, 0);
}

struct Ticker {
    KTIMER timer;
    KDPC dpc;
    KEVENT fifth;
    std::atomic<int> ticks{0};
    std::atomic<int64_t> atFifth{0};
    std::atomic<bool> cancelled{false};
    static void Routine(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<Ticker*>(context);
        if (++self->ticks == 5) {
            self->atFifth = plat::clock::Now();
            self->cancelled = KeCancelTimer(&self->timer);
            KeSetEvent(&self->fifth, IO_NO_INCREMENT, FALSE);
        }
    }
    Ticker()
    {
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, &Routine, this);
        KeInitializeEvent(&fifth, NotificationEvent, FALSE);
    }
};

TEST_F(DispatcherTest, PeriodicTimerTicksExactlyInVirtualTime)
{
    Ticker ticker;
    const int64_t start = plat::clock::Now();
    LARGE_INTEGER due = Relative(10);
    EXPECT_FALSE(KeSetTimerEx(&ticker.timer, due, 10, &ticker.dpc));
    KeWaitForSingleObject(&ticker.fifth, Executive, KernelMode, FALSE, nullptr);
    KeFlushQueuedDpcs();   // the DPC lives on this stack: let its routine return first
    EXPECT_EQ(ticker.atFifth - start, plat::clock::Milliseconds(50));
    EXPECT_TRUE(ticker.cancelled) << "the periodic timer was still set at its fifth tick";
    EXPECT_FALSE(KeCancelTimer(&ticker.timer));
    EXPECT_TRUE(KeReadStateTimer(&ticker.timer));
}

TEST_F(DispatcherTest, TimerRearmedInItsOwnDpc)
{
    struct Rearm {
        KTIMER timer;
        KDPC dpc;
        KEVENT done;
        int ticks = 0;
        static void Routine(PKDPC, PVOID context, PVOID, PVOID)
        {
            auto* self = static_cast<Rearm*>(context);
            if (++self->ticks < 3) {
                LARGE_INTEGER due = Relative(10);
                KeSetTimer(&self->timer, due, &self->dpc);
            } else {
                KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
            }
        }
    } rearm;
    KeInitializeTimer(&rearm.timer);
    KeInitializeDpc(&rearm.dpc, &Rearm::Routine, &rearm);
    KeInitializeEvent(&rearm.done, NotificationEvent, FALSE);
    const int64_t start = plat::clock::Now();
    LARGE_INTEGER due = Relative(10);
    KeSetTimer(&rearm.timer, due, &rearm.dpc);
    KeWaitForSingleObject(&rearm.done, Executive, KernelMode, FALSE, nullptr);
    KeFlushQueuedDpcs();   // the DPC lives on this stack: let its routine return first
    EXPECT_EQ(rearm.ticks, 3);
    EXPECT_EQ(plat::clock::Now() - start, plat::clock::Milliseconds(30));
}

struct IoTimerState {
    std::atomic<int> calls{0};
    std::atomic<int> irql{-1};
    std::atomic<int64_t> atThird{0};
    KEVENT third;
};

void IoTimerRoutine(PDEVICE_OBJECT, PVOID context)
{
    auto* state = static_cast<IoTimerState*>(context);
    state->irql = KeGetCurrentIrql();
    if (++state->calls == 3) {
        state->atThird = plat::clock::Now();
        KeSetEvent(&state->third, IO_NO_INCREMENT, FALSE);
    }
}

void DeleteDevices(PDRIVER_OBJECT driver)
{
    for (PDEVICE_OBJECT device = driver->DeviceObject, next; device; device = next) {
        next = device->NextDevice;
        IoDeleteDevice(device);
    }
}

NTSTATUS DeviceEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverUnload = &DeleteDevices;
    return STATUS_SUCCESS;
}

TEST_F(DispatcherTest, IoTimerRunsOnceASecondAtDispatchLevel)
{
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(LoadBuiltinDriver(u"Timed", &DeviceEntry, &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, 0x8000, 0, FALSE, &device), STATUS_SUCCESS);
    IoTimerState state;
    KeInitializeEvent(&state.third, NotificationEvent, FALSE);
    ASSERT_EQ(IoInitializeTimer(device, &IoTimerRoutine, &state), STATUS_SUCCESS);
    const int64_t start = plat::clock::Now();
    IoStartTimer(device);
    KeWaitForSingleObject(&state.third, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(state.atThird - start, plat::clock::Seconds(3));
    EXPECT_EQ(state.irql, DISPATCH_LEVEL);
    IoStopTimer(device);
}

struct WorkState {
    KEVENT done;
    std::atomic<int> irql{-1};
    std::thread::id thread;
};

void WorkRoutine(PDEVICE_OBJECT, PVOID context)
{
    auto* state = static_cast<WorkState*>(context);
    state->irql = KeGetCurrentIrql();
    state->thread = std::this_thread::get_id();
    KeSetEvent(&state->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(DispatcherTest, WorkItemRunsAtPassiveLevelOnAWorkerThread)
{
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(LoadBuiltinDriver(u"Worker", &DeviceEntry, &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, 0x8000, 0, FALSE, &device), STATUS_SUCCESS);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    ASSERT_TRUE(item);
    WorkState state;
    KeInitializeEvent(&state.done, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoQueueWorkItem(item, &WorkRoutine, DelayedWorkQueue, &state);
    KeLowerIrql(old);
    KeWaitForSingleObject(&state.done, Executive, KernelMode, FALSE, nullptr);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(state.irql, PASSIVE_LEVEL);
    EXPECT_NE(state.thread, std::this_thread::get_id());
    IoFreeWorkItem(item);
}

struct ThreadState {
    KEVENT go;
    std::atomic<int> irql{-1};
};

void ThreadBody(PVOID context)
{
    auto* state = static_cast<ThreadState*>(context);
    state->irql = KeGetCurrentIrql();
    KeWaitForSingleObject(&state->go, Executive, KernelMode, FALSE, nullptr);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(DispatcherTest, SystemThreadIsJoinedByWaitingOnItsObject)
{
    ThreadState state;
    KeInitializeEvent(&state.go, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, &ThreadBody, &state),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &thread, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    ZwClose(handle);
    EXPECT_EQ(KeSetPriorityThread(static_cast<PKTHREAD>(thread), 15), 8);
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    KeSetEvent(&state.go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(state.irql, PASSIVE_LEVEL);
    ObDereferenceObject(thread);
}

// ---- Interrupts ----
struct Line {
    PKINTERRUPT interrupt = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> irql{-1};
    int claimAfter = 0;       // claims from this call on (0: always)
    bool dropWhenClaimed = true;
    ULONG vector = 9;
    static BOOLEAN Isr(PKINTERRUPT, PVOID context)
    {
        auto* self = static_cast<Line*>(context);
        self->irql = KeGetCurrentIrql();
        const int call = ++self->calls;
        if (call < self->claimAfter)
            return FALSE;
        if (self->dropWhenClaimed)
            sim::SetInterruptLevel(self->vector, false);
        return TRUE;
    }
};

TEST_F(DispatcherTest, LevelLineIsServedUntilItDropsAndSharedRoutinesAreChained)
{
    Line first;
    Line second;
    first.claimAfter = 1000;   // never claims
    ASSERT_EQ(IoConnectInterrupt(&first.interrupt, &Line::Isr, &first, nullptr, 9, 5, 5, LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    ASSERT_EQ(IoConnectInterrupt(&second.interrupt, &Line::Isr, &second, nullptr, 9, 5, 5, LevelSensitive, TRUE, 1,
                                 FALSE),
              STATUS_SUCCESS);
    EXPECT_EQ(sim::ConnectedInterrupts(9), 2u);
    sim::SetInterruptLevel(9, true);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_GT(second.irql, DISPATCH_LEVEL);
    EXPECT_FALSE(sim::InterruptLevel(9));
    IoDisconnectInterrupt(first.interrupt);
    IoDisconnectInterrupt(second.interrupt);
}

TEST_F(DispatcherTest, UnclaimedLevelLineIsMaskedUntilItDrops)
{
    Line line;
    line.claimAfter = 1000;
    ASSERT_EQ(IoConnectInterrupt(&line.interrupt, &Line::Isr, &line, nullptr, 9, 5, 5, LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    sim::SetInterruptLevel(9, true);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(line.calls, 1);
    EXPECT_TRUE(LogContains("interrupt line 9 stays asserted")) << LogText();
    sim::SetInterruptLevel(9, false);
    sim::SetInterruptLevel(9, true);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(line.calls, 2);
    IoDisconnectInterrupt(line.interrupt);
}

// A board may drop and raise its line again while a routine runs that finds
// nothing for it (the routine read the board before the new cause came): the
// new assertion is delivered, not masked with the old one.
TEST_F(DispatcherTest, LineThatFellAndRoseDuringAnUnclaimedCallIsCalledAgain)
{
    struct Board {
        PKINTERRUPT interrupt = nullptr;
        std::atomic<int> calls{0};
        static BOOLEAN Isr(PKINTERRUPT, PVOID context)
        {
            auto* self = static_cast<Board*>(context);
            if (++self->calls == 1) {
                sim::SetInterruptLevel(9, false);
                sim::SetInterruptLevel(9, true);
                return FALSE;
            }
            sim::SetInterruptLevel(9, false);
            return TRUE;
        }
    } board;
    ASSERT_EQ(IoConnectInterrupt(&board.interrupt, &Board::Isr, &board, nullptr, 9, 5, 5, LevelSensitive, TRUE, 1,
                                 FALSE),
              STATUS_SUCCESS);
    sim::SetInterruptLevel(9, true);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(board.calls, 2);
    EXPECT_FALSE(LogContains("interrupt line 9 stays asserted")) << LogText();
    EXPECT_FALSE(sim::InterruptLevel(9));
    IoDisconnectInterrupt(board.interrupt);
}

TEST_F(DispatcherTest, LatchedLineCallsOncePerEdge)
{
    Line line;
    line.dropWhenClaimed = false;
    ASSERT_EQ(IoConnectInterrupt(&line.interrupt, &Line::Isr, &line, nullptr, 11, 5, 5, Latched, FALSE, 1, FALSE),
              STATUS_SUCCESS);
    Line other;
    EXPECT_EQ(IoConnectInterrupt(&other.interrupt, &Line::Isr, &other, nullptr, 11, 5, 5, Latched, FALSE, 1, FALSE),
              STATUS_INVALID_PARAMETER)
        << "a line not shared takes no second routine";
    sim::PulseInterrupt(11);
    ASSERT_TRUE(WaitForIdle());
    sim::PulseInterrupt(11);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(line.calls, 2);
    IoDisconnectInterrupt(line.interrupt);
}

BOOLEAN SynchronizedRoutine(PVOID context)
{
    *static_cast<KIRQL*>(context) = KeGetCurrentIrql();
    return TRUE;
}

TEST_F(DispatcherTest, SynchronizedExecutionRunsAtTheInterruptLevelAndFailureCanBeInjected)
{
    Line line;
    ASSERT_EQ(IoConnectInterrupt(&line.interrupt, &Line::Isr, &line, nullptr, 12, 7, 7, LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    KIRQL seen = 0;
    EXPECT_TRUE(KeSynchronizeExecution(line.interrupt, &SynchronizedRoutine, &seen));
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    IoDisconnectInterrupt(line.interrupt);

    InjectFault(FaultRule{.api = "IoConnectInterrupt"});
    EXPECT_EQ(IoConnectInterrupt(&line.interrupt, &Line::Isr, &line, nullptr, 12, 7, 7, LevelSensitive, TRUE, 1, FALSE),
              STATUS_INSUFFICIENT_RESOURCES);
}

// ---- IRQL rules ----
using DispatcherDeathTest = DispatcherTest;

TEST_F(DispatcherDeathTest, BlockingCallsAtDispatchLevelStopTheKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    auto atDispatch = [&](auto action) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        action();
        KeReleaseSpinLock(&lock, old);
    };
    EXPECT_DEATH(atDispatch([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); }),
                 "waits with a time-out at IRQL 2");
    EXPECT_DEATH(atDispatch([&] {
                     LARGE_INTEGER poll{};
                     KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll);
                 }),
                 "acquires a mutex at IRQL 2");
    EXPECT_DEATH(atDispatch([&] {
                     LARGE_INTEGER delay = Relative(1);
                     KeDelayExecutionThread(KernelMode, FALSE, &delay);
                 }),
                 "KeDelayExecutionThread called at IRQL 2");
    EXPECT_DEATH(atDispatch([&] {
                     UNICODE_STRING name = Us(u"\\Registry\\Machine\\SOFTWARE");
                     OBJECT_ATTRIBUTES oa;
                     InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
                     HANDLE key;
                     ZwOpenKey(&key, KEY_READ, &oa);
                 }),
                 "ZwOpenKey called at IRQL 2");
    // A wait that only polls is allowed.
    atDispatch([&] {
        LARGE_INTEGER poll{};
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    });
}

TEST_F(DispatcherDeathTest, SpinLockMisuseStopsTheKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KSPIN_LOCK a;
    KSPIN_LOCK b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&a, &old);
            KeAcquireSpinLockAtDpcLevel(&a);
        },
        "acquired again by the thread that holds it");
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&a, &old);
            KeAcquireSpinLockAtDpcLevel(&b);
            KeReleaseSpinLock(&a, old);
        },
        "released out of order");
    EXPECT_DEATH(
        {
            KMUTEX mutex;
            KeInitializeMutex(&mutex, 0);
            KeReleaseMutex(&mutex, FALSE);
        },
        "does not own mutex");
}

} // namespace
} // namespace kerneltest
