// TCP for the gateway client through \Device\Tcp: the address object (any
// local address and port), the connection object carrying the client's
// context, and connect, send, receive and disconnect requests on it.
#include "Drivers/HardwareDriver/GatewayTransport.h"

#include "Drivers/HardwareDriver/Driver.h"
#include "Platform/Kernel/UnloadSafeCompletion.h"

#include <cstring>

namespace tavlon {
namespace {

// One extended attribute: the name, its NUL, then the value.
PFILE_FULL_EA_INFORMATION BuildAttribute(const char* name, USHORT nameLength, const void* value, USHORT valueLength,
                                         ULONG* size)
{
    *size = static_cast<ULONG>(offsetof(FILE_FULL_EA_INFORMATION, EaName)) + nameLength + 1 + valueLength;
    // Sized for the fixed fields up to EaName, the name, its NUL and the value; OpenObject frees
    // it after the create.
    auto* ea = static_cast<PFILE_FULL_EA_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, *size, DRIVER_POOL_TAG));
    if (!ea)
        return nullptr;
    // Zeroing leaves the NUL between name and value and a zero NextEntryOffset, making this the
    // only entry.
    RtlZeroMemory(ea, *size);
    ea->EaNameLength = static_cast<UCHAR>(nameLength);
    ea->EaValueLength = valueLength;
    RtlCopyMemory(ea->EaName, name, nameLength);
    RtlCopyMemory(ea->EaName + nameLength + 1, value, valueLength);
    return ea;
}

TA_IP_ADDRESS IpAddress(ULONG address, USHORT port)
{
    TA_IP_ADDRESS a{};
    a.TAAddressCount = 1;
    a.Address[0].AddressLength = TDI_ADDRESS_LENGTH_IP;
    a.Address[0].AddressType = TDI_ADDRESS_TYPE_IP;
    // Port swapped to network byte order: 80 (0x0050) goes in as 0x5000.
    a.Address[0].Address[0].sin_port = static_cast<USHORT>(port << 8 | port >> 8);
    // The address is stored as given, already in network byte order as ParseAddress returns it.
    a.Address[0].Address[0].in_addr = address;
    return a;
}

// Creates a file on \Device\Tcp with one extended attribute and references it.
NTSTATUS OpenObject(const char* name, USHORT nameLength, const void* value, USHORT valueLength, ULONG disposition,
                    HANDLE* handle, PFILE_OBJECT* object)
{
    ULONG size = 0;
    PFILE_FULL_EA_INFORMATION ea = BuildAttribute(name, nameLength, value, valueLength, &size);
    if (!ea)
        return STATUS_NO_MEMORY;
    UNICODE_STRING device;
    RtlInitUnicodeString(&device, DD_TCP_DEVICE_NAME);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &device, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = ZwCreateFile(handle, GENERIC_READ | GENERIC_WRITE, &attributes, &iosb, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, 0, disposition, FILE_SYNCHRONOUS_IO_NONALERT, ea, size);
    // The attribute is only needed by the create, so it is freed whatever the result.
    ExFreePoolWithTag(ea, DRIVER_POOL_TAG);
    if (!NT_SUCCESS(status)) {
        *handle = nullptr;
        return status;
    }
    PVOID referenced = nullptr;
    // On failure the handle is closed too, so the caller is left with neither.
    status = ObReferenceObjectByHandle(*handle, 0, *IoFileObjectType, KernelMode, &referenced, nullptr);
    if (!NT_SUCCESS(status)) {
        ZwClose(*handle);
        *handle = nullptr;
        return status;
    }
    *object = static_cast<PFILE_OBJECT>(referenced);
    return STATUS_SUCCESS;
}

void CloseObject(HANDLE* handle, PFILE_OBJECT* object)
{
    // Null handle or object is skipped, so it works on a partly set-up transport and again after a
    // previous close.
    if (*object)
        ObDereferenceObject(*object);
    if (*handle)
        ZwClose(*handle);
    *object = nullptr;
    *handle = nullptr;
}

// Sends a request built by `build` on the connection and waits for it.
template <class Build>
NTSTATUS CallTransport(GatewayTransport* t, Build build)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // The request signals event and fills iosb when it completes; only a pending call needs the
    // wait before iosb holds the result.
    PIRP irp = TdiBuildInternalDeviceControlIrp(0, t->TcpDevice, t->ConnectionObject, &event, &iosb);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    build(irp);
    NTSTATUS status = IoCallDriver(t->TcpDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

NTSTATUS TransferDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    // The returned STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from finishing the IRP;
    // EndTransfer frees it with its MDL after the waiter wakes.
    auto* r = static_cast<GatewayTransfer*>(context);
    r->Status = irp->IoStatus;
    KeSetEvent(&r->Done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void EndTransfer(GatewayTransfer* r)
{
    // A null Irp means nothing was posted or it was already ended, so a second call does nothing.
    if (!r->Irp)
        return;
    if (r->Irp->MdlAddress)
        IoFreeMdl(r->Irp->MdlAddress);
    r->Irp->MdlAddress = nullptr;
    IoFreeIrp(r->Irp);
    r->Irp = nullptr;
}

// Posts a receive or a send of the buffer on the connection (under the
// transport's lock); it ends through r. No request could be had: r->Irp
// stays null.
NTSTATUS PostTransfer(GatewayTransport* t, GatewayTransfer* r, PVOID buffer, ULONG length, bool send)
{
    r->Irp = IoAllocateIrp(t->TcpDevice->StackSize, FALSE);
    PMDL mdl = r->Irp ? IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr) : nullptr;
    if (!mdl) {
        EndTransfer(r);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The buffer must be non-paged memory, as MmBuildMdlForNonPagedPool requires.
    MmBuildMdlForNonPagedPool(mdl);
    if (send)
        TdiBuildSend(r->Irp, t->TcpDevice, t->ConnectionObject, TransferDone, r, mdl, 0, length);
    else
        TdiBuildReceive(r->Irp, t->TcpDevice, t->ConnectionObject, TransferDone, r, mdl, TDI_RECEIVE_NORMAL, length);
    // Once Done is set the waiting thread may stop and the driver unload
    // while TransferDone has yet to return.
    NTSTATUS status =
        t->Owner ? IoSetCompletionRoutineEx(t->Owner, r->Irp, TransferDone, r, TRUE, TRUE, TRUE) : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        EndTransfer(r);
        return status;
    }
    // Once called, the transfer ends through TransferDone, so the caller must wait on r->Done and
    // then call EndTransfer.
    return IoCallDriver(t->TcpDevice, r->Irp);
}

} // namespace

NTSTATUS TransportSetUp(GatewayTransport* t, PVOID context)
{
    t->Ready = 0;
    // Setup order is TCP device, address object, connection object, association; an early failure
    // returns with what was opened so far for TransportTearDown to close.
    KeInitializeMutex(&t->Mutex, 0);
    UNICODE_STRING device;
    RtlInitUnicodeString(&device, DD_TCP_DEVICE_NAME);
    NTSTATUS status = IoGetDeviceObjectPointer(&device, FILE_READ_DATA | FILE_WRITE_DATA, &t->TcpFile, &t->TcpDevice);
    if (!NT_SUCCESS(status))
        return status;
    const TA_IP_ADDRESS any = IpAddress(0, 0);
    status = OpenObject(TdiTransportAddress, TDI_TRANSPORT_ADDRESS_LENGTH, &any, sizeof any, FILE_CREATE,
                        &t->AddressHandle, &t->AddressObject);
    if (!NT_SUCCESS(status))
        return status;
    // The EA value is the context pointer's own bytes.
    status = OpenObject(TdiConnectionContext, TDI_CONNECTION_CONTEXT_LENGTH, &context, sizeof context, FILE_OPEN_IF,
                        &t->ConnectionHandle, &t->ConnectionObject);
    if (!NT_SUCCESS(status))
        return status;
    // Set before associating, so TransportTearDown closes the connection even when the association
    // fails.
    t->ConnectionOpen = 1;
    status = CallTransport(t, [&](PIRP irp) {
        TdiBuildAssociateAddress(irp, t->TcpDevice, t->ConnectionObject, nullptr, nullptr, t->AddressHandle);
    });
    t->Associated = NT_SUCCESS(status);
    if (!t->Associated)
        return STATUS_UNSUCCESSFUL;
    t->Ready = 1;
    return STATUS_SUCCESS;
}

void TransportTearDown(GatewayTransport* t)
{
    // Disconnects before the objects are closed.
    if (t->ConnectionObject)
        TransportDisconnect(t);
    if (t->ConnectionOpen)
        CloseObject(&t->ConnectionHandle, &t->ConnectionObject);
    t->ConnectionOpen = 0;
    CloseObject(&t->AddressHandle, &t->AddressObject);
    if (t->TcpFile)
        ObDereferenceObject(t->TcpFile);
    t->TcpFile = nullptr;
    t->TcpDevice = nullptr;
    t->Ready = 0;
    t->Associated = 0;
}

NTSTATUS TransportConnect(GatewayTransport* t, ULONG address, USHORT port, ULONG timeoutMs)
{
    if (!t->ConnectionOpen)
        return STATUS_UNSUCCESSFUL;
    // The mutex serializes connecting with receive posting and disconnecting.
    KeWaitForSingleObject(&t->Mutex, Executive, KernelMode, FALSE, nullptr);
    InterlockedExchange(&t->Connected, 0);
    InterlockedExchange(&t->Disconnecting, 0);
    t->Remote = IpAddress(address, port);
    t->RemoteInformation = TDI_CONNECTION_INFORMATION{};
    t->RemoteInformation.RemoteAddressLength = sizeof t->Remote;
    t->RemoteInformation.RemoteAddress = &t->Remote;
    LARGE_INTEGER timeout;
    // A negative value is a relative timeout in 100 ns units: 5000 ms becomes -50,000,000.
    timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10'000;
    NTSTATUS status = CallTransport(t, [&](PIRP irp) {
        TdiBuildConnect(irp, t->TcpDevice, t->ConnectionObject, nullptr, nullptr, &timeout, &t->RemoteInformation,
                        nullptr);
    });
    if (NT_SUCCESS(status)) {
        // The connection number rises with each success, so TransportReceive can refuse a receive
        // meant for an earlier connection.
        InterlockedIncrement(&t->Connection);
        InterlockedExchange(&t->Connected, 1);
    }
    KeReleaseMutex(&t->Mutex, FALSE);
    return status;
}

NTSTATUS TransportSend(GatewayTransport* t, const void* buffer, ULONG length, ULONG timeoutMs, PKEVENT stop)
{
    if (!TransportConnected(t))
        return IfErrorStatus(E_IF_NO_CONNECTION);
    if (!t->AddressObject)
        return STATUS_FILE_CLOSED;
    GatewayTransfer r;
    KeInitializeEvent(&r.Done, NotificationEvent, FALSE);
    r.Status = IO_STATUS_BLOCK{};
    r.Irp = nullptr;
    InterlockedExchange(&t->Sending, 1);
    // Only posting happens under the mutex; the wait runs outside it, so receives and disconnects
    // are not held up by a slow send.
    KeWaitForSingleObject(&t->Mutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = PostTransfer(t, &r, const_cast<void*>(buffer), length, true);
    KeReleaseMutex(&t->Mutex, FALSE);
    // Only a posted transfer is awaited; a failed post returns its own status.
    if (r.Irp)
        status = TransportAwait(&r, stop, timeoutMs);
    InterlockedExchange(&t->Sending, 0);
    if (!NT_SUCCESS(status))
        return status;
    InterlockedIncrement(&t->MessagesSent);
    InterlockedExchangeAdd(&t->BytesSent, static_cast<LONG>(length));
    return STATUS_SUCCESS;
}

NTSTATUS TransportReceive(GatewayTransport* t, LONG connection, GatewayTransfer* r, PVOID buffer, ULONG length)
{
    KeInitializeEvent(&r->Done, NotificationEvent, FALSE);
    r->Status = IO_STATUS_BLOCK{};
    r->Irp = nullptr;
    // Posted under the connect and disconnect lock: a receive meant for a
    // connection that went meanwhile would take the next one's first bytes.
    KeWaitForSingleObject(&t->Mutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_CONNECTION_DISCONNECTED;
    // The connection is checked and the receive posted under one lock hold; the caller awaits it
    // when r->Irp is set.
    if (TransportConnected(t) && TransportConnection(t) == connection)
        status = PostTransfer(t, r, buffer, length, false);
    KeReleaseMutex(&t->Mutex, FALSE);
    return status;
}

NTSTATUS TransportAwait(GatewayTransfer* r, PKEVENT stop, ULONG timeoutMs)
{
    PVOID waits[2] = {&r->Done, stop};
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10'000;
    const NTSTATUS waited = KeWaitForMultipleObjects(stop ? 2 : 1, waits, WaitAny, Executive, KernelMode, FALSE,
                                                     timeoutMs == kNoTransferTimeout ? nullptr : &timeout, nullptr);
    if (waited != STATUS_WAIT_0) {
        // On timeout or stop the IRP is cancelled, but Done is still awaited because TransferDone
        // writes into r, which lives with the caller.
        IoCancelIrp(r->Irp);
        KeWaitForSingleObject(&r->Done, Executive, KernelMode, FALSE, nullptr);
    }
    EndTransfer(r);
    NTSTATUS status = r->Status.Status;
    // A transfer that ended well just before the cancel keeps its result.
    if (waited != STATUS_WAIT_0 && !NT_SUCCESS(status))
        status = waited == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : STATUS_CANCELLED;
    return status;
}

NTSTATUS TransportDisconnect(GatewayTransport* t)
{
    KeWaitForSingleObject(&t->Mutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    // The exchange both tests and clears Connected, so the abort is only sent for a connection
    // that is up.
    if (InterlockedExchange(&t->Connected, 0)) {
        InterlockedExchange(&t->Disconnecting, 1);
        status = CallTransport(t, [&](PIRP irp) {
            TdiBuildDisconnect(irp, t->TcpDevice, t->ConnectionObject, nullptr, nullptr, nullptr, TDI_DISCONNECT_ABORT,
                               nullptr, nullptr);
        });
        // Disconnecting is raised only while the abort request runs.
        InterlockedExchange(&t->Disconnecting, 0);
    }
    KeReleaseMutex(&t->Mutex, FALSE);
    return status;
}

} // namespace tavlon
