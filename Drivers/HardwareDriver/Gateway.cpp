// The Ethernet gateway client. Not in place yet: a gateway board is not
// created.
#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {

NTSTATUS GatewayStart(CtrlExt* c)
{
    DbgPrint("%d: Tavlon/Gateway/GatewayStart() - gateway client not available\n", c->BoardNumber);
    return STATUS_NOT_IMPLEMENTED;
}

void GatewayStop(CtrlExt* c) {}

bool GatewayLinkDown(CtrlExt* c) { return false; }

NTSTATUS GatewayOpen(CtrlExt* c, PIRP irp) { return STATUS_SUCCESS; }

NTSTATUS GatewayClose(CtrlExt* c, PIRP irp) { return STATUS_SUCCESS; }

void GatewayCleanup(CtrlExt* c, PFILE_OBJECT fileObject) {}

} // namespace tavlon
