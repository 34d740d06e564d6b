// The analyzer device. Not in place yet: it opens and closes, and refuses
// its requests.
#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {

NTSTATUS AnalyzerOpen(CtrlExt* c, PIRP irp) { return STATUS_SUCCESS; }

void AnalyzerClose(CtrlExt* c) {}

void AnalyzerCleanup(CtrlExt* c, PFILE_OBJECT fileObject) {}

NTSTATUS AnalyzerRead(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS AnalyzerDeviceControl(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

void AnalyzerDpc(PKDPC dpc, PDEVICE_OBJECT device, PIRP irp, PVOID context) {}

void AnalyzerTimer(PDEVICE_OBJECT device, PVOID context) {}

BOOLEAN AnalyzerIntServiceRoutine(PKINTERRUPT interrupt, PVOID serviceContext) { return FALSE; }

} // namespace tavlon
