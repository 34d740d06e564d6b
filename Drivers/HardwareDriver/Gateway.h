// The V5 devices' requests on a gateway board, served by the gateway client
// (the board's life cycle, open, close and cleanup are in Driver.h). Each is
// called with the board lock held and returns the request's status, or
// STATUS_PENDING when the client completes it once the gateway answered.
#pragma once

#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {

// Board device: the board information text, a data object, DPRAM bytes.
NTSTATUS GatewayBoardRead(CtrlExt* c, PIRP irp, PUCHAR buffer, ULONG length);
NTSTATUS GatewayGetData(CtrlExt* c, PIRP irp, UCHAR id, USHORT offset, PUCHAR buffer, ULONG length);
NTSTATUS GatewayReadDpram(CtrlExt* c, PIRP irp, ULONG offset, PUCHAR buffer, ULONG length);
// Service device: a request block to the gateway; the block the last
// service read brought (a cmi_read result code: 1 delivered, 0 none).
NTSTATUS GatewayServiceWrite(CtrlExt* c, PIRP irp, const UCHAR* block, ULONG length);
ULONG GatewayServiceRead(CtrlExt* c, PUCHAR buffer, PULONG length);
// A V5 read found no block: a "read" goes to the gateway unless one is out.
void GatewayServiceReadWanted(CtrlExt* c);
// DP data: output bytes written at the image offset.
NTSTATUS GatewayDataWrite(CtrlExt* c, PIRP irp, ULONG offset, const UCHAR* data, ULONG length);
// DP-slave data: input data (one state byte back), and reads of the input
// or output data in the V5 read format.
NTSTATUS GatewaySetDpsInput(CtrlExt* c, PIRP irp, const UCHAR* data, ULONG length, PUCHAR state);
NTSTATUS GatewayDpsRead(CtrlExt* c, PIRP irp, bool output, ULONG offset, PUCHAR buffer, ULONG length);
// The 10 ms service tick: requests without an answer time out.
void GatewayTick(CtrlExt* c);
// For tests: a probe the tick calls with a slot whose request it found out
// of time, before it completes that request (an answer may take it first
// meanwhile, and a new request take the slot after it). Process-wide; null
// removes it.
void SetGatewayTimeoutProbe(void (*probe)(CtrlExt* c, ULONG slot));

} // namespace tavlon
