// The analyzer device: the interrupt routine copies each telegram record the
// controller reports into a 1 MB host ring at once (it is the ring's only
// writer; the indexes are read and written with acquire/release); when the
// ring is full the record stays on the board and is taken again once a read
// made room. Applications read the records one by one, send requests and get
// answers. A waiting read and a waiting send are parked in one slot each and
// taken by an atomic exchange, so completion, the cancel routine, the 1 s I/O
// timer (the time-out) and cleanup never complete one twice. Request 253
// restarts the analyzer; a send of exactly 12 bytes writes no data whatever
// its header says.
#include "Drivers/HardwareDriver/Analyzer.h"

namespace tavlon {

namespace {

constexpr ULONG kRingSize = 0x100000;
// Each ring entry starts with 8 bytes: the ring offset of the next entry, then the record's
// length.
constexpr ULONG kEntryPrefix = 8;
constexpr ULONG kHeader = ANALYZER_HEADER_SIZE;
constexpr ULONG A_REQUEST = 0;
constexpr ULONG A_RECORD = 12;
constexpr ULONG A_TAKEN_32 = 16;
constexpr ULONG A_TAKEN_16 = 22;
constexpr ULONG A_HOST_TOGGLE = 24;
constexpr ULONG A_CONTROLLER_TOGGLE = 26;
// An event is pending while the host and controller toggle words differ in its bit; the host
// acknowledges it by flipping its own bit back into line.
constexpr USHORT EV_REQUEST = 1u << 0;
constexpr USHORT EV_RECORD_ACK = (1u << 1) | (1u << 8);
constexpr USHORT EV_RECORD = 1u << 8;
constexpr USHORT EV_ANSWER = 1u << 9;
constexpr ULONG kTimerTickMs = 1000;
constexpr ULONG kRestartTimeoutMs = 1000;
// The largest ULONG: Timeout < Elapsed cannot become true, so parked requests wait without a time
// limit.
constexpr ULONG kNoTimeout = 0xFFFFFFFF;

// Pairing a release store with an acquire load means a reader that sees the new WriteIndex also
// sees the entry bytes written before it.
ULONG Load(const volatile ULONG* p) { return ReadULongAcquire(p); }
void Store(volatile ULONG* p, ULONG v) { WriteULongRelease(p, v); }
// The exchange hands the parked IRP to exactly one caller, and every later caller gets null.
PIRP TakeSlot(PIRP volatile* slot) { return InterlockedExchangePointer(slot, nullptr); }
// Empties the slot only if it still holds this IRP, so the cancel routine never takes a request
// that another path has already taken.
bool TakeSlotIf(PIRP volatile* slot, PIRP irp)
{
    return InterlockedCompareExchangePointer(slot, nullptr, irp) == irp;
}

bool InsideDpram(CtrlExt* c, ULONG offset, ULONG length)
{
    // Checking offset < size first lets length <= size - offset stand in for offset + length <=
    // size without overflow. Example: size 0x4000, offset 0x3FF0, length 0x20 fails, since 0x20 >
    // 0x10.
    return offset < c->UsableSize && length <= c->UsableSize - offset;
}

void ToggleHost(CtrlExt* c, USHORT bits) { DpramWrite16(c, A_HOST_TOGGLE, DpramRead16(c, A_HOST_TOGGLE) ^ bits); }
USHORT Events(CtrlExt* c) { return DpramRead16(c, A_HOST_TOGGLE) ^ DpramRead16(c, A_CONTROLLER_TOGGLE); }

// The 8-byte prefix plus the record, rounded up to a multiple of 4. Length 12 gives (12 + 11) & ~3
// = 20; length 13 gives 24.
ULONG EntrySize(ULONG length) { return (length + 11) & ~3u; }

void PutU32(PUCHAR at, ULONG v) { RtlCopyMemory(at, &v, 4); }
ULONG GetU32(const UCHAR* at)
{
    ULONG v;
    RtlCopyMemory(&v, at, 4);
    return v;
}

// Finds room for an entry of `length` bytes; writes the wrap mark when the
// entry goes on at the ring's start. The write offset, or false when full.
bool Room(AnalyzerState* a, ULONG length, ULONG* at)
{
    const ULONG s = EntrySize(length);
    ULONG w = Load(&a->WriteIndex);
    const ULONG r = Load(&a->ReadIndex);
    // The writer is at or past the reader, so free space is the tail of the ring and then its
    // start.
    if (w >= r) {
        // Leaves 8 bytes at the end so that a wrap mark always fits after the last entry.
        if (w + s <= kRingSize - kEntryPrefix) {
            *at = w;
            return true;
        }
        // Wrapping to 0 would make the write index equal the read index, which reads as empty, so
        // the ring counts as full.
        if (r == 0)
            return false;
        // A zero next offset with a zero length is the wrap mark. A real entry's next offset is at
        // least 8, so the mark cannot be mistaken for an entry.
        PutU32(a->Ring + w, 0);
        PutU32(a->Ring + w + 4, 0);
        // An entry at 0 would reach the reader's position. WriteIndex is not moved, so the reader
        // meets w == r and stops before the mark.
        if (s >= r)
            return false;
        Store(&a->WriteIndex, 0);
        *at = 0;
        return true;
    }
    // Strict < keeps the writer from ever landing on the read index; w == r means empty only.
    if (w + s < r) {
        *at = w;
        return true;
    }
    return false;
}

// Moves the record waiting in DPRAM into the ring and acknowledges it; with
// no room the ring is full and the record stays. Runs in the interrupt or
// synchronised with it.
bool TakeRecord(CtrlExt* c, AnalyzerState* a)
{
    // The record area holds the data's DPRAM offset at +0, its length at +2 and the record kind at
    // +8.
    const ULONG dataOffset = DpramRead16(c, A_RECORD);
    const ULONG dataLength = DpramRead16(c, A_RECORD + 2);
    const ULONG kind = DpramRead32(c, A_RECORD + 8);
    // Only kinds 110 to 113 with data inside the DPRAM bring their data along; any other record is
    // stored as its header alone.
    const bool withData = kind >= 110 && kind <= 113 && InsideDpram(c, dataOffset, dataLength);
    const ULONG length = kHeader + (withData ? dataLength : 0);
    ULONG at;
    if (!Room(a, length, &at)) {
        // The record is left unacknowledged, so it stays on the board. RingFull stops the
        // interrupt from trying again until Deliver frees room.
        Store(&a->RingFull, 1);
        return false;
    }
    PUCHAR entry = a->Ring + at;
    const ULONG next = at + EntrySize(length);
    // The entry is fully written before WriteIndex is published, so a reader never sees a
    // half-written entry.
    PutU32(entry, next);
    PutU32(entry + 4, length);
    for (ULONG i = 0; i < kHeader; ++i)
        entry[kEntryPrefix + i] = DpramRead8(c, A_RECORD + i);
    for (ULONG i = 0; withData && i < dataLength; ++i)
        entry[kEntryPrefix + kHeader + i] = DpramRead8(c, dataOffset + i);
    Store(&a->WriteIndex, next);
    // Flips both the ack bit and the record bit, acknowledging the record and clearing its pending
    // event.
    ToggleHost(c, EV_RECORD_ACK);
    DpramWrite16(c, A_TAKEN_16, 0);
    DpramWrite32(c, A_TAKEN_32, 0);
    return true;
}

struct SyncContext {
    CtrlExt* c;
    AnalyzerState* a;
};

// Runs under the interrupt's lock, so the ISR cannot take the same record. If there is still no
// room, TakeRecord sets RingFull again.
BOOLEAN RetryAfterFull(PVOID context)
{
    auto* s = static_cast<SyncContext*>(context);
    Store(&s->a->RingFull, 0);
    if (Events(s->c) & EV_RECORD)
        TakeRecord(s->c, s->a);
    return TRUE;
}

BOOLEAN AnnounceRequest(PVOID context)
{
    // The toggle word is read, changed and written back; running under the interrupt's lock keeps
    // this from racing the ISR's own toggles.
    ToggleHost(static_cast<CtrlExt*>(context), EV_REQUEST);
    return TRUE;
}

BOOLEAN Detach(PVOID context)
{
    auto* c = static_cast<CtrlExt*>(context);
    // Once this runs, the ISR, DPC, timer and cancel routine all see null, before AnalyzerClose
    // frees the state.
    c->Analyzer = nullptr;
    return TRUE;
}

void Synchronize(CtrlExt* c, PKSYNCHRONIZE_ROUTINE routine, PVOID context)
{
    // Without an interrupt object there is no ISR to race, so the routine runs directly.
    if (c->Interrupt)
        KeSynchronizeExecution(c->Interrupt, routine, context);
    else
        routine(context);
}

// The next record's entry, following a wrap mark; null when the ring is empty.
PUCHAR NextEntry(AnalyzerState* a)
{
    ULONG r = Load(&a->ReadIndex);
    if (r == Load(&a->WriteIndex))
        return nullptr;
    // The wrap mark sends the reader back to 0. If the writer is also at 0, the ring is empty
    // after the jump.
    if (GetU32(a->Ring + r) == 0 && GetU32(a->Ring + r + 4) == 0) {
        Store(&a->ReadIndex, 0);
        if (Load(&a->WriteIndex) == 0)
            return nullptr;
        r = 0;
    }
    return a->Ring + r;
}

PUCHAR OutputOf(PIRP irp)
{
    // Direct I/O goes through the MDL mapping and buffered I/O through SystemBuffer; a failed
    // mapping yields null.
    return irp->MdlAddress ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                           : static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
}

// Copies the next record into the read's buffer and frees its entry; when the
// ring was full the record waiting in DPRAM comes in now.
NTSTATUS Deliver(CtrlExt* c, AnalyzerState* a, PUCHAR entry, PIRP irp, ULONG outLength)
{
    const ULONG length = GetU32(entry + 4);
    // ReadIndex is not moved, so the record stays at the front for a later read with a larger
    // buffer.
    if (length > outLength)
        return STATUS_BUFFER_TOO_SMALL;
    PUCHAR out = OutputOf(irp);
    if (!out)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(out, entry + kEntryPrefix, length);
    irp->IoStatus.Information = length;
    // Frees the entry by moving the reader to its next offset; this is the only place that moves
    // ReadIndex past a record.
    Store(&a->ReadIndex, GetU32(entry));
    // The ring was full, so a record may be waiting on the board; freeing room here lets it come
    // in now.
    if (Load(&a->RingFull)) {
        DbgPrint("\n DeviceControl::RetryAfterReadBufferFull");
        SyncContext s{c, a};
        Synchronize(c, RetryAfterFull, &s);
    }
    return STATUS_SUCCESS;
}

void CompleteTaken(PIRP irp, NTSTATUS status, ULONG_PTR bytes)
{
    if (!irp)
        return;
    // Removes the cancel routine before completing. A null IRP is a no-op, so callers can pass an
    // empty slot.
    IoSetCancelRoutine(irp, nullptr);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? bytes : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void AnalyzerCancel(PDEVICE_OBJECT device, PIRP irp)
{
    // The cancel spin lock is released first; the slot is then claimed under AnalyzerLock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CtrlExt* c = ControllerOf(device);
    KIRQL old;
    KeAcquireSpinLock(&c->AnalyzerLock, &old);
    AnalyzerState* a = c->Analyzer;
    bool mine = a && (TakeSlotIf(&a->OutstandingRead, irp) || TakeSlotIf(&a->OutstandingSend, irp));
    KeReleaseSpinLock(&c->AnalyzerLock, old);
    // If the slot no longer held this IRP, whichever path took it completes it.
    if (mine) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// Keeps the request in its slot, pending, cancellable.
NTSTATUS Park(PIRP volatile* slot, PIRP irp)
{
    // If the IRP was cancelled before the routine was set and the routine can still be removed,
    // the cancel routine will not run, so the request fails here. If it cannot be removed, the
    // cancel routine is waiting on AnalyzerLock, which the caller holds; it will find the IRP in
    // the slot once that lock is released.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, AnalyzerCancel);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr))
        return STATUS_CANCELLED;
    WritePointerRelease(slot, irp);
    return STATUS_PENDING;
}

NTSTATUS ReadRecord(CtrlExt* c, PIRP irp, ULONG outLength)
{
    // A read must hold at least a full header.
    if (outLength < kHeader)
        return STATUS_INVALID_PARAMETER;
    AnalyzerState* a = c->Analyzer;
    if (!a)
        return STATUS_UNSUCCESSFUL;
    KIRQL old;
    KeAcquireSpinLock(&c->AnalyzerLock, &old);
    NTSTATUS status;
    // Only one read waits at a time; a second one is refused while the slot is taken.
    if (ReadPointerAcquire(&a->OutstandingRead)) {
        status = STATUS_ACCESS_DENIED;
    } else if (PUCHAR entry = NextEntry(a)) {
        status = Deliver(c, a, entry, irp, outLength);
    } else {
        // The time-out counts from the moment this read is parked.
        a->Elapsed = 0;
        status = Park(&a->OutstandingRead, irp);
        // A record that came in meanwhile saw no read waiting: deliver it now.
        if (status == STATUS_PENDING && Load(&a->ReadIndex) != Load(&a->WriteIndex))
            IoRequestDpc(c->AnalyzerDevice, nullptr, c->Controller);
    }
    KeReleaseSpinLock(&c->AnalyzerLock, old);
    return status;
}

// Stops the timer, pulses reset and writes the ready pattern until the board answers, for up to 1
// s. On a time-out it returns false, with the timer stopped and interrupts not enabled.
bool RestartAnalyzer(CtrlExt* c)
{
    IoStopTimer(c->AnalyzerDevice);
    resetPulse(c, true);
    DpramWrite32(c, dpram::HDR_READY_ANSWER, 0);
    Deadline deadline(kRestartTimeoutMs);
    for (;;) {
        DpramWrite32(c, dpram::HDR_HOST_WORD, dpram::READY_PATTERN);
        if (DpramRead32(c, dpram::HDR_READY_ANSWER) == dpram::READY_ANSWER)
            break;
        if (deadline.Expired())
            return false;
        PollPause();
    }
    enableInterrupts(c);
    IoStartTimer(c->AnalyzerDevice);
    return true;
}

NTSTATUS Send(CtrlExt* c, PIRP irp, ULONG inLength, ULONG outLength)
{
    const PUCHAR in = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    // The answer is written into this same request's output, so both buffers must hold a header.
    if (inLength < kHeader || outLength < kHeader || !in)
        return STATUS_INVALID_PARAMETER;
    analyzer_telegram_header header;
    RtlCopyMemory(&header, in, kHeader);
    // Exactly 12 bytes carry no data, whatever the header says.
    const ULONG dataLength = inLength - kHeader;
    // Data must match the header's length and fit in the DPRAM at or above the minimum offset.
    // Example: 20 input bytes give 8 data bytes, so the header must say 8.
    if (dataLength != 0 &&
        (header.request.data_length != dataLength || header.request.dpram_offset < ANALYZER_MIN_DATA_OFFSET ||
         !InsideDpram(c, header.request.dpram_offset, dataLength)))
        return STATUS_INVALID_PARAMETER;
    // A restart runs before the state check and completes at once, so it works without an open
    // analyzer.
    if (header.request.command == ANALYZER_COMMAND_RESET)
        return RestartAnalyzer(c) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    AnalyzerState* a = c->Analyzer;
    if (!a)
        return STATUS_UNSUCCESSFUL;
    KIRQL old;
    KeAcquireSpinLock(&c->AnalyzerLock, &old);
    NTSTATUS status;
    if (ReadPointerAcquire(&a->OutstandingSend)) {
        status = STATUS_ACCESS_DENIED;
    } else {
        a->Elapsed = 0;
        for (ULONG i = 0; i < kHeader; ++i)
            DpramWrite8(c, A_REQUEST + i, in[i]);
        for (ULONG i = 0; i < dataLength; ++i)
            DpramWrite8(c, header.request.dpram_offset + i, in[kHeader + i]);
        // Clears any stale answer before parking, so only an answer that comes after this request
        // can complete the send.
        Store(&a->AnswerWaiting, 0);
        status = Park(&a->OutstandingSend, irp);
        // The send is parked before the request is announced, so the answer's DPC always finds it
        // in its slot.
        if (status == STATUS_PENDING)
            Synchronize(c, AnnounceRequest, c);
    }
    KeReleaseSpinLock(&c->AnalyzerLock, old);
    return status;
}

// The answer into the send's buffer: its 12 header bytes and, for kinds 50
// to 52 with data inside the DPRAM, as much data as fits.
NTSTATUS Answer(CtrlExt* c, PIRP irp, ULONG* bytes)
{
    const ULONG outLength = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (outLength < kHeader)
        return STATUS_BUFFER_TOO_SMALL;
    PUCHAR out = OutputOf(irp);
    if (!out)
        return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; i < kHeader; ++i)
        out[i] = DpramRead8(c, A_REQUEST + i);
    ULONG n = 0;
    // Reads back the request area: kind at +8, data offset at +4, length at +6.
    const ULONG kind = DpramRead32(c, 8);
    const ULONG offset = DpramRead16(c, 4);
    const ULONG length = DpramRead16(c, 6);
    if (kind >= 50 && kind <= 52 && InsideDpram(c, offset, length)) {
        // Copies at most what fits after the header. Example: output 40, length 100 gives n = 28
        // and 40 bytes.
        n = length < outLength - kHeader ? length : outLength - kHeader;
        for (ULONG i = 0; i < n; ++i)
            out[kHeader + i] = DpramRead8(c, offset + i);
    }
    *bytes = kHeader + n;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS AnalyzerOpen(CtrlExt* c, PIRP irp)
{
    // A second open keeps the existing state and ring.
    if (c->Analyzer)
        return STATUS_SUCCESS;
    auto* a = static_cast<AnalyzerState*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AnalyzerState), DRIVER_POOL_TAG));
    PUCHAR ring = a ? static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kRingSize, DRIVER_POOL_TAG)) : nullptr;
    // Either both allocations succeed or neither is kept.
    if (!ring) {
        if (a)
            ExFreePoolWithTag(a, DRIVER_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(a, sizeof *a);
    a->Ring = ring;
    // Parked requests have no time limit until one is set.
    a->Timeout = kNoTimeout;
    KIRQL old;
    KeAcquireSpinLock(&c->AnalyzerLock, &old);
    // Publishing under the lock means the DPC, timer and cancel routine see either no state or the
    // complete one.
    c->Analyzer = a;
    KeReleaseSpinLock(&c->AnalyzerLock, old);
    return STATUS_SUCCESS;
}

void AnalyzerClose(CtrlExt* c)
{
    AnalyzerState* a = c->Analyzer;
    if (!a)
        return;
    // Stops the timer before the state goes away, so no tick touches freed memory.
    IoStopTimer(c->AnalyzerDevice);
    // A board that has left is not touched any more.
    if (!c->Gone) {
        disableInterrupts(c);
        holdReset(c);
    }
    KIRQL old;
    KeAcquireSpinLock(&c->AnalyzerLock, &old);
    // Holds both AnalyzerLock and the interrupt lock while detaching, so no path can still be
    // using the state when it is freed below.
    Synchronize(c, Detach, c);
    KeReleaseSpinLock(&c->AnalyzerLock, old);
    ExFreePoolWithTag(a->Ring, DRIVER_POOL_TAG);
    ExFreePoolWithTag(a, DRIVER_POOL_TAG);
}

void AnalyzerCleanup(CtrlExt* c, PFILE_OBJECT fileObject)
{
    KIRQL old;
    KeAcquireSpinLock(&c->AnalyzerLock, &old);
    AnalyzerState* a = c->Analyzer;
    // Both slots are emptied under the lock and completed after it is released, as cancelled.
    PIRP read = a ? TakeSlot(&a->OutstandingRead) : nullptr;
    PIRP send = a ? TakeSlot(&a->OutstandingSend) : nullptr;
    KeReleaseSpinLock(&c->AnalyzerLock, old);
    CompleteTaken(read, STATUS_CANCELLED, 0);
    CompleteTaken(send, STATUS_CANCELLED, 0);
}

NTSTATUS AnalyzerRead(CtrlExt* c, PIRP irp)
{
    // A plain read takes its buffer length from the Read parameters.
    return ReadRecord(c, irp, IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length);
}

NTSTATUS AnalyzerDeviceControl(CtrlExt* c, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KOLMA_ANALYZER_READ:
        return ReadRecord(c, irp, out);
    case IOCTL_KOLMA_ANALYZER_SEND:
        return Send(c, irp, in, out);
    case IOCTL_KOLMA_ANALYZER_SET_TIMEOUT:
        // Exactly 4 bytes in and none out. The value is in milliseconds and is compared with
        // Elapsed, which grows by 1000 per tick. Example: 2500 expires on the third tick (3000).
        if (in != 4 || out != 0 || !c->Analyzer)
            return STATUS_INVALID_PARAMETER;
        RtlCopyMemory(&c->Analyzer->Timeout, irp->AssociatedIrp.SystemBuffer, 4);
        return STATUS_SUCCESS;
    case IOCTL_KOLMA_ANALYZER_GET_TIMEOUT:
        if (in != 0 || out != 4 || !c->Analyzer)
            return STATUS_INVALID_PARAMETER;
        RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &c->Analyzer->Timeout, 4);
        irp->IoStatus.Information = 4;
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

void AnalyzerDpc(PKDPC dpc, PDEVICE_OBJECT device, PIRP unused, PVOID context)
{
    CtrlExt* c = ControllerExtension(static_cast<PCONTROLLER_OBJECT>(context));
    if (!c)
        return;
    PIRP read = nullptr, send = nullptr;
    NTSTATUS readStatus = STATUS_SUCCESS, sendStatus = STATUS_SUCCESS;
    ULONG sendBytes = 0;
    KIRQL old;
    KeAcquireSpinLock(&c->AnalyzerLock, &old);
    if (AnalyzerState* a = c->Analyzer) {
        if (ReadPointerAcquire(&a->OutstandingRead)) {
            if (PUCHAR entry = NextEntry(a)) {
                if ((read = TakeSlot(&a->OutstandingRead))) {
                    IoSetCancelRoutine(read, nullptr);
                    // A parked read can come from IRP_MJ_READ or from the control path, so the
                    // buffer length is taken from the matching parameters.
                    readStatus = Deliver(c, a, entry, read,
                                         IoGetCurrentIrpStackLocation(read)->MajorFunction == IRP_MJ_READ
                                             ? IoGetCurrentIrpStackLocation(read)->Parameters.Read.Length
                                             : IoGetCurrentIrpStackLocation(read)
                                                   ->Parameters.DeviceIoControl.OutputBufferLength);
                }
            }
        }
        // AnswerWaiting is cleared only when a parked send takes the answer; otherwise the flag
        // stays set until the next send clears it.
        if (Load(&a->AnswerWaiting) && (send = TakeSlot(&a->OutstandingSend))) {
            IoSetCancelRoutine(send, nullptr);
            sendStatus = Answer(c, send, &sendBytes);
            Store(&a->AnswerWaiting, 0);
        }
    }
    KeReleaseSpinLock(&c->AnalyzerLock, old);
    // Deliver set Information on success; CompleteTaken zeroes it on failure.
    if (read)
        CompleteTaken(read, readStatus, read->IoStatus.Information);
    CompleteTaken(send, sendStatus, sendBytes);
}

void AnalyzerTimer(PDEVICE_OBJECT device, PVOID context)
{
    CtrlExt* c = ControllerExtension(static_cast<PCONTROLLER_OBJECT>(context));
    if (!c)
        return;
    PIRP read = nullptr, send = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&c->AnalyzerLock, &old);
    if (AnalyzerState* a = c->Analyzer) {
        a->Elapsed += kTimerTickMs;
        // With Timeout at 2500, ticks bring Elapsed to 1000, 2000, then 3000, and both parked
        // requests are cancelled on the third tick.
        if (a->Timeout < a->Elapsed) {
            read = TakeSlot(&a->OutstandingRead);
            send = TakeSlot(&a->OutstandingSend);
            // Reset even when a slot was empty, so the next wait counts from zero.
            a->Elapsed = 0;
        }
    }
    KeReleaseSpinLock(&c->AnalyzerLock, old);
    CompleteTaken(read, STATUS_CANCELLED, 0);
    CompleteTaken(send, STATUS_CANCELLED, 0);
}

BOOLEAN AnalyzerIntServiceRoutine(PKINTERRUPT interrupt, PVOID serviceContext)
{
    CtrlExt* c = ControllerExtension(static_cast<PCONTROLLER_OBJECT>(serviceContext));
    if (!c || !c->Dpram || c->Gone)
        return FALSE;
    // This board type signals through a flag byte that is cleared here. Other types must show 0xFF
    // in the low byte, or the interrupt is not theirs and FALSE passes it on.
    if (c->Config.BoardType == TYPE_KOLMACARD_2) {
        DpramWrite8(c, dpram::PCCARD_IRQ_FLAG, 0);
    } else {
        if ((DpramRead16(c, c->C2HOffset) & 0xFF) != 0xFF)
            return FALSE;
        DpramWrite16(c, c->C2HOffset, 0);
    }
    AnalyzerState* a = c->Analyzer;
    // The interrupt is claimed even with no analyzer open, so it is not reported as unhandled.
    if (!a)
        return TRUE;
    const USHORT events = Events(c);
    // No record is taken while the ring is full. A DPC is queued only when a read is waiting;
    // otherwise the record waits in the ring.
    if ((events & EV_RECORD) && !Load(&a->RingFull) && TakeRecord(c, a) &&
        ReadPointerAcquire(&a->OutstandingRead))
        IoRequestDpc(c->AnalyzerDevice, nullptr, c->Controller);
    if (events & EV_ANSWER) {
        // Acknowledges the answer at once. The flag keeps it for a send that is already parked or,
        // through the DPC, for the one in the slot.
        ToggleHost(c, EV_ANSWER);
        Store(&a->AnswerWaiting, 1);
        if (ReadPointerAcquire(&a->OutstandingSend))
            IoRequestDpc(c->AnalyzerDevice, nullptr, c->Controller);
    }
    return TRUE;
}

} // namespace tavlon
