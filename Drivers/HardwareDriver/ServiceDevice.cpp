// The Service device of a board that is not forwarded: its queues and the
// 10 ms service timer. The service path itself (writes, reads, the service
// deferred call) is not in place yet; its requests are refused.
#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {
namespace {

void CountQueued(CtrlExt* c, ULONG word) { __atomic_fetch_add(&c->Statistics.Counter[word], 1u, __ATOMIC_SEQ_CST); }

// Moves the matching requests of one queue to `taken`. A request whose cancel
// routine is already running stays: the cancel routine completes it.
ULONG TakeQueued(PLIST_ENTRY queue, PFILE_OBJECT fileObject, PLIST_ENTRY taken)
{
    ULONG count = 0;
    for (PLIST_ENTRY entry = queue->Flink, next; entry != queue; entry = next) {
        next = entry->Flink;
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (fileObject && IoGetCurrentIrpStackLocation(irp)->FileObject != fileObject)
            continue;
        if (!IoSetCancelRoutine(irp, nullptr))
            continue;
        RemoveEntryList(entry);
        InsertTailList(taken, entry);
        ++count;
    }
    return count;
}

} // namespace

void cancelAllQueued(CtrlExt* c, NTSTATUS status, PFILE_OBJECT fileObject)
{
    LIST_ENTRY reads, writes;
    InitializeListHead(&reads);
    InitializeListHead(&writes);
    KIRQL irql;
    KeAcquireSpinLock(&c->QueueLock, &irql);
    ULONG readCount = TakeQueued(&c->ReadQueue, fileObject, &reads);
    ULONG writeCount = TakeQueued(&c->WriteQueue, fileObject, &writes);
    c->PendingReads -= readCount < c->PendingReads ? readCount : c->PendingReads;
    c->QueuedWrites -= writeCount < c->QueuedWrites ? writeCount : c->QueuedWrites;
    c->WriteRetry = 0;
    KeReleaseSpinLock(&c->QueueLock, irql);
    for (PLIST_ENTRY list : {&reads, &writes}) {
        const bool isRead = list == &reads;
        while (!IsListEmpty(list)) {
            PIRP irp = CONTAINING_RECORD(RemoveHeadList(list), IRP, Tail.Overlay.ListEntry);
            CountQueued(c, isRead ? STAT_SERVICE_READ_ERRORS : STAT_SERVICE_WRITE_ERRORS);
            CompleteRequest(irp, status, 0);
        }
    }
}

NTSTATUS ServiceRead(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS ServiceWrite(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS ServiceDeviceControl(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

void ServiceDpc(PKDPC dpc, PDEVICE_OBJECT device, PIRP irp, PVOID context) {}

// Every 10 ms while the controller runs: it is re-armed only while the board
// is started, so a stopped controller leaves no timer behind.
void ServiceTimerDpc(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2)
{
    CtrlExt* c = ControllerExtension(static_cast<PCONTROLLER_OBJECT>(deferredContext));
    BoardLockState lock;
    AcquireBoardLock(c, &lock);
    if (c->Started && !c->Gone) {
        LARGE_INTEGER due;
        due.QuadPart = -10 * 10'000;
        KeSetTimer(&c->ServiceTimer, due, &c->ServiceTimerDpc);
        c->Statistics.Counter[STAT_CONTROLLER_UPTIME_MS] += 10;
    }
    ReleaseBoardLock(c, &lock);
}

} // namespace tavlon
