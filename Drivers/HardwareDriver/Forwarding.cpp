// The forwarding layer of boards in operation mode 1. Not in place yet: a
// forwarded board is created with its devices, but they cannot be opened.
#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {

void RistelInitBoard(CtrlExt* c) { KeInitializeMutex(&c->ChannelMutex, 0); }

NTSTATUS RistelCreate(CtrlExt* c, PDEVICE_EXTENSION e, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

void RistelClose(CtrlExt* c, PDEVICE_EXTENSION e, PIRP irp) {}

void RistelCleanup(CtrlExt* c, PDEVICE_EXTENSION e, PFILE_OBJECT fileObject) {}

void RistelResetFlags(CtrlExt* c) {}

NTSTATUS RistelBoardRead(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS RistelBoardDeviceControl(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS RistelServiceRead(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS RistelServiceWrite(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS RistelServiceDeviceControl(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS RistelDataRead(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

void RistelServiceTick(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2) {}

} // namespace tavlon
