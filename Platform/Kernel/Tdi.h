// The TCP transport "\Device\Tcp" with the transport driver interface: an
// address object and a connection object are files created on the device
// with one extended attribute each ("TransportAddress", "ConnectionContext");
// internal device controls associate, connect (with a time-out), send, receive
// and disconnect. It runs over the host's sockets; tests redirect addresses
// with sim::SetTcpRemap, can make receives deliver fewer bytes than asked
// with sim::SetTcpReceiveChunk and shrink the send buffer with
// sim::SetTcpSendBuffer.
//
// A send completes once the socket has taken all its bytes: while the peer
// takes none it stays pending, and a cancel or a disconnect ends it
// (Information: the bytes taken so far). Receives and sends are each served
// in the order they came.
//
// Statuses: a connect that does not finish in time gives STATUS_IO_TIMEOUT;
// a refused one STATUS_CONNECTION_REFUSED; a send or receive on a connection
// the peer reset STATUS_CONNECTION_RESET; a receive when the peer has closed
// STATUS_CONNECTION_DISCONNECTED; a request pending when its connection is
// disconnected STATUS_CONNECTION_ABORTED (abortive) or
// STATUS_CONNECTION_DISCONNECTED; a cancelled one STATUS_CANCELLED; a
// request on a connection that is not connected STATUS_INVALID_CONNECTION.
#pragma once

#include "Platform/Kernel/Kernel.h"

inline constexpr const char16_t* DD_TCP_DEVICE_NAME = u"\\Device\\Tcp";

// ---- Extended attributes of the create request ----
struct FILE_FULL_EA_INFORMATION {
    ULONG NextEntryOffset;
    UCHAR Flags;
    UCHAR EaNameLength;    // without the terminating NUL
    USHORT EaValueLength;
    CHAR EaName[1];        // the name, a NUL, then the value
};
using PFILE_FULL_EA_INFORMATION = FILE_FULL_EA_INFORMATION*;

inline constexpr const char TdiTransportAddress[] = "TransportAddress";
inline constexpr const char TdiConnectionContext[] = "ConnectionContext";
inline constexpr USHORT TDI_TRANSPORT_ADDRESS_LENGTH = sizeof(TdiTransportAddress) - 1;
inline constexpr USHORT TDI_CONNECTION_CONTEXT_LENGTH = sizeof(TdiConnectionContext) - 1;

// ---- Addresses (packed, as on the wire of the interface) ----
inline constexpr USHORT TDI_ADDRESS_TYPE_IP = 2;
inline constexpr USHORT TDI_ADDRESS_LENGTH_IP = 14;

#pragma pack(push, 1)
struct TDI_ADDRESS_IP {
    USHORT sin_port;   // network byte order
    ULONG in_addr;     // network byte order
    UCHAR sin_zero[8];
};
struct TA_ADDRESS {
    USHORT AddressLength;
    USHORT AddressType;
    UCHAR Address[1];
};
struct TRANSPORT_ADDRESS {
    LONG TAAddressCount;
    TA_ADDRESS Address[1];
};
struct TA_IP_ADDRESS {
    LONG TAAddressCount;
    struct {
        USHORT AddressLength;
        USHORT AddressType;
        TDI_ADDRESS_IP Address[1];
    } Address[1];
};
#pragma pack(pop)
static_assert(sizeof(TDI_ADDRESS_IP) == 14 && sizeof(TA_IP_ADDRESS) == 22);
using PTRANSPORT_ADDRESS = TRANSPORT_ADDRESS*;
using PTA_IP_ADDRESS = TA_IP_ADDRESS*;

struct TDI_CONNECTION_INFORMATION {
    LONG UserDataLength;
    PVOID UserData;
    LONG OptionsLength;
    PVOID Options;
    LONG RemoteAddressLength;
    PVOID RemoteAddress;
};
using PTDI_CONNECTION_INFORMATION = TDI_CONNECTION_INFORMATION*;

// ---- Requests: minor functions of IRP_MJ_INTERNAL_DEVICE_CONTROL ----
inline constexpr UCHAR TDI_ASSOCIATE_ADDRESS = 0x01;
inline constexpr UCHAR TDI_DISASSOCIATE_ADDRESS = 0x02;
inline constexpr UCHAR TDI_CONNECT = 0x03;
inline constexpr UCHAR TDI_DISCONNECT = 0x06;
inline constexpr UCHAR TDI_SEND = 0x07;
inline constexpr UCHAR TDI_RECEIVE = 0x08;

inline constexpr ULONG TDI_RECEIVE_NORMAL = 0x00000020;
inline constexpr ULONG TDI_DISCONNECT_ABORT = 0x00000002;
inline constexpr ULONG TDI_DISCONNECT_RELEASE = 0x00000004;

// The request parameters, laid over IO_STACK_LOCATION::Parameters.
struct TDI_REQUEST_KERNEL_ASSOCIATE {
    HANDLE AddressHandle;
    PFILE_OBJECT AddressObject;   // filled by the transport from the handle
};
struct TDI_REQUEST_KERNEL {
    ULONG_PTR RequestFlags;
    PTDI_CONNECTION_INFORMATION RequestConnectionInformation;
    PTDI_CONNECTION_INFORMATION ReturnConnectionInformation;
    PVOID RequestSpecific;   // connect and disconnect: PLARGE_INTEGER time-out (relative)
};
using TDI_REQUEST_KERNEL_CONNECT = TDI_REQUEST_KERNEL;
using TDI_REQUEST_KERNEL_DISCONNECT = TDI_REQUEST_KERNEL;
struct TDI_REQUEST_KERNEL_SEND {
    ULONG SendLength;
    ULONG SendFlags;
};
struct TDI_REQUEST_KERNEL_RECEIVE {
    ULONG ReceiveLength;
    ULONG ReceiveFlags;
};
static_assert(sizeof(TDI_REQUEST_KERNEL) <= sizeof(IO_STACK_LOCATION::Parameters));

// ---- Building the requests ----
// An internal device control request for the transport (the I/O manager
// completes it through the event and status block).
inline PIRP TdiBuildInternalDeviceControlIrp(UCHAR, PDEVICE_OBJECT deviceObject, PFILE_OBJECT, PKEVENT event,
                                             PIO_STATUS_BLOCK ioStatusBlock)
{
    return IoBuildDeviceIoControlRequest(0x00000003, deviceObject, nullptr, 0, nullptr, 0, TRUE, event, ioStatusBlock);
}

namespace plat::kernel::tdi {
inline PIO_STACK_LOCATION Prepare(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT file,
                                  PIO_COMPLETION_ROUTINE completion, PVOID context, UCHAR minor)
{
    if (completion)
        IoSetCompletionRoutine(irp, completion, context, TRUE, TRUE, TRUE);
    else
        IoSetCompletionRoutine(irp, nullptr, nullptr, FALSE, FALSE, FALSE);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->MinorFunction = minor;
    stack->DeviceObject = device;
    stack->FileObject = file;
    return stack;
}
} // namespace plat::kernel::tdi

inline void TdiBuildAssociateAddress(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT file,
                                     PIO_COMPLETION_ROUTINE completion, PVOID context, HANDLE addressHandle)
{
    auto* p = reinterpret_cast<TDI_REQUEST_KERNEL_ASSOCIATE*>(
        &plat::kernel::tdi::Prepare(irp, device, file, completion, context, TDI_ASSOCIATE_ADDRESS)->Parameters);
    p->AddressHandle = addressHandle;
}

inline void TdiBuildConnect(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT file, PIO_COMPLETION_ROUTINE completion,
                            PVOID context, PLARGE_INTEGER timeout, PTDI_CONNECTION_INFORMATION request,
                            PTDI_CONNECTION_INFORMATION result)
{
    auto* p = reinterpret_cast<TDI_REQUEST_KERNEL*>(
        &plat::kernel::tdi::Prepare(irp, device, file, completion, context, TDI_CONNECT)->Parameters);
    p->RequestConnectionInformation = request;
    p->ReturnConnectionInformation = result;
    p->RequestSpecific = timeout;
}

inline void TdiBuildDisconnect(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT file, PIO_COMPLETION_ROUTINE completion,
                               PVOID context, PLARGE_INTEGER timeout, ULONG flags,
                               PTDI_CONNECTION_INFORMATION request, PTDI_CONNECTION_INFORMATION result)
{
    auto* p = reinterpret_cast<TDI_REQUEST_KERNEL*>(
        &plat::kernel::tdi::Prepare(irp, device, file, completion, context, TDI_DISCONNECT)->Parameters);
    p->RequestFlags = flags;
    p->RequestConnectionInformation = request;
    p->ReturnConnectionInformation = result;
    p->RequestSpecific = timeout;
}

inline void TdiBuildSend(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT file, PIO_COMPLETION_ROUTINE completion,
                         PVOID context, PMDL mdl, ULONG flags, ULONG length)
{
    auto* p = reinterpret_cast<TDI_REQUEST_KERNEL_SEND*>(
        &plat::kernel::tdi::Prepare(irp, device, file, completion, context, TDI_SEND)->Parameters);
    irp->MdlAddress = mdl;
    p->SendFlags = flags;
    p->SendLength = length;
}

inline void TdiBuildReceive(PIRP irp, PDEVICE_OBJECT device, PFILE_OBJECT file, PIO_COMPLETION_ROUTINE completion,
                            PVOID context, PMDL mdl, ULONG flags, ULONG length)
{
    auto* p = reinterpret_cast<TDI_REQUEST_KERNEL_RECEIVE*>(
        &plat::kernel::tdi::Prepare(irp, device, file, completion, context, TDI_RECEIVE)->Parameters);
    irp->MdlAddress = mdl;
    p->ReceiveFlags = flags;
    p->ReceiveLength = length;
}
