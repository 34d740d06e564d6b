// The DpData device of a forwarded board. A V5 application addresses one
// flat process image by the low 16 bits of the byte offset, as on a DPRAM
// board; the V6 data device addresses one station's area. The forwarded
// image is laid out as the V5 master lays out its own with automatic
// addresses: the inputs of the slaves whose parameter records the V6 side
// took, one after another by station address from offset 0, their outputs
// likewise from 1024. Each request is cut into one V6 request per station
// it touches. Key bit 31 names a station whose state comes with the copy:
// a station the V6 side has not in data exchange gives E_IF_DP_DATA_FLAG1.
#include "Drivers/HardwareDriver/ForwardingPaths.h"

namespace tavlon {

namespace {

constexpr ULONG kInputArea = 0;
constexpr ULONG kOutputArea = 1024;
constexpr ULONG kAreaSize = 1024;
constexpr NTSTATUS kNotInDataExchange = static_cast<NTSTATUS>(0xE0000000u | 13);

// Where a flat offset lies: one area of the image and the slaves' lengths in it.
struct Area {
    ULONG start;
    ULONG length;
    const UCHAR* sizes;     // per station
    bool outputs;
};

ULONG AreaLength(const UCHAR* sizes)
{
    ULONG n = 0;
    for (ULONG s = 0; s < FWD_SLAVE_STATIONS; ++s)
        n += sizes[s];
    return n < kAreaSize ? n : kAreaSize;
}

bool FindArea(const ConversionState& s, ULONG offset, bool write, Area* area)
{
    const Area inputs{kInputArea, AreaLength(s.Board.SlaveInputs), s.Board.SlaveInputs, false};
    const Area outputs{kOutputArea, AreaLength(s.Board.SlaveOutputs), s.Board.SlaveOutputs, true};
    for (const Area& a : {inputs, outputs}) {
        if ((write && !a.outputs) || offset < a.start || offset - a.start >= a.length)
            continue;
        *area = a;
        return true;
    }
    return false;
}

// One request to the V6 data device, waited for (the board mutex is held;
// the V6 side serves it from its host image).
NTSTATUS DataTransfer(CtrlExt* c, UCHAR major, ULONG v6Offset, PUCHAR buffer, ULONG length)
{
    const V6Binding& data = c->Fwd.Data;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at;
    at.QuadPart = v6Offset;
    PIRP irp = IoBuildSynchronousFsdRequest(major, data.Device, buffer, length, &at, &done, &io);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->FileObject = data.File;
    NTSTATUS status = IoCallDriver(data.Device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    return status;
}

ULONG V6Offset(UCHAR station, ULONG offset, bool outputs, bool write)
{
    return (outputs && !write ? V6_DATA_OUTPUT_AREA : 0) | ULONG{station} << V6_DATA_STATION_SHIFT | offset;
}

// Copies [offset, offset + length) of one area station by station. A station
// not in data exchange reads as zeros (a write to it has no effect, as on the
// V6 side); `missed` is set for the keyed station then.
NTSTATUS CopyArea(CtrlExt* c, bool write, const Area& a, ULONG offset, PUCHAR buffer, ULONG length, ULONG keyed,
                  bool* missed)
{
    const UCHAR major = write ? IRP_MJ_WRITE : IRP_MJ_READ;
    ULONG at = a.start;
    for (ULONG station = 0; station < FWD_SLAVE_STATIONS && length; ++station) {
        const ULONG size = a.sizes[station];
        const ULONG end = at + size;
        if (size && offset < end) {
            const ULONG inside = offset - at;
            const ULONG n = length < size - inside ? length : size - inside;
            NTSTATUS status =
                DataTransfer(c, major, V6Offset(static_cast<UCHAR>(station), inside, a.outputs, write), buffer, n);
            if (status == kNotInDataExchange) {
                if (!write)
                    RtlZeroMemory(buffer, n);
                *missed = *missed || station == keyed;
            } else if (!NT_SUCCESS(status)) {
                return convert_status_v6_to_v5(status);
            }
            buffer += n;
            offset += n;
            length -= n;
        }
        at = end;
    }
    return STATUS_SUCCESS;
}

// Whether the V6 side has the station in data exchange: one byte of its
// inputs (or outputs) read. A station without I/O in the layout counts as in.
bool InDataExchange(CtrlExt* c, const ConversionState& s, ULONG station)
{
    UCHAR probe = 0;
    if (s.Board.SlaveInputs[station])
        return DataTransfer(c, IRP_MJ_READ, V6Offset(static_cast<UCHAR>(station), 0, false, false), &probe, 1) !=
               kNotInDataExchange;
    if (s.Board.SlaveOutputs[station])
        return DataTransfer(c, IRP_MJ_READ, V6Offset(static_cast<UCHAR>(station), 0, true, false), &probe, 1) !=
               kNotInDataExchange;
    return true;
}

} // namespace

NTSTATUS RistelDataRead(CtrlExt* c, PIRP irp)
{
    if (!c->Fwd.Data.Device)
        return STATUS_DEVICE_NOT_READY;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool write = stack->MajorFunction == IRP_MJ_WRITE;
    const ULONG key = write ? stack->Parameters.Write.Key : stack->Parameters.Read.Key;
    const ULONG offset = static_cast<ULONG>((write ? stack->Parameters.Write.ByteOffset : stack->Parameters.Read.ByteOffset)
                                                .QuadPart) & 0xFFFF;
    ULONG length = write ? stack->Parameters.Write.Length : stack->Parameters.Read.Length;
    const bool keyed = (key & 0x80000000u) != 0;
    const ULONG station = key & 0xFFFF;
    if (keyed && station >= DP_SLAVE_FLAGS_SIZE)
        return STATUS_INVALID_PARAMETER;

    const ConversionState* s = ConversionStateOf(c->BoardNumber);
    const ULONG mode = s ? s->Board.OperationMode : 0;
    if (!s || mode == 0)
        return IfErrorStatus(E_IF_DP_DATA_NOT_AVAILABLE);
    // Read and answered in STOP, but not exchanged: as on a DPRAM board.
    const NTSTATUS modeStatus = !write && mode == 1 ? IfErrorStatus(E_IF_DP_DATA_NOT_AVAILABLE) : STATUS_SUCCESS;
    if (length == 0)
        return modeStatus;
    Area area{};
    if (!FindArea(*s, offset, write, &area))
        return STATUS_UNSUCCESSFUL;
    if (length > area.start + area.length - offset)
        length = area.start + area.length - offset;
    PUCHAR buffer = UserBuffer(irp);
    if (!buffer)
        return STATUS_INVALID_PARAMETER;

    bool missed = false;
    NTSTATUS status = CopyArea(c, write, area, offset, buffer, length, keyed ? station : FWD_SLAVE_STATIONS, &missed);
    if (!NT_SUCCESS(status))
        return status;
    irp->IoStatus.Information = length;
    if (keyed && station < FWD_SLAVE_STATIONS && (missed || !InDataExchange(c, *s, station)))
        return IfErrorStatus(E_IF_DP_DATA_FLAG1);
    return modeStatus;
}

} // namespace tavlon
