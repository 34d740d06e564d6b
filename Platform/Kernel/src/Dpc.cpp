// Deferred procedure calls: one queue served at DISPATCH_LEVEL by the DPC
// processors: the DPC threads, and a thread that took an interrupt or
// expired timers, which runs the DPCs queued meanwhile once its IRQL drops
// below DISPATCH_LEVEL (as Windows runs them on the interrupted processor).
// At most the configured number of DPCs run at once; a queued DPC is queued
// once; one DPC object never runs on two processors at once.
#include "Platform/Kernel/src/ServiceThreads.h"

#include <deque>
#include <unordered_set>

namespace plat::kernel::detail {
namespace {

constexpr uintptr_t kQueuedMarker = 1;

// What a processor took from the queue: the DPC and its arguments as queued.
struct DpcCall {
    PKDPC dpc;
    PKDEFERRED_ROUTINE routine;
    PVOID context;
    PVOID argument1;
    PVOID argument2;
    PVOID ioRoutine;
};

bool IsQueued(PKDPC dpc) { return dpc->DpcData != nullptr; }

thread_local unsigned t_keepDpcs = 0;
// DPCs kept for this thread are queued.
thread_local bool t_dpcsDeferred = false;

class DpcProcessors final : public ServiceThreads<DpcCall> {
public:
    DpcProcessors() : ServiceThreads("kernel DPC", 1) {}

    std::deque<PKDPC> queue;
    // DPCs whose routine runs now. Kept here, not in the DPC: a routine may
    // free its own DPC's memory.
    std::unordered_set<PKDPC> running;

    bool Ready() override { return RunningLocked() < MaxThreadsLocked() && NextRunnable() != queue.end(); }
    bool HasWork() override { return !queue.empty(); }

    std::optional<DpcCall> Take() override
    {
        auto it = NextRunnable();
        if (it == queue.end())
            return std::nullopt;
        PKDPC dpc = *it;
        queue.erase(it);
        dpc->DpcData = nullptr;
        running.insert(dpc);
        return DpcCall{dpc, dpc->DeferredRoutine, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2,
                       dpc->KernelIoRoutine};
    }

    void Run(DpcCall& call) override
    {
        AdoptScope active;
        // A thread that runs the DPCs it deferred may be at APC_LEVEL.
        const KIRQL entered = CurrentIrql();
        SetIrql(DISPATCH_LEVEL);
        ReturnCheck check;
        if (call.ioRoutine)
            reinterpret_cast<PIO_DPC_ROUTINE>(call.ioRoutine)(call.dpc, static_cast<PDEVICE_OBJECT>(call.context),
                                                              static_cast<PIRP>(call.argument1), call.argument2);
        else
            call.routine(call.dpc, call.context, call.argument1, call.argument2);
        check.Verify("DPC routine");
        SetIrql(entered);
    }

    void Finish(DpcCall& call) override
    {
        running.erase(call.dpc);
        if (!queue.empty())
            WakeAllLocked();   // a DPC held back while this one ran may go now
    }

    void Discard() override
    {
        for (PKDPC dpc : queue) {
            dpc->DpcData = nullptr;
            ActivityRelease();
        }
        queue.clear();
    }

    std::deque<PKDPC>::iterator NextRunnable()
    {
        auto it = queue.begin();
        while (it != queue.end() && running.count(*it))
            ++it;
        return it;
    }
};

DpcProcessors& Engine()
{
    static DpcProcessors* engine = new DpcProcessors;
    return *engine;
}

bool InModule(uintptr_t module, const void* address) { return address && ModuleOf(address) == module; }

} // namespace

void SetDpcProcessors(unsigned processors) { Engine().SetMaxThreads(processors); }

KeepDpcsScope::KeepDpcsScope() { ++t_keepDpcs; }
KeepDpcsScope::~KeepDpcsScope() { --t_keepDpcs; }

void RunDeferredDpcs()
{
    if (!t_dpcsDeferred || CurrentIrql() >= DISPATCH_LEVEL || t_keepDpcs > 0)
        return;
    t_dpcsDeferred = false;
    DpcProcessors& e = Engine();
    std::unique_lock<std::mutex> lock(e.Mutex());
    while (e.Ready()) {
        if (std::optional<DpcCall> call = e.Take())
            e.RunLocked(lock, *call);
    }
    // Held back (running elsewhere, or every processor busy): a DPC thread takes it.
    if (e.HasWork())
        e.WakeLocked(e.queue.size());
}

void StopDpcThreads() { Engine().Stop(); }

bool DpcIdle() { return Engine().Idle(); }

void RemoveModuleDpcs(uintptr_t module, const std::u16string& driverName)
{
    DpcProcessors& e = Engine();
    std::lock_guard<std::mutex> guard(e.Mutex());
    for (auto it = e.queue.begin(); it != e.queue.end();) {
        PKDPC dpc = *it;
        if (InModule(module, reinterpret_cast<const void*>(dpc->DeferredRoutine)) ||
            InModule(module, dpc->KernelIoRoutine) || InModule(module, dpc)) {
            NoteUnloadProblem("driver " + ToUtf8(driverName) + ": DPC " + Hex(reinterpret_cast<uintptr_t>(dpc)) +
                              " still queued after unload");
            dpc->DpcData = nullptr;
            it = e.queue.erase(it);
            ActivityRelease();
        } else {
            ++it;
        }
    }
    e.ChangedLocked();
}

} // namespace plat::kernel::detail

using namespace plat::kernel::detail;

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context)
{
    std::memset(static_cast<void*>(dpc), 0, sizeof(*dpc));
    dpc->Type = 0x13;
    dpc->Importance = MediumImportance;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2)
{
    if (!dpc->DeferredRoutine && !dpc->KernelIoRoutine)
        BugCheck("KeInsertQueueDpc of a DPC that was never initialized");
    DpcProcessors& e = Engine();
    std::lock_guard<std::mutex> guard(e.Mutex());
    if (IsQueued(dpc))
        return FALSE;
    dpc->DpcData = reinterpret_cast<PVOID>(kQueuedMarker);
    dpc->SystemArgument1 = systemArgument1;
    dpc->SystemArgument2 = systemArgument2;
    ActivityAcquire();
    if (dpc->Importance == HighImportance)
        e.queue.push_front(dpc);
    else
        e.queue.push_back(dpc);
    if (t_keepDpcs > 0)
        t_dpcsDeferred = true;
    else
        e.WakeLocked(e.queue.size());
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc)
{
    DpcProcessors& e = Engine();
    bool removed = false;
    {
        std::lock_guard<std::mutex> guard(e.Mutex());
        if (!IsQueued(dpc))
            return FALSE;
        for (auto it = e.queue.begin(); it != e.queue.end(); ++it) {
            if (*it == dpc) {
                e.queue.erase(it);
                removed = true;
                break;
            }
        }
        dpc->DpcData = nullptr;
        e.ChangedLocked();
    }
    if (removed)
        ActivityRelease();
    return removed ? TRUE : FALSE;
}

void KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance) { dpc->Importance = static_cast<UCHAR>(importance); }

void KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number) { dpc->Number = static_cast<USHORT>(number); }

void KeFlushQueuedDpcs()
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    Engine().Drain();
}

void IoInitializeDpcRequest(PDEVICE_OBJECT deviceObject, PIO_DPC_ROUTINE dpcRoutine)
{
    KeInitializeDpc(&deviceObject->Dpc, nullptr, deviceObject);
    deviceObject->Dpc.KernelIoRoutine = reinterpret_cast<PVOID>(dpcRoutine);
}

BOOLEAN IoRequestDpc(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    return KeInsertQueueDpc(&deviceObject->Dpc, irp, context);
}
