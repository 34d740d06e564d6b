// The DP data and DP-slave data devices: the host copies of the process
// image refreshed at each data cycle, reads and writes of the image and of
// single output bits, DP-slave input data, and the DP-slave output data
// (the latest one, or a ring of all that arrived).
#include "Drivers/HardwareDriver/ServicePath.h"

#include "Drivers/HardwareDriver/Gateway.h"

#include <cstddef>

namespace tavlon {
namespace {

constexpr ULONG kEntry = 250;          // u8 length, u8 flags, 248 data bytes
constexpr ULONG kEntryData = 248;
// A ring set up for n controller buffers holds n times this many host entries, so n = 2 gives 510
// entries and last = 509.
constexpr ULONG kRingPerBuffer = 255;
// FetchSingle treats a controller length above this as empty and leaves the host entry at length 0
// rather than failing.
constexpr ULONG kSingleMax = 244;
constexpr UCHAR kDelivered = 0x30;     // bits 4 and 5: not yet delivered
// An entry with this flag is an overrun record: its length is 4 and its four data bytes hold the
// count of entries dropped, not output data.
constexpr UCHAR kOverrun = 0x80;

// The host's DP-slave output buffers, kept in one pool block.
struct DpsRing {
    PFILE_OBJECT owner;     // the handle whose start set them up
    // Highest entry index; indices wrap from last back to 0. With last 0 the ring runs in single
    // mode, where DpsOutputDpc uses FetchSingle and readers get only the newest data.
    ULONG last;             // 0: one entry
    // read == write means no undelivered entry. AdvanceWrite never leaves them equal after a
    // store, because it drops the oldest entry instead.
    ULONG read;
    ULONG write;
    ULONG table;            // DPRAM offset of the controller's buffer table, 0: none
    // Trailing array; setupDpsOutputBuffers allocates room for every entry past the header.
    UCHAR entries[1];
};

DpsRing* Ring(CtrlExt* c) { return reinterpret_cast<DpsRing*>(c->DpsOutputRing); }
// The size_t product keeps index times 250 from wrapping in 32 bits.
PUCHAR EntryAt(DpsRing* r, ULONG i) { return r->entries + size_t(i) * kEntry; }

// Truncates the 64-bit file offset to 32 bits; only the gateway read paths use it.
ULONG ReadOffset(PIRP irp)
{
    return static_cast<ULONG>(IoGetCurrentIrpStackLocation(irp)->Parameters.Read.ByteOffset.QuadPart);
}

// The data object's DPRAM offset and size, bounded by the usable DPRAM. The
// DP-slave objects go by their host flag, not by the object lock.
bool FindObject(CtrlExt* c, UCHAR id, ULONG* entry, ULONG* offset, ULONG* size)
{
    ULONG table = DpramRead32(c, dpram::HDR_DESCRIPTOR_TABLE);
    if (!table)
        return false;
    // Descriptors are 10 bytes: u8 id, u16 size at +4, u32 controller address at +6. The walk
    // stops before any descriptor that would run past the usable DPRAM.
    for (ULONG at = cmi_translate(c, table); at < c->UsableSize && c->UsableSize - at >= 10; at += 10) {
        UCHAR found = DpramRead8(c, at);
        // An id of 0 ends the table, so later descriptors are never looked at.
        if (found == 0)
            return false;
        if (found != id)
            continue;
        *entry = at;
        *offset = cmi_translate(c, DpramRead32(c, at + 6));
        *size = DpramRead16(c, at + 4);
        // Rejects a found object that overruns DPRAM, e.g. usable 0x4000, offset 0x3F00 and size
        // 0x200: 0x200 exceeds the 0x100 left, so the result is false.
        return *offset < c->UsableSize && *size <= c->UsableSize - *offset;
    }
    return false;
}

// Copies under the interrupt's lock so a data cycle never sees half a copy.
struct CopyJob {
    PUCHAR to;
    const UCHAR* from;
    ULONG length;
    const UCHAR* flag;
    UCHAR flagValue;
};
// The station flag is sampled in the same synchronized pass as the copy, so the status matches the
// data copied.
BOOLEAN CopySynchronized(PVOID context)
{
    auto* job = static_cast<CopyJob*>(context);
    RtlCopyMemory(job->to, job->from, job->length);
    if (job->flag)
        job->flagValue = *job->flag;
    return TRUE;
}
void Synchronized(CtrlExt* c, PKSYNCHRONIZE_ROUTINE routine, PVOID context)
{
    // With no interrupt connected there is nothing to synchronize against, so the routine runs
    // directly.
    if (c->Interrupt)
        KeSynchronizeExecution(c->Interrupt, routine, context);
    else
        routine(context);
}

// Key bit 31 names a station whose status byte rides along with the copy.
bool StationOf(PIRP irp, ULONG* station, NTSTATUS* refusal)
{
    // Read and Write parameters share this layout, so DpDataWrite uses the same check.
    const ULONG key = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Key;
    if (!(key & 0x80000000u))
        return false;
    *station = key & 0xFFFF;
    // Still returns true after a refusal, so callers must check refusal before using the station.
    if (*station >= DP_SLAVE_FLAGS_SIZE)
        *refusal = STATUS_INVALID_PARAMETER;
    return true;
}

NTSTATUS FlagStatus(UCHAR flag)
{
    // Bit 0 is tested first, so a flag of 3 reports FLAG1.
    if (flag & 1)
        return IfErrorStatus(E_IF_DP_DATA_FLAG1);
    if (flag & 2)
        return IfErrorStatus(E_IF_DP_DATA_FLAG2);
    return STATUS_SUCCESS;
}

bool InArea(ULONG offset, USHORT areaOffset, USHORT areaLength)
{
    // Half-open range summed in 32 bits so it cannot wrap, e.g. offset 0x100 and length 0x20 cover
    // 0x100 through 0x11F.
    return offset >= areaOffset && offset < ULONG(areaOffset) + areaLength;
}

void WriteOutputsNow(CtrlExt* c, ULONG* code)
{
    // With no output length nothing goes to DPRAM and the result is 0.
    ULONG result = c->OutputLength ? cmi_set_data(c, ID_DP_PROCESS_IMAGE, c->OutputOffset, c->OutputLength, c->OutputImage) : 0;
    if (code)
        *code = result;
}

// Drops the oldest host entry when the ring is full: it becomes an overrun
// record counting what was lost.
ULONG EntriesIn(PUCHAR entry)
{
    // An ordinary entry counts as one lost entry; an overrun record carries forward the count it
    // already holds.
    if (!(entry[1] & kOverrun))
        return 1;
    ULONG count;
    RtlCopyMemory(&count, entry + 2, 4);
    return count;
}

// When the host ring is full the oldest entry goes; the next one is
// overwritten by an overrun record that counts every entry lost so far.
void AdvanceWrite(DpsRing* r)
{
    r->write = r->write == r->last ? 0 : r->write + 1;
    if (r->write != r->read)
        return;
    // Example with last 2: read 0, store at 2, write wraps to 0 and meets read. Entry 0 counts 1,
    // read moves to 1, and entry 1 adds 1 and becomes a record of 2 lost.
    ULONG lost = EntriesIn(EntryAt(r, r->read));
    r->read = r->read == r->last ? 0 : r->read + 1;
    PUCHAR record = EntryAt(r, r->read);
    lost += EntriesIn(record);
    record[0] = 4;
    record[1] = kOverrun;
    RtlCopyMemory(record + 2, &lost, 4);
}

ULONG FetchSingle(CtrlExt* c, DpsRing* r)
{
    PUCHAR host = EntryAt(r, 0);
    // Cleared first so every early return leaves an empty entry (length 0) for readers.
    host[0] = host[1] = 0;
    ULONG entry, offset, size;
    // Size below 2 leaves no room for the length and flags bytes.
    if (!FindObject(c, ID_DPS_OUTPUT_DATA, &entry, &offset, &size) || size < 2)
        return E_IF_NOT_SUPPORTED;
    const UCHAR n = DpramRead8(c, offset);
    if (n > kSingleMax || ULONG(n) + 2 > size)
        return 0;
    const UCHAR flags = DpramRead8(c, offset + 1);
    host[1] = flags;
    // The host copy keeps the original flags while the controller copy loses the two undelivered
    // bits.
    DpramWrite8(c, offset + 1, flags & ~kDelivered);
    for (ULONG i = 0; i < n; ++i)
        host[2 + i] = DpramRead8(c, offset + 2 + i);
    // The length is written only after the data is in place.
    host[0] = n;
    return 0;
}

void CopyControllerRing(CtrlExt* c, DpsRing* r)
{
    // The table takes 28 bytes: a u16 selector, then two 12-byte descriptors at +4 and +16.
    if (!r->table || r->table + 28 > c->UsableSize)
        return;
    // A nonzero selector picks the second descriptor. Each descriptor holds u16 first, last, read
    // and write indices and a u32 base address.
    const ULONG descr = r->table + 4 + (DpramRead16(c, r->table) ? 12 : 0);
    const USHORT first = DpramRead16(c, descr), last = DpramRead16(c, descr + 2);
    USHORT read = DpramRead16(c, descr + 4);
    const USHORT write = DpramRead16(c, descr + 6);
    const ULONG base = DpramRead32(c, descr + 8);
    if (last < first || read < first || read > last || base >= c->UsableSize)
        return;
    // At most one lap, whatever the write index says.
    for (ULONG steps = 0; read != write && steps <= ULONG(last - first); ++steps) {
        // Controller entries are also 250 bytes apart; with first 10 and read 12 the entry lies at
        // base + 500.
        const ULONG at = base + ULONG(read - first) * kEntry;
        if (at > c->UsableSize - kEntry)
            break;
        UCHAR length = DpramRead8(c, at);
        // Clamped so the copy never passes the 248 data bytes of a host entry.
        if (length > kEntryData)
            length = kEntryData;
        PUCHAR host = EntryAt(r, r->write);
        host[0] = length;
        host[1] = DpramRead8(c, at + 1);
        for (ULONG i = 0; i < length; ++i)
            host[2 + i] = DpramRead8(c, at + 2 + i);
        CountStatistic(c, STAT_DPS_OUTPUT_RING_BYTES, length + 2u);
        // Zeroing the controller's flags byte marks the entry as taken.
        DpramWrite8(c, at + 1, 0);
        AdvanceWrite(r);
        read = read == last ? first : read + 1;
    }
}

struct OutputReadJob {
    DpsRing* ring;
    PUCHAR buffer;
    ULONG room;
    // Bytes already written to the caller's buffer; room is that buffer's size.
    ULONG delivered;
    // Nonzero only on failure, then returned as the request's error.
    ULONG code;
};

// Entry i as u8 length, data, u8 flags; false when it does not fit.
bool PutEntry(OutputReadJob* job, PUCHAR entry)
{
    // The caller's buffer gets length, data, flags: a 3-byte entry takes 5 bytes as 3, d0, d1, d2,
    // flags.
    const ULONG n = entry[0];
    if (job->room - job->delivered < n + 2)
        return false;
    job->buffer[job->delivered] = entry[0];
    RtlCopyMemory(job->buffer + job->delivered + 1, entry + 2, n);
    job->buffer[job->delivered + 1 + n] = entry[1];
    // Only the host copy loses these bits; the caller already has the original flags.
    entry[1] &= ~(kDelivered | kOverrun);
    job->delivered += n + 2;
    return true;
}

BOOLEAN ReadOutputSynchronized(PVOID context)
{
    auto* job = static_cast<OutputReadJob*>(context);
    DpsRing* r = job->ring;
    // Single mode gives data then flags, with no length byte. An empty entry gives one zero byte.
    if (r->last == 0) {
        PUCHAR e = EntryAt(r, 0);
        const ULONG n = e[0];
        if (n == 0) {
            job->buffer[0] = 0;
            job->delivered = 1;
        } else if (job->room - 1 < n) {
            job->code = E_IF_INVALID_DATA_SIZE;
        } else {
            RtlCopyMemory(job->buffer, e + 2, n);
            job->buffer[n] = e[1];
            e[1] &= ~kDelivered;
            job->delivered = n + 1;
        }
        return TRUE;
    }
    if (r->read == r->write) {
        // Nothing new: the newest entry, just before read, is sent again and read does not move.
        // Two zero bytes (one if room is 1) mean nothing was ever stored.
        PUCHAR e = EntryAt(r, r->read == 0 ? r->last : r->read - 1);
        if (e[0] == 0 || job->room < 2) {
            job->buffer[0] = 0;
            if (job->room >= 2)
                job->buffer[1] = 0;
            job->delivered = job->room >= 2 ? 2 : 1;
        } else if (!PutEntry(job, e)) {
            job->code = E_IF_INVALID_DATA_SIZE;
        }
        return TRUE;
    }
    PUCHAR firstEntry = EntryAt(r, r->read);
    // An empty first entry gives up to two zero bytes. An overrun record has length 4, so it is
    // never taken as empty here.
    if (firstEntry[0] == 0) {
        RtlZeroMemory(job->buffer, job->room < 2 ? job->room : 2);
        job->delivered = job->room < 2 ? job->room : 2;
        return TRUE;
    }
    // Delivers as many whole entries as fit. read advances only past delivered ones; the rest wait
    // for the next read.
    while (r->read != r->write && PutEntry(job, EntryAt(r, r->read)))
        r->read = r->read == r->last ? 0 : r->read + 1;
    // Nothing delivered means even the first entry did not fit.
    if (job->delivered == 0)
        job->code = E_IF_INVALID_DATA_SIZE;
    return TRUE;
}

} // namespace

// Earlier buffers are freed first, so any failure leaves none set up. With several set, n counts
// controller buffers and must be at least 2.
ULONG setupDpsOutputBuffers(CtrlExt* c, bool several, ULONG n)
{
    releaseDpsOutputBuffers(c);
    if (several && n < 2)
        return E_IF_INVALID_PARAMETER;
    const ULONG count = several ? n * kRingPerBuffer : 1;
    // e.g. n = 4 gives 1020 entries, so the header plus 255000 bytes.
    const size_t bytes = offsetof(DpsRing, entries) + size_t(count) * kEntry;
    auto* r = static_cast<DpsRing*>(ExAllocatePoolWithTag(NonPagedPool, bytes, DRIVER_POOL_TAG));
    if (!r)
        return E_IF_NO_MEMORY;
    // Zeroing leaves every entry empty, read and write at 0, and no owner or table.
    RtlZeroMemory(r, bytes);
    r->last = count - 1;
    if (several) {
        ULONG entry, offset, size;
        if (FindObject(c, ID_DPS_BUFFER_TABLE, &entry, &offset, &size) && size >= 28)
            r->table = offset;
        else
            r->last = 0;
    }
    c->DpsOutputRing = reinterpret_cast<PUCHAR>(r);
    return 0;
}

void releaseDpsOutputBuffers(CtrlExt* c)
{
    if (c->DpsOutputRing)
        ExFreePoolWithTag(c->DpsOutputRing, DRIVER_POOL_TAG);
    // Clearing the pointer makes a later call do nothing.
    c->DpsOutputRing = nullptr;
}

void DpsOutputOwner(CtrlExt* c, PFILE_OBJECT fileObject)
{
    // Without buffers there is nowhere to record the owner, so the call has no effect.
    if (DpsRing* r = Ring(c))
        r->owner = fileObject;
}

void DpsOutputRelease(CtrlExt* c) { releaseDpsOutputBuffers(c); }

// Only the handle that set the buffers up (or the reader) gives them back.
void DpsOutputCleanup(CtrlExt* c, PFILE_OBJECT fileObject)
{
    DpsRing* r = Ring(c);
    if (!r)
        return;
    PFILE_OBJECT reader = c->ServiceDevice ? DeviceExtension(c->ServiceDevice)->ClaimHolder : nullptr;
    // Handles other than the owner and the service device's claim holder leave the buffers in
    // place.
    if (r->owner == fileObject || reader == fileObject)
        releaseDpsOutputBuffers(c);
}

void DpDataDpc(PKDPC dpc, PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    // Both DPCs take the controller object as context, not the device or IRP arguments.
    CtrlExt* c = ControllerExtension(static_cast<PCONTROLLER_OBJECT>(context));
    if (!c)
        return;
    BoardLockState lock;
    AcquireBoardLock(c, &lock);
    if (c->Started && !c->Gone) {
        // A pending fallback is consumed atomically; that pass switches to mode 64 and
        // acknowledges the controller (not a gateway) instead of running a data cycle.
        if (InterlockedExchange(&c->DpModeFallback, 0u)) {
            c->CurrentDpMode = 64;
            if (!IsGateway(c))
                irq_to_cntrl(c, dpram::CMD_FALLBACK_ACK);
        } else {
            CountStatistic(c, STAT_DP_DATA_CYCLES);
            // Every image transfer lies between cycle begin and end: inputs and station flags are
            // read, then outputs are written.
            irq_to_cntrl(c, dpram::CMD_CYCLE_BEGIN);
            if (c->InputImage && c->InputLength) {
                ULONG n = c->InputLength;
                // n goes in as the room in the image and may come back changed.
                cmi_get_data(c, ID_DP_PROCESS_IMAGE, c->InputOffset, &n, c->InputImage);
            }
            if (c->StationFlags) {
                ULONG n = DP_SLAVE_FLAGS_SIZE;
                cmi_get_data(c, ID_DP_SLAVE_FLAGS, 0, &n, c->StationFlags);
            }
            if (c->OutputImage)
                WriteOutputsNow(c, nullptr);
            irq_to_cntrl(c, dpram::CMD_CYCLE_END);
        }
    }
    ReleaseBoardLock(c, &lock);
}

NTSTATUS DpDataRead(CtrlExt* c, PIRP irp)
{
    irp->IoStatus.Information = 0;
    if (IsGateway(c) && GatewayLinkDown(c))
        return IfErrorStatus(E_IF_NO_CONNECTION);
    if (!c->InputImage || !c->StationFlags)
        return IfErrorStatus(E_IF_DP_DATA_NOT_AVAILABLE);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG station = 0;
    NTSTATUS refusal = STATUS_SUCCESS;
    const bool withStation = StationOf(irp, &station, &refusal);
    if (refusal != STATUS_SUCCESS)
        return refusal;
    // Only the low 16 bits of the file offset select the image byte.
    const ULONG offset = stack->Parameters.Read.ByteOffset.QuadPart & 0xFFFF;
    ULONG length = stack->Parameters.Read.Length;
    // With length 0 nothing is copied, but the station flag is still sampled.
    CopyJob job{nullptr, nullptr, 0, withStation ? c->StationFlags + station : nullptr, 0};
    if (length) {
        PUCHAR buffer = UserBuffer(irp);
        if (!buffer)
            return STATUS_NO_MEMORY;
        USHORT areaOffset, areaLength;
        const UCHAR* image;
        // The input area is checked first, so an offset in both areas reads the input image.
        if (InArea(offset, c->InputOffset, c->InputLength)) {
            areaOffset = c->InputOffset, areaLength = c->InputLength, image = c->InputImage;
        } else if (c->OutputImage && InArea(offset, c->OutputOffset, c->OutputLength)) {
            areaOffset = c->OutputOffset, areaLength = c->OutputLength, image = c->OutputImage;
        } else {
            return STATUS_UNSUCCESSFUL;
        }
        const ULONG inArea = offset - areaOffset;
        // Clamped to the area's end, e.g. area 0x40 and length 0x10, offset 0x4C asking 10 bytes
        // gives 4.
        if (length > areaLength - inArea)
            length = areaLength - inArea;
        job.to = buffer;
        job.from = image + inArea;
        job.length = length;
    }
    Synchronized(c, CopySynchronized, &job);
    // Set before the status checks, so a flag or mode error still reports the bytes copied.
    irp->IoStatus.Information = length;
    if (NTSTATUS flags = FlagStatus(job.flagValue); withStation && flags != STATUS_SUCCESS)
        return flags;
    // Modes 0 and 64 report data not available even after a copy.
    return c->CurrentDpMode == 0 || c->CurrentDpMode == 64 ? IfErrorStatus(E_IF_DP_DATA_NOT_AVAILABLE) : STATUS_SUCCESS;
}

NTSTATUS DpDataWrite(CtrlExt* c, PIRP irp)
{
    irp->IoStatus.Information = 0;
    // Unlike reads, mode 64 is allowed here.
    if (c->CurrentDpMode == 0 || !c->OutputImage || !c->StationFlags)
        return IfErrorStatus(E_IF_DP_DATA_NOT_AVAILABLE);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = stack->Parameters.Write.Length;
    if (length == 0)
        return STATUS_SUCCESS;
    ULONG station = 0;
    NTSTATUS refusal = STATUS_SUCCESS;
    const bool withStation = StationOf(irp, &station, &refusal);
    if (refusal != STATUS_SUCCESS)
        return refusal;
    const ULONG offset = stack->Parameters.Write.ByteOffset.QuadPart & 0xFFFF;
    if (!InArea(offset, c->OutputOffset, c->OutputLength))
        return STATUS_UNSUCCESSFUL;
    PUCHAR buffer = UserBuffer(irp);
    if (!buffer)
        return STATUS_NO_MEMORY;
    const ULONG inArea = offset - c->OutputOffset;
    // Clamped like reads, so bytes past the output area are dropped.
    if (length > c->OutputLength - inArea)
        length = c->OutputLength - inArea;
    CopyJob job{c->OutputImage + inArea, buffer, length, withStation ? c->StationFlags + station : nullptr, 0};
    Synchronized(c, CopySynchronized, &job);
    // A gateway takes the written bytes itself; its answer ends the write.
    if (IsGateway(c))
        return GatewayDataWrite(c, irp, offset, c->OutputImage + inArea, length);
    NTSTATUS status = STATUS_SUCCESS;
    // In mode 64 the image goes to DPRAM at once; otherwise the next DpDataDpc writes it.
    if (c->CurrentDpMode == 64) {
        ULONG code = 0;
        WriteOutputsNow(c, &code);
        if (code)
            status = IfErrorStatus(code);
    }
    // A DPRAM write error outranks a station flag status.
    if (NTSTATUS flags = FlagStatus(job.flagValue); status == STATUS_SUCCESS && withStation && flags != STATUS_SUCCESS)
        status = flags;
    irp->IoStatus.Information = length;
    return status;
}

NTSTATUS DpDataDeviceControl(CtrlExt* c, PIRP irp)
{
    const auto& p = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    const bool set = p.IoControlCode == IOCTL_KOLMA_SET_OUTPUT_BIT;
    if (!set && p.IoControlCode != IOCTL_KOLMA_CLEAR_OUTPUT_BIT)
        return STATUS_INVALID_DEVICE_REQUEST;
    // The input must be exactly one output_bit_request.
    if (p.InputBufferLength != sizeof(output_bit_request))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (c->CurrentDpMode == 0 || !c->OutputImage)
        return IfErrorStatus(E_IF_DP_DATA_NOT_AVAILABLE);
    output_bit_request request;
    RtlCopyMemory(&request, irp->AssociatedIrp.SystemBuffer, sizeof request);
    const ULONG offset = request.byte_offset;
    if (!InArea(offset, c->OutputOffset, c->OutputLength))
        return STATUS_UNSUCCESSFUL;
    // The new byte is computed from the current image outside the lock; only its one-byte store is
    // synchronized.
    UCHAR value = c->OutputImage[offset - c->OutputOffset];
    value = set ? UCHAR(value | request.bit_mask) : UCHAR(value & ~request.bit_mask);
    CopyJob job{c->OutputImage + (offset - c->OutputOffset), &value, 1, nullptr, 0};
    Synchronized(c, CopySynchronized, &job);
    if (IsGateway(c))
        return GatewayDataWrite(c, irp, offset, c->OutputImage + (offset - c->OutputOffset), 1);
    if (c->CurrentDpMode == 64)
        WriteOutputsNow(c, nullptr);
    return STATUS_SUCCESS;
}

NTSTATUS DpsInputDeviceControl(CtrlExt* c, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& p = stack->Parameters.DeviceIoControl;
    if (p.IoControlCode != IOCTL_KOLMA_SET_DPS_INPUT_DATA)
        return STATUS_INVALID_DEVICE_REQUEST;
    // Exactly one status byte is returned, so the output buffer must have room for it.
    if (p.OutputBufferLength == 0)
        return STATUS_BUFFER_TOO_SMALL;
    const UCHAR* data = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    PUCHAR out = UserBuffer(irp);
    if (!data || !out)
        return STATUS_INVALID_PARAMETER;
    if (IsGateway(c))
        return GatewaySetDpsInput(c, irp, data, p.InputBufferLength, out);
    ULONG entry, offset, size;
    if (!FindObject(c, ID_DPS_INPUT_DATA, &entry, &offset, &size) || size < 2)
        return IfErrorStatus(E_IF_NOT_SUPPORTED);
    const ULONG length = DpramRead8(c, offset);
    // The caller must send exactly the length the controller keeps in the object's first byte.
    if (p.InputBufferLength != length || length + 2 > size)
        return IfErrorStatus(E_IF_INVALID_DATA_SIZE);
    // The descriptor byte after the id is set to 15 to mark the request; the controller clearing
    // it to 0 ends the wait below.
    DpramWrite8(c, entry + 1, 15);
    for (ULONG i = 0; i < length; ++i)
        DpramWrite8(c, offset + 2 + i, data[i]);
    irq_to_cntrl(c, dpram::CMD_DPS_INPUT);
    Deadline deadline(dpram::HANDSHAKE_TIMEOUT_MS);
    while (DpramRead8(c, entry + 1) != 0) {
        if (deadline.Expired())
            return IfErrorStatus(E_IF_NO_CNTRL_RES);
        PollPause();
    }
    const UCHAR state = DpramRead8(c, offset + 1);
    out[0] = state;
    // The status goes back unchanged, then bit 1 is cleared in DPRAM so it is reported once.
    DpramWrite8(c, offset + 1, state & ~2);
    irp->IoStatus.Information = 1;
    return STATUS_SUCCESS;
}

NTSTATUS DpsInputRead(CtrlExt* c, PIRP irp)
{
    irp->IoStatus.Information = 0;
    PUCHAR buffer = UserBuffer(irp);
    const ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    if (IsGateway(c))
        return buffer ? GatewayDpsRead(c, irp, false, ReadOffset(irp), buffer, room) : STATUS_NO_MEMORY;
    ULONG entry, offset, size;
    if (!FindObject(c, ID_DPS_INPUT_DATA, &entry, &offset, &size) || size < 2)
        return IfErrorStatus(E_IF_NOT_SUPPORTED);
    const ULONG n = DpramRead8(c, offset);
    // Needs n data bytes plus one status byte, which is written after the data.
    if (!buffer || room - 1 < n || n + 2 > size)
        return IfErrorStatus(E_IF_INVALID_DATA_SIZE);
    for (ULONG i = 0; i < n; ++i)
        buffer[i] = DpramRead8(c, offset + 2 + i);
    buffer[n] = DpramRead8(c, offset + 1);
    irp->IoStatus.Information = n + 1;
    return STATUS_SUCCESS;
}

NTSTATUS DpsOutputRead(CtrlExt* c, PIRP irp)
{
    irp->IoStatus.Information = 0;
    const ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    PUCHAR buffer = UserBuffer(irp);
    if (!buffer)
        return STATUS_NO_MEMORY;
    // The requested length is recorded before any check can fail.
    c->Statistics.Counter[STAT_DPS_OUTPUT_LAST_READ_LENGTH] = room;
    if (IsGateway(c))
        return GatewayDpsRead(c, irp, true, ReadOffset(irp), buffer, room);
    DpsRing* r = Ring(c);
    if (!r) {
        // Without buffers the reader gets up to two zero bytes, the same as an empty ring.
        buffer[0] = 0;
        if (room >= 2)
            buffer[1] = 0;
        irp->IoStatus.Information = room >= 2 ? 2 : 1;
        return STATUS_SUCCESS;
    }
    OutputReadJob job{r, buffer, room, 0, 0};
    Synchronized(c, ReadOutputSynchronized, &job);
    if (job.code) {
        DbgPrint("Tavlon/DpsOutputDataRead() - failed- Result=0x%x, UserBufferSize=0x%x UserDataSize=0x%x\n", job.code,
                 room, job.delivered);
        return IfErrorStatus(job.code);
    }
    CountStatistic(c, STAT_DPS_OUTPUT_READ_BYTES, job.delivered);
    irp->IoStatus.Information = job.delivered;
    return STATUS_SUCCESS;
}

void DpsOutputDpc(PKDPC dpc, PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    CtrlExt* c = ControllerExtension(static_cast<PCONTROLLER_OBJECT>(context));
    if (!c)
        return;
    BoardLockState lock;
    AcquireBoardLock(c, &lock);
    if (c->Started && !c->Gone) {
        if (DpsRing* r = Ring(c)) {
            // Single mode takes only the newest controller data; otherwise every controller ring
            // entry since the last pass is copied.
            if (r->last == 0) {
                if (ULONG code = FetchSingle(c, r))
                    DbgPrint("cmi_get_dps_output_data() . leave - Result=0x%x\n", code);
            } else {
                CopyControllerRing(c, r);
            }
        }
        // The controller is told its output was taken even when no buffers are set up.
        irq_to_cntrl(c, dpram::CMD_DPS_OUTPUT_TAKEN);
        CountStatistic(c, STAT_DPS_OUTPUT_TRANSFERS);
    }
    ReleaseBoardLock(c, &lock);
}

} // namespace tavlon
