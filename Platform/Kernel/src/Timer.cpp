// Kernel timers and the I/O timer. One timer thread waits on the clock for
// the earliest due timer, signals it and queues its DPC; periodic timers are
// set again from their due time, so virtual time ticks exactly.
#include "Platform/Kernel/src/Internal.h"

#include "Platform/Base/Clock.h"

namespace plat::kernel::detail {
namespace {

struct TimerEngine {
    std::mutex mutex;
    std::condition_variable cv;
    LIST_ENTRY list;   // set timers by due time
    uint64_t generation = 0;
    std::thread thread;
    bool stopping = false;
    bool started = false;
    // Virtual time stays still from the moment the timer thread has to look
    // at its list again until it waits on the new earliest due time, so time
    // never jumps past a tick nobody is waiting for.
    bool holdsTime = false;

    TimerEngine() { InitializeListHead(&list); }
};

TimerEngine& Engine()
{
    static TimerEngine* engine = new TimerEngine;
    return *engine;
}

int64_t DueOf(PKTIMER timer) { return static_cast<int64_t>(timer->DueTime.QuadPart); }

void HoldTime(TimerEngine& e)
{
    if (!e.holdsTime) {
        ActivityAcquire();
        e.holdsTime = true;
    }
}

void ReleaseTime(TimerEngine& e)
{
    if (e.holdsTime) {
        e.holdsTime = false;
        ActivityRelease();
    }
}

void InsertSorted(TimerEngine& e, PKTIMER timer)
{
    PLIST_ENTRY pos = e.list.Flink;
    while (pos != &e.list && DueOf(CONTAINING_RECORD(pos, KTIMER, TimerListEntry)) <= DueOf(timer))
        pos = pos->Flink;
    InsertTailList(pos, &timer->TimerListEntry);   // before pos
    timer->Header.Inserted = 1;
    ++e.generation;
    if (e.started && !e.stopping)
        HoldTime(e);
    e.cv.notify_all();
}

void Unlink(PKTIMER timer)
{
    RemoveEntryList(&timer->TimerListEntry);
    timer->Header.Inserted = 0;
}

void Expire(PKTIMER timer)
{
    {
        std::lock_guard<std::mutex> guard(DispatcherLock());
        timer->Header.SignalState = 1;
        WakeWaiters(&timer->Header);
    }
    if (timer->Dpc) {
        LARGE_INTEGER now;
        now.QuadPart = SystemTimeNow();
        KeInsertQueueDpc(timer->Dpc, reinterpret_cast<PVOID>(static_cast<uintptr_t>(now.u.LowPart)),
                         reinterpret_cast<PVOID>(static_cast<uintptr_t>(static_cast<uint32_t>(now.u.HighPart))));
    }
}

void TimerLoop()
{
    TimerEngine& e = Engine();
    std::unique_lock<std::mutex> lock(e.mutex);
    while (!e.stopping) {
        const int64_t due =
            IsListEmpty(&e.list) ? clock::kForever : DueOf(CONTAINING_RECORD(e.list.Flink, KTIMER, TimerListEntry));
        const uint64_t seen = e.generation;
        clock::WaitUntil(e.cv, lock, due, [&] {
            if (e.stopping)
                return true;
            if (e.generation != seen || (due != clock::kForever && clock::Now() >= due)) {
                // Held until the DPCs are queued and the next wait has begun.
                HoldTime(e);
                return true;
            }
            // Registered with the list's earliest due time: time may move.
            ReleaseTime(e);
            return false;
        });
        // Also when the wait ended on its deadline without the check above.
        HoldTime(e);
        std::vector<PKTIMER> expired;
        const int64_t now = clock::Now();
        while (!IsListEmpty(&e.list)) {
            PKTIMER timer = CONTAINING_RECORD(e.list.Flink, KTIMER, TimerListEntry);
            if (DueOf(timer) > now)
                break;
            Unlink(timer);
            expired.push_back(timer);
            if (timer->Period > 0) {
                timer->DueTime.QuadPart =
                    static_cast<uint64_t>(DueOf(timer) + int64_t{timer->Period} * clock::kTicksPerMillisecond);
                InsertSorted(e, timer);
            }
        }
        for (PKTIMER timer : expired)
            Expire(timer);
    }
    ReleaseTime(e);
}

bool InModule(uintptr_t module, const void* address) { return address && ModuleOf(address) == module; }

// ---- I/O timers: one periodic kernel timer drives every started one ----
struct IoTimerEntry {
    PDEVICE_OBJECT device;
    PIO_TIMER_ROUTINE routine;
    PVOID context;
    bool started;
};

struct IoTimers {
    std::mutex mutex;
    std::vector<IoTimerEntry*> entries;
    KTIMER timer;
    KDPC dpc;
    bool running = false;
};

IoTimers& Io()
{
    static IoTimers* timers = new IoTimers;
    return *timers;
}

void IoTimerDpc(PKDPC, PVOID, PVOID, PVOID)
{
    std::vector<IoTimerEntry> due;
    {
        std::lock_guard<std::mutex> guard(Io().mutex);
        for (IoTimerEntry* entry : Io().entries) {
            if (entry->started)
                due.push_back(*entry);
        }
    }
    for (const IoTimerEntry& entry : due) {
        ReturnCheck check;
        entry.routine(entry.device, entry.context);
        check.Verify("I/O timer routine");
    }
}

// Keeps the 1 s timer running exactly while some I/O timer is started.
void UpdateIoTimerClock(IoTimers& io)
{
    bool any = false;
    for (IoTimerEntry* entry : io.entries)
        any = any || entry->started;
    if (any && !io.running) {
        KeInitializeTimerEx(&io.timer, NotificationTimer);
        KeInitializeDpc(&io.dpc, &IoTimerDpc, nullptr);
        LARGE_INTEGER due;
        due.QuadPart = -clock::kTicksPerSecond;
        KeSetTimerEx(&io.timer, due, 1000, &io.dpc);
        io.running = true;
    } else if (!any && io.running) {
        KeCancelTimer(&io.timer);
        io.running = false;
    }
}

} // namespace

void StartTimerThread()
{
    TimerEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    if (e.started)
        return;
    e.stopping = false;
    e.started = true;
    e.thread = std::thread(TimerLoop);
}

void StopTimerThread()
{
    TimerEngine& e = Engine();
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(e.mutex);
        if (!e.started)
            return;
        e.stopping = true;
        e.cv.notify_all();
        thread = std::move(e.thread);
    }
    thread.join();
    {
        std::lock_guard<std::mutex> guard(e.mutex);
        while (!IsListEmpty(&e.list))
            Unlink(CONTAINING_RECORD(e.list.Flink, KTIMER, TimerListEntry));
        e.started = false;
        e.stopping = false;
    }
    std::lock_guard<std::mutex> ioGuard(Io().mutex);
    for (IoTimerEntry* entry : Io().entries)
        delete entry;
    Io().entries.clear();
    Io().running = false;
}

void RemoveModuleTimers(uintptr_t module, const std::u16string& driverName)
{
    TimerEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    for (PLIST_ENTRY pos = e.list.Flink; pos != &e.list;) {
        PKTIMER timer = CONTAINING_RECORD(pos, KTIMER, TimerListEntry);
        pos = pos->Flink;
        if (InModule(module, timer) ||
            (timer->Dpc && (InModule(module, timer->Dpc) ||
                            InModule(module, reinterpret_cast<const void*>(timer->Dpc->DeferredRoutine))))) {
            NoteUnloadProblem("driver " + ToUtf8(driverName) + ": timer " + Hex(reinterpret_cast<uintptr_t>(timer)) +
                              " still set after unload");
            Unlink(timer);
        }
    }
}

void StopIoTimersOf(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(Io().mutex);
    for (IoTimerEntry* entry : Io().entries) {
        if (entry->device == device)
            entry->started = false;
    }
    UpdateIoTimerClock(Io());
}

void FreeIoTimer(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(Io().mutex);
    auto& entries = Io().entries;
    for (auto it = entries.begin(); it != entries.end();) {
        if ((*it)->device == device) {
            delete *it;
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    device->Timer = nullptr;
    UpdateIoTimerClock(Io());
}

} // namespace plat::kernel::detail

using namespace plat::kernel::detail;

void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type)
{
    std::memset(static_cast<void*>(timer), 0, sizeof(*timer));
    InitializeDispatcherHeader(&timer->Header, type == NotificationTimer ? kTimerNotification : kTimerSynchronization,
                               0);
    InitializeListHead(&timer->TimerListEntry);
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    if (timer->Header.WaitListHead.Flink == nullptr)
        BugCheck("KeSetTimer of a timer that was never initialized");
    if (period < 0)
        BugCheck("KeSetTimerEx with a negative period");
    StartTimerThread();
    TimerEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    const bool wasSet = timer->Header.Inserted != 0;
    if (wasSet)
        Unlink(timer);
    {
        std::lock_guard<std::mutex> dispatcher(DispatcherLock());
        timer->Header.SignalState = 0;
    }
    timer->Dpc = dpc;
    timer->Period = period;
    timer->DueTime.QuadPart = static_cast<uint64_t>(DeadlineFromTimeout(&dueTime));
    InsertSorted(e, timer);
    return wasSet ? TRUE : FALSE;
}

BOOLEAN KeCancelTimer(PKTIMER timer)
{
    TimerEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    if (!timer->Header.Inserted)
        return FALSE;
    Unlink(timer);
    ++e.generation;
    e.cv.notify_all();
    return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER timer)
{
    std::lock_guard<std::mutex> guard(DispatcherLock());
    return timer->Header.SignalState != 0 ? TRUE : FALSE;
}

NTSTATUS IoInitializeTimer(PDEVICE_OBJECT deviceObject, PIO_TIMER_ROUTINE timerRoutine, PVOID context)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoInitializeTimer");
    auto& io = Io();
    std::lock_guard<std::mutex> guard(io.mutex);
    for (IoTimerEntry* entry : io.entries) {
        if (entry->device == deviceObject) {
            entry->routine = timerRoutine;
            entry->context = context;
            return STATUS_SUCCESS;
        }
    }
    auto* entry = new IoTimerEntry{deviceObject, timerRoutine, context, false};
    io.entries.push_back(entry);
    deviceObject->Timer = reinterpret_cast<PIO_TIMER>(entry);
    return STATUS_SUCCESS;
}

void IoStartTimer(PDEVICE_OBJECT deviceObject)
{
    auto& io = Io();
    std::lock_guard<std::mutex> guard(io.mutex);
    for (IoTimerEntry* entry : io.entries) {
        if (entry->device == deviceObject)
            entry->started = true;
    }
    UpdateIoTimerClock(io);
}

void IoStopTimer(PDEVICE_OBJECT deviceObject) { StopIoTimersOf(deviceObject); }
