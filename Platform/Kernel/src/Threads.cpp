// Thread objects, system threads, the system worker threads and work items.
#include "Platform/Kernel/src/ServiceThreads.h"

#include <deque>
#include <list>

namespace plat::kernel::detail {
namespace {

// Per-thread state kept in the object header's priv and deleted by DestroyThread. The priority, 8
// by default, is only stored and returned here. `running` is atomic because ReportModuleThreads
// reads it while the thread itself clears it. `module` is the module holding the start routine,
// used to blame a driver at unload.
struct ThreadInfo {
    PKSTART_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    KPRIORITY priority = 8;
    bool system = false;
    std::atomic<bool> running{false};
    uintptr_t module = 0;
};

// Thrown by PsTerminateSystemThread and caught in SystemThreadBody, so the driver's routine
// unwinds and the thread ends. The status is carried but not read.
struct TerminateThread {
    NTSTATUS status;
};

// System threads started and not yet ended.
std::mutex g_threadsLock;
// Holds a thread from PsCreateSystemThread until SystemThreadBody removes it as the thread ends.
// It is guarded by g_threadsLock and holds no reference of its own.
std::list<ObjectHeader*> g_systemThreads;

// Set by SystemThreadBody for system threads, or on first use by CurrentThreadObject for any other
// thread.
thread_local PKTHREAD t_current = nullptr;

void DestroyThread(ObjectHeader* h) { delete static_cast<ThreadInfo*>(h->priv); }

ObjectHeader* NewThreadObject(ThreadInfo* info)
{
    ObjectHeader* h = AllocateObject(ObjectKind::Thread, sizeof(_KTHREAD), info, &DestroyThread);
    InitializeDispatcherHeader(&BodyOf<_KTHREAD>(h)->Header, kThread, 0);
    return h;
}

// The thread object of a thread the kernel did not start (tests, user
// mode); it lives as long as the thread.
struct ForeignThread {
    ObjectHeader* header = nullptr;
    // Runs at thread exit. It clears t_current before dropping the reference made by
    // CurrentThreadObject, so nothing on this thread is left pointing at a freed object.
    ~ForeignThread()
    {
        if (header) {
            t_current = nullptr;
            DereferenceHeader(header);
        }
    }
};
thread_local ForeignThread t_foreign;

ThreadInfo* InfoOf(PKTHREAD thread) { return static_cast<ThreadInfo*>(HeaderOf(thread, "thread")->priv); }

// Runs on the new thread. It owns the reference and the activity count that PsCreateSystemThread
// handed over; AdoptScope takes over that count.
void SystemThreadBody(ObjectHeader* h)
{
    PKTHREAD thread = BodyOf<_KTHREAD>(h);
    t_current = thread;
    ThreadInfo* info = static_cast<ThreadInfo*>(h->priv);
    {
        AdoptScope active;
        SetIrql(PASSIVE_LEVEL);
        ReturnCheck check;
        // A routine that returns and one that calls PsTerminateSystemThread both reach Verify. Any
        // other exception is not caught here.
        try {
            info->routine(info->context);
        } catch (const TerminateThread&) {
        }
        check.Verify("system thread");
    }
    // Off the list of running threads before a waiter can see the end.
    {
        std::lock_guard<std::mutex> guard(g_threadsLock);
        g_systemThreads.remove(h);
    }
    info->running = false;
    SignalThreadEnd(thread);
    t_current = nullptr;
    NotifyIdleWaiters();
    // The thread's own reference is dropped last, so the object and its ThreadInfo stay valid
    // through signalling and the idle notification.
    DereferenceHeader(h);
}

// ---- System worker threads ----
using Work = std::function<void()>;

class SystemWorkers final : public ServiceThreads<Work> {
public:
    // Every queued item gets a worker of its own (up to the limit), so that
    // items may run at the same time.
    SystemWorkers() : ServiceThreads("kernel worker", 16) {}

    std::deque<Work> queue;

private:
    bool Ready() override { return !queue.empty(); }

    // Calls front() without checking for an empty queue, so it depends on Ready() having just
    // returned true under the same mutex.
    std::optional<Work> Take() override
    {
        Work work = std::move(queue.front());
        queue.pop_front();
        return work;
    }

    void Run(Work& work) override
    {
        AdoptScope active;
        SetIrql(PASSIVE_LEVEL);
        ReturnCheck check;
        work();
        check.Verify("work item");
        work = nullptr;   // what it holds goes while the item still counts as running
    }

    // Each queued item holds one activity count from QueueWorker. Releasing one count per dropped
    // item keeps the count balanced.
    void Discard() override
    {
        for (size_t i = 0; i < queue.size(); ++i)
            ActivityRelease();
        queue.clear();
    }
};

SystemWorkers& Pool()
{
    // Created once and never deleted, so the pool still exists during static destruction.
    static SystemWorkers* workers = new SystemWorkers;
    return *workers;
}

// The memory behind a PIO_WORKITEM. `queued` is set by IoQueueWorkItem and cleared by the worker
// just before the routine runs; it stops a double queue and a free while queued.
struct WorkItem {
    PDEVICE_OBJECT device;
    std::atomic<bool> queued{false};
};

void FreeWorkItemMemory(void* p) { delete static_cast<WorkItem*>(p); }

} // namespace

// For a thread not started by PsCreateSystemThread, this makes one thread object on the first call
// and keeps it in t_foreign until the thread exits. Its ThreadInfo has `system` false.
PKTHREAD CurrentThreadObject()
{
    if (!t_current) {
        t_foreign.header = NewThreadObject(new ThreadInfo);
        t_current = BodyOf<_KTHREAD>(t_foreign.header);
    }
    return t_current;
}

void SignalThreadEnd(PKTHREAD thread)
{
    std::lock_guard<std::mutex> guard(DispatcherLock());
    thread->Header.SignalState = 1;
    WakeWaiters(&thread->Header);
}

// Sets *running if any listed thread whose start routine lies in `module` has not yet ended, and
// records one unload problem for each such thread.
void ReportModuleThreads(uintptr_t module, const std::u16string& driverName, bool* running)
{
    *running = false;
    std::lock_guard<std::mutex> guard(g_threadsLock);
    for (ObjectHeader* h : g_systemThreads) {
        auto* info = static_cast<ThreadInfo*>(h->priv);
        if (info->module == module && info->running) {
            *running = true;
            NoteUnloadProblem("driver " + ToUtf8(driverName) + ": system thread " +
                              Hex(reinterpret_cast<uintptr_t>(h->Body())) + " still running after unload");
        }
    }
}

// Only empties the list; the threads keep running and keep their own references.
void ForgetSystemThreads()
{
    std::lock_guard<std::mutex> guard(g_threadsLock);
    for (ObjectHeader* h : g_systemThreads)
        NoteUnloadProblem("system thread " + Hex(reinterpret_cast<uintptr_t>(h->Body())) +
                          " still running at kernel reset");
    g_systemThreads.clear();
}

// Each item takes one activity count. WakeLocked gets the queue length, so with three items
// waiting it is asked for three workers.
void QueueWorker(std::function<void()> work)
{
    SystemWorkers& w = Pool();
    std::lock_guard<std::mutex> guard(w.Mutex());
    ActivityAcquire();
    w.queue.push_back(std::move(work));
    w.WakeLocked(w.queue.size());
}

void StopWorkers()
{
    // Work already queued runs first (deferred closes, PnP callbacks).
    Pool().Drain();
    Pool().Stop();
}

bool WorkersIdle() { return Pool().Idle(); }

} // namespace plat::kernel::detail

using namespace plat::kernel::detail;

PKTHREAD KeGetCurrentThread() { return CurrentThreadObject(); }
PETHREAD PsGetCurrentThread() { return CurrentThreadObject(); }
// The id comes from CurrentThreadToken, not from the thread object.
HANDLE PsGetCurrentThreadId() { return reinterpret_cast<HANDLE>(CurrentThreadToken()); }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority)
{
    ThreadInfo* info = InfoOf(thread);
    const KPRIORITY old = info->priority;
    info->priority = priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return InfoOf(thread)->priority; }

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID clientId,
                              PKSTART_ROUTINE startRoutine, PVOID startContext, std::source_location site)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
    NTSTATUS injected = 0;
    if (ShouldFail("PsCreateSystemThread", site, 0, 0, &injected))
        return injected ? injected : STATUS_INSUFFICIENT_RESOURCES;
    auto* info = new ThreadInfo;
    info->routine = startRoutine;
    info->context = startContext;
    info->system = true;
    info->running = true;
    info->module = ModuleOf(reinterpret_cast<const void*>(startRoutine));
    ObjectHeader* h = NewThreadObject(info);   // this reference belongs to the running thread
    *threadHandle = CreateHandle(h, desiredAccess ? desiredAccess : THREAD_ALL_ACCESS);
    if (clientId) {
        clientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
        clientId->UniqueThread = h->Body();
    }
    {
        std::lock_guard<std::mutex> guard(g_threadsLock);
        // The thread is listed before it starts, so it can never try to remove itself before it
        // has been added.
        g_systemThreads.push_back(h);
    }
    ActivityAcquire();   // adopted by the new thread
    plat::clock::Thread([h] { SystemThreadBody(h); }, "kernel system thread").detach();
    return STATUS_SUCCESS;
}

void PsTerminateSystemThread(NTSTATUS exitStatus)
{
    PKTHREAD thread = CurrentThreadObject();
    // A thread object made by CurrentThreadObject has `system` false, so only threads from
    // PsCreateSystemThread get past this check.
    if (!InfoOf(thread)->system)
        BugCheck("PsTerminateSystemThread called by a thread that is not a system thread");
    // The throw unwinds through the driver's frames to SystemThreadBody; `exitStatus` is not kept.
    throw TerminateThread{exitStatus};
}

// ---- Work items ----
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject, std::source_location site)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem");
    if (ShouldFail("IoAllocateWorkItem", site))
        return nullptr;
    auto* item = new WorkItem;
    item->device = deviceObject;
    // Tracked and charged to the calling module through its return address, so a work item still
    // allocated can be reported against that driver.
    TrackAllocation(item, AllocationKind::WorkItem, 0, sizeof(WorkItem), ModuleOf(__builtin_return_address(0)), site,
                    &FreeWorkItemMemory);
    return reinterpret_cast<PIO_WORKITEM>(item);
}

void IoFreeWorkItem(PIO_WORKITEM ioWorkItem)
{
    auto* item = reinterpret_cast<WorkItem*>(ioWorkItem);
    UntrackAllocation(item, AllocationKind::WorkItem, "IoFreeWorkItem");
    // The allocation is untracked before this check, so a bug check here happens after tracking
    // has already ended.
    if (item->queued)
        BugCheck("IoFreeWorkItem of a work item that is still queued");
    delete item;
}

void IoQueueWorkItem(PIO_WORKITEM ioWorkItem, PIO_WORKITEM_ROUTINE workerRoutine, WORK_QUEUE_TYPE, PVOID context)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
    auto* item = reinterpret_cast<WorkItem*>(ioWorkItem);
    // exchange tests and sets in one atomic step, so of two concurrent calls only one passes.
    if (item->queued.exchange(true))
        BugCheck("IoQueueWorkItem of a work item that is already queued");
    PDEVICE_OBJECT device = item->device;
    // The device reference is held until the routine returns, so the device object outlives the
    // callback.
    ObReferenceObject(device);
    QueueWorker([item, device, workerRoutine, context] {
        item->queued = false;   // the routine may free or queue it again
        workerRoutine(device, context);
        ObDereferenceObject(device);
    });
}

void ExQueueWorkItem(PWORK_QUEUE_ITEM workItem, WORK_QUEUE_TYPE)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExQueueWorkItem");
    // No queued flag or reference is taken here; the caller's WORK_QUEUE_ITEM must stay valid
    // until the routine runs, because the lambda reads it then.
    QueueWorker([workItem] { workItem->WorkerRoutine(workItem->Parameter); });
}
