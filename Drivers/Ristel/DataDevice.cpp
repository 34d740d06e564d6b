// The data device of a channel: its opens and closes take part in the
// channel's slots; slave data are served by the data module, until then
// every request on an open channel is refused.
#include "Drivers/Ristel/ChannelDevices.h"

namespace ristel {
namespace {

// The checks every data request makes first.
NTSTATUS CheckChannel(ULONG channel)
{
    if (!IsDeviceChannel(channel))
        return STATUS_NO_SUCH_DEVICE;
    if (!IsOpened(channel))
        return VeskStatus(VESK_ERR_CHANNEL_NOT_IN_USE);
    return STATUS_SUCCESS;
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
    const NTSTATUS status = CheckChannel(ChannelOf(e));
    return NT_SUCCESS(status) ? STATUS_INVALID_DEVICE_REQUEST : status;
}

NTSTATUS data_write(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    *information = 0;
    const NTSTATUS status = CheckChannel(ChannelOf(e));
    return NT_SUCCESS(status) ? STATUS_INVALID_DEVICE_REQUEST : status;
}

NTSTATUS data_ioctl(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    *information = 0;
    const ULONG channel = ChannelOf(e);
    const NTSTATUS status = CheckChannel(channel);
    if (!NT_SUCCESS(status))
        return status;
    DbgPrint("\nchannel %d: data_ioctl invalid [0x%08x]", channel,
             IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode);
    return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace ristel
