// The event device of a channel: it opens and closes the protocol channel,
// switches it to one service per block (V5 compatibility), and keeps the
// event device's pending-read setting. The codes that change the channel
// need a handle opened with write access.
#include "Drivers/Ristel/ChannelDevices.h"

#include "Drivers/Ristel/Hardware.h"

namespace ristel {
namespace {

constexpr ULONG kDefaultEventMask = 256;
constexpr ULONG kDefaultEventMaskV5 = 510;
constexpr UCHAR kCompatibilityOn = 3;
constexpr UCHAR kCompatibilityOff = 0;

// The codes a handle without write access may not send.
bool ChangesTheChannel(ULONG code)
{
    return code == IOCTL_KOLMA_OPEN_CHANNEL || code == IOCTL_KOLMA_CLOSE_CHANNEL ||
           code == IOCTL_KOLMA_SET_PENDING_READ || code == IOCTL_KOLMA_SET_V5_COMPATIBILITY_MODE;
}

// One service per block: compatibility byte, limits of 1, and the bus
// layer's own switch; the first result that failed, or 0.
ULONG SetOneServicePerBlock(ULONG channel, UCHAR compatibility)
{
    ULONG result = vesk_set_compatibility(channel, compatibility);
    if (!result)
        result = vesk_set_max_indications(channel, 1);
    if (!result)
        result = vesk_set_max_confirmations(channel, 1);
    if (!result)
        hw_set_v5_compatibility_mode(channel);
    return result;
}

NTSTATUS SetV5Compatibility(ULONG channel)
{
    // Reported as it went: nothing set is a failure, not a success.
    ULONG result = channel_alive_result(channel);
    if (!result)
        result = SetOneServicePerBlock(channel, kCompatibilityOn);
    if (result) {
        vesk_log_result(channel, result);
        return VeskStatus(result);
    }
    return STATUS_SUCCESS;
}

NTSTATUS OpenChannel(ULONG channel, const UCHAR* input, ULONG length)
{
    if (length < sizeof(v6_channel_open))
        return STATUS_BUFFER_TOO_SMALL;
    if (ULONG alive = channel_alive_result(channel))
        return VeskStatus(alive);
    v6_channel_open open{};
    RtlCopyMemory(&open, input, sizeof(open));
    return event_open_channel(channel, open);
}

NTSTATUS CloseChannel(ULONG channel)
{
    if (hw_is_alive(channel) == 0)
        return VeskStatus(VESK_ERR_BOARD_DETACHED);
    channel_mark_closed(channel);
    return STATUS_SUCCESS;
}

NTSTATUS SetPendingRead(ULONG channel, const UCHAR* input, ULONG length)
{
    if (length < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    ULONG value = 0;
    RtlCopyMemory(&value, input, sizeof(value));
    WriteULongRelease(&channel_device_table[channel].EventPendingRead, value);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS event_open_channel(ULONG channel, const v6_channel_open& open)
{
    CHANNEL_DEVICE_ENTRY& t = channel_device_table[channel];
    if (!IsOpened(channel)) {
        const ULONG result = vesk_channel_open(channel, open.Mode);
        if (result != VESK_OK) {
            vesk_channel_close(channel);
            hw_stop_ristel(channel);
            return VeskStatus(result);
        }
        WriteULongRelease(&t.Opened, 1u);
    }
    if (open.V5Compatibility)
        SetOneServicePerBlock(channel, open.Mode == 0 ? kCompatibilityOn : kCompatibilityOff);
    if (open.Mode == 0)
        t.DefaultEventMask = open.V5Compatibility ? kDefaultEventMaskV5 : kDefaultEventMask;
    vesk_set_notification_routine(channel, service_event_completion_routine);
    return STATUS_SUCCESS;
}

NTSTATUS event_create(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp)
{
    const ULONG channel = ChannelOf(e);
    if (!IsDeviceChannel(channel)) {
        DbgPrint("\nRistel/event_create() - leave - channel %d status=STATUS_NO_SUCH_DEVICE", channel);
        return STATUS_NO_SUCH_DEVICE;
    }
    const NTSTATUS status = channel_take_slots(channel, DEVICETYPE_EVENT, irp);
    if (status == STATUS_DEVICE_BUSY)
        DbgPrint("\nRistel/event_create() - leave - channel %d status=STATUS_DEVICE_BUSY", channel);
    return status;
}

NTSTATUS event_close(PDEVICE_EXTENSION e, PFILE_OBJECT file)
{
    const ULONG channel = ChannelOf(e);
    if (!IsDeviceChannel(channel)) {
        DbgPrint("\nRistel/event_close() - leave - Status=%x", STATUS_NO_SUCH_DEVICE);
        return STATUS_NO_SUCH_DEVICE;
    }
    PIRP taken[2] = {};
    channel_take_queued(channel, DEVICETYPE_EVENT, file, taken);
    if (taken[0])
        channel_complete(taken[0], STATUS_CANCELLED, 0);
    if (channel_release_slots(channel, DEVICETYPE_EVENT, file)) {
        WriteULongRelease(&channel_device_table[channel].EventPendingRead, 0u);
        channel_close_if_idle(channel);
    }
    return STATUS_SUCCESS;
}

NTSTATUS event_cleanup(PDEVICE_EXTENSION e, PFILE_OBJECT file)
{
    const ULONG channel = ChannelOf(e);
    if (!IsDeviceChannel(channel) || !file)
        return STATUS_SUCCESS;
    PIRP taken[2] = {};
    channel_take_queued(channel, DEVICETYPE_EVENT, file, taken);
    if (taken[0])
        channel_complete(taken[0], STATUS_CANCELLED, 0);
    return STATUS_SUCCESS;
}

NTSTATUS event_ioctl(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    *information = 0;
    const ULONG channel = ChannelOf(e);
    if (!IsDeviceChannel(channel)) {
        DbgPrint("\nRistel/event_ioctl() - leave - channel %d status=STATUS_NO_SUCH_DEVICE", channel);
        return STATUS_NO_SUCH_DEVICE;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const auto* buffer = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if ((inLength || outLength) && !buffer)
        return STATUS_INVALID_PARAMETER;
    if (ChangesTheChannel(code) && !HasWriteAccess(irp)) {
        DbgPrint("\nRistel/event_ioctl() - leave - channel %d status=STATUS_ACCESS_DENIED", channel);
        return STATUS_ACCESS_DENIED;
    }
    if (code != IOCTL_KOLMA_OPEN_CHANNEL && !IsOpened(channel)) {
        DbgPrint("\nRistel/event_ioctl() - leave - channel %d status=VESK_ERR_CHANNEL_NOT_IN_USE", channel);
        return VeskStatus(VESK_ERR_CHANNEL_NOT_IN_USE);
    }
    switch (code) {
    case IOCTL_KOLMA_OPEN_CHANNEL: return OpenChannel(channel, buffer, inLength);
    case IOCTL_KOLMA_CLOSE_CHANNEL: return CloseChannel(channel);
    case IOCTL_KOLMA_SET_PENDING_READ: return SetPendingRead(channel, buffer, inLength);
    case IOCTL_KOLMA_SET_V5_COMPATIBILITY_MODE: return SetV5Compatibility(channel);
    default:
        DbgPrint("\nchannel %d: event_ioctl invalid [0x%08x]", channel, code);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

} // namespace ristel
