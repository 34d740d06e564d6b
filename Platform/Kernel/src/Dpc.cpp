// Deferred procedure calls: one queue served by the DPC processors (threads)
// at DISPATCH_LEVEL. A queued DPC is queued once; one DPC object never runs
// on two processors at once.
#include "Platform/Kernel/src/Internal.h"

#include <deque>

namespace plat::kernel::detail {
namespace {

constexpr uintptr_t kQueuedMarker = 1;

struct DpcEngine {
    std::mutex mutex;
    std::condition_variable cv;       // work for the processors
    std::condition_variable doneCv;   // a DPC finished (flush, removal)
    std::deque<PKDPC> queue;
    std::vector<std::thread> threads;
    unsigned running = 0;
    bool stopping = false;
    unsigned processors = 1;
};

DpcEngine& Engine()
{
    static DpcEngine* engine = new DpcEngine;
    return *engine;
}

bool IsQueued(PKDPC dpc) { return dpc->DpcData != nullptr; }

void RunDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context, PVOID a1, PVOID a2, PVOID ioRoutine)
{
    SetIrql(DISPATCH_LEVEL);
    ReturnCheck check;
    if (ioRoutine)
        reinterpret_cast<PIO_DPC_ROUTINE>(ioRoutine)(dpc, static_cast<PDEVICE_OBJECT>(context),
                                                     static_cast<PIRP>(a1), a2);
    else
        routine(dpc, context, a1, a2);
    check.Verify("DPC routine");
    SetIrql(PASSIVE_LEVEL);
}

void ProcessorLoop()
{
    DpcEngine& e = Engine();
    std::unique_lock<std::mutex> lock(e.mutex);
    for (;;) {
        PKDPC dpc = nullptr;
        e.cv.wait(lock, [&] {
            if (e.stopping)
                return true;
            for (PKDPC d : e.queue) {
                if (!d->KernelRunning)
                    return true;
            }
            return false;
        });
        if (e.stopping)
            return;
        for (auto it = e.queue.begin(); it != e.queue.end(); ++it) {
            if (!(*it)->KernelRunning) {
                dpc = *it;
                e.queue.erase(it);
                break;
            }
        }
        dpc->DpcData = nullptr;
        dpc->KernelRunning = 1;
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext;
        PVOID a1 = dpc->SystemArgument1;
        PVOID a2 = dpc->SystemArgument2;
        PVOID ioRoutine = dpc->KernelIoRoutine;
        ++e.running;
        lock.unlock();
        {
            AdoptScope active;
            RunDpc(dpc, routine, context, a1, a2, ioRoutine);
        }
        lock.lock();
        dpc->KernelRunning = 0;
        --e.running;
        e.doneCv.notify_all();
        e.cv.notify_all();   // a DPC held back while this one ran may go now
        lock.unlock();
        NotifyIdleWaiters();
        lock.lock();
    }
}

bool InModule(uintptr_t module, const void* address) { return address && ModuleOf(address) == module; }

} // namespace

void SetDpcProcessors(unsigned processors)
{
    DpcEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    e.processors = processors == 0 ? 1 : processors;
}

void StartDpcThreads()
{
    DpcEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    if (!e.threads.empty())
        return;
    e.stopping = false;
    for (unsigned i = 0; i < e.processors; ++i)
        e.threads.emplace_back(ProcessorLoop);
}

void StopDpcThreads()
{
    DpcEngine& e = Engine();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(e.mutex);
        e.stopping = true;
        threads = std::move(e.threads);
        e.threads.clear();
        e.cv.notify_all();
    }
    for (auto& t : threads)
        t.join();
    std::lock_guard<std::mutex> guard(e.mutex);
    for (PKDPC dpc : e.queue) {
        dpc->DpcData = nullptr;
        ActivityRelease();
    }
    e.queue.clear();
    e.stopping = false;
}

bool DpcIdle()
{
    DpcEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
    return e.queue.empty() && e.running == 0;
}

void RemoveModuleDpcs(uintptr_t module, const std::u16string& driverName)
{
    DpcEngine& e = Engine();
    std::lock_guard<std::mutex> guard(e.mutex);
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
    StartDpcThreads();
    auto& e = Engine();
    {
        std::lock_guard<std::mutex> guard(e.mutex);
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
        e.cv.notify_all();
    }
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc)
{
    auto& e = Engine();
    bool removed = false;
    {
        std::lock_guard<std::mutex> guard(e.mutex);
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
    auto& e = Engine();
    std::unique_lock<std::mutex> lock(e.mutex);
    WaitSuspend suspend;
    e.doneCv.wait(lock, [&] { return e.queue.empty() && e.running == 0; });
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
