// Simulated interrupt lines and the interrupt thread that calls the
// connected service routines at device IRQL under their interrupt locks.
#include "Platform/Kernel/Simulation.h"
#include "Platform/Kernel/src/ServiceThreads.h"

#include <algorithm>
#include <memory>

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

// The routines connected to a line; replaced as a whole when one comes or
// goes, so a delivery keeps the list it began with without copying it.
using Routines = std::shared_ptr<const std::vector<PKINTERRUPT>>;

struct Line {
    Routines routines = std::make_shared<const std::vector<PKINTERRUPT>>();
    bool level = false;
    bool edgePending = false;
    bool masked = false;
    bool token = false;
    bool delivering = false;
    uint64_t deliveries = 0;
    uint64_t drops = 0;   // how often the level line fell
};

bool Deliverable(const Line& line)
{
    return !line.routines->empty() && ((line.level && !line.masked) || line.edgePending);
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

// Service routines run on this thread now.
thread_local unsigned t_inServiceRoutine = 0;

// The chain runs at device IRQL; the thread's IRQL is restored at its end.
bool CallRoutines(const std::vector<PKINTERRUPT>& routines)
{
    const KIRQL entered = CurrentIrql();
    KeepDpcsScope keep;
    ++t_inServiceRoutine;
    bool claimed = false;
    for (PKINTERRUPT interrupt : routines) {
        SetIrql(DeviceIrql(interrupt));
        AcquireSpinLockRaw(interrupt->lock, "interrupt dispatch");
        ReturnCheck check;
        claimed = interrupt->routine(interrupt, interrupt->context) != FALSE;
        check.Verify("interrupt service routine");
        ReleaseSpinLockRaw(interrupt->lock, "interrupt dispatch");
        if (claimed)
            break;
    }
    SetIrql(entered);
    --t_inServiceRoutine;
    return claimed;
}

// ---- In-thread delivery ----
// On: lines a board hook raises during a driver's register write are noted
// here and delivered by the writing thread once the write returns.
std::atomic<bool> g_inThread{InThreadInterruptsByDefault()};
thread_local unsigned t_registerWrite = 0;
thread_local std::vector<ULONG> t_raised;

// Whether the calling thread may run the line's routines now: below their
// device IRQL and holding none of their locks.
bool CanDeliverHere(const Line& line)
{
    for (PKINTERRUPT interrupt : *line.routines) {
        if (CurrentIrql() >= DeviceIrql(interrupt) || HoldsSpinLock(interrupt->lock))
            return false;
    }
    return true;
}

// Notes a line that may have become deliverable during a register write of
// this thread; false when the interrupt thread is to deliver it.
bool NoteRaisedHere(ULONG vector)
{
    if (t_registerWrite == 0 || !g_inThread.load(std::memory_order_relaxed))
        return false;
    if (std::find(t_raised.begin(), t_raised.end(), vector) == t_raised.end())
        t_raised.push_back(vector);
    return true;
}

// One delivery of a line: its routines as they were connected when it began,
// and how often the line had fallen by then.
struct Delivery {
    ULONG vector;
    Line* line;
    Routines routines;
    uint64_t drops;
    bool claimed = false;
};

class InterruptThread final : public ServiceThreads<Delivery> {
public:
    InterruptThread() : ServiceThreads("kernel interrupt", 1) {}

    std::map<ULONG, Line> lines;

    // A line may have become deliverable: the thread looks, unless the
    // register write under way on this thread delivers it.
    void LineChangedLocked(ULONG vector, Line& line)
    {
        UpdateToken(line);
        if (Deliverable(line) && !NoteRaisedHere(vector))
            WakeLocked();
    }

    // Delivers the lines noted during this thread's register write, as long
    // as they stay deliverable; hands a line this thread may not deliver to
    // the interrupt thread. One delivered elsewhere now is looked at again
    // there when that delivery ends.
    void DeliverRaisedHere()
    {
        std::unique_lock<std::mutex> lock(Mutex());
        while (!t_raised.empty()) {
            const ULONG vector = t_raised.back();
            t_raised.pop_back();
            auto it = lines.find(vector);
            if (it == lines.end())
                continue;
            Line& line = it->second;
            while (Deliverable(line) && !line.delivering) {
                if (!CanDeliverHere(line)) {
                    WakeLocked();
                    break;
                }
                Delivery delivery = Begin(vector, line);
                RunLocked(lock, delivery);
            }
        }
    }

private:
    bool Ready() override
    {
        for (auto& [vector, line] : lines) {
            if (Deliverable(line) && !line.delivering)
                return true;
        }
        return false;
    }

    bool HasWork() override
    {
        for (auto& [vector, line] : lines) {
            if (Deliverable(line) || line.delivering)
                return true;
        }
        return false;
    }

    std::optional<Delivery> Take() override
    {
        for (auto& [vector, line] : lines) {
            if (Deliverable(line) && !line.delivering)
                return Begin(vector, line);
        }
        return std::nullopt;
    }

    // Counted as it begins: whoever sees what a routine did (a DPC it
    // queued may run elsewhere before this delivery ends) sees it counted.
    Delivery Begin(ULONG vector, Line& line)
    {
        line.edgePending = false;
        line.delivering = true;
        line.deliveries++;
        return Delivery{vector, &line, line.routines, line.drops};
    }

    void Run(Delivery& delivery) override
    {
        ActiveScope active;
        delivery.claimed = CallRoutines(*delivery.routines);
    }

    // The DPCs the routines queued run on this thread now, unless it is
    // still above DISPATCH_LEVEL (then when it drops below).
    void AfterRun() override { RunDeferredDpcs(); }

    void Finish(Delivery& delivery) override
    {
        Line& line = *delivery.line;
        line.delivering = false;
        // Masked only when the line stayed asserted through the delivery: a
        // line that fell and rose meanwhile asserts something the routines
        // have not been asked about yet.
        if (!delivery.claimed && line.level && !line.masked && line.drops == delivery.drops) {
            line.masked = true;
            LogLine("kernel: interrupt line " + std::to_string(delivery.vector) +
                    " stays asserted and no service routine claims it; masked until it drops");
        }
        UpdateToken(line);
    }
};

InterruptThread& Engine()
{
    static InterruptThread* engine = new InterruptThread;
    return *engine;
}

void FreeInterrupt(void* p) { delete static_cast<PKINTERRUPT>(p); }

} // namespace

void StopInterruptThread() { Engine().Stop(); }

bool InServiceRoutine() { return t_inServiceRoutine > 0; }

void SetInThreadInterrupts(bool on) { g_inThread = on; }

void BeginRegisterWrite() { ++t_registerWrite; }

void EndRegisterWrite()
{
    // A write of a service routine leaves what it raised to the delivery
    // under way on this thread, which looks again when the routine returns.
    if (--t_registerWrite == 0 && !t_raised.empty() && !InServiceRoutine())
        Engine().DeliverRaisedHere();
}

bool InterruptsIdle() { return Engine().Idle(); }

void RemoveModuleInterrupts(uintptr_t module, const std::u16string& driverName)
{
    InterruptThread& e = Engine();
    std::lock_guard<std::mutex> guard(e.Mutex());
    for (auto& [vector, line] : e.lines) {
        auto routines = *line.routines;
        for (auto it = routines.begin(); it != routines.end();) {
            if (ModuleOf(reinterpret_cast<const void*>((*it)->routine)) == module) {
                NoteUnloadProblem("driver " + ToUtf8(driverName) + ": interrupt on line " + std::to_string(vector) +
                                  " still connected after unload");
                it = routines.erase(it);
            } else {
                ++it;
            }
        }
        line.routines = std::make_shared<const std::vector<PKINTERRUPT>>(std::move(routines));
        UpdateToken(line);
    }
    e.ChangedLocked();
}

void ClearInterruptLines()
{
    InterruptThread& e = Engine();
    std::lock_guard<std::mutex> guard(e.Mutex());
    for (auto& [vector, line] : e.lines) {
        line.routines = std::make_shared<const std::vector<PKINTERRUPT>>();
        UpdateToken(line);
    }
    e.lines.clear();
    e.ChangedLocked();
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
    InterruptThread& e = Engine();
    std::lock_guard<std::mutex> guard(e.Mutex());
    Line& line = e.lines[vector];
    for (PKINTERRUPT other : *line.routines) {
        if (!shareVector || !other->share || other->mode != interruptMode)
            return STATUS_INVALID_PARAMETER;
    }
    auto* interrupt = new _KINTERRUPT{serviceRoutine, serviceContext, 0, nullptr, vector, irql, synchronizeIrql,
                                      interruptMode, shareVector != FALSE};
    interrupt->lock = spinLock ? spinLock : &interrupt->ownLock;
    TrackAllocation(interrupt, AllocationKind::Interrupt, 0, sizeof(*interrupt),
                    ModuleOf(reinterpret_cast<const void*>(serviceRoutine)), site, &FreeInterrupt);
    auto routines = *line.routines;
    routines.push_back(interrupt);
    line.routines = std::make_shared<const std::vector<PKINTERRUPT>>(std::move(routines));
    e.LineChangedLocked(vector, line);
    *interruptObject = interrupt;
    return STATUS_SUCCESS;
}

void IoDisconnectInterrupt(PKINTERRUPT interruptObject)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoDisconnectInterrupt");
    if (t_inServiceRoutine > 0)
        BugCheck("IoDisconnectInterrupt called from an interrupt service routine");
    InterruptThread& e = Engine();
    {
        std::unique_lock<std::mutex> lock(e.Mutex());
        auto it = e.lines.find(interruptObject->vector);
        if (it == e.lines.end())
            BugCheck("IoDisconnectInterrupt of an interrupt that is not connected");
        Line& line = it->second;
        auto routines = *line.routines;
        auto pos = std::find(routines.begin(), routines.end(), interruptObject);
        if (pos == routines.end())
            BugCheck("IoDisconnectInterrupt of an interrupt that is not connected");
        routines.erase(pos);
        line.routines = std::make_shared<const std::vector<PKINTERRUPT>>(std::move(routines));
        UpdateToken(line);
        e.ChangedLocked();
        e.WaitLocked(lock, [&] { return !line.delivering; });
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
    LowerIrql(old);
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
    LowerIrql(oldIrql);
}

namespace plat::kernel::sim {

void SetInterruptLevel(ULONG vector, bool asserted)
{
    InterruptThread& e = Engine();
    std::lock_guard<std::mutex> guard(e.Mutex());
    Line& line = e.lines[vector];
    if (line.level && !asserted)
        ++line.drops;
    line.level = asserted;
    if (!asserted)
        line.masked = false;
    e.LineChangedLocked(vector, line);
}

bool InterruptLevel(ULONG vector)
{
    InterruptThread& e = Engine();
    std::lock_guard<std::mutex> guard(e.Mutex());
    auto it = e.lines.find(vector);
    return it != e.lines.end() && it->second.level;
}

void PulseInterrupt(ULONG vector)
{
    InterruptThread& e = Engine();
    std::lock_guard<std::mutex> guard(e.Mutex());
    Line& line = e.lines[vector];
    if (line.routines->empty())
        return;   // an edge nobody listens to is lost
    line.edgePending = true;
    e.LineChangedLocked(vector, line);
}

unsigned ConnectedInterrupts(ULONG vector)
{
    InterruptThread& e = Engine();
    std::lock_guard<std::mutex> guard(e.Mutex());
    auto it = e.lines.find(vector);
    return it == e.lines.end() ? 0 : static_cast<unsigned>(it->second.routines->size());
}

uint64_t InterruptDeliveries(ULONG vector)
{
    InterruptThread& e = Engine();
    std::lock_guard<std::mutex> guard(e.Mutex());
    auto it = e.lines.find(vector);
    return it == e.lines.end() ? 0 : it->second.deliveries;
}

} // namespace plat::kernel::sim
