// The forwarding layer of boards in operation mode 1. Not in place yet: a
// forwarded board is created with its devices, but they cannot be opened.
// Each entry logs that it was hit.
#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {
namespace {

NTSTATUS NotBuilt(const char* function)
{
    LogNotBuilt("Forwarding", function);
    return STATUS_NOT_IMPLEMENTED;
}

} // namespace

void RistelInitBoard(CtrlExt* c)
{
    LogNotBuilt("Forwarding", "RistelInitBoard");
    KeInitializeMutex(&c->ChannelMutex, 0);
}

NTSTATUS RistelCreate(CtrlExt* c, PDEVICE_EXTENSION e, PIRP irp) { return NotBuilt("RistelCreate"); }

void RistelClose(CtrlExt* c, PDEVICE_EXTENSION e, PIRP irp) { NotBuilt("RistelClose"); }

void RistelCleanup(CtrlExt* c, PDEVICE_EXTENSION e, PFILE_OBJECT fileObject) { NotBuilt("RistelCleanup"); }

void RistelResetFlags(CtrlExt* c) { NotBuilt("RistelResetFlags"); }

NTSTATUS RistelBoardRead(CtrlExt* c, PIRP irp) { return NotBuilt("RistelBoardRead"); }

NTSTATUS RistelBoardDeviceControl(CtrlExt* c, PIRP irp) { return NotBuilt("RistelBoardDeviceControl"); }

NTSTATUS RistelServiceRead(CtrlExt* c, PIRP irp) { return NotBuilt("RistelServiceRead"); }

NTSTATUS RistelServiceWrite(CtrlExt* c, PIRP irp) { return NotBuilt("RistelServiceWrite"); }

NTSTATUS RistelServiceDeviceControl(CtrlExt* c, PIRP irp) { return NotBuilt("RistelServiceDeviceControl"); }

NTSTATUS RistelDataRead(CtrlExt* c, PIRP irp) { return NotBuilt("RistelDataRead"); }

void RistelServiceTick(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2)
{
    NotBuilt("RistelServiceTick");
}

} // namespace tavlon
