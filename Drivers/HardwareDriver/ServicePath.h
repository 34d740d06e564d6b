// The DP-slave output buffers that the service path sets up at a DP-slave
// start and releases at its stop, shared by the service and DP data devices.
#pragma once

#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {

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
