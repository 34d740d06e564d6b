// Dispatcher objects and waits: events, mutexes, semaphores, and the wait
// calls over them (timers and threads are waited on the same way).
#include "Platform/Kernel/src/Internal.h"

#include "Platform/Base/Clock.h"


namespace plat::kernel::detail {
namespace {

// Upper bound on objects in one KeWaitForMultipleObjects call; it also sizes that function's stack
// array of headers.
constexpr ULONG kMaximumWaitObjects = 64;

// One lock for all dispatcher state: signal states, mutex owners and every object's wait list.
// DispatcherLock hands it to code outside this namespace that signals objects.
std::mutex g_dispatcher;

// A waiting thread; a signal hands it its work (it counts as running in
// virtual time from the signal on).
struct WaitContext {
    // WakeWaiters reaches this through each wait block's Thread pointer and notifies it;
    // WaitObjects sleeps on it.
    clock::Condition condition;
};

// InitializeDispatcherHeader always points WaitListHead at itself, so a null Flink marks a header
// that never went through it.
void RequireInitialized(DISPATCHER_HEADER* header, const char* what)
{
    if (header->WaitListHead.Flink == nullptr)
        BugCheck(std::string(what) + ": object " + Hex(reinterpret_cast<uintptr_t>(header)) +
                 " was never initialized");
}

// A held mutex still counts as signaled for its owner, which makes acquisition recursive. Example:
// the owner waits again with SignalState 0; this returns true and Consume takes the count to -1.
bool IsSignaled(DISPATCHER_HEADER* header, PKTHREAD me)
{
    if (header->Type == kMutant) {
        auto* mutex = reinterpret_cast<PKMUTEX>(header);
        return header->SignalState > 0 || mutex->OwnerThread == me;
    }
    return header->SignalState > 0;
}

// Applies what a satisfied wait costs the object. Synchronization events and timers reset to 0, a
// semaphore loses one count, and a mutex gets the waiter as owner and drops its count.
// Notification events and any other type stay signaled.
void Consume(DISPATCHER_HEADER* header, PKTHREAD me)
{
    switch (header->Type) {
    case kEventSynchronization:
    case kTimerSynchronization:
        header->SignalState = 0;
        break;
    case kSemaphore:
        header->SignalState--;
        break;
    case kMutant: {
        auto* mutex = reinterpret_cast<PKMUTEX>(header);
        if (mutex->OwnerThread != me)
            mutex->OwnerThread = me;
        header->SignalState--;
        break;
    }
    default:
        break;
    }
}

// Index of the satisfied object (consumed), -1 when none; WaitAll gives 0.
int TrySatisfy(DISPATCHER_HEADER** objects, ULONG count, WAIT_TYPE waitType, PKTHREAD me)
{
    if (waitType == WaitAny) {
        for (ULONG i = 0; i < count; ++i) {
            if (IsSignaled(objects[i], me)) {
                Consume(objects[i], me);
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    for (ULONG i = 0; i < count; ++i) {
        if (!IsSignaled(objects[i], me))
            return -1;
    }
    for (ULONG i = 0; i < count; ++i)
        Consume(objects[i], me);
    return 0;
}

// blocks must have count entries and live until the wait returns, because they are linked into the
// objects' wait lists meanwhile.
NTSTATUS WaitObjects(ULONG count, DISPATCHER_HEADER** objects, WAIT_TYPE waitType, const LARGE_INTEGER* timeout,
                     KWAIT_BLOCK* blocks, bool checkIrql, const char* what)
{
    // The first pass only checks the objects and notes whether any is a mutex; the wait itself
    // takes the lock again further down.
    bool acquiresMutex = false;
    {
        // Other waiters change the wait lists under the dispatcher lock.
        std::lock_guard<std::mutex> guard(g_dispatcher);
        for (ULONG i = 0; i < count; ++i) {
            RequireInitialized(objects[i], what);
            acquiresMutex = acquiresMutex || objects[i]->Type == kMutant;
        }
    }
    // A null timeout waits forever; a zero timeout only polls and never blocks.
    const bool mayBlock = !timeout || timeout->QuadPart != 0;
    // At DISPATCH_LEVEL or above only a zero-timeout poll of objects that are not mutexes passes.
    // Internal waits pass checkIrql false and skip this.
    if (checkIrql && CurrentIrql() >= DISPATCH_LEVEL) {
        if (acquiresMutex)
            BugCheck(std::string(what) + " acquires a mutex at IRQL " + std::to_string(CurrentIrql()));
        if (mayBlock)
            BugCheck(std::string(what) + " waits with a time-out at IRQL " + std::to_string(CurrentIrql()));
    }
    const int64_t deadline = DeadlineFromTimeout(timeout);
    PKTHREAD me = CurrentThreadObject();

    std::unique_lock<std::mutex> lock(g_dispatcher);
    // Fast path: when an object is already signaled, the wait lists are never touched. A WaitAny
    // satisfied by the third object returns STATUS_WAIT_0 + 2.
    int index = TrySatisfy(objects, count, waitType, me);
    if (index >= 0)
        return STATUS_WAIT_0 + index;
    // A polling call, or a deadline already reached, ends here without queuing.
    if (!mayBlock || deadline <= clock::Now())
        return STATUS_TIMEOUT;

    // context lives on this stack. Every block points at it, and all blocks are unlinked before
    // the function returns.
    WaitContext context;
    for (ULONG i = 0; i < count; ++i) {
        blocks[i].Thread = &context;
        blocks[i].Object = objects[i];
        blocks[i].WaitKey = static_cast<USHORT>(i);
        blocks[i].WaitType = static_cast<UCHAR>(waitType);
        // Linking into every object's list lets a signal on any one of them wake this thread to
        // retry the whole wait.
        InsertTailList(&objects[i]->WaitListHead, &blocks[i].WaitListEntry);
    }
    {
        WaitSuspend suspend;
        // The predicate consumes what it finds, so it must find it only once.
        context.condition.WaitUntil(lock, deadline, [&] {
            if (index < 0)
                index = TrySatisfy(objects, count, waitType, me);
            return index >= 0;
        });
    }
    // Blocks are unlinked whether the wait succeeded or timed out.
    for (ULONG i = 0; i < count; ++i)
        RemoveEntryList(&blocks[i].WaitListEntry);
    return index >= 0 ? STATUS_WAIT_0 + index : STATUS_TIMEOUT;
}

} // namespace

std::mutex& DispatcherLock() { return g_dispatcher; }

// Call with g_dispatcher held. Every waiter is woken and each reruns TrySatisfy. Example: two
// threads wait on one synchronization event; both wake, the first to get the lock consumes it, and
// the second finds SignalState 0 and sleeps again.
void WakeWaiters(DISPATCHER_HEADER* header)
{
    for (PLIST_ENTRY e = header->WaitListHead.Flink; e != &header->WaitListHead; e = e->Flink) {
        auto* block = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
        static_cast<WaitContext*>(block->Thread)->condition.NotifyAll();
    }
}

void InitializeDispatcherHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signalState)
{
    header->Type = type;
    header->Absolute = 0;
    header->Size = 0;
    header->Inserted = 0;
    header->SignalState = signalState;
    InitializeListHead(&header->WaitListHead);
}

// Waits with no timeout and no IRQL check, for waits inside the kernel itself.
void WaitEventForever(PKEVENT event)
{
    DISPATCHER_HEADER* object = &event->Header;
    KWAIT_BLOCK block;
    WaitObjects(1, &object, WaitAny, nullptr, &block, false, "kernel wait");
}

} // namespace plat::kernel::detail

// Reports whether any wait block is currently linked on the object, read under the dispatcher
// lock.
bool plat::kernel::HasWaiters(PVOID object)
{
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    std::lock_guard<std::mutex> guard(detail::DispatcherLock());
    detail::RequireInitialized(header, "HasWaiters");
    return !IsListEmpty(&header->WaitListHead);
}

using namespace plat::kernel::detail;

// ---- Events ----
void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    InitializeDispatcherHeader(&event->Header, type == NotificationEvent ? kEventNotification : kEventSynchronization,
                               state ? 1 : 0);
}

// Waiters are woken only on a 0 to 1 transition; setting an event that is already signaled changes
// nothing for them. The previous state is returned.
LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    std::lock_guard<std::mutex> guard(DispatcherLock());
    const LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    if (previous == 0)
        WakeWaiters(&event->Header);
    return previous;
}

// Needs no wakeup, since resetting cannot satisfy a wait.
LONG KeResetEvent(PRKEVENT event)
{
    std::lock_guard<std::mutex> guard(DispatcherLock());
    const LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PRKEVENT event)
{
    std::lock_guard<std::mutex> guard(DispatcherLock());
    return event->Header.SignalState;
}

// ---- Mutexes ----
void KeInitializeMutex(PRKMUTEX mutex, ULONG)
{
    // A mutex starts free with count 1. Held once it is 0; each recursive acquire lowers it by one
    // more.
    InitializeDispatcherHeader(&mutex->Header, kMutant, 1);
    InitializeListHead(&mutex->MutantListEntry);
    mutex->OwnerThread = nullptr;
    mutex->Abandoned = FALSE;
    mutex->ApcDisable = 1;
}

// Only the owner may release, and only while the mutex is held. Example: acquired twice, the count
// is -1. The first release gives 0 and the mutex stays owned; the second gives 1, clears the owner
// and wakes waiters.
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    std::lock_guard<std::mutex> guard(DispatcherLock());
    if (mutex->OwnerThread != CurrentThreadObject() || mutex->Header.SignalState > 0)
        BugCheck("KeReleaseMutex by a thread that does not own mutex " + Hex(reinterpret_cast<uintptr_t>(mutex)));
    const LONG previous = mutex->Header.SignalState;
    mutex->Header.SignalState++;
    if (mutex->Header.SignalState == 1) {
        mutex->OwnerThread = nullptr;
        WakeWaiters(&mutex->Header);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX mutex)
{
    std::lock_guard<std::mutex> guard(DispatcherLock());
    return mutex->Header.SignalState;
}

// ---- Semaphores ----
void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit)
{
    // The semaphore's count is its SignalState; Limit caps releases.
    InitializeDispatcherHeader(&semaphore->Header, kSemaphore, count);
    semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
    std::lock_guard<std::mutex> guard(DispatcherLock());
    const LONG previous = semaphore->Header.SignalState;
    // The limit test subtracts instead of adding, so previous + adjustment is formed only after it
    // passes. Example: Limit 5, count 3, adjustment 3: 3 > 2, so it bugchecks.
    if (adjustment <= 0 || previous > semaphore->Limit - adjustment)
        BugCheck("KeReleaseSemaphore beyond the semaphore's limit");
    semaphore->Header.SignalState = previous + adjustment;
    // Waiters are woken on every release, not only when the count leaves zero.
    WakeWaiters(&semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore)
{
    std::lock_guard<std::mutex> guard(DispatcherLock());
    return semaphore->Header.SignalState;
}

// ---- Waits ----
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout)
{
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    KWAIT_BLOCK block;
    // A single-object wait is a WaitAny over one object, with its one wait block on the stack.
    return WaitObjects(1, &header, WaitAny, timeout, &block, true, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER timeout, PKWAIT_BLOCK waitBlockArray)
{
    // A count of zero or over 64 bugchecks before any object is looked at.
    if (count == 0 || count > kMaximumWaitObjects)
        BugCheck("KeWaitForMultipleObjects with " + std::to_string(count) + " objects");
    // Up to THREAD_WAIT_OBJECTS objects fit in the local block array; larger waits must bring
    // their own.
    if (count > THREAD_WAIT_OBJECTS && !waitBlockArray)
        BugCheck("KeWaitForMultipleObjects with " + std::to_string(count) +
                 " objects needs a wait block array");
    DISPATCHER_HEADER* headers[kMaximumWaitObjects];
    for (ULONG i = 0; i < count; ++i)
        headers[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
    KWAIT_BLOCK local[THREAD_WAIT_OBJECTS];
    return WaitObjects(count, headers, waitType, timeout, waitBlockArray ? waitBlockArray : local, true,
                       "KeWaitForMultipleObjects");
}

// Sleeps on the clock until the deadline, waiting on no object; it always returns STATUS_SUCCESS.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval)
{
    RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
    const int64_t deadline = DeadlineFromTimeout(interval);
    WaitSuspend suspend;
    plat::clock::SleepUntil(deadline);
    return STATUS_SUCCESS;
}
