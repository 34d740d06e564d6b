// The board device: its open rules over the board table's reader and writer
// slots, and its control codes (configuration, serial number, board
// information, controller reset).
#include "Drivers/Ristel/Driver.h"
#include "Drivers/Ristel/Hardware.h"
#include "Drivers/Ristel/OpenSlots.h"

namespace ristel {
namespace {

// One entry per board number: its reader and writer open slots, its number, and a state that
// board_table_init sets to 1.
struct BOARD_TABLE_ENTRY {
    OPEN_SLOTS Slots;
    ULONG BoardNumber;
    ULONG State;
};

BOARD_TABLE_ENTRY board_table[BOARD_TABLE_SIZE];
// Opens and closes of one board run on different threads.
KSPIN_LOCK BoardTableLock;

// BOARD_TABLE_SIZE bounds every index into board_table and hw_table used here.
bool IsBoardNumber(ULONG board) { return board < BOARD_TABLE_SIZE; }

// Only the low 16 bits count: 0x10002 gives 2. IsBoardNumber still checks the result against the
// table size.
ULONG BoardOf(PDEVICE_EXTENSION e) { return static_cast<ULONG>(static_cast<USHORT>(e->BoardNumber)); }

// The entry's hardware type, 0 for a board without a bus-layer channel.
ULONG HardwareTypeOf(ULONG board) { return IsChannel(board) ? hw_table[board].HardwareType : 0; }

// Any other type gets only HardwareType in its configuration, and zeros for the serial number and
// board information.
bool IsKnownType(ULONG type) { return type == V6_HW_USB || IsSharedMemoryType(type); }

// The output of a buffered request, cleared whole: no byte the record does
// not set reaches the caller.
PUCHAR ClearedOutput(PIRP irp, ULONG length)
{
    auto* out = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    RtlZeroMemory(out, length);
    return out;
}

// Each step fills more of the record. HardwareType is always set. Known types add mode, serial
// number and board information. Shared-memory types add PCI bus and device. Shared-memory types
// other than PC104 also add the channel.
void FillDeviceConfiguration(ULONG board, v6_device_configuration* record)
{
    const ULONG type = HardwareTypeOf(board);
    record->HardwareType = type;
    if (!IsKnownType(type))
        return;
    const HW_CONTEXT& context = hw_table[board].Context;
    record->BoardMode = OPERATION_MODE_RISTEL_MASTER;
    record->SerialDeviceNumber = context.SerialDeviceNumber;
    record->BoardInfo = context.BoardInfo;
    if (!IsSharedMemoryType(type))
        return;
    record->PciBus = context.PciBus;
    record->PciDevice = context.PciDevice;
    if (type == V6_HW_PRO_PC104)
        return;
    // On a two-channel PRO board the other hardware channel: the order in which its channels arrived.
    const bool swapped = context.DualChannel && (type == V6_HW_PRO_PCI || type == V6_HW_PRO_PCIE);
    // On a dual-channel PRO PCI or PCIe board, HardwareChannel 1 is reported as 0 and 0 as 1;
    // every other board reports it unchanged.
    record->PciChannel = swapped ? context.HardwareChannel ^ 1u : context.HardwareChannel;
}

NTSTATUS GetDeviceConfiguration(ULONG board, PIRP irp, ULONG outLength, ULONG_PTR* information)
{
    // The whole output buffer is cleared, but only the record is copied into it. Information
    // reports all of outLength, so bytes past the record return as zeros.
    if (outLength < sizeof(v6_device_configuration))
        return STATUS_BUFFER_TOO_SMALL;
    PUCHAR out = ClearedOutput(irp, outLength);
    v6_device_configuration record{};
    FillDeviceConfiguration(board, &record);
    RtlCopyMemory(out, &record, sizeof(record));
    *information = outLength;
    return STATUS_SUCCESS;
}

NTSTATUS GetSerialNumber(ULONG board, PIRP irp, ULONG outLength, ULONG_PTR* information)
{
    if (outLength < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    PUCHAR out = ClearedOutput(irp, outLength);
    if (IsKnownType(HardwareTypeOf(board)))
        RtlCopyMemory(out, &hw_table[board].Context.SerialDeviceNumber, sizeof(ULONG));
    *information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS GetBoardInfo(ULONG board, PIRP irp, ULONG outLength, ULONG_PTR* information)
{
    // Like the serial number: an undersized buffer fails, and an unknown type returns a zeroed
    // record of full size.
    if (outLength < sizeof(v6_board_info))
        return STATUS_BUFFER_TOO_SMALL;
    PUCHAR out = ClearedOutput(irp, outLength);
    if (IsKnownType(HardwareTypeOf(board)))
        RtlCopyMemory(out, &hw_table[board].Context.BoardInfo, sizeof(v6_board_info));
    *information = sizeof(v6_board_info);
    return STATUS_SUCCESS;
}

NTSTATUS ResetBoard(ULONG board, PIRP irp, ULONG inLength)
{
    // Holding a controller in reset stops its bus: only a handle that may write does it.
    if (!(GrantedAccess(IoGetCurrentIrpStackLocation(irp)->FileObject) & FILE_WRITE_DATA))
        return STATUS_ACCESS_DENIED;
    if (inLength < sizeof(USHORT)) {
        DbgPrint("\nBuffer to small %x", inLength);
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Only the first two input bytes are read, so a longer buffer is accepted; the value goes to
    // hw_reset_board unchanged.
    USHORT hold = 0;
    RtlCopyMemory(&hold, irp->AssociatedIrp.SystemBuffer, sizeof(hold));
    hw_reset_board(board, hold);
    return STATUS_SUCCESS;
}

} // namespace

void board_table_init()
{
    // The lock must be ready before any create or close reaches the table.
    KeInitializeSpinLock(&BoardTableLock);
    for (ULONG n = 0; n < BOARD_TABLE_SIZE; ++n)
        board_table[n] = BOARD_TABLE_ENTRY{{}, n, 1};
}

NTSTATUS board_create(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp)
{
    const ULONG board = BoardOf(e);
    if (!IsBoardNumber(board))
        return STATUS_NO_SUCH_DEVICE;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ACCESS_MASK access =
        stack->Parameters.Create.SecurityContext ? stack->Parameters.Create.SecurityContext->DesiredAccess : 0;
    KIRQL irql;
    KeAcquireSpinLock(&BoardTableLock, &irql);
    // The lock covers only the slot bookkeeping; TakeOpenSlots alone decides whether the open
    // succeeds for the requested access.
    const NTSTATUS status = TakeOpenSlots(&board_table[board].Slots, access, stack->FileObject);
    KeReleaseSpinLock(&BoardTableLock, irql);
    return status;
}

NTSTATUS board_close(PDEVICE_EXTENSION e, PFILE_OBJECT file)
{
    const ULONG board = BoardOf(e);
    if (!IsBoardNumber(board))
        return STATUS_NO_SUCH_DEVICE;
    KIRQL irql;
    KeAcquireSpinLock(&BoardTableLock, &irql);
    // The release result is ignored: a close on a valid board number always succeeds.
    ReleaseOpenSlots(&board_table[board].Slots, file);
    KeReleaseSpinLock(&BoardTableLock, irql);
    return STATUS_SUCCESS;
}

void board_release(ULONG board)
{
    if (!IsBoardNumber(board))
        return;
    KIRQL irql;
    KeAcquireSpinLock(&BoardTableLock, &irql);
    // Both slots are emptied whatever handles hold them.
    board_table[board].Slots = OPEN_SLOTS{};
    KeReleaseSpinLock(&BoardTableLock, irql);
}

NTSTATUS board_ioctl(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    *information = 0;
    const ULONG board = BoardOf(e);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (!IsBoardNumber(board))
        return STATUS_NO_SUCH_DEVICE;
    // Only the reset checks the handle's access; the three queries are open to any handle on the
    // board.
    switch (code) {
    case IOCTL_KOLMA_GET_V6_DEVICE_CONFIGURATION:
        return GetDeviceConfiguration(board, irp, outLength, information);
    case IOCTL_KOLMA_GET_SERIAL_NUMBER:
        return GetSerialNumber(board, irp, outLength, information);
    case IOCTL_KOLMA_GET_BOARD_INFO:
        return GetBoardInfo(board, irp, outLength, information);
    case IOCTL_KOLMA_RESET_BOARD:
        return ResetBoard(board, irp, inLength);
    default:
        DbgPrint("\nchannel %d: board_ioctl invalid [0x%08x]", board, code);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

} // namespace ristel
