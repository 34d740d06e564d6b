// The data device of a channel: ReadFile reads one slave's input or output
// data, WriteFile writes one slave's output data, both addressed by the
// byte offset (station in bits 15..8, output area flag 0x8000 on a read,
// data offset in bits 7..0); the control codes read the data-indication
// list and a slave's data through a request record. Writes need a handle
// opened with write access.
#include "Drivers/Ristel/ChannelDevices.h"

#include "Drivers/Ristel/Hardware.h"

namespace ristel {
namespace {

constexpr ULONG kHeader = sizeof(v6_slave_data_request);

// The checks every data request makes first.
NTSTATUS CheckChannel(ULONG channel)
{
    if (!IsDeviceChannel(channel))
        return STATUS_NO_SUCH_DEVICE;
    if (!IsOpened(channel))
        return VeskStatus(VESK_ERR_CHANNEL_NOT_IN_USE);
    return STATUS_SUCCESS;
}

// The alive check before a call into the protocol layer; its failure logged.
NTSTATUS Alive(ULONG channel, bool logged)
{
    const ULONG result = channel_alive_result(channel);
    if (result && logged)
        vesk_log_result(channel, result);
    return result ? VeskStatus(result) : STATUS_SUCCESS;
}

// A protocol result as the request's status: 0 succeeds, anything else is
// logged and fails.
NTSTATUS Completion(ULONG channel, ULONG result)
{
    if (result == VESK_OK)
        return STATUS_SUCCESS;
    vesk_log_result(channel, result);
    return VeskStatus(result);
}

PUCHAR TransferBuffer(PIRP irp)
{
    return irp->MdlAddress ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                           : nullptr;
}

struct DataAddress {
    ULONG address;      // station, with the output flag 0x80 on a read
    ULONG offset;
};
DataAddress AddressOf(const LARGE_INTEGER& byteOffset)
{
    const ULONG low = static_cast<ULONG>(byteOffset.QuadPart);
    return DataAddress{(low >> V6_DATA_STATION_SHIFT) & 0xFF, low & 0xFF};
}

NTSTATUS GetDataInfo(ULONG channel, PIRP irp, ULONG outLength, ULONG_PTR* information)
{
    if (NTSTATUS alive = Alive(channel, false); !NT_SUCCESS(alive))
        return alive;
    ULONG bits = VESK_NOTIFY_DATA;
    vesk_wait_notification(channel, &bits, 0);
    if (outLength < V6_DATA_INFO_SIZE)
        return STATUS_BUFFER_TOO_SMALL;
    v6_data_info info{};
    ULONG result = vesk_get_data_ind(channel, info.NewInputs);
    if (result != vesk_data_ind_received && result != vesk_no_data_ind_received)
        return Completion(channel, result);
    if (NTSTATUS alive = Alive(channel, true); !NT_SUCCESS(alive))
        return alive;
    // Aligned locals: the record's fields are packed.
    USHORT counter = 0;
    ULONG value18 = 0;
    ULONG value22 = 0;
    result = vesk_get_data_info(channel, &counter, &value18, &value22);
    if (result != VESK_OK)
        return Completion(channel, result);
    info.CycleCounter = counter;
    info.Value18 = value18;
    info.Value22 = value22;
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &info, sizeof info);
    *information = sizeof info;
    return STATUS_SUCCESS;
}

// The record's length against the buffer, without overflow: the data must
// fit behind the 8-byte header.
bool Fits(ULONG bufferLength, ULONG dataLength)
{
    return bufferLength >= kHeader && dataLength <= bufferLength - kHeader;
}

// The slave-data request at the head of the buffer, checked: the 8-byte
// header there, its data length within `recordSpace` (the buffer the data
// goes to or comes from) and the channel alive.
NTSTATUS TakeSlaveDataRequest(ULONG channel, PIRP irp, ULONG inLength, ULONG recordSpace,
                              v6_slave_data_request* request)
{
    const auto* buffer = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (inLength < kHeader || !buffer)
        return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(request, buffer, sizeof *request);
    if (!Fits(recordSpace, request->Length))
        return STATUS_BUFFER_TOO_SMALL;
    return Alive(channel, true);
}

NTSTATUS ReadSlaveData(ULONG channel, PIRP irp, ULONG inLength, ULONG outLength, ULONG_PTR* information)
{
    v6_slave_data_request request{};
    if (NTSTATUS taken = TakeSlaveDataRequest(channel, irp, inLength, outLength, &request); !NT_SUCCESS(taken))
        return taken;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    ULONG length = request.Length;
    const ULONG result = vesk_read_slave_data(channel, request.Station, 0, &length, buffer + kHeader);
    if (result != VESK_OK)
        return Completion(channel, result);
    request.Length = length;
    RtlCopyMemory(buffer, &request, sizeof request);
    *information = kHeader + length;
    return STATUS_SUCCESS;
}

NTSTATUS WriteSlaveData(ULONG channel, PIRP irp, ULONG inLength)
{
    v6_slave_data_request request{};
    if (NTSTATUS taken = TakeSlaveDataRequest(channel, irp, inLength, inLength, &request); !NT_SUCCESS(taken))
        return taken;
    const auto* buffer = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    return Completion(channel, vesk_write_slave_data(channel, request.Station, 0, request.Length, buffer + kHeader));
}

} // namespace

NTSTATUS data_create(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp)
{
    const ULONG channel = ChannelOf(e);
    if (!IsDeviceChannel(channel))
        return STATUS_NO_SUCH_DEVICE;
    return channel_take_slots(channel, DEVICETYPE_DATA, irp);
}

NTSTATUS data_close(PDEVICE_EXTENSION e, PFILE_OBJECT file)
{
    const ULONG channel = ChannelOf(e);
    if (!IsDeviceChannel(channel)) {
        DbgPrint("\nRistel/data_close() - leave - Status=%x", STATUS_NO_SUCH_DEVICE);
        return STATUS_NO_SUCH_DEVICE;
    }
    if (channel_release_slots(channel, DEVICETYPE_DATA, file))
        channel_close_if_idle(channel);
    return STATUS_SUCCESS;
}

NTSTATUS data_read(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    *information = 0;
    const ULONG channel = ChannelOf(e);
    if (NTSTATUS status = CheckChannel(channel); !NT_SUCCESS(status))
        return status;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = stack->Parameters.Read.Length;
    PUCHAR buffer = TransferBuffer(irp);
    if (length && !buffer)
        return STATUS_INVALID_PARAMETER;
    if (NTSTATUS alive = Alive(channel, true); !NT_SUCCESS(alive))
        return alive;
    const DataAddress at = AddressOf(stack->Parameters.Read.ByteOffset);
    const ULONG result = vesk_read_slave_data(channel, at.address, at.offset, &length, buffer);
    if (result != VESK_OK)
        return Completion(channel, result);
    *information = length;
    return STATUS_SUCCESS;
}

NTSTATUS data_write(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    *information = 0;
    const ULONG channel = ChannelOf(e);
    if (NTSTATUS status = CheckChannel(channel); !NT_SUCCESS(status))
        return status;
    if (!HasWriteAccess(irp))
        return STATUS_ACCESS_DENIED;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG length = stack->Parameters.Write.Length;
    if (length == 0)
        return STATUS_SUCCESS;
    const PUCHAR buffer = TransferBuffer(irp);
    if (!buffer)
        return STATUS_INVALID_PARAMETER;
    if (NTSTATUS alive = Alive(channel, true); !NT_SUCCESS(alive))
        return alive;
    // Writes always address the output area: bit 15 is not the station's.
    const DataAddress at = AddressOf(stack->Parameters.Write.ByteOffset);
    const ULONG result = vesk_write_slave_data(channel, at.address & 0x7F, at.offset, length, buffer);
    if (result != VESK_OK)
        return Completion(channel, result);
    *information = length;
    return STATUS_SUCCESS;
}

NTSTATUS data_ioctl(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    *information = 0;
    const ULONG channel = ChannelOf(e);
    if (NTSTATUS status = CheckChannel(channel); !NT_SUCCESS(status))
        return status;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    switch (code) {
    case IOCTL_KOLMA_GET_DATA_INFO: return GetDataInfo(channel, irp, outLength, information);
    case IOCTL_KOLMA_READ_SLAVE_DATA: return ReadSlaveData(channel, irp, inLength, outLength, information);
    case IOCTL_KOLMA_WRITE_SLAVE_DATA:
        if (!HasWriteAccess(irp))
            return STATUS_ACCESS_DENIED;
        return WriteSlaveData(channel, irp, inLength);
    default:
        DbgPrint("\nchannel %d: data_ioctl invalid [0x%08x]", channel, code);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

} // namespace ristel
