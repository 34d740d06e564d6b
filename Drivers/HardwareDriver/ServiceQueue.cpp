// The service queues of a board (reads and writes waiting with their
// remaining time), shared by the Service device of DPRAM boards and the
// forwarding layer. The queues and their counts change under the queue lock.
#include "Drivers/HardwareDriver/ServicePath.h"

namespace tavlon {

// The waiting counts of the two queues and their statistics words (reads
// now waiting, writes now queued) change together, under the queue lock.
// Returns the new count.
ULONG ChangeWaiting(CtrlExt* c, PLIST_ENTRY queue, LONG delta)
{
    const bool read = queue == &c->ReadQueue;
    ULONG& count = read ? c->PendingReads : c->QueuedWrites;
    count = delta < 0 && static_cast<ULONG>(-delta) > count ? 0 : count + delta;
    WriteULongNoFence(&c->Statistics.Counter[read ? STAT_SERVICE_READS_WAITING : STAT_SERVICE_WRITES_QUEUED], count);
    return count;
}

// A request went into a queue to wait: the most ever waiting follows.
void NoteMostWaiting(CtrlExt* c, ULONG word, ULONG now)
{
    if (ReadULongNoFence(&c->Statistics.Counter[word]) < now)
        WriteULongNoFence(&c->Statistics.Counter[word], now);
}

PUCHAR UserBuffer(PIRP irp)
{
    return irp->MdlAddress ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                           : nullptr;
}

ULONG Remaining(PIRP irp) { return static_cast<ULONG>(irp->IoStatus.Information); }
void SetRemaining(PIRP irp, ULONG ms) { irp->IoStatus.Information = ms; }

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

ULONG Enqueue(CtrlExt* c, PLIST_ENTRY queue, PIRP irp, ULONG remaining, NTSTATUS queuedStatus, bool atHead,
              PDRIVER_CANCEL cancel)
{
    SetRemaining(irp, remaining);
    irp->IoStatus.Status = queuedStatus;
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&c->QueueLock, &irql);
    if (atHead)
        InsertHeadList(queue, &irp->Tail.Overlay.ListEntry);
    else
        InsertTailList(queue, &irp->Tail.Overlay.ListEntry);
    ULONG waiting = ChangeWaiting(c, queue, 1);
    IoSetCancelRoutine(irp, cancel);
    const bool cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr);
    if (cancelled) {
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        waiting = ChangeWaiting(c, queue, -1);
    }
    KeReleaseSpinLock(&c->QueueLock, irql);
    if (cancelled)
        CompleteRequest(irp, STATUS_CANCELLED, 0);
    return waiting;
}

// The oldest request of a queue, out of it, or null.
PIRP Dequeue(CtrlExt* c, PLIST_ENTRY queue)
{
    KIRQL irql;
    KeAcquireSpinLock(&c->QueueLock, &irql);
    PIRP found = nullptr;
    for (PLIST_ENTRY entry = queue->Flink; entry != queue; entry = entry->Flink) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (!IoSetCancelRoutine(irp, nullptr))
            continue;   // its cancel routine completes it
        RemoveEntryList(entry);
        ChangeWaiting(c, queue, -1);
        found = irp;
        break;
    }
    KeReleaseSpinLock(&c->QueueLock, irql);
    return found;
}

bool QueueEmpty(CtrlExt* c, PLIST_ENTRY queue)
{
    KIRQL irql;
    KeAcquireSpinLock(&c->QueueLock, &irql);
    bool empty = IsListEmpty(queue);
    KeReleaseSpinLock(&c->QueueLock, irql);
    return empty;
}

} // namespace tavlon
