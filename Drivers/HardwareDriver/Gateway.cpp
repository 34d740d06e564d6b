// The Ethernet gateway client. Not in place yet: a gateway board is not
// created. Each entry logs that it was hit.
#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {

NTSTATUS GatewayStart(CtrlExt* c)
{
    LogNotBuilt("Gateway", "GatewayStart");
    return STATUS_NOT_IMPLEMENTED;
}

void GatewayStop(CtrlExt* c) { LogNotBuilt("Gateway", "GatewayStop"); }

bool GatewayLinkDown(CtrlExt* c)
{
    LogNotBuilt("Gateway", "GatewayLinkDown");
    return false;
}

NTSTATUS GatewayOpen(CtrlExt* c, PIRP irp)
{
    LogNotBuilt("Gateway", "GatewayOpen");
    return STATUS_SUCCESS;
}

NTSTATUS GatewayClose(CtrlExt* c, PIRP irp)
{
    LogNotBuilt("Gateway", "GatewayClose");
    return STATUS_SUCCESS;
}

void GatewayCleanup(CtrlExt* c, PFILE_OBJECT fileObject) { LogNotBuilt("Gateway", "GatewayCleanup"); }

} // namespace tavlon
