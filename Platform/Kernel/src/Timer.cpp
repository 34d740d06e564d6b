// Kernel timers and the I/O timer. One timer thread waits on the clock for
// the earliest due timer, signals it and runs its DPC; periodic timers are
// set again from their due time, so virtual time ticks exactly.
#include "Platform/Kernel/src/ServiceThreads.h"

namespace plat::kernel::detail {
namespace {

int64_t DueOf(PKTIMER timer) { return static_cast<int64_t>(timer->DueTime.QuadPart); }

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

// A step expires the due timers under the lock, so a timer cancelled before
// the step is never signalled; their DPCs then run on this thread, as
// Windows runs them on the processor that took the clock tick.
struct Expired {};

class TimerThread final : public ServiceThreads<Expired> {
public:
    TimerThread() : ServiceThreads("kernel timer", 1) { InitializeListHead(&list); }

    LIST_ENTRY list;   // set timers by due time

    void InsertSorted(PKTIMER timer)
    {
        PLIST_ENTRY pos = list.Flink;
        while (pos != &list && DueOf(CONTAINING_RECORD(pos, KTIMER, TimerListEntry)) <= DueOf(timer))
            pos = pos->Flink;
        InsertTailList(pos, &timer->TimerListEntry);   // before pos
        timer->Header.Inserted = 1;
        ++generation_;
        // The thread looks at the list again (the wake-up holds time until it has).
        WakeAllLocked();
    }

    void Unlink(PKTIMER timer)
    {
        RemoveEntryList(&timer->TimerListEntry);
        timer->Header.Inserted = 0;
    }

    // A timer left the list: the thread takes its new earliest due time.
    void Cancelled()
    {
        ++generation_;
        WakeAllLocked();
    }

private:
    clock::Ticks WakeAt() override
    {
        seen_ = generation_;
        due_ = IsListEmpty(&list) ? clock::kForever : DueOf(CONTAINING_RECORD(list.Flink, KTIMER, TimerListEntry));
        // In real time, as on Windows, timers expire at the first clock tick
        // at or after their due time, so timers due close together (every
        // board's periodic tick) expire in one step; virtual time keeps
        // every due time exactly.
        if (due_ != clock::kForever && !clock::IsVirtual()) {
            const clock::Ticks tick = KeQueryTimeIncrement();
            due_ = (due_ + tick - 1) / tick * tick;
        }
        return due_;
    }

    // Asked inside the clock's wait, with the earliest due time.
    bool Ready() override { return generation_ != seen_ || (due_ != clock::kForever && clock::Now() >= due_); }

    bool HasWork() override { return false; }   // set timers are future work, not work to wait for

    std::optional<Expired> Take() override
    {
        std::vector<PKTIMER> expired;
        const int64_t now = clock::Now();
        while (!IsListEmpty(&list)) {
            PKTIMER timer = CONTAINING_RECORD(list.Flink, KTIMER, TimerListEntry);
            if (DueOf(timer) > now)
                break;
            Unlink(timer);
            expired.push_back(timer);
            if (timer->Period > 0) {
                timer->DueTime.QuadPart =
                    static_cast<uint64_t>(DueOf(timer) + int64_t{timer->Period} * clock::kTicksPerMillisecond);
                InsertSorted(timer);
            }
        }
        if (expired.empty())
            return std::nullopt;
        KeepDpcsScope keep;
        for (PKTIMER timer : expired)
            Expire(timer);
        return Expired{};
    }

    void Run(Expired&) override {}
    void AfterRun() override { RunDeferredDpcs(); }

    void Discard() override
    {
        while (!IsListEmpty(&list))
            Unlink(CONTAINING_RECORD(list.Flink, KTIMER, TimerListEntry));
    }

    uint64_t generation_ = 0;
    uint64_t seen_ = 0;
    clock::Ticks due_ = clock::kForever;
};

TimerThread& Engine()
{
    static TimerThread* engine = new TimerThread;
    return *engine;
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

void StopTimerThread()
{
    Engine().Stop();
    std::lock_guard<std::mutex> ioGuard(Io().mutex);
    for (IoTimerEntry* entry : Io().entries)
        delete entry;
    Io().entries.clear();
    Io().running = false;
}

void RemoveModuleTimers(uintptr_t module, const std::u16string& driverName)
{
    TimerThread& e = Engine();
    std::lock_guard<std::mutex> guard(e.Mutex());
    for (PLIST_ENTRY pos = e.list.Flink; pos != &e.list;) {
        PKTIMER timer = CONTAINING_RECORD(pos, KTIMER, TimerListEntry);
        pos = pos->Flink;
        if (InModule(module, timer) ||
            (timer->Dpc && (InModule(module, timer->Dpc) ||
                            InModule(module, reinterpret_cast<const void*>(timer->Dpc->DeferredRoutine))))) {
            NoteUnloadProblem("driver " + ToUtf8(driverName) + ": timer " + Hex(reinterpret_cast<uintptr_t>(timer)) +
                              " still set after unload");
            e.Unlink(timer);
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
    TimerThread& e = Engine();
    std::lock_guard<std::mutex> guard(e.Mutex());
    e.WakeLocked();   // starts the thread on first use
    const bool wasSet = timer->Header.Inserted != 0;
    if (wasSet)
        e.Unlink(timer);
    {
        std::lock_guard<std::mutex> dispatcher(DispatcherLock());
        timer->Header.SignalState = 0;
    }
    timer->Dpc = dpc;
    timer->Period = period;
    timer->DueTime.QuadPart = static_cast<uint64_t>(DeadlineFromTimeout(&dueTime));
    e.InsertSorted(timer);
    return wasSet ? TRUE : FALSE;
}

BOOLEAN KeCancelTimer(PKTIMER timer)
{
    TimerThread& e = Engine();
    std::lock_guard<std::mutex> guard(e.Mutex());
    if (!timer->Header.Inserted)
        return FALSE;
    e.Unlink(timer);
    e.Cancelled();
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
