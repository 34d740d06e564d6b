// Simulated interrupt lines and the interrupt thread that calls the
// connected service routines at device IRQL under their interrupt locks.
#include "Platform/Kernel/Simulation.h"
#include "Platform/Kernel/src/Internal.h"

#include <algorithm>

struct _KINTERRUPT {
    PKSERVICE_ROUTINE routine;
    PVOID context;
    KSPIN_LOCK ownLock;
    PKSPIN_LOCK lock;
    ULONG vector;
    KIRQL irql;
    KIRQL synchronizeIrql;
    KINTERRUPT_MODE mode;
    bool share;
};

namespace plat::kernel::detail {
namespace {

constexpr ULONG kNone = 0xFFFFFFFFu;

struct Line {
    std::vector<PKINTERRUPT> routines;
    bool level = false;
    bool edgePending = false;
    bool masked = false;
    bool token = false;
    uint64_t deliveries = 0;
};

struct InterruptEngine {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<ULONG, Line> lines;
    std::thread thread;
    std::thread::id threadId;
    bool started = false;
    bool stopping = false;
    ULONG delivering = kNone;
};

InterruptEngine& Engine()
{
    static InterruptEngine* engine = new InterruptEngine;
    return *engine;
}

bool Deliverable(const Line& line)
{
    return !line.routines.empty() && ((line.level && !line.masked) || line.edgePending);
}

// Holds one unit of activity while the line has a delivery to make.
void UpdateToken(Line& line)
{
    const bool deliverable = Deliverable(line);
    if (deliverable && !line.token) {
        ActivityAcquire();
        line.token = true;
    } else if (!deliverable && line.token) {
        line.token = false;
        ActivityRelease();
    }
}

KIRQL DeviceIrql(PKINTERRUPT interrupt)
{
    return std::max<KIRQL>(interrupt->synchronizeIrql, DISPATCH_LEVEL + 1);
}

bool CallRoutines(const std::vector<PKINTERRUPT>& routines)
{
    for (PKINTERRUPT interrupt : routines) {
        SetIrql(DeviceIrql(interrupt));
        AcquireSpinLockRaw(interrupt->lock, "interrupt dispatch");
        ReturnCheck check;
        const BOOLEAN claimed = interrupt->routine(interrupt, interrupt->context);
        check.Verify("interrupt service routine");
        ReleaseSpinLockRaw(interrupt->lock, "interrupt dispatch");
        SetIrql(PASSIVE_LEVEL);
        if (claimed)
            return true;
    }
    return false;
}

void InterruptLoop()
{
    InterruptEngine& e = Engine();
    std::unique_lock<std::mutex> lock(e.mutex);
    for (;;) {
        Line* line = nullptr;
        ULONG vector = kNone;
        e.cv.wait(lock, [&] {
            if (e.stopping)
                return true;
            for (auto& [v, l] : e.lines) {
                if (Deliverable(l)) {
                    line = &l;
                    vector = v;
                    return true;
                }
            }
            return false;
        });
        if (e.stopping)
            return;
        line->edgePending = false;
        std::vector<PKINTERRUPT> routines = line->routines;
        e.delivering = vector;
        lock.unlock();
        bool claimed;
        {
            ActiveScope active;
            claimed = CallRoutines(routines);
        }
        lock.lock();
        e.delivering = kNone;
        line->deliveries++;
        if (!claimed && line->level && !line->masked) {
            line->masked = true;
            LogLine("kernel: interrupt line " + std::to_string(vector) +
                    " stays asserted and no service routine claims it; masked until it drops");
        }
        UpdateToken(*line);
        e.cv.notify_all();
        lock.unlock();
        NotifyIdleWaiters();
        lock.lock();
    }
}

void StartInterruptThreadLocked(InterruptEngine& e)
{
    if (e.started)
        return;
    e.started = true;
    e.stopping = false;
    e.thread = std::thread(InterruptLoop);
    e.threadId = e.thread.get_id();
}

void FreeInterrupt(void* p) { delete static_cast<PKINTERRUPT>(p); }

} // namespace

void StopInterruptThread()
{
    InterruptEngine& e = Engine();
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
    std::lock_guard<std::mutex> guard(e.mutex);
    e.started = false;
    e.stopping = false;
}

bool InterruptsIdle()
{
    InterruptEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    if (e.delivering != kNone)
        return false;
    for (auto& [v, line] : e.lines) {
        if (Deliverable(line))
            return false;
    }
    return true;
}

void RemoveModuleInterrupts(uintptr_t module, const std::u16string& driverName)
{
    InterruptEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    for (auto& [vector, line] : e.lines) {
        auto& routines = line.routines;
        for (auto it = routines.begin(); it != routines.end();) {
            if (ModuleOf(reinterpret_cast<const void*>((*it)->routine)) == module) {
                NoteUnloadProblem("driver " + ToUtf8(driverName) + ": interrupt on line " + std::to_string(vector) +
                                  " still connected after unload");
                it = routines.erase(it);
            } else {
                ++it;
            }
        }
        UpdateToken(line);
    }
}

void ClearInterruptLines()
{
    InterruptEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    for (auto& [vector, line] : e.lines) {
        line.routines.clear();
        UpdateToken(line);
    }
    e.lines.clear();
}

} // namespace plat::kernel::detail

using namespace plat::kernel::detail;

NTSTATUS IoConnectInterrupt(PKINTERRUPT* interruptObject, PKSERVICE_ROUTINE serviceRoutine, PVOID serviceContext,
                            PKSPIN_LOCK spinLock, ULONG vector, KIRQL irql, KIRQL synchronizeIrql,
                            KINTERRUPT_MODE interruptMode, BOOLEAN shareVector, KAFFINITY, BOOLEAN,
                            std::source_location site)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoConnectInterrupt");
    NTSTATUS injected = 0;
    if (ShouldFail("IoConnectInterrupt", site, 0, 0, &injected))
        return injected ? injected : STATUS_INSUFFICIENT_RESOURCES;
    if (!serviceRoutine)
        return STATUS_INVALID_PARAMETER;
    InterruptEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    Line& line = e.lines[vector];
    for (PKINTERRUPT other : line.routines) {
        if (!shareVector || !other->share || other->mode != interruptMode)
            return STATUS_INVALID_PARAMETER;
    }
    auto* interrupt = new _KINTERRUPT{serviceRoutine, serviceContext, 0, nullptr, vector, irql, synchronizeIrql,
                                      interruptMode, shareVector != FALSE};
    interrupt->lock = spinLock ? spinLock : &interrupt->ownLock;
    TrackAllocation(interrupt, AllocationKind::Interrupt, 0, sizeof(*interrupt),
                    ModuleOf(reinterpret_cast<const void*>(serviceRoutine)), site, &FreeInterrupt);
    line.routines.push_back(interrupt);
    StartInterruptThreadLocked(e);
    UpdateToken(line);
    e.cv.notify_all();
    *interruptObject = interrupt;
    return STATUS_SUCCESS;
}

void IoDisconnectInterrupt(PKINTERRUPT interruptObject)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoDisconnectInterrupt");
    InterruptEngine& e = Engine();
    {
        std::unique_lock<std::mutex> lock(e.mutex);
        if (std::this_thread::get_id() == e.threadId && e.delivering != kNone)
            BugCheck("IoDisconnectInterrupt called from an interrupt service routine");
        auto it = e.lines.find(interruptObject->vector);
        if (it == e.lines.end())
            BugCheck("IoDisconnectInterrupt of an interrupt that is not connected");
        auto& routines = it->second.routines;
        auto pos = std::find(routines.begin(), routines.end(), interruptObject);
        if (pos == routines.end())
            BugCheck("IoDisconnectInterrupt of an interrupt that is not connected");
        routines.erase(pos);
        UpdateToken(it->second);
        WaitSuspend suspend;
        e.cv.wait(lock, [&] { return e.delivering != interruptObject->vector; });
    }
    UntrackAllocation(interruptObject, AllocationKind::Interrupt, "IoDisconnectInterrupt");
    delete interruptObject;
}

BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID context)
{
    const KIRQL old = CurrentIrql();
    RequireIrqlAtMost(DeviceIrql(interrupt), "KeSynchronizeExecution");
    SetIrql(DeviceIrql(interrupt));
    AcquireSpinLockRaw(interrupt->lock, "KeSynchronizeExecution");
    ReturnCheck check;
    const BOOLEAN result = routine(context);
    check.Verify("synchronized routine");
    ReleaseSpinLockRaw(interrupt->lock, "KeSynchronizeExecution");
    SetIrql(old);
    return result;
}

KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT interrupt)
{
    const KIRQL old = CurrentIrql();
    RequireIrqlAtMost(DeviceIrql(interrupt), "KeAcquireInterruptSpinLock");
    SetIrql(DeviceIrql(interrupt));
    AcquireSpinLockRaw(interrupt->lock, "KeAcquireInterruptSpinLock");
    return old;
}

void KeReleaseInterruptSpinLock(PKINTERRUPT interrupt, KIRQL oldIrql)
{
    ReleaseSpinLockRaw(interrupt->lock, "KeReleaseInterruptSpinLock");
    SetIrql(oldIrql);
}

namespace plat::kernel::sim {

void SetInterruptLevel(ULONG vector, bool asserted)
{
    InterruptEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    Line& line = e.lines[vector];
    line.level = asserted;
    if (!asserted)
        line.masked = false;
    UpdateToken(line);
    if (Deliverable(line)) {
        StartInterruptThreadLocked(e);
        e.cv.notify_all();
    }
}

bool InterruptLevel(ULONG vector)
{
    InterruptEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    auto it = e.lines.find(vector);
    return it != e.lines.end() && it->second.level;
}

void PulseInterrupt(ULONG vector)
{
    InterruptEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    Line& line = e.lines[vector];
    if (line.routines.empty())
        return;   // an edge nobody listens to is lost
    line.edgePending = true;
    UpdateToken(line);
    StartInterruptThreadLocked(e);
    e.cv.notify_all();
}

unsigned ConnectedInterrupts(ULONG vector)
{
    InterruptEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    auto it = e.lines.find(vector);
    return it == e.lines.end() ? 0 : static_cast<unsigned>(it->second.routines.size());
}

uint64_t InterruptDeliveries(ULONG vector)
{
    InterruptEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    auto it = e.lines.find(vector);
    return it == e.lines.end() ? 0 : it->second.deliveries;
}

} // namespace plat::kernel::sim
