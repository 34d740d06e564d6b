// The gateway client: request slots, the link set-up on the send thread
// (configuration fetch, connect, the gateway's devices opened), the send
// thread's queue and keep-alive, the receive thread's reader and dispatcher,
// and the completion of the V5 requests the slots carry.
#include "Drivers/HardwareDriver/GatewayClient.h"

#include "Drivers/HardwareDriver/Gateway.h"
#include "Drivers/HardwareDriver/ServicePath.h"

namespace tavlon {
namespace {

using namespace gateway;

constexpr SlotHandle kHandles[SLOT_COUNT] = {{'R', 'B'}, {'R', 'S'}, {'W', 'S'}, {'R', 'D'}, {'W', 'D'},
                                             {'S', 'I'}, {'S', 'O'}, {'F', 'C'}, {'x', 'x'}};
constexpr ULONG kServiceReadLength = 256;
constexpr KPRIORITY kThreadPriority = 15;

LARGE_INTEGER Relative(ULONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(ms) * 10'000;
    return t;
}

void WriteStatus(GatewayClient* g, ULONG status)
{
    g->LastStatus = status;
    RegistrySetBoardConfigStatus(static_cast<USHORT>(g->Controller->BoardNumber), status);
}

bool IsOperationModeWithData(ULONG mode) { return mode == 0 || mode == 4 || mode == 5 || mode == 6; }

PIRP TakeRequest(GatewayRequestSlot& slot)
{
    return static_cast<PIRP>(InterlockedExchangePointer(&slot.Request, nullptr));
}

void SetCommand(GatewayClient* g, GatewayRequestSlot& slot, const char* command)
{
    KIRQL irql;
    KeAcquireSpinLock(&g->Lock, &irql);
    KeepCommand(slot, command);
    KeReleaseSpinLock(&g->Lock, irql);
}

bool CommandMatches(GatewayClient* g, GatewayRequestSlot& slot, const gateway_message_header& h)
{
    KIRQL irql;
    KeAcquireSpinLock(&g->Lock, &irql);
    const bool match = slot.Command[0] != '\0' && CommandIs(h, slot.Command);
    KeReleaseSpinLock(&g->Lock, irql);
    return match;
}

// ---- Completing V5 requests ----

// A failed open gives back what the open took; when the board's last open
// is gone the link is closed and the open counter lowered by the send thread.
void UndoOpen(GatewayClient* g, PIRP irp, bool boardLockHeld)
{
    CtrlExt* c = g->Controller;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PDEVICE_EXTENSION e = DeviceExtension(stack->DeviceObject);
    BoardLockState lock;
    if (!boardLockHeld)
        AcquireBoardLock(c, &lock);
    if (e->OpenCount)
        --e->OpenCount;
    if (c->OpenCount)
        --c->OpenCount;
    if (e->ClaimHolder == stack->FileObject)
        e->ClaimHolder = nullptr;
    const bool last = c->OpenCount == 0;
    if (last)
        InterlockedExchange(&c->Started, 0u);
    if (!boardLockHeld)
        ReleaseBoardLock(c, &lock);
    if (last) {
        InterlockedExchange(&g->CloseRequested, 1);
        InterlockedExchange(&g->LowerOpenCounter, 1);
        KeSetEvent(&g->ConnectEvent, IO_NO_INCREMENT, FALSE);
    }
}

// The service block a write carried: parameter 2 of the slot's message.
void ServiceWritten(GatewayClient* g, const GatewayRequestSlot& slot, bool boardLockHeld)
{
    CtrlExt* c = g->Controller;
    constexpr ULONG kBlockAt = kHeaderSize + 2 * sizeof(ULONG);
    BoardLockState lock;
    if (!boardLockHeld)
        AcquireBoardLock(c, &lock);
    if (slot.MessageLength >= kBlockAt + slot.Sent)
        ServiceAfterWrite(c, slot.Message + kBlockAt, slot.Sent);
    if (!boardLockHeld)
        ReleaseBoardLock(c, &lock);
}

// The service write is free again: the deferred call sends what waits.
void ServiceWriteFree(CtrlExt* c)
{
    InterlockedExchange(&c->ControllerFree, 1u);
    if (c->ServiceDevice)
        IoRequestDpc(c->ServiceDevice, nullptr, c->Controller);
}

void CompleteTaken(GatewayClient* g, GatewaySlot s, PIRP irp, NTSTATUS status, const UCHAR* data, ULONG length,
                   bool boardLockHeld)
{
    GatewayRequestSlot& slot = g->Slots[s];
    if (status == STATUS_IO_TIMEOUT)
        status = IfErrorStatus(E_IF_NO_CONNECTION);
    ULONG_PTR information = 0;
    const SlotWork work = slot.Work;
    switch (work) {
    case SlotWork::Open:
        if (NT_SUCCESS(status))
            InterlockedExchange(&g->CloseRequested, 0);
        else
            UndoOpen(g, irp, boardLockHeld);
        break;
    case SlotWork::Data:
        if (NT_SUCCESS(status)) {
            information = length < slot.Room ? length : slot.Room;
            if (information)
                RtlCopyMemory(slot.Result, data, information);
        }
        break;
    case SlotWork::StateByte:
        if (NT_SUCCESS(status) && length == 0)
            status = IfErrorStatus(E_IF_INVALID_DATA_SIZE);
        if (NT_SUCCESS(status) && slot.Room) {
            slot.Result[0] = data[0];
            information = 1;
        }
        break;
    case SlotWork::ServiceWrite:
        if (NT_SUCCESS(status)) {
            information = length < slot.Sent ? length : slot.Sent;
            ServiceWritten(g, slot, boardLockHeld);
        }
        break;
    case SlotWork::DataWrite:
        if (NT_SUCCESS(status))
            information = length < slot.Sent ? length : slot.Sent;
        break;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
    // Free before the caller or the queued service writes learn that the
    // request ended: the next request on this slot must not find it busy.
    InterlockedExchange(&slot.Busy, 0);
    if (work == SlotWork::ServiceWrite)
        ServiceWriteFree(g->Controller);
    KIRQL irql;
    KeAcquireSpinLock(&g->Lock, &irql);
    InsertTailList(&g->Completed, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&g->Lock, irql);
    KeInsertQueueDpc(&g->CompletionDpc, nullptr, nullptr);
}

void CompleteFinished(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* g = static_cast<GatewayClient*>(context);
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&g->Lock, &irql);
    while (!IsListEmpty(&g->Completed))
        InsertTailList(&done, RemoveHeadList(&g->Completed));
    KeReleaseSpinLock(&g->Lock, irql);
    while (!IsListEmpty(&done))
        IoCompleteRequest(CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry), IO_NO_INCREMENT);
}

// Looks for the request under the client's lock: one that ClaimSlot is
// parking is in its slot once the lock is free.
void CancelSlotRequest(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CtrlExt* c = ControllerOf(device);
    GatewayClient* g = c ? ClientOf(c) : nullptr;
    if (!g)
        return;
    ULONG found = SLOT_COUNT;
    KIRQL irql;
    KeAcquireSpinLock(&g->Lock, &irql);
    for (ULONG s = 0; s < SLOT_COUNT && found == SLOT_COUNT; ++s) {
        if (InterlockedCompareExchangePointer(&g->Slots[s].Request, nullptr, irp) == irp)
            found = s;
    }
    KeReleaseSpinLock(&g->Lock, irql);
    if (found != SLOT_COUNT)
        CompleteTaken(g, static_cast<GatewaySlot>(found), irp, STATUS_CANCELLED, nullptr, 0, false);
}

// The requests a link carried; an open waiting in "FC" waits for the next
// link, whose set-up ends it.
void FailLinkSlots(GatewayClient* g, NTSTATUS status)
{
    for (ULONG s = SLOT_RB; s <= SLOT_SO; ++s)
        FinishSlot(g, static_cast<GatewaySlot>(s), status, nullptr, 0, false);
}

// The open waiting in "FC" ends last: an open the application makes once
// it has seen that end finds the slots as the next link wants them.
void FailAllSlots(GatewayClient* g, NTSTATUS status)
{
    FailLinkSlots(g, status);
    FinishSlot(g, SLOT_XX, status, nullptr, 0, false);
    FinishSlot(g, SLOT_FC, status, nullptr, 0, false);
}

// A service "read" for the send thread; the gateway has ResponseTimeout
// to answer it before it is asked again.
void QueueServiceRead(GatewayClient* g)
{
    InterlockedExchange(&g->ServiceReadLeft, g->Controller->Config.ResponseTimeout);
    const ULONG handle = DeviceHandleOf(g, SLOT_RS);
    QueueRequest(g, SLOT_RS, kRead, [&](MessageWriter& w) {
        return w.AddNumber(handle) && w.AddNumber(0) && w.AddNumber(kServiceReadLength);
    });
}

// ---- The link ----

// Drops the connection: the gateway's devices and the service read are gone.
void Disconnect(GatewayClient* g)
{
    CtrlExt* c = g->Controller;
    InterlockedExchange(&g->Ready, 0);
    {
        BoardLockState lock;
        AcquireBoardLock(c, &lock);
        if (c->ServiceDevice)
            failWaitingReads(c, IfErrorStatus(E_IF_NO_CONNECTION));
        InterlockedExchange(&c->ReadAvailable, 0u);
        ReleaseBoardLock(c, &lock);
    }
    KIRQL irql;
    KeAcquireSpinLock(&g->Lock, &irql);
    g->ServiceCopyLength = 0;
    for (GatewayRequestSlot& slot : g->Slots)
        InterlockedExchange(&slot.SendPending, 0);
    KeReleaseSpinLock(&g->Lock, irql);
    InterlockedExchange(&g->ServiceRead, static_cast<LONG>(ServiceReadState::Idle));
    InterlockedExchange(&g->TimeoutsInARow, 0);
    // What the receive thread still gets of this connection is not the next one's.
    InterlockedIncrement(&g->Generation);
    TransportDisconnect(&g->Transport);
    // Whoever waits for an answer learns that none comes.
    for (GatewayRequestSlot& slot : g->Slots) {
        WriteULongRelease(&slot.DeviceHandle, kNoDeviceHandle);
        KeSetEvent(&slot.Response, IO_NO_INCREMENT, FALSE);
    }
}

// Drops the link of `generation` unless it went already. The receive
// thread and the send thread both drop links: one at a time, and a link's
// set-up waits for a drop under way (LinkMutex; a drop waits on no peer).
// True when it dropped it.
bool DropLink(GatewayClient* g, LONG generation)
{
    KeWaitForSingleObject(&g->LinkMutex, Executive, KernelMode, FALSE, nullptr);
    const bool current = ReadAcquire(&g->Generation) == generation;
    if (current)
        Disconnect(g);
    KeReleaseMutex(&g->LinkMutex, FALSE);
    return current;
}

// The send thread's own link: the one it built last.
void DropCurrentLink(GatewayClient* g) { DropLink(g, ReadAcquire(&g->Generation)); }

void LinkFailed(GatewayClient* g, NTSTATUS status, LONG generation)
{
    if (DropLink(g, generation))
        FailLinkSlots(g, status);
}

// Sends the message in the send thread's buffer at once: a gateway that
// takes no bytes for ResponseTimeout fails it, and so does the stop.
NTSTATUS SendNow(GatewayClient* g, ULONG length)
{
    return TransportSend(&g->Transport, g->Outgoing, length, g->Controller->Config.ResponseTimeout, &g->StopEvent);
}

// Sends a request built in the send thread's buffer and waits for its answer.
NTSTATUS SendAndWait(GatewayClient* g, GatewaySlot s, ULONG length, const char* command)
{
    GatewayRequestSlot& slot = g->Slots[s];
    InterlockedExchange(&slot.Answered, 0);
    KeClearEvent(&slot.Response);
    SetCommand(g, slot, command);
    NTSTATUS status = SendNow(g, length);
    if (!NT_SUCCESS(status))
        return status;
    PVOID waits[2] = {&slot.Response, &g->StopEvent};
    LARGE_INTEGER timeout = Relative(g->Controller->Config.ResponseTimeout);
    status = KeWaitForMultipleObjects(2, waits, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
    if (status == STATUS_TIMEOUT)
        return STATUS_IO_TIMEOUT;
    if (status != STATUS_WAIT_0)
        return STATUS_CANCELLED;
    return ReadAcquire(&slot.Answered) ? STATUS_SUCCESS : IfErrorStatus(E_IF_NO_CONNECTION);
}

MessageWriter Request(GatewayClient* g, GatewaySlot s, const char* command)
{
    MessageWriter writer(g->Outgoing, sizeof g->Outgoing);
    writer.Begin(kServerDevice, g->Slots[s].Handle, kKindRequest, command);
    return writer;
}

// Milliseconds until `deadline` (interrupt time); 0 once it has passed.
ULONG MsUntil(ULONGLONG deadline)
{
    const ULONGLONG now = KeQueryInterruptTime();
    return now >= deadline ? 0 : static_cast<ULONG>((deadline - now + 9'999) / 10'000);
}

// Reads the configuration document on a connection of its own to port 80.
// The whole answer has ResponseTimeout to come, however it trickles in.
NTSTATUS FetchConfiguration(GatewayClient* g, char* text, ULONG* length)
{
    CtrlExt* c = g->Controller;
    *length = 0;
    text[0] = '\0';
    NTSTATUS status = TransportConnect(&g->Transport, g->Address, kConfigPort, c->Config.ConnectTimeout);
    if (!NT_SUCCESS(status))
        return status;
    const LONG connection = TransportConnection(&g->Transport);
    RtlCopyMemory(g->Outgoing, kConfigRequest, kConfigRequestLength);
    status = SendNow(g, kConfigRequestLength);
    const ULONGLONG deadline = KeQueryInterruptTime() + static_cast<ULONGLONG>(c->Config.ResponseTimeout) * 10'000;
    ULONG have = 0;
    while (NT_SUCCESS(status) && !ConfigComplete(text, have)) {
        if (have >= kConfigBufferSize - 1) {
            status = STATUS_BUFFER_OVERFLOW;   // no end of the document within the buffer
            break;
        }
        const ULONG left = MsUntil(deadline);
        if (left == 0) {
            status = STATUS_IO_TIMEOUT;
            break;
        }
        const ULONG room = kConfigBufferSize - 1 - have;
        GatewayTransfer r{};
        status = TransportReceive(&g->Transport, connection, &r, text + have, room);
        if (!r.Irp)
            break;
        status = TransportAwait(&r, &g->StopEvent, left);
        const ULONG_PTR received = r.Status.Information;
        if (NT_SUCCESS(status) && (received == 0 || received > room))
            status = STATUS_CONNECTION_DISCONNECTED;
        if (NT_SUCCESS(status))
            have += static_cast<ULONG>(received);
    }
    text[have] = '\0';
    *length = have;
    TransportDisconnect(&g->Transport);
    if (NT_SUCCESS(status) && !ConfigAccepted(text, have))
        status = STATUS_UNSUCCESSFUL;
    return status;
}

// The operation mode goes to the board's key, and only when it changed.
void KeepOperationMode(GatewayClient* g, ULONG mode)
{
    CtrlExt* c = g->Controller;
    UNICODE_STRING shared = RegistryGetBoardParameterPath(static_cast<USHORT>(c->BoardNumber));
    WCHAR path[256] = {};
    ULONG stored = 0xFFFFFFFF;
    if (shared.Buffer && shared.Length < sizeof path) {
        RtlCopyMemory(path, shared.Buffer, shared.Length);
        RegistryReadDWord(path, BoardValue::OperationMode, &stored, 0xFFFFFFFF);
    }
    if (stored != mode)
        RegistrySetBoardOperationMode(static_cast<USHORT>(c->BoardNumber), mode);
}

struct DeviceOpen {
    GatewaySlot slot;
    NodeValue name;
    const char* access;
};

NTSTATUS OpenDevice(GatewayClient* g, const DeviceOpen& d, const char* text, ULONG length)
{
    char name[kConfigValueSize];
    if (!NodeConfigValue(text, length, g->Controller->Config.GatewayRemoteBoardNumber, d.name, name))
        return STATUS_UNSUCCESSFUL;
    MessageWriter writer = Request(g, d.slot, kOpen);
    writer.AddText(name);
    writer.AddText(d.access);
    NTSTATUS status = SendAndWait(g, d.slot, writer.Length(), kOpen);
    if (NT_SUCCESS(status) && DeviceHandleOf(g, d.slot) == kNoDeviceHandle)
        status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status))
        DbgPrint("%d: Tavlon/Gateway/TolletOpenDevices() - open of %s failed - Status=0x%x\n",
                 g->Controller->BoardNumber, name, status);
    return status;
}

NTSTATUS Control(GatewayClient* g, GatewaySlot s, ULONG function, ULONG first, ULONG second, bool withSecond)
{
    MessageWriter writer = Request(g, s, kIoControl);
    writer.AddNumber(function);
    writer.AddNumber(DeviceHandleOf(g, s));
    writer.AddNumber(first);
    if (withSecond)
        writer.AddNumber(second);
    NTSTATUS status = SendAndWait(g, s, writer.Length(), kIoControl);
    if (NT_SUCCESS(status) && g->Slots[s].Flag != 0)
        status = STATUS_UNSUCCESSFUL;
    return status;
}

// The link comes up: the service path starts afresh and one read goes out.
NTSTATUS LinkUp(GatewayClient* g)
{
    CtrlExt* c = g->Controller;
    BoardLockState lock;
    AcquireBoardLock(c, &lock);
    InterlockedExchange(&c->ControllerFree, 1u);
    InterlockedExchange(&c->ReadAvailable, 0u);
    ReleaseBoardLock(c, &lock);
    InterlockedExchange(&g->TimeoutsInARow, 0);
    InterlockedExchange(&g->ServiceReadLeft, c->Config.ResponseTimeout);
    InterlockedExchange(&g->ServiceRead, static_cast<LONG>(ServiceReadState::Outstanding));
    MessageWriter writer = Request(g, SLOT_RS, kRead);
    writer.AddNumber(DeviceHandleOf(g, SLOT_RS));
    writer.AddNumber(0);
    writer.AddNumber(kServiceReadLength);
    SetCommand(g, g->Slots[SLOT_RS], kRead);
    NTSTATUS status = SendNow(g, writer.Length());
    if (NT_SUCCESS(status))
        InterlockedExchange(&g->Ready, 1);
    return status;
}

// Fetches the configuration, connects and opens the gateway's devices.
NTSTATUS TolletOpenDevices(GatewayClient* g)
{
    CtrlExt* c = g->Controller;
    // A drop the receive thread is making ends before the next link starts.
    KeWaitForSingleObject(&g->LinkMutex, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&g->LinkMutex, FALSE);
    auto* text = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, kConfigBufferSize, DRIVER_POOL_TAG));
    if (!text) {
        WriteStatus(g, BOARD_STATUS_NO_MEMORY);
        return STATUS_NO_MEMORY;
    }
    ULONG length = 0;
    NTSTATUS status = g->Address == kInvalidAddress ? STATUS_INVALID_ADDRESS : FetchConfiguration(g, text, &length);
    USHORT port = 0;
    if (NT_SUCCESS(status)) {
        switch (DevicePort(text, length, &port)) {
        case PortValue::Valid: g->DevicePort = port; break;
        case PortValue::Missing: break;
        case PortValue::OutOfRange: status = STATUS_INVALID_PARAMETER; break;
        }
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("%d: Tavlon/Gateway/TolletOpenDevices() - configuration fetch failed - Status=0x%x\n",
                 c->BoardNumber, status);
        WriteStatus(g, BOARD_STATUS_REMOTE_CONFIG_ERROR);
        ExFreePoolWithTag(text, DRIVER_POOL_TAG);
        return status;
    }
    char firmware[kConfigValueSize] = {};
    ULONG mode = 0;
    if (!NodeConfigValue(text, length, c->Config.GatewayRemoteBoardNumber, NodeValue::FirmwareVersion, firmware) ||
        !OperationModeOf(firmware, &mode)) {
        DbgPrint("TolletOpenDevices() - TolletGetOperationMode failed %s\n", firmware);
        WriteStatus(g, BOARD_STATUS_NO_OPERATION_MODE);
        ExFreePoolWithTag(text, DRIVER_POOL_TAG);
        return STATUS_UNSUCCESSFUL;
    }
    g->Mode = mode;
    KeepOperationMode(g, mode);

    status = TransportConnect(&g->Transport, g->Address, g->DevicePort, c->Config.ConnectTimeout);
    if (!NT_SUCCESS(status)) {
        DbgPrint("%d: Tavlon/Gateway/TolletOpenDevices() - connect to port %d failed - Status=0x%x\n", c->BoardNumber,
                 g->DevicePort, status);
        WriteStatus(g, BOARD_STATUS_REMOTE_SERVER_ERROR);
        ExFreePoolWithTag(text, DRIVER_POOL_TAG);
        return status;
    }
    WriteRelease(&g->DeviceConnection, TransportConnection(&g->Transport));
    KeSetEvent(&g->ReceiveEvent, IO_NO_INCREMENT, FALSE);

    const bool data = IsOperationModeWithData(mode);
    const DeviceOpen opens[] = {
        {SLOT_RB, NodeValue::BoardDevice, kReadOnly},
        {SLOT_RS, NodeValue::ServiceDevice, kReadOnly},
        {SLOT_WS, NodeValue::ServiceDevice, kWriteOnly},
        data ? DeviceOpen{SLOT_RD, NodeValue::DataDevice, kReadOnly}
             : DeviceOpen{SLOT_SI, NodeValue::SlaveInputDevice, kReadWrite},
        data ? DeviceOpen{SLOT_WD, NodeValue::DataDevice, kWriteOnly}
             : DeviceOpen{SLOT_SO, NodeValue::SlaveOutputDevice, kReadOnly},
    };
    for (const DeviceOpen& d : opens) {
        status = OpenDevice(g, d, text, length);
        if (!NT_SUCCESS(status))
            break;
    }
    ExFreePoolWithTag(text, DRIVER_POOL_TAG);
    if (!NT_SUCCESS(status)) {
        WriteStatus(g, BOARD_STATUS_REMOTE_OPEN_ERROR);
        DropCurrentLink(g);
        return status;
    }
    status = Control(g, SLOT_RB, kSetIdleTime, c->Config.MaxIdleTime, 0, false);
    if (NT_SUCCESS(status) && data)
        status = Control(g, SLOT_RD, kSetDataIntervals, c->Config.MinDataIntervall, c->Config.MaxDataIntervall, true);
    if (NT_SUCCESS(status))
        status = LinkUp(g);
    if (!NT_SUCCESS(status)) {
        DbgPrint("%d: Tavlon/Gateway/TolletOpenDevices() - io_cntrl failed - Status=0x%x\n", c->BoardNumber, status);
        WriteStatus(g, BOARD_STATUS_REMOTE_NO_COMMUNICATION);
        DropCurrentLink(g);
        return status;
    }
    if (g->LastStatus != BOARD_STATUS_OK)
        WriteStatus(g, BOARD_STATUS_OK);
    return STATUS_SUCCESS;
}

// The last close: "close" for each open device, then the link goes.
void CloseDevices(GatewayClient* g)
{
    InterlockedExchange(&g->Ready, 0);
    for (ULONG s = SLOT_RB; s <= SLOT_SO; ++s) {
        const GatewaySlot slot = static_cast<GatewaySlot>(s);
        const ULONG handle = DeviceHandleOf(g, slot);
        if (handle == kNoDeviceHandle)
            continue;
        if (TransportConnected(&g->Transport)) {
            MessageWriter writer = Request(g, slot, kClose);
            writer.AddNumber(handle);
            // A gateway that answers no close gets no more: the link goes.
            if (!NT_SUCCESS(SendAndWait(g, slot, writer.Length(), kClose)))
                DropCurrentLink(g);
        }
        WriteULongRelease(&g->Slots[s].DeviceHandle, kNoDeviceHandle);
        FinishSlot(g, slot, STATUS_CANCELLED, nullptr, 0, false);
    }
    DropCurrentLink(g);
}

// ---- Send thread ----

// Sends what the V5 routines queued; false when a send failed (the link is gone).
bool SendQueued(GatewayClient* g)
{
    for (ULONG s = 0; s < SLOT_COUNT; ++s) {
        GatewayRequestSlot& slot = g->Slots[s];
        KIRQL irql;
        KeAcquireSpinLock(&g->Lock, &irql);
        const bool pending = InterlockedExchange(&slot.SendPending, 0) != 0;
        const ULONG length = pending ? slot.MessageLength : 0;
        if (pending)
            RtlCopyMemory(g->Outgoing, slot.Message, length);
        KeReleaseSpinLock(&g->Lock, irql);
        if (!pending || !TransportConnected(&g->Transport) || ReadAcquire(&g->Transport.Disconnecting))
            continue;
        const LONG generation = ReadAcquire(&g->Generation);
        NTSTATUS status = SendNow(g, length);
        if (!NT_SUCCESS(status)) {
            LinkFailed(g, status, generation);
            return false;
        }
    }
    return true;
}

// A deaf link the tick found: dropped, unless it already went.
void DropIfWanted(GatewayClient* g)
{
    const LONG wanted = InterlockedExchange(&g->DropWanted, 0);
    if (wanted == 0 || wanted - 1 != ReadAcquire(&g->Generation))
        return;
    DbgPrint("%d: Tavlon/Gateway/Tick() - no answers from the gateway - link dropped\n", g->Controller->BoardNumber);
    LinkFailed(g, IfErrorStatus(E_IF_NO_CONNECTION), wanted - 1);
}

void ConnectRequested(GatewayClient* g)
{
    DropIfWanted(g);
    if (InterlockedExchange(&g->CloseRequested, 0))
        CloseDevices(g);
    if (InterlockedExchange(&g->LowerOpenCounter, 0))
        RegistryDecrementOpenDeviceCounter();
    // Only an open that has counted: one that fails lowers the counter it raised.
    const bool wanted = InterlockedExchange(&g->LinkWanted, 0) != 0;
    if (!wanted || !InterlockedCompareExchangePointer(&g->Slots[SLOT_FC].Request, nullptr, nullptr))
        return;
    NTSTATUS status = TolletOpenDevices(g);
    if (NT_SUCCESS(status))
        FinishSlot(g, SLOT_FC, status, nullptr, 0, false);
    else
        FailAllSlots(g, status);
    if (InterlockedExchange(&g->LowerOpenCounter, 0))
        RegistryDecrementOpenDeviceCounter();
}

void SendIdle(GatewayClient* g)
{
    if (!ClientReady(g) || !TransportConnected(&g->Transport) || ReadAcquire(&g->Transport.Disconnecting))
        return;
    MessageWriter writer = Request(g, SLOT_RB, kIdle);
    const LONG generation = ReadAcquire(&g->Generation);
    NTSTATUS status = SendNow(g, writer.Length());
    if (!NT_SUCCESS(status))
        LinkFailed(g, status, generation);
}

void SendThread(PVOID context)
{
    auto* g = static_cast<GatewayClient*>(context);
    KeSetPriorityThread(KeGetCurrentThread(), kThreadPriority);
    PVOID waits[3] = {&g->SendEvent, &g->ConnectEvent, &g->StopEvent};
    for (;;) {
        LARGE_INTEGER idle = Relative(g->Controller->Config.MaxIdleTime);
        NTSTATUS status = KeWaitForMultipleObjects(3, waits, WaitAny, Executive, KernelMode, FALSE, &idle, nullptr);
        if (status == STATUS_WAIT_0 + 2)
            break;
        if (status == STATUS_WAIT_0)
            SendQueued(g);
        else if (status == STATUS_WAIT_0 + 1)
            ConnectRequested(g);
        else if (status == STATUS_TIMEOUT)
            SendIdle(g);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---- Receive thread ----

NTSTATUS DataStatus(USHORT flag, USHORT code)
{
    if (flag == 0)
        return STATUS_SUCCESS;
    return code ? IfErrorStatus(code) : STATUS_UNSUCCESSFUL;
}

NTSTATUS WriteStatusOf(GatewaySlot s, USHORT flag, USHORT code)
{
    if (flag == 0)
        return STATUS_SUCCESS;
    if (code == kBusyCode)
        return IfErrorStatus(s == SLOT_WS ? E_IF_BUSY : E_IF_DP_DATA_NOT_AVAILABLE);
    return IfErrorStatus(code);
}

// A service read's answer: a block is kept until a V5 read takes it. An
// empty answer marks nothing: reads that may wait ask again at once, others
// when the next V5 read comes.
void ServiceReadAnswered(GatewayClient* g, const MessageView& m, USHORT flag)
{
    CtrlExt* c = g->Controller;
    const ULONG block = m.length[2];
    const bool present = flag != 0 && block >= SERVICE_DESCR_SIZE;
    if (flag != 0 && !present)
        DbgPrint("%d: Tavlon/Gateway/Dispatch() - service block of %d bytes dropped\n", c->BoardNumber, block);
    if (!present) {
        ULONG readTimeout;
        {
            BoardLockState lock;
            AcquireBoardLock(c, &lock);
            readTimeout = c->ReadTimeout;
            ReleaseBoardLock(c, &lock);
        }
        InterlockedExchange(&g->ServiceRead, static_cast<LONG>(ServiceReadState::Idle));
        if (readTimeout != 0)
            RenewServiceRead(g);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&g->Lock, &irql);
    // A read asked again may meet the late answer of the first: the block
    // that waits is not overwritten, the later one is dropped and counted.
    const bool waiting = g->ServiceCopyLength != 0;
    if (!waiting) {
        g->ServiceCopyLength = block;
        RtlCopyMemory(g->ServiceCopy, m.parameter[2], block);
    }
    KeReleaseSpinLock(&g->Lock, irql);
    if (waiting) {
        DbgPrint("%d: Tavlon/Gateway/Dispatch() - service block while another waits - dropped\n", c->BoardNumber);
        CountStatistic(c, STAT_SERVICE_READ_ERRORS);
        return;
    }
    InterlockedExchange(&g->ServiceRead, static_cast<LONG>(ServiceReadState::Held));
    InterlockedExchange(&c->ReadAvailable, 1u);
    if (c->ServiceDevice)
        IoRequestDpc(c->ServiceDevice, nullptr, c->Controller);
}

void ProcessImages(GatewayClient* g, const MessageView& m)
{
    CtrlExt* c = g->Controller;
    BoardLockState lock;
    AcquireBoardLock(c, &lock);
    if (c->OutputImage) {
        const ULONG n = m.length[2] < c->OutputLength ? m.length[2] : c->OutputLength;
        RtlCopyMemory(c->OutputImage, m.parameter[2], n);
    }
    if (c->InputImage) {
        const ULONG n = m.length[3] < c->InputLength ? m.length[3] : c->InputLength;
        RtlCopyMemory(c->InputImage, m.parameter[3], n);
    }
    if (InterlockedExchange(&c->DpModeFallback, 0u))
        c->CurrentDpMode = 64;
    ReleaseBoardLock(c, &lock);
}

void Answer(GatewayClient* g, GatewaySlot s, const MessageView& m)
{
    GatewayRequestSlot& slot = g->Slots[s];
    const gateway_message_header& h = *m.header;
    InterlockedExchange(&g->TimeoutsInARow, 0);
    USHORT flag = 0, code = 0;
    ParameterShort(m, 0, &flag);
    ParameterShort(m, 1, &code);
    slot.Flag = flag;
    slot.Code = code;
    if (CommandIs(h, kOpen)) {
        ULONG handle = kNoDeviceHandle;
        if (flag != 0 || m.length[2] != sizeof handle || !ParameterNumber(m, 2, &handle))
            handle = kNoDeviceHandle;
        WriteULongRelease(&slot.DeviceHandle, handle);
    } else if (CommandIs(h, kClose)) {
        WriteULongRelease(&slot.DeviceHandle, kNoDeviceHandle);
    } else if (CommandIs(h, kWrite) && (s == SLOT_WS || s == SLOT_WD)) {
        // The count is cut to what the request carried when it completes.
        ULONG written = 0xFFFFFFFF;
        ParameterNumber(m, 2, &written);
        FinishSlot(g, s, WriteStatusOf(s, flag, code), nullptr, written, false);
    } else if (CommandIs(h, kRead) && s == SLOT_RS) {
        ServiceReadAnswered(g, m, flag);
    } else if (CommandIs(h, kRead) || (CommandIs(h, kIoControl) && (s == SLOT_RB || s == SLOT_SI))) {
        FinishSlot(g, s, DataStatus(flag, code), m.parameter[2], m.length[2], false);
    }
    InterlockedExchange(&slot.Answered, 1);
    KeSetEvent(&slot.Response, IO_NO_INCREMENT, FALSE);
}

void Dispatch(GatewayClient* g, const UCHAR* message, ULONG length, LONG generation)
{
    MessageView m;
    if (!ParseMessage(message, length, &m))
        return;
    const gateway_message_header& h = *m.header;
    if (KindIs(h, kKindIndication) && CommandIs(h, kServerException)) {
        DbgPrint("%d: Tavlon/Gateway/Dispatch() - server_exception\n", g->Controller->BoardNumber);
        LinkFailed(g, STATUS_CANCELLED, generation);
        return;
    }
    if (!ServerIs(h, kServerDevice))
        return;
    if (KindIs(h, kKindIndication) && CommandIs(h, kIoControl) && VersionAccepted(h) && m.length[2] && m.length[3] &&
        g->Controller->DpDataDevice) {
        ProcessImages(g, m);
        return;
    }
    if (KindIs(h, kKindResponse) && VersionAccepted(h)) {
        if (CommandIs(h, kIdle))
            return;   // the keep-alive's answer is optional
        for (ULONG s = SLOT_RB; s <= SLOT_SO; ++s) {
            GatewayRequestSlot& slot = g->Slots[s];
            if (HandleIs(h, slot.Handle) && CommandMatches(g, slot, h)) {
                Answer(g, static_cast<GatewaySlot>(s), m);
                return;
            }
        }
    }
    DbgPrint("unknown msg from DEVICE server\n");
}

// Receives messages until the connection ends; false when told to stop.
bool ReceiveMessages(GatewayClient* g, MessageReader& reader)
{
    reader.Restart();
    const LONG generation = ReadAcquire(&g->Generation);
    const LONG connection = ReadAcquire(&g->DeviceConnection);
    auto current = [&] {
        return TransportConnected(&g->Transport) && TransportConnection(&g->Transport) == connection &&
               ReadAcquire(&g->Generation) == generation;
    };
    while (current()) {
        ULONG room = 0;
        UCHAR* at = reader.Next(&room);
        GatewayTransfer r{};
        const NTSTATUS posted = TransportReceive(&g->Transport, connection, &r, at, room);
        if (!r.Irp) {
            if (posted == STATUS_INSUFFICIENT_RESOURCES && current())
                LinkFailed(g, posted, generation);
            return true;
        }
        const NTSTATUS status = TransportAwait(&r, &g->StopEvent, kNoTransferTimeout);
        if (KeReadStateEvent(&g->StopEvent))
            return false;
        const ULONG_PTR received = r.Status.Information;
        if (!NT_SUCCESS(status) || received == 0 || received > room) {
            // The gateway went away while the link was up.
            if (current() && !ReadAcquire(&g->Transport.Disconnecting)) {
                DbgPrint("%d: Tavlon/Gateway/Receive() - connection lost - Status=0x%x\n", g->Controller->BoardNumber,
                         status);
                LinkFailed(g, IfErrorStatus(E_IF_NO_CONNECTION), generation);
            }
            return true;
        }
        if (!current())
            return true;   // bytes of a connection that is gone
        switch (reader.Received(static_cast<ULONG>(received))) {
        case MessageReader::Step::Message:
            InterlockedIncrement(&g->MessagesReceived);
            InterlockedExchangeAdd(&g->BytesReceived, static_cast<LONG>(reader.MessageLength()));
            Dispatch(g, reader.Message(), reader.MessageLength(), generation);
            break;
        case MessageReader::Step::ForeignHeader:
            DbgPrint("%d: Tavlon/Gateway/Receive() - foreign header dropped\n", g->Controller->BoardNumber);
            break;
        case MessageReader::Step::Oversized:
            DbgPrint("%d: Tavlon/Gateway/Receive() - oversized message dropped\n", g->Controller->BoardNumber);
            break;
        case MessageReader::Step::OutOfStep:
            // The rest of the stream cannot be read in step: the link goes,
            // and the next open connects again.
            DbgPrint("%d: Tavlon/Gateway/Receive() - message lengths do not fit its kind - link dropped\n",
                     g->Controller->BoardNumber);
            LinkFailed(g, IfErrorStatus(E_IF_NO_CONNECTION), generation);
            return true;
        case MessageReader::Step::More:
            break;
        }
    }
    return true;
}

void ReceiveThread(PVOID context)
{
    auto* g = static_cast<GatewayClient*>(context);
    KeSetPriorityThread(KeGetCurrentThread(), kThreadPriority);
    MessageReader reader(g->ReceiveBuffer, kMaxReceiveMessage);
    PVOID waits[2] = {&g->ReceiveEvent, &g->StopEvent};
    for (;;) {
        LARGE_INTEGER interval = Relative(g->Controller->Config.MaxDataIntervall);
        NTSTATUS status =
            KeWaitForMultipleObjects(2, waits, WaitAny, Executive, KernelMode, FALSE, &interval, nullptr);
        if (status == STATUS_WAIT_0 + 1)
            break;
        if (status == STATUS_WAIT_0 && !ReceiveMessages(g, reader))
            break;
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---- Creation and stop ----

NTSTATUS StartThread(GatewayClient* g, PKSTART_ROUTINE routine, PVOID* thread)
{
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, g);
    if (!NT_SUCCESS(status))
        return status;
    status = ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, thread, nullptr);
    ZwClose(handle);
    return status;
}

void EndThread(PVOID* thread)
{
    if (!*thread)
        return;
    KeWaitForSingleObject(*thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(*thread);
    *thread = nullptr;
}

void FreeClient(CtrlExt* c, GatewayClient* g)
{
    if (!g)
        return;
    if (g->ReceiveBuffer)
        ExFreePoolWithTag(g->ReceiveBuffer, DRIVER_POOL_TAG);
    if (g->ServiceCopy)
        ExFreePoolWithTag(g->ServiceCopy, DRIVER_POOL_TAG);
    ExFreePoolWithTag(g, DRIVER_POOL_TAG);
    c->GatewayContext = nullptr;
}

// Ends the threads and the transport of a client and frees it.
void EndClient(CtrlExt* c, GatewayClient* g)
{
    KeSetEvent(&g->StopEvent, IO_NO_INCREMENT, FALSE);
    EndThread(&g->SendThread);
    EndThread(&g->ReceiveThread);
    TransportTearDown(&g->Transport);
    // Deferred calls the threads queued run before the devices can go.
    KeFlushQueuedDpcs();
    FreeClient(c, g);
}

} // namespace

NTSTATUS ClaimSlot(GatewayClient* g, GatewaySlot s, PIRP irp, SlotWork work, PUCHAR result, ULONG room,
                   ULONG sent, ULONG timeout)
{
    GatewayRequestSlot& slot = g->Slots[s];
    if (InterlockedCompareExchange(&slot.Busy, 1, 0) != 0)
        return STATUS_DEVICE_BUSY;
    slot.Work = work;
    slot.Result = result;
    slot.Room = room;
    slot.Sent = sent;
    InterlockedExchange(&slot.Remaining, timeout);
    // The routine goes in before the request is parked, both under the
    // client's lock: a cancel that takes the routine waits in it for the
    // lock and then finds the request; a completion takes the request only
    // with its routine in place. A cancel that came first ends it here.
    // The request is parked with a number of its own, under the same lock,
    // for a time-out that must not end it in place of the one before.
    KIRQL irql;
    KeAcquireSpinLock(&g->Lock, &irql);
    IoSetCancelRoutine(irp, CancelSlotRequest);
    const bool cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr);
    if (!cancelled) {
        IoMarkIrpPending(irp);
        InterlockedIncrement(&slot.Sequence);
        InterlockedExchangePointer(&slot.Request, irp);
    }
    KeReleaseSpinLock(&g->Lock, irql);
    if (!cancelled)
        return STATUS_PENDING;
    InterlockedExchange(&slot.Busy, 0);
    return STATUS_CANCELLED;
}

bool FinishSlot(GatewayClient* g, GatewaySlot s, NTSTATUS status, const UCHAR* data, ULONG length,
                bool boardLockHeld)
{
    PIRP irp = TakeRequest(g->Slots[s]);
    if (!irp)
        return false;
    // A cancel routine that is already running finds the slot empty and leaves the request.
    IoSetCancelRoutine(irp, nullptr);
    CompleteTaken(g, s, irp, status, data, length, boardLockHeld);
    return true;
}

bool FinishTimedOutSlot(GatewayClient* g, GatewaySlot s, LONG sequence)
{
    GatewayRequestSlot& slot = g->Slots[s];
    // ClaimSlot numbers and parks a request under this lock: while the
    // number is the one the tick saw, the slot holds that request or none.
    KIRQL irql;
    KeAcquireSpinLock(&g->Lock, &irql);
    PIRP irp = ReadAcquire(&slot.Sequence) == sequence ? TakeRequest(slot) : nullptr;
    KeReleaseSpinLock(&g->Lock, irql);
    if (!irp)
        return false;
    IoSetCancelRoutine(irp, nullptr);
    CompleteTaken(g, s, irp, STATUS_IO_TIMEOUT, nullptr, 0, false);
    return true;
}

void RenewServiceRead(GatewayClient* g)
{
    if (!ClientReady(g))
        return;
    if (InterlockedCompareExchange(&g->ServiceRead, static_cast<LONG>(ServiceReadState::Outstanding),
                                   static_cast<LONG>(ServiceReadState::Idle)) !=
        static_cast<LONG>(ServiceReadState::Idle))
        return;
    QueueServiceRead(g);
}

void ServiceReadTick(GatewayClient* g, ULONG elapsedMs)
{
    if (!ClientReady(g) || ReadAcquire(&g->ServiceRead) != static_cast<LONG>(ServiceReadState::Outstanding))
        return;
    const ULONG left = ReadULongAcquire(&g->ServiceReadLeft);
    if (left > elapsedMs) {
        InterlockedCompareExchange(&g->ServiceReadLeft, left - elapsedMs, left);
        return;
    }
    DbgPrint("%d: Tavlon/Gateway/Tick() - service read unanswered - asked again\n", g->Controller->BoardNumber);
    QueueServiceRead(g);
}

void ResponseTimedOut(GatewayClient* g)
{
    InterlockedIncrement(&g->RequestsTimedOut);
    const LONG generation = ReadAcquire(&g->Generation);
    if (!ClientReady(g) || InterlockedIncrement(&g->TimeoutsInARow) < kTimeoutsBeforeDrop)
        return;
    // Down at once, so that requests fail fast; the send thread disconnects.
    InterlockedExchange(&g->Ready, 0);
    InterlockedExchange(&g->DropWanted, generation + 1);
    KeSetEvent(&g->ConnectEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS GatewayClientCreate(CtrlExt* c)
{
    auto* g = static_cast<GatewayClient*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(GatewayClient), DRIVER_POOL_TAG));
    if (g) {
        RtlZeroMemory(g, sizeof *g);
        c->GatewayContext = g;
        g->ReceiveBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kMaxReceiveMessage, DRIVER_POOL_TAG));
        g->ServiceCopy = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kMaxReceiveMessage, DRIVER_POOL_TAG));
    }
    if (!g || !g->ReceiveBuffer || !g->ServiceCopy) {
        FreeClient(c, g);
        RegistrySetBoardConfigStatus(static_cast<USHORT>(c->BoardNumber), BOARD_STATUS_NO_MEMORY);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    g->Controller = c;
    g->Address = ParseAddress(c->GatewayIpText, sizeof c->GatewayIpText / sizeof(WCHAR));
    c->Config.GatewayIpAddress = g->Address;
    KeInitializeSpinLock(&g->Lock);
    KeInitializeMutex(&g->LinkMutex, 0);
    InitializeListHead(&g->Completed);
    KeInitializeDpc(&g->CompletionDpc, CompleteFinished, g);
    KeInitializeEvent(&g->SendEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&g->ReceiveEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&g->ConnectEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&g->StopEvent, NotificationEvent, FALSE);
    for (ULONG s = 0; s < SLOT_COUNT; ++s) {
        g->Slots[s].Handle = kHandles[s];
        g->Slots[s].DeviceHandle = kNoDeviceHandle;
        KeInitializeEvent(&g->Slots[s].Response, SynchronizationEvent, FALSE);
    }
    g->Transport.Owner = Globals().HardwareDevice;
    NTSTATUS status = TransportSetUp(&g->Transport, g);
    if (!NT_SUCCESS(status)) {
        const bool memory = status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_NO_MEMORY;
        WriteStatus(g, memory ? BOARD_STATUS_NO_MEMORY : BOARD_STATUS_TCPIP_ERROR);
        TransportTearDown(&g->Transport);
        FreeClient(c, g);
        return status;
    }
    status = StartThread(g, SendThread, &g->SendThread);
    if (NT_SUCCESS(status))
        status = StartThread(g, ReceiveThread, &g->ReceiveThread);
    if (!NT_SUCCESS(status)) {
        WriteStatus(g, BOARD_STATUS_NO_MEMORY);
        EndClient(c, g);
        return status;
    }
    return STATUS_SUCCESS;
}

void GatewayClientStop(CtrlExt* c)
{
    GatewayClient* g = ClientOf(c);
    if (!g)
        return;
    FailAllSlots(g, STATUS_CANCELLED);
    EndClient(c, g);
}

} // namespace tavlon
