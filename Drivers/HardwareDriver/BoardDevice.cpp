// The board device's requests. Until its module is in place the board device
// answers no request of its own.
#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {

NTSTATUS BoardRead(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS BoardDeviceControl(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS BoardInternalDeviceControl(CtrlExt* c, PIRP irp) { return STATUS_NOT_IMPLEMENTED; }

} // namespace tavlon
