// The gateway client's TCP transport: one address object and one connection
// object on \Device\Tcp per gateway board, over the transport interface's
// requests. The configuration fetch and the device connection connect and
// disconnect on the same connection object in turn.
#pragma once

#include "Platform/Kernel/Kernel.h"
#include "Platform/Kernel/Tdi.h"

namespace tavlon {

struct GatewayTransport {
    PDEVICE_OBJECT Owner;             // a device of this driver: keeps it loaded while a receive completes
    PDEVICE_OBJECT TcpDevice;
    PFILE_OBJECT TcpFile;             // keeps \Device\Tcp referenced
    HANDLE AddressHandle;
    PFILE_OBJECT AddressObject;
    HANDLE ConnectionHandle;
    PFILE_OBJECT ConnectionObject;
    UCHAR Ready;
    UCHAR ConnectionOpen;
    UCHAR Associated;
    // Read by both threads and the dispatch routines: changed atomically.
    volatile LONG Connected;
    volatile LONG Connection;         // number of the last connection made
    volatile LONG Disconnecting;
    volatile LONG Sending;
    TA_IP_ADDRESS Remote;
    TDI_CONNECTION_INFORMATION RemoteInformation;
    KMUTEX Mutex;                     // connect and disconnect come from two threads
    // Statistics.
    volatile LONG MessagesSent;
    volatile LONG BytesSent;
};

// A receive or send posted on the connection; it ends through Done and Status.
struct GatewayTransfer {
    PIRP Irp;
    KEVENT Done;
    IO_STATUS_BLOCK Status;
};

inline constexpr ULONG kNoTransferTimeout = 0xFFFFFFFF;

// Opens the objects and associates them; `context` becomes the connection's context.
NTSTATUS TransportSetUp(GatewayTransport* t, PVOID context);
void TransportTearDown(GatewayTransport* t);
// Address in network byte order, port in host order.
NTSTATUS TransportConnect(GatewayTransport* t, ULONG address, USHORT port, ULONG timeoutMs);
// Waits until the transport has taken the bytes, `stop` is set or
// `timeoutMs` has passed; a send that cannot finish is cancelled
// (STATUS_IO_TIMEOUT, STATUS_CANCELLED) and the stream is then broken: the
// caller drops the connection. E_IF_NO_CONNECTION without a connection.
// The buffer is non-paged.
NTSTATUS TransportSend(GatewayTransport* t, const void* buffer, ULONG length, ULONG timeoutMs, PKEVENT stop);
// Posts a receive of at most `length` bytes on connection number
// `connection`; the caller waits with TransportAwait. When that connection
// is gone no receive is posted (r->Irp stays null): the next connection's
// bytes are not for it. The buffer is non-paged.
NTSTATUS TransportReceive(GatewayTransport* t, LONG connection, GatewayTransfer* r, PVOID buffer, ULONG length);
// Waits until the posted transfer ends, `stop` is set or `timeoutMs` has
// passed (kNoTransferTimeout: none); one that has not ended is cancelled,
// and the transport ends it at once. Gives the request back and returns the
// transfer's status, or STATUS_IO_TIMEOUT or STATUS_CANCELLED when it ended
// by the cancel (r->Status keeps the count of what moved).
NTSTATUS TransportAwait(GatewayTransfer* r, PKEVENT stop, ULONG timeoutMs);
// An abortive disconnect; success and nothing sent while not connected.
NTSTATUS TransportDisconnect(GatewayTransport* t);
inline bool TransportConnected(const GatewayTransport* t) { return ReadAcquire(&t->Connected) != 0; }
inline LONG TransportConnection(const GatewayTransport* t) { return ReadAcquire(&t->Connection); }

} // namespace tavlon
