// The Service device of a forwarded board: each V5 write is converted and,
// by its ConvertAction, written to the V6 service device, carried out as a
// control request on the V6 event device, answered by a local confirmation,
// or refused; each V6 confirmation, indication and event is converted into
// a V5 block for a waiting V5 read. One V5 request is carried out at a time.
//
// Hand-offs: a V6 result (read state) or event record (event state) that
// waits, and the queued V5 reads, meet under the queue lock, so each result
// goes to exactly one read whichever side comes second. Completion and
// cancel routines take the queue lock only; control completions finish in
// a work item, which may take the channel mutex.
#include "Drivers/HardwareDriver/ForwardingPaths.h"

namespace tavlon {
namespace {

constexpr ULONG kTick = 10;
constexpr ULONG kForever = 0xFFFFFFFFu;
constexpr ULONG kCustomerBit = 0x20000000u;

ForwardingState& F(CtrlExt* c) { return c->Fwd; }

ULONG ReadLength(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length; }
ULONG WriteLength(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length; }

// The V6 result of a failed status, 0 for a status of another kind.
ULONG V6Result(NTSTATUS status)
{
    const ULONG s = static_cast<ULONG>(status);
    return (s & kCustomerBit) ? (s & 0x1FFFFFFFu) : 0;
}

// ---- Write holds: a V5 write frees the service path when all it waits for is done ----

void HoldWrite(CtrlExt* c, ULONG holds) { InterlockedExchange(&F(c).WriteHolds, holds); }

void ReleaseWriteHold(CtrlExt* c)
{
    if (InterlockedDecrement(&F(c).WriteHolds) == 0)
        InterlockedExchange(&F(c).WriteFree, 1u);
}

void FreeWrite(CtrlExt* c)
{
    HoldWrite(c, 0);
    InterlockedExchange(&F(c).WriteFree, 1u);
}

// ---- Queued V5 reads ----

void CancelForwardedRead(PDEVICE_OBJECT device, PIRP irp);

ULONG QueueRead(CtrlExt* c, PIRP irp, ULONG remaining, bool atHead)
{
    return Enqueue(c, &c->ReadQueue, irp, remaining, STATUS_TIMEOUT, atHead, CancelForwardedRead);
}

// Under the queue lock: when `state` says a result waits and a queued read
// can be had, the read comes out of the queue and the state goes to `next`.
PIRP TakeForWaiting(CtrlExt* c, volatile ULONG* state, ULONG next)
{
    KIRQL irql;
    KeAcquireSpinLock(&c->QueueLock, &irql);
    PIRP found = nullptr;
    if (ReadULongAcquire(state) == FWD_WAITING) {
        for (PLIST_ENTRY entry = c->ReadQueue.Flink; entry != &c->ReadQueue; entry = entry->Flink) {
            PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
            if (!IoSetCancelRoutine(irp, nullptr))
                continue;
            RemoveEntryList(entry);
            ChangeWaiting(c, &c->ReadQueue, -1);
            found = irp;
            InterlockedExchange(state, next);
            break;
        }
    }
    KeReleaseSpinLock(&c->QueueLock, irql);
    return found;
}

// Under the queue lock: takes a waiting result for a read in hand.
bool ClaimWaiting(CtrlExt* c, volatile ULONG* state, ULONG next)
{
    KIRQL irql;
    KeAcquireSpinLock(&c->QueueLock, &irql);
    const bool claimed = ReadULongAcquire(state) == FWD_WAITING;
    if (claimed)
        InterlockedExchange(state, next);
    KeReleaseSpinLock(&c->QueueLock, irql);
    return claimed;
}

// ---- Building V5 blocks ----

struct Outcome {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG bytes = 0;
    bool delivered = false;
};

// A block dropped because the read was too short: counted and logged.
Outcome Dropped(CtrlExt* c, const char* where)
{
    DbgPrint("Tavlon/Ristel/%s() - ConvertAction=ERROR_STATUS_BUFFER_TOO_SMALL\n", where);
    CountStatistic(c, STAT_SERVICE_READ_ERRORS);
    return {STATUS_BUFFER_TOO_SMALL, 0, true};
}

void OutputOf(PIRP irp, ConversionContext* ctx)
{
    PUCHAR out = UserBuffer(irp);
    const ULONG room = ReadLength(irp);
    ctx->OutHeader = reinterpret_cast<service_descr*>(out);
    ctx->OutData = out ? out + sizeof(service_descr) : nullptr;
    ctx->BufferSize = static_cast<USHORT>(out ? (room < 0xFFFF ? room : 0xFFFF) : 0);
}

Outcome Delivered(ConvertAction action, const ConversionContext& ctx, CtrlExt* c, const char* where)
{
    switch (action) {
    case CONVERT_ACTION_LOCAL_ERROR: return {};
    case CONVERT_ACTION_LOCAL_CONFIRMATION: return {STATUS_SUCCESS, ctx.OutLength, true};
    case ERROR_STATUS_BUFFER_TOO_SMALL: return Dropped(c, where);
    default:
        DbgPrint("Tavlon/Ristel/%s() - unhandled ConvertAction=%x\n", where, action);
        return {STATUS_INVALID_DEVICE_REQUEST, 0, true};
    }
}

// The first entry of the last V6 read block as a V5 block for the read.
Outcome ServiceHandleConfirmation(CtrlExt* c, PIRP irp)
{
    ForwardingState& f = F(c);
    constexpr ULONG kEntry = V6_READ_BLOCK_HEADER_SIZE;
    constexpr ULONG kData = kEntry + V6_SERVICE_DESCR_SIZE;
    const auto* block = reinterpret_cast<const v6_service_read_block*>(f.ServiceReadBuffer);
    if (f.ReadBytes < kData || block->Count == 0)
        return {};
    ConversionContext ctx{};
    ctx.V6Header = reinterpret_cast<v6_service_descr*>(f.ServiceReadBuffer + kEntry);
    ctx.V6Data = f.ServiceReadBuffer + kData;
    const ULONG present = (f.ReadBytes < FWD_SERVICE_READ_BUFFER_SIZE ? f.ReadBytes : FWD_SERVICE_READ_BUFFER_SIZE) - kData;
    ctx.V6DataLength = ctx.V6Header->DataLength < present ? ctx.V6Header->DataLength : present;
    OutputOf(irp, &ctx);
    const ConvertAction action = convert_service_v6_to_v5(c->BoardNumber, &ctx);
    if (action == CONVERT_ACTION_SET_OPERATION_MODE) {
        KeSetEvent(&f.ModeRequest, IO_NO_INCREMENT, FALSE);
        return {};
    }
    return Delivered(action, ctx, c, "ServiceHandleConfirmation");
}

Outcome ServiceHandleEvent(CtrlExt* c, PIRP irp)
{
    ForwardingState& f = F(c);
    ConversionContext ctx{};
    ctx.V6Data = f.EventReadBuffer;
    ctx.V6DataLength = f.EventReadSize;
    OutputOf(irp, &ctx);
    return Delivered(convert_event_v6_to_v5(c->BoardNumber, &ctx), ctx, c, "ServiceHandleEvent");
}

bool EventBitsLeft(CtrlExt* c) { return reinterpret_cast<const v6_event_record*>(F(c).EventReadBuffer)->ResultBits != 0; }

// The local confirmation for a read; a read too short drops it (counted, logged).
Outcome LocalConfirmationFor(CtrlExt* c, PIRP irp, const char* where)
{
    ForwardingState& f = F(c);
    PUCHAR out = UserBuffer(irp);
    if (!out || ReadLength(irp) < f.LocalConfirmationLength) {
        DbgPrint("Tavlon/%s - LocalConfirmation - leave - Status=STATUS_BUFFER_TOO_SMALL pIrp=%p\n", where, irp);
        CountStatistic(c, STAT_SERVICE_READ_ERRORS);
        return {STATUS_BUFFER_TOO_SMALL, 0, true};
    }
    RtlCopyMemory(out, f.LocalConfirmationBuffer, f.LocalConfirmationLength);
    return {STATUS_SUCCESS, f.LocalConfirmationLength, true};
}

// Under the channel mutex: the local confirmation goes to the first queued
// read, or waits for the next read.
void ServiceReadCompleteLocalConfirmation(CtrlExt* c)
{
    PIRP irp = Dequeue(c, &c->ReadQueue);
    if (!irp) {
        InterlockedExchange(&F(c).LocalConfirmationReady, 1u);
        return;
    }
    const Outcome o = LocalConfirmationFor(c, irp, "Ristel/Service/ServiceReadCompleteLocalConfirmation()");
    ReleaseWriteHold(c);
    CompleteRequest(irp, o.status, o.bytes);
}

// A control request that failed: its local confirmation becomes negative
// and carries the V5 error number.
void MakeConfirmationNegative(CtrlExt* c, NTSTATUS v5Status)
{
    ForwardingState& f = F(c);
    auto* h = reinterpret_cast<service_descr*>(f.LocalConfirmationBuffer);
    h->result = 1;
    if (f.LocalConfirmationLength < sizeof(service_descr) + 2)
        f.LocalConfirmationLength = sizeof(service_descr) + 2;
    const ULONG code = static_cast<ULONG>(v5Status) & 0xFFFF;
    f.LocalConfirmationBuffer[sizeof(service_descr)] = static_cast<UCHAR>(code);
    f.LocalConfirmationBuffer[sizeof(service_descr) + 1] = static_cast<UCHAR>(code >> 8);
}

// ---- Results of V6 reads for V5 reads ----

// A V6 read result (or stored error) for a read taken from the queue or in hand.
Outcome ResultFor(CtrlExt* c, PIRP irp)
{
    const NTSTATUS stored = InterlockedExchange(&F(c).ServiceError, STATUS_SUCCESS);
    if (stored != STATUS_SUCCESS) {
        DbgPrint("Tavlon/RistelServiceRead() - TelegramReceived - Error=%x Irp=%p\n", stored, irp);
        return {stored, 0, true};
    }
    return ServiceHandleConfirmation(c, irp);
}

// The hand-offs below run in completion routines too: a V5 read ends only
// after the board's state is settled, since its end may let the driver unload.

// A waiting V6 result goes to the oldest queued read; a result that gives
// no block leaves the read queued at the head. The next V6 read goes out.
void HandOffRead(CtrlExt* c)
{
    PIRP irp = TakeForWaiting(c, &F(c).ReadState, FWD_IDLE);
    if (!irp)
        return;
    const ULONG remaining = Remaining(irp);
    const Outcome o = ResultFor(c, irp);
    if (!o.delivered)
        QueueRead(c, irp, remaining, true);
    KeSetEvent(&F(c).ReadWake, IO_NO_INCREMENT, FALSE);
    if (o.delivered)
        CompleteRequest(irp, o.status, o.bytes);
}

// A failed event wait brings no record: the next wait goes out at the next
// tick, so a V6 side that fails every wait is asked at most once a tick.
void WaitAgainAtTick(CtrlExt* c)
{
    InterlockedExchange(&F(c).EventState, ULONG{FWD_IDLE});
    InterlockedExchange(&F(c).EventRetry, 1u);
}

// A waiting event record goes to queued reads, part by part, while both
// last; the reads that got a block end in order once the record is done.
// A failed wait instead ends the oldest queued read with its status.
void HandOffEvent(CtrlExt* c)
{
    ForwardingState& f = F(c);
    LIST_ENTRY delivered;
    InitializeListHead(&delivered);
    while (PIRP irp = TakeForWaiting(c, &f.EventState, FWD_OUTSTANDING)) {
        const NTSTATUS failed = InterlockedExchange(&f.EventError, STATUS_SUCCESS);
        if (failed != STATUS_SUCCESS) {
            irp->IoStatus.Status = failed;
            irp->IoStatus.Information = 0;
            InsertTailList(&delivered, &irp->Tail.Overlay.ListEntry);
            WaitAgainAtTick(c);
            break;
        }
        const ULONG remaining = Remaining(irp);
        const Outcome o = ServiceHandleEvent(c, irp);
        if (o.delivered) {
            irp->IoStatus.Status = o.status;
            irp->IoStatus.Information = o.bytes;
            InsertTailList(&delivered, &irp->Tail.Overlay.ListEntry);
        } else {
            QueueRead(c, irp, remaining, true);
        }
        if (!EventBitsLeft(c)) {
            InterlockedExchange(&f.EventState, ULONG{FWD_IDLE});
            KeSetEvent(&f.EventWake, IO_NO_INCREMENT, FALSE);
            break;
        }
        InterlockedExchange(&f.EventState, ULONG{FWD_WAITING});
    }
    while (!IsListEmpty(&delivered)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&delivered), IRP, Tail.Overlay.ListEntry);
        CompleteRequest(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

// A failed wait not yet reported belongs to the channel it failed on: a
// channel opened anew starts without it.
void DropFailedWait(CtrlExt* c)
{
    ForwardingState& f = F(c);
    KIRQL irql;
    KeAcquireSpinLock(&c->QueueLock, &irql);
    if (ReadULongAcquire(&f.EventState) == FWD_WAITING &&
        InterlockedExchange(&f.EventError, STATUS_SUCCESS) != STATUS_SUCCESS)
        InterlockedExchange(&f.EventState, ULONG{FWD_IDLE});
    KeReleaseSpinLock(&c->QueueLock, irql);
}

// ---- Completions (any context up to DISPATCH_LEVEL: no mutex here) ----

NTSTATUS ServiceReadCompletionRoutine(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* c = static_cast<CtrlExt*>(context);
    ForwardingState& f = F(c);
    ULONG bytes = 0;
    const NTSTATUS status = EndTransfer(irp, &bytes);
    if (NT_SUCCESS(status)) {
        f.ReadBytes = bytes;
        InterlockedExchange(&f.ReadState, ULONG{FWD_WAITING});
        HandOffRead(c);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    const ULONG result = V6Result(status);
    if (ReadULongAcquire(&f.ChannelState) != CHANNEL_OPEN) {
        // The channel closed under the read: nothing to report.
        InterlockedExchange(&f.ReadState, ULONG{FWD_IDLE});
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (result == VESK_ERR_FATAL_ERROR) {
        DbgPrint("Tavlon/Ristel/Service/ServiceReadCompletionRoutine()  - Fatal-Error-Received\n");
        InterlockedExchange(&f.FatalError, 1u);
        // Reads waiting now end at once; the next read learns it too. The
        // channel answers nothing but this until it is opened again.
        InterlockedExchange(&f.ReadState, ULONG{FWD_IDLE});
        RistelCancelWalk(c, IfErrorStatus(E_IF_FATAL_ERROR), nullptr);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (result == vesk_no_service_con_received || result == vesk_no_service_ind_received) {
        // Sent again at the next tick, so a V6 side that keeps answering this does not spin.
        InterlockedExchange(&f.ReadState, ULONG{FWD_IDLE});
        InterlockedExchange(&f.ReadRetry, 1u);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    const NTSTATUS mapped = convert_status_v6_to_v5(status);
    if (PIRP waiting = Dequeue(c, &c->ReadQueue)) {
        DbgPrint("Tavlon/Ristel/Service/ServiceReadCompletionRoutine() - leave - Read-Error %x %x\n", status, mapped);
        CountStatistic(c, STAT_SERVICE_READ_ERRORS);
        InterlockedExchange(&f.ReadState, ULONG{FWD_IDLE});
        KeSetEvent(&f.ReadWake, IO_NO_INCREMENT, FALSE);
        CompleteRequest(waiting, mapped, 0);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    DbgPrint("Tavlon/Ristel/Service/ServiceReadCompletionRoutine() - leave - Read-Error-Store %x %x\n", status, mapped);
    InterlockedExchange(&f.ServiceError, mapped);
    InterlockedExchange(&f.ReadState, ULONG{FWD_WAITING});
    HandOffRead(c);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ServiceWriteCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* c = static_cast<CtrlExt*>(context);
    ForwardingState& f = F(c);
    ULONG bytes = 0;
    const NTSTATUS status = EndTransfer(irp, &bytes);
    if (V6Result(status) == VESK_ERR_FATAL_ERROR)
        InterlockedExchange(&f.FatalError, 1u);
    PIRP write = f.PendingServiceRequest;
    f.PendingServiceRequest = nullptr;
    const NTSTATUS mapped = convert_status_v6_to_v5(status);
    if (!NT_SUCCESS(mapped))
        CountStatistic(c, STAT_SERVICE_WRITE_ERRORS);
    ReleaseWriteHold(c);
    if (write)
        CompleteRequest(write, mapped, NT_SUCCESS(mapped) ? WriteLength(write) : 0);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// At PASSIVE_LEVEL: the channel is armed after a successful open, the local
// confirmation (negative when the request failed) is handed on, and the V5
// write ends.
void FinishControl(PDEVICE_OBJECT, PVOID context)
{
    auto* c = static_cast<CtrlExt*>(context);
    ForwardingState& f = F(c);
    const NTSTATUS status = f.ControlStatus;
    const bool ok = NT_SUCCESS(status);
    if (ok && f.ControlCode == IOCTL_KOLMA_OPEN_CHANNEL &&
        InterlockedCompareExchange(&f.ChannelState, ULONG{CHANNEL_OPEN}, ULONG{CHANNEL_OPEN_REQUESTED}) ==
            CHANNEL_OPEN_REQUESTED) {
        InterlockedExchange(&f.ServiceError, STATUS_SUCCESS);
        InterlockedExchange(&f.FatalError, 0u);
        DropFailedWait(c);
        ArmChannel(c);
    }
    if (!ok && f.ControlCode == IOCTL_KOLMA_SET_OPERATION_MODE) {
        // No mode event will answer: the request's marks go.
        if (ConversionState* s = ConversionStateOf(c->BoardNumber)) {
            s->Board.EventConfirmationPending = 0;
            s->Board.ExitPending = 0;
        }
    }
    const NTSTATUS mapped = convert_status_v6_to_v5(status);
    PIRP write;
    {
        ChannelLock lock(c);
        write = f.PendingControlRequest;
        f.PendingControlRequest = nullptr;
        if (f.ControlConfirms) {
            if (!ok)
                MakeConfirmationNegative(c, mapped);
            ServiceReadCompleteLocalConfirmation(c);
        }
    }
    // With a local confirmation the outcome is in it; otherwise in the write's status.
    const NTSTATUS writeStatus = f.ControlConfirms ? STATUS_SUCCESS : mapped;
    ReleaseWriteHold(c);
    if (write)
        CompleteRequest(write, writeStatus, NT_SUCCESS(writeStatus) ? WriteLength(write) : 0);
}

NTSTATUS ControlCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* c = static_cast<CtrlExt*>(context);
    c->Fwd.ControlStatus = irp->IoStatus.Status;
    IoFreeIrp(irp);
    IoQueueWorkItem(c->Fwd.ControlWork, FinishControl, DelayedWorkQueue, c);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- The request path ----

// Sends the control request of a V5 write whose input the converter built in
// the V6 data area; the write ends when it has completed.
NTSTATUS SendControl(CtrlExt* c, PIRP write, ULONG code, const UCHAR* input, ULONG inLength, bool confirms)
{
    ForwardingState& f = F(c);
    f.ControlCode = code;
    f.ControlConfirms = confirms;
    HoldWrite(c, confirms ? 2 : 1);
    IoMarkIrpPending(write);
    f.PendingControlRequest = write;
    if (inLength)
        RtlCopyMemory(f.EventWriteBuffer, input, inLength);
    bool sent = false;
    const NTSTATUS status = EventIoControl(c, code, f.EventWriteBuffer, inLength, 0, ControlCompletion, &sent);
    if (!sent) {
        f.PendingControlRequest = nullptr;
        FreeWrite(c);
        CompleteRequest(write, status, 0);
    }
    return STATUS_PENDING;
}

NTSTATUS ServiceHandleRequest(CtrlExt* c, PIRP irp)
{
    ForwardingState& f = F(c);
    PUCHAR data = UserBuffer(irp);
    if (!data) {
        FreeWrite(c);
        return STATUS_INVALID_PARAMETER;
    }
    ConversionContext ctx{};
    ctx.V5Header = reinterpret_cast<service_descr*>(data);
    ctx.V5Data = data + sizeof(service_descr);
    ctx.V5DataLength = WriteLength(irp) - sizeof(service_descr);
    ctx.V6Header = reinterpret_cast<v6_service_descr*>(f.ServiceWriteBuffer);
    ctx.V6Data = f.ServiceWriteBuffer + V6_SERVICE_DESCR_SIZE;
    ctx.OutHeader = reinterpret_cast<service_descr*>(f.LocalConfirmationBuffer);
    ctx.OutData = f.LocalConfirmationBuffer + sizeof(service_descr);
    ctx.BufferSize = FWD_LOCAL_CONFIRMATION_BUFFER_SIZE;

    ChannelLock lock(c);
    const ConvertAction action = convert_service_v5_to_v6(c->BoardNumber, &ctx);
    f.LocalConfirmationLength = ctx.OutLength;
    const PUCHAR control = ctx.V6Data;
    switch (action) {
    case CONVERT_ACTION_LOCAL_ERROR:
        FreeWrite(c);
        CountStatistic(c, STAT_SERVICE_WRITE_ERRORS);
        return ctx.V5Error ? IfErrorStatus(ctx.V5Error) : STATUS_SUCCESS;
    case CONVERT_ACTION_LOCAL_CONFIRMATION:
        HoldWrite(c, 1);
        ServiceReadCompleteLocalConfirmation(c);
        irp->IoStatus.Information = WriteLength(irp);
        return STATUS_SUCCESS;
    case CONVERT_ACTION_SEND: {
        HoldWrite(c, 1);
        f.PendingServiceRequest = irp;
        IoMarkIrpPending(irp);
        bool sent = false;
        const NTSTATUS status = ServiceTransfer(c, IRP_MJ_WRITE, f.ServiceWriteBuffer, ctx.V6EntryLength,
                                                ServiceWriteCompletion, "ServiceWriteFile", &sent);
        if (!sent) {
            f.PendingServiceRequest = nullptr;
            FreeWrite(c);
            CompleteRequest(irp, status, 0);
        }
        return STATUS_PENDING;
    }
    case CONVERT_ACTION_OPEN_CHANNEL:
        InterlockedExchange(&f.ChannelState, ULONG{CHANNEL_OPEN_REQUESTED});
        return SendControl(c, irp, IOCTL_KOLMA_OPEN_CHANNEL, control, sizeof(v6_channel_open), true);
    case CONVERT_ACTION_CLOSE_CHANNEL:
        InterlockedExchange(&f.ChannelState, ULONG{CHANNEL_CLOSED});
        return SendControl(c, irp, IOCTL_KOLMA_CLOSE_CHANNEL, control, 0, true);
    case CONVERT_ACTION_SET_OPERATION_MODE:
        return SendControl(c, irp, IOCTL_KOLMA_SET_OPERATION_MODE, control, sizeof(ULONG), false);
    case CONVERT_ACTION_LOCAL_CONFIRMATION_SET_OPERATION_MODE:
        return SendControl(c, irp, IOCTL_KOLMA_SET_OPERATION_MODE, control, sizeof(ULONG), true);
    case CONVERT_ACTION_LOCAL_CONFIRMATION_SET_SLAVE_STATE:
        return SendControl(c, irp, IOCTL_KOLMA_SET_SLAVE_STATE, control, sizeof(v6_slave_state), true);
    case CONVERT_ACTION_LOCAL_CONFIRMATION_FLUSH_HISTORY:
        return SendControl(c, irp, IOCTL_KOLMA_FLUSH_SLAVE_DIAG_HISTORY, control, 0, true);
    case CONVERT_ACTION_LOCAL_CONFIRMATION_GLOBAL_CONTROL:
        return SendControl(c, irp, IOCTL_KOLMA_SET_GLOBAL_CONTROL, control, sizeof(v6_global_control), true);
    case ERROR_STATUS_BUFFER_TOO_SMALL:
        DbgPrint("Tavlon/Ristel/ServiceHandleRequest() - ConvertAction=ERROR_STATUS_BUFFER_TOO_SMALL\n");
        FreeWrite(c);
        return STATUS_BUFFER_TOO_SMALL;
    default:
        DbgPrint("Tavlon/Ristel/ServiceHandleRequest() - unknown ConvertAction=%x\n", action);
        FreeWrite(c);
        return IfErrorStatus(E_IF_INVALID_STATE);
    }
}

// ---- The read path (the channel mutex held) ----

NTSTATUS Complete(PIRP irp, const Outcome& o)
{
    irp->IoStatus.Information = o.bytes;
    return o.status;
}

NTSTATUS ServeRead(CtrlExt* c, PIRP irp)
{
    ForwardingState& f = F(c);
    // A waiting event record, or a failed wait, first.
    if (ClaimWaiting(c, &f.EventState, FWD_OUTSTANDING)) {
        const NTSTATUS failed = InterlockedExchange(&f.EventError, STATUS_SUCCESS);
        if (failed != STATUS_SUCCESS) {
            DbgPrint("Tavlon/RistelServiceRead() - EventReceived - ServiceError=%x Irp=%p\n", failed, irp);
            WaitAgainAtTick(c);
            return failed;
        }
        const Outcome o = ServiceHandleEvent(c, irp);
        if (EventBitsLeft(c)) {
            InterlockedExchange(&f.EventState, ULONG{FWD_WAITING});
        } else {
            InterlockedExchange(&f.EventState, ULONG{FWD_IDLE});
            KeSetEvent(&f.EventWake, IO_NO_INCREMENT, FALSE);
        }
        return Complete(irp, o);
    }
    if (InterlockedExchange(&f.LocalConfirmationReady, 0u)) {
        const Outcome o = LocalConfirmationFor(c, irp, "RistelServiceRead()");
        ReleaseWriteHold(c);
        return Complete(irp, o);
    }
    NTSTATUS status;
    if (c->ReadTimeout != 0) {
        NoteMostWaiting(c, STAT_SERVICE_READS_WAITING_MAX, QueueRead(c, irp, c->ReadTimeout, false));
        // A result that came while this read was being queued goes to it now.
        HandOffRead(c);
        HandOffEvent(c);
        status = STATUS_PENDING;
    } else if (ClaimWaiting(c, &f.ReadState, FWD_IDLE)) {
        status = Complete(irp, ResultFor(c, irp));
    } else {
        CountStatistic(c, STAT_SERVICE_READS_EMPTY);
        status = STATUS_SUCCESS;
    }
    KeSetEvent(&f.ReadWake, IO_NO_INCREMENT, FALSE);
    return status;
}

void CancelForwardedRead(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PDEVICE_EXTENSION e = DeviceExtension(device);
    CtrlExt* c = e->Valid ? ControllerExtension(e->Controller) : nullptr;
    bool found = false;
    if (c) {
        KIRQL irql;
        KeAcquireSpinLock(&c->QueueLock, &irql);
        for (PLIST_ENTRY entry = c->ReadQueue.Flink; entry != &c->ReadQueue; entry = entry->Flink) {
            if (entry != &irp->Tail.Overlay.ListEntry)
                continue;
            RemoveEntryList(entry);
            ChangeWaiting(c, &c->ReadQueue, -1);
            found = true;
            break;
        }
        KeReleaseSpinLock(&c->QueueLock, irql);
    }
    if (found)
        CompleteRequest(irp, STATUS_TIMEOUT, 0);
}

} // namespace

void RistelCancelWalk(CtrlExt* c, NTSTATUS status, PFILE_OBJECT fileObject)
{
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL irql;
    KeAcquireSpinLock(&c->QueueLock, &irql);
    const ULONG count = TakeQueued(&c->ReadQueue, fileObject, &taken);
    ChangeWaiting(c, &c->ReadQueue, -static_cast<LONG>(count));
    KeReleaseSpinLock(&c->QueueLock, irql);
    while (!IsListEmpty(&taken))
        CompleteRequest(CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry), status, 0);
}

void ServiceReadFile(CtrlExt* c)
{
    ForwardingState& f = F(c);
    bool sent = false;
    ServiceTransfer(c, IRP_MJ_READ, f.ServiceReadBuffer, FWD_SERVICE_READ_BUFFER_SIZE, ServiceReadCompletionRoutine,
                    "ServiceReadFile", &sent);
}

NTSTATUS EventWaitCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* c = static_cast<CtrlExt*>(context);
    ForwardingState& f = F(c);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    if (!NT_SUCCESS(status)) {
        if (ReadULongAcquire(&f.ChannelState) != CHANNEL_OPEN) {
            // The channel closed under the wait: nothing to report.
            InterlockedExchange(&f.EventState, ULONG{FWD_IDLE});
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        const ULONG result = V6Result(status);
        if (result != 0 && result < VESK_ERR_FATAL_ERROR) {
            // Nothing yet: asked again at the next tick.
            WaitAgainAtTick(c);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        // Any other failure is the application's to see, in the oldest
        // queued read or the next one.
        const NTSTATUS mapped = convert_status_v6_to_v5(status);
        DbgPrint("Tavlon/Ristel/Service/EventWaitCompletion() - wait failed Status=%x %x\n", status, mapped);
        InterlockedExchange(&f.EventError, mapped);
        InterlockedExchange(&f.EventState, ULONG{FWD_WAITING});
        HandOffEvent(c);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (EventBitsLeft(c)) {
        InterlockedExchange(&f.EventState, ULONG{FWD_WAITING});
        HandOffEvent(c);
    } else {
        InterlockedExchange(&f.EventState, ULONG{FWD_IDLE});
        KeSetEvent(&f.EventWake, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- Entry points of the dispatch routines ----

NTSTATUS RistelServiceWrite(CtrlExt* c, PIRP irp)
{
    if (WriteLength(irp) < sizeof(service_descr)) {
        DbgPrint("Tavlon/RistelServiceWrite() - leave - Status=STATUS_BUFFER_TOO_SMALL\n");
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (InterlockedExchange(&F(c).WriteFree, 0u) == 0) {
        DbgPrint("Tavlon/RistelServiceWrite() - leave - Status=E_IF_NO_PARALLEL_SERVICES\n");
        return IfErrorStatus(E_IF_NO_PARALLEL_SERVICES);
    }
    return ServiceHandleRequest(c, irp);
}

NTSTATUS RistelServiceRead(CtrlExt* c, PIRP irp)
{
    if (ReadLength(irp) < sizeof(service_descr)) {
        DbgPrint("Tavlon/RistelServiceRead() - leave - Status=STATUS_BUFFER_TOO_SMALL\n");
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (InterlockedExchange(&F(c).FatalError, 0u)) {
        RistelCancelWalk(c, IfErrorStatus(E_IF_FATAL_ERROR), nullptr);
        DbgPrint("Tavlon/RistelServiceRead() leave with EXCEPTION\n");
        return IfErrorStatus(E_IF_FATAL_ERROR);
    }
    ChannelLock lock(c);
    return ServeRead(c, irp);
}

NTSTATUS RistelServiceDeviceControl(CtrlExt* c, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* buffer = static_cast<service_timeouts*>(irp->AssociatedIrp.SystemBuffer);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KOLMA_GET_TIMEOUTS:
        if (!buffer || stack->Parameters.DeviceIoControl.OutputBufferLength != sizeof(service_timeouts))
            return STATUS_BUFFER_TOO_SMALL;
        buffer->read_timeout = c->ReadTimeout;
        buffer->write_timeout = c->WriteTimeout;
        irp->IoStatus.Information = sizeof(service_timeouts);
        return STATUS_SUCCESS;
    case IOCTL_KOLMA_SET_TIMEOUTS:
        if (!buffer || stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(service_timeouts))
            return STATUS_BUFFER_TOO_SMALL;
        // A forwarded write never waits for the one before it.
        c->ReadTimeout = buffer->read_timeout;
        c->WriteTimeout = 0;
        return STATUS_SUCCESS;
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

void RistelServiceTick(PKDPC, PVOID deferredContext, PVOID, PVOID)
{
    CtrlExt* c = ControllerExtension(static_cast<PCONTROLLER_OBJECT>(deferredContext));
    if (!c)
        return;
    ForwardingState& f = F(c);
    LIST_ENTRY expired;
    InitializeListHead(&expired);
    KIRQL irql;
    KeAcquireSpinLock(&c->QueueLock, &irql);
    for (PLIST_ENTRY entry = c->ReadQueue.Flink, next; entry != &c->ReadQueue; entry = next) {
        next = entry->Flink;
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        const ULONG remaining = Remaining(irp);
        if (remaining == kForever)
            continue;
        if (remaining > kTick) {
            SetRemaining(irp, remaining - kTick);
            continue;
        }
        if (!IoSetCancelRoutine(irp, nullptr))
            continue;
        RemoveEntryList(entry);
        ChangeWaiting(c, &c->ReadQueue, -1);
        InsertTailList(&expired, entry);
    }
    KeReleaseSpinLock(&c->QueueLock, irql);
    while (!IsListEmpty(&expired)) {
        CountStatistic(c, STAT_SERVICE_READS_EMPTY);
        CompleteRequest(CONTAINING_RECORD(RemoveHeadList(&expired), IRP, Tail.Overlay.ListEntry), STATUS_TIMEOUT, 0);
    }
    if (InterlockedExchange(&f.ReadRetry, 0u))
        KeSetEvent(&f.ReadWake, IO_NO_INCREMENT, FALSE);
    if (InterlockedExchange(&f.EventRetry, 0u))
        KeSetEvent(&f.EventWake, IO_NO_INCREMENT, FALSE);
    if (ReadULongAcquire(&c->Started) && ReadULongAcquire(&f.TickRunning))
        StartServiceTick(c);
}

} // namespace tavlon
