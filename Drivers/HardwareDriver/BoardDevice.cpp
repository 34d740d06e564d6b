// The board device's requests: data objects, configuration and statistics,
// DPRAM access for diagnosis tools, and the internal queries of other drivers.
#include "Drivers/HardwareDriver/Driver.h"
#include "Drivers/HardwareDriver/Gateway.h"

#include <algorithm>

namespace tavlon {
namespace {

constexpr ULONG kCountedStringHeader = 16;

struct Control {
    ULONG Code;
    ULONG InLength;
    ULONG OutLength;
    PUCHAR Buffer;   // the system buffer: input in, output out
};

Control ControlOf(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return {stack->Parameters.DeviceIoControl.IoControlCode, stack->Parameters.DeviceIoControl.InputBufferLength,
            stack->Parameters.DeviceIoControl.OutputBufferLength,
            static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer)};
}

NTSTATUS Done(PIRP irp, NTSTATUS status, ULONG_PTR bytes)
{
    irp->IoStatus.Information = NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL ? bytes : 0;
    return status;
}

NTSTATUS GetData(CtrlExt* c, PIRP irp, const Control& k)
{
    if (k.InLength != sizeof(data_object_request))
        return STATUS_INVALID_PARAMETER;
    data_object_request request;
    RtlCopyMemory(&request, k.Buffer, sizeof request);
    if (request.data_id == ID_EXCEPTION_INFO) {
        if (k.OutLength < 6)
            return STATUS_BUFFER_TOO_SMALL;
        ULONG info1 = c->ExceptionInfo.info1;
        USHORT info2 = c->ExceptionInfo.info2;
        RtlCopyMemory(k.Buffer, &info1, 4);
        RtlCopyMemory(k.Buffer + 4, &info2, 2);
        return Done(irp, STATUS_SUCCESS, 6);
    }
    if (request.must_be_zero != 0)
        return STATUS_INVALID_PARAMETER;
    if (IsGateway(c))
        return GatewayGetData(c, irp, request.data_id, request.offset, k.Buffer, k.OutLength);
    ULONG length = k.OutLength;
    if (ULONG code = cmi_get_data(c, request.data_id, request.offset, &length, k.Buffer))
        return IfErrorStatus(code);
    return Done(irp, STATUS_SUCCESS, length);
}

NTSTATUS ReadDpram(CtrlExt* c, PIRP irp, const Control& k)
{
    if (k.OutLength == 0)
        return STATUS_BUFFER_TOO_SMALL;
    ULONG offset = 0;
    if (k.InLength >= 4) {
        USHORT word;
        RtlCopyMemory(&word, k.Buffer, 2);
        offset = word;
    }
    // A gateway board has no DPRAM here: the gateway reads its own window.
    const ULONG usable = IsGateway(c) ? c->Config.DpramSize : c->UsableSize;
    if (offset >= usable)
        return STATUS_INVALID_PARAMETER;
    const ULONG length = k.OutLength < usable - offset ? k.OutLength : usable - offset;
    PUCHAR out = irp->MdlAddress
                     ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                     : nullptr;
    if (!out)
        return STATUS_NO_MEMORY;
    if (IsGateway(c))
        return GatewayReadDpram(c, irp, offset, out, length);
    for (ULONG i = 0; i < length; ++i)
        out[i] = DpramRead8(c, offset + i);
    return Done(irp, STATUS_SUCCESS, length);
}

NTSTATUS WriteDpram(CtrlExt* c, const Control& k)
{
    if (k.InLength < 5)
        return STATUS_BUFFER_TOO_SMALL;
    ULONG offset;
    RtlCopyMemory(&offset, k.Buffer, 4);
    if (offset >= c->UsableSize)
        return STATUS_INVALID_PARAMETER;
    const ULONG given = k.InLength - 4;
    const ULONG length = given < c->UsableSize - offset ? given : c->UsableSize - offset;
    const PUCHAR data = k.Buffer + 4;
    if (length == 1) {
        DpramWrite8(c, offset, data[0]);
    } else if (length == 2) {
        USHORT v;
        RtlCopyMemory(&v, data, 2);
        DpramWrite16(c, offset, v);
    } else if (length == 4) {
        ULONG v;
        RtlCopyMemory(&v, data, 4);
        DpramWrite32(c, offset, v);
    } else {
        for (ULONG i = 0; i < length; ++i)
            DpramWrite8(c, offset + i, data[i]);
        for (ULONG i = 0; i < length; ++i)
            if (DpramRead8(c, offset + i) != data[i])
                return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DeviceConfiguration(CtrlExt* c, PIRP irp, const Control& k)
{
    if (k.OutLength < sizeof(device_configuration))
        return STATUS_BUFFER_TOO_SMALL;
    device_configuration d{};
    d.BoardNumber = c->BoardNumber;
    d.BoardType = c->Config.BoardType;
    d.BoardSubType = 0;
    d.BoardChannel = c->Config.PciChannel;
    d.OperationMode = c->Config.OperationMode;
    d.PciBusNumber = c->Config.PciBusNumber;
    d.PciDeviceNumber = c->Config.PciDeviceNumber;
    d.IsaIoPort = c->Config.IsaIoPort;
    d.InterruptLine = c->Config.InterruptLine;
    d.PhysicalDpramAddr = c->Config.PhysicalDpramAddr;
    DbgPrint("\nTavlon::BoardInternalDeviceControl:IOCTL_KOLMA_GET_DEVICE_CONFIGURATION");
    DbgPrint("\nBoardNumber       0x%x", d.BoardNumber);
    DbgPrint("\nBoardType         0x%x", d.BoardType);
    DbgPrint("\nBoardSubType      0x%x", d.BoardSubType);
    DbgPrint("\nBoardChannel      0x%x", d.BoardChannel);
    DbgPrint("\nOperationMode     0x%x", d.OperationMode);
    DbgPrint("\nIsaIoPort         0x%x", d.IsaIoPort);
    DbgPrint("\nPhysicalDpramAddr 0x%I64x", d.PhysicalDpramAddr);
    DbgPrint("\nInterruptLine     0x%x", d.InterruptLine);
    DbgPrint("\nPciBusNumber      0x%x", d.PciBusNumber);
    DbgPrint("\nPciDeviceNumber   0x%x", d.PciDeviceNumber);
    RtlCopyMemory(k.Buffer, &d, sizeof d);
    return Done(irp, STATUS_SUCCESS, sizeof d);
}

NTSTATUS Statistics(CtrlExt* c, PIRP irp, const Control& k)
{
    if (k.OutLength < 4)
        return STATUS_BUFFER_TOO_SMALL;
    const ULONG n = std::min<ULONG>(k.OutLength, sizeof(board_statistics)) & ~3u;
    board_statistics copy;
    for (ULONG i = 0; i < BOARD_STATISTICS_COUNT; ++i)
        copy.Counter[i] = ReadULongNoFence(&c->Statistics.Counter[i]);
    copy.Counter[STAT_OPEN_COUNT] = c->OpenCount;
    RtlCopyMemory(k.Buffer, &copy, n);
    return Done(irp, STATUS_SUCCESS, n);
}

NTSTATUS BoardConfiguration(CtrlExt* c, PIRP irp, const Control& k)
{
    if (k.OutLength < 4)
        return STATUS_BUFFER_TOO_SMALL;
    v5_board_configuration copy = c->Config;
    if (copy.BoardType == TYPE_KOLMACARD_2)
        copy.BoardType = 2;   // the PC Card type as the first card family reported it
    RtlZeroMemory(copy.Reserved1, sizeof copy.Reserved1);
    const ULONG n = std::min<ULONG>(k.OutLength, sizeof(v5_board_configuration));
    RtlCopyMemory(k.Buffer, &copy, n);
    return Done(irp, STATUS_SUCCESS, n);
}

// None of the families this driver creates has an ISA port base: the port
// requests never touch the PC's own ports.
NTSTATUS PortRequest(CtrlExt* c, const Control& k, bool write)
{
    if (k.InLength < (write ? 2u : 1u) || k.Buffer[0] > 3)
        return STATUS_INVALID_PARAMETER;
    return c->Config.IsaIoPort ? STATUS_NOT_IMPLEMENTED : STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace

NTSTATUS BoardRead(CtrlExt* c, PIRP irp)
{
    if (c->Config.OperationMode == OPERATION_MODE_ANALYZER)
        return Done(irp, STATUS_SUCCESS, 0);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = stack->Parameters.Read.Length;
    PUCHAR out = irp->MdlAddress
                     ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                     : static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (!out)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (IsGateway(c))
        return GatewayBoardRead(c, irp, out, length);
    if (ULONG code = cmi_get_data(c, ID_BOARD_INFO, 0, &length, out))
        return IfErrorStatus(code);
    return Done(irp, STATUS_SUCCESS, length);
}

NTSTATUS BoardDeviceControl(CtrlExt* c, PIRP irp)
{
    const Control k = ControlOf(irp);
    if (c->Config.OperationMode == OPERATION_MODE_ANALYZER)
        return k.Code == IOCTL_KOLMA_GET_BOARD_CONFIGURATION ? BoardConfiguration(c, irp, k)
                                                             : STATUS_INVALID_DEVICE_REQUEST;
    switch (k.Code) {
    case IOCTL_KOLMA_GET_DATA:
        return GetData(c, irp, k);
    case IOCTL_KOLMA_GET_LINK_STATE:
        return IsGateway(c) && GatewayLinkDown(c) ? IfErrorStatus(E_IF_NO_CONNECTION) : STATUS_SUCCESS;
    case IOCTL_KOLMA_READ_DPRAM:
        return ReadDpram(c, irp, k);
    case IOCTL_KOLMA_WRITE_DPRAM:
        return WriteDpram(c, k);
    case IOCTL_KOLMA_GET_DEVICE_CONFIGURATION:
        return DeviceConfiguration(c, irp, k);
    case IOCTL_KOLMA_GET_STATISTICS:
        return Statistics(c, irp, k);
    case IOCTL_KOLMA_CLEAR_STATISTICS:
        for (ULONG& counter : c->Statistics.Counter)
            WriteULongNoFence(&counter, 0u);
        return STATUS_SUCCESS;
    case IOCTL_KOLMA_GET_BOARD_CONFIGURATION:
        return BoardConfiguration(c, irp, k);
    case IOCTL_KOLMA_READ_PORT:
        return PortRequest(c, k, false);
    case IOCTL_KOLMA_WRITE_PORT:
        return PortRequest(c, k, true);
    case IOCTL_KOLMA_NOP_2274:
    case IOCTL_KOLMA_NOP_2278:
    case IOCTL_KOLMA_NOP_227C:
    case IOCTL_KOLMA_NOP_2282:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS BoardInternalDeviceControl(CtrlExt* c, PIRP irp)
{
    const Control k = ControlOf(irp);
    if (c->Config.OperationMode == OPERATION_MODE_ANALYZER)
        return STATUS_INVALID_DEVICE_REQUEST;
    switch (k.Code) {
    case IOCTL_KOLMA_GET_SYMBOLIC_NODE_NAME: {
        if (k.OutLength < kCountedStringHeader)
            return STATUS_BUFFER_TOO_SMALL;
        // The header is u16 length, u16 capacity and a pointer field that
        // stays 0: the request's buffer is gone once the caller has its
        // copy, so callers take the text at offset 16.
        const USHORT text = c->SymbolicNodeName.Buffer ? c->SymbolicNodeName.Length : 0;
        const ULONG room = k.OutLength - kCountedStringHeader;
        const USHORT capacity = static_cast<USHORT>(room > 0xFFFF ? 0xFFFF : room);
        RtlZeroMemory(k.Buffer, kCountedStringHeader);
        RtlCopyMemory(k.Buffer + 2, &capacity, 2);
        if (text > room)
            return Done(irp, STATUS_BUFFER_TOO_SMALL, kCountedStringHeader);
        RtlCopyMemory(k.Buffer, &text, 2);
        if (text)
            RtlCopyMemory(k.Buffer + kCountedStringHeader, c->SymbolicNodeName.Buffer, text);
        return Done(irp, STATUS_SUCCESS, kCountedStringHeader + text);
    }
    case IOCTL_KOLMA_GET_OPERATION_MODE:
    case IOCTL_KOLMA_GET_BOARD_TYPE: {
        if (k.OutLength < 4)
            return STATUS_BUFFER_TOO_SMALL;
        ULONG value = k.Code == IOCTL_KOLMA_GET_OPERATION_MODE ? c->Config.OperationMode : c->Config.BoardType;
        RtlCopyMemory(k.Buffer, &value, 4);
        return Done(irp, STATUS_SUCCESS, 4);
    }
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

} // namespace tavlon
