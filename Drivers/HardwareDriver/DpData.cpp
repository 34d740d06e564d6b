// The DP data and DP-slave data devices. Not in place yet: their requests are
// refused and their deferred calls do nothing.
#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {

NTSTATUS DpDataRead(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS DpDataWrite(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS DpDataDeviceControl(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS DpsInputRead(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS DpsInputDeviceControl(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS DpsOutputRead(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

void DpsOutputRelease(CtrlExt* c) {}

void DpsOutputCleanup(CtrlExt* c, PFILE_OBJECT fileObject) {}

void DpDataDpc(PKDPC dpc, PDEVICE_OBJECT device, PIRP irp, PVOID context) {}

void DpsOutputDpc(PKDPC dpc, PDEVICE_OBJECT device, PIRP irp, PVOID context) {}

} // namespace tavlon
