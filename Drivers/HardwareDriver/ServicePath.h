// What the service path shares between its files: the service queues (the
// Service device of DPRAM boards and the forwarding layer), and the DP-slave
// output buffers that the service path sets up at a DP-slave start and
// releases at its stop, shared by the service and DP data devices.
#pragma once

#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {

// ---- Service queues (ServiceQueue.cpp), under the queue lock ----
ULONG ChangeWaiting(CtrlExt* c, PLIST_ENTRY queue, LONG delta); // the new count
void NoteMostWaiting(CtrlExt* c, ULONG word, ULONG now);
// The system address of a direct-I/O request's buffer, or null.
PUCHAR UserBuffer(PIRP irp);
// A waiting request keeps its remaining milliseconds in its byte count.
ULONG Remaining(PIRP irp);
void SetRemaining(PIRP irp, ULONG ms);
// Moves the matching requests of one queue to `taken`; a request whose cancel
// routine is already running stays (the cancel routine completes it).
ULONG TakeQueued(PLIST_ENTRY queue, PFILE_OBJECT fileObject, PLIST_ENTRY taken);
// Queues a request with its remaining time, the status it ends with when it
// times out, and its cancel routine; a request already cancelled ends here.
// Returns how many requests the queue held when it let go of the queue lock
// (the count to note as the most waiting; reading it later would race).
ULONG Enqueue(CtrlExt* c, PLIST_ENTRY queue, PIRP irp, ULONG remaining, NTSTATUS queuedStatus, bool atHead,
              PDRIVER_CANCEL cancel);
// The oldest request of a queue whose cancel routine could be cleared, or null.
PIRP Dequeue(CtrlExt* c, PLIST_ENTRY queue);
bool QueueEmpty(CtrlExt* c, PLIST_ENTRY queue);

// Several: a ring of n x 255 entries (n >= 2); else one entry. A code on failure.
ULONG setupDpsOutputBuffers(CtrlExt* c, bool several, ULONG n);
void releaseDpsOutputBuffers(CtrlExt* c);
// Remembers the handle whose DP-slave start set up the output buffers: only
// its cleanup (or the reader's) releases them.
void DpsOutputOwner(CtrlExt* c, PFILE_OBJECT fileObject);

// The DP data state follows a request block that went out (DP_INIT_MASTER,
// DP_EXIT_MASTER, DP_ACT_PARAM_LOC). Board lock held.
void ServiceAfterWrite(CtrlExt* c, const UCHAR* block, ULONG length);
// Every waiting service read ends with the status and no bytes (a gateway
// board's link went down). Board lock held.
void failWaitingReads(CtrlExt* c, NTSTATUS status);

} // namespace tavlon
