// The event device of a channel: it opens and closes the protocol channel,
// carries the channel's settings to the event and data modules, switches the
// channel to one service per block (V5 compatibility), keeps the event
// device's pending-read setting, and delivers the firmware's events through
// WAIT_EVENT. Every code but WAIT_EVENT needs a handle opened with write
// access.
#include "Drivers/Ristel/ChannelDevices.h"

#include "Drivers/Ristel/Hardware.h"

namespace ristel {
namespace {

constexpr ULONG kDefaultEventMask = 256;
constexpr ULONG kDefaultEventMaskV5 = 510;
constexpr USHORT kDefaultDataMask = 0xFFFA;
constexpr UCHAR kCompatibilityOn = 3;
constexpr UCHAR kCompatibilityOff = 0;

// ---- Settings ----

ULONG SetOperationMode(ULONG channel, const UCHAR* in)
{
    ULONG mode = 0;
    RtlCopyMemory(&mode, in, sizeof mode);
    return vesk_set_operation_mode(channel, mode);
}
ULONG SetSlaveState(ULONG channel, const UCHAR* in)
{
    v6_slave_state lists{};
    RtlCopyMemory(&lists, in, sizeof lists);
    return vesk_set_slave_state(channel, &lists);
}
ULONG SetTime(ULONG channel, const UCHAR* in)
{
    v6_time time{};
    RtlCopyMemory(&time, in, sizeof time);
    return vesk_set_time(channel, &time);
}
ULONG FlushDiagHistory(ULONG channel, const UCHAR*) { return vesk_set_flush_slave_diag_history(channel); }
ULONG SetEventMask(ULONG channel, const UCHAR* in)
{
    ULONG mask = 0;
    RtlCopyMemory(&mask, in, sizeof mask);
    return vesk_set_event_mask(channel, mask);
}
ULONG SetGlobalControl(ULONG channel, const UCHAR* in)
{
    v6_global_control entry{};
    RtlCopyMemory(&entry, in, sizeof entry);
    return vesk_set_global_control(channel, 1, &entry);
}
ULONG SetDynamicBusParameters(ULONG channel, const UCHAR* in)
{
    v6_dynamic_bus_parameters parameters{};
    RtlCopyMemory(&parameters, in, sizeof parameters);
    return vesk_set_dynamic_busparameter(channel, &parameters);
}
ULONG SetDataMask(ULONG channel, const UCHAR* in)
{
    USHORT mask = 0;
    RtlCopyMemory(&mask, in, sizeof mask);
    return vesk_set_data_mask(channel, mask);
}

struct SettingCode {
    ULONG code;
    ULONG minimum;      // input bytes
    ULONG (*set)(ULONG channel, const UCHAR* in);
};
constexpr SettingCode kSettings[] = {
    {IOCTL_KOLMA_SET_OPERATION_MODE, sizeof(ULONG), SetOperationMode},
    {IOCTL_KOLMA_SET_SLAVE_STATE, sizeof(v6_slave_state), SetSlaveState},
    {IOCTL_KOLMA_SET_TIME, sizeof(v6_time), SetTime},
    {IOCTL_KOLMA_FLUSH_SLAVE_DIAG_HISTORY, 0, FlushDiagHistory},
    {IOCTL_KOLMA_SET_EVENT_MASK, sizeof(ULONG), SetEventMask},
    {IOCTL_KOLMA_SET_GLOBAL_CONTROL, sizeof(v6_global_control), SetGlobalControl},
    {IOCTL_KOLMA_SET_DYNAMIC_BUS_PARAMETERS, sizeof(v6_dynamic_bus_parameters), SetDynamicBusParameters},
    // A u16 in a buffer of at least 4 bytes.
    {IOCTL_KOLMA_SET_DATA_MASK, sizeof(ULONG), SetDataMask},
};

const SettingCode* SettingOf(ULONG code)
{
    for (const SettingCode& s : kSettings)
        if (s.code == code)
            return &s;
    return nullptr;
}

// The codes a handle without write access may not send.
bool ChangesTheChannel(ULONG code)
{
    return code == IOCTL_KOLMA_OPEN_CHANNEL || code == IOCTL_KOLMA_CLOSE_CHANNEL ||
           code == IOCTL_KOLMA_SET_PENDING_READ || code == IOCTL_KOLMA_SET_V5_COMPATIBILITY_MODE || SettingOf(code);
}

NTSTATUS ApplySetting(ULONG channel, const SettingCode& setting, const UCHAR* input, ULONG length)
{
    if (length < setting.minimum)
        return STATUS_BUFFER_TOO_SMALL;
    ULONG result = channel_alive_result(channel);
    if (!result)
        result = setting.set(channel, input);
    if (result) {
        vesk_log_result(channel, result);
        return VeskStatus(result);
    }
    return STATUS_SUCCESS;
}

// ---- Event record ----

ULONG GetOperationMode(ULONG channel, PUCHAR part) { return vesk_get_event_operation_mode(channel, part); }
ULONG GetKind2(ULONG channel, PUCHAR part) { return vesk_get_event_kind2(channel, part); }
template <ULONG kKind>
ULONG GetStations(ULONG channel, PUCHAR part)
{
    return vesk_get_event_stations(channel, kKind, part);
}
ULONG GetDiagHistory(ULONG channel, PUCHAR) { return vesk_get_event_diag_history(channel); }
ULONG GetKind2048(ULONG channel, PUCHAR) { return vesk_get_event_kind2048(channel); }

// Each part of the record: the notification bits that ask for it, its result
// bit, where it goes and its getter. An operation-mode change reported only
// as kind 0x200 (notification 0x40000) fills the operation-mode part as well.
struct EventPart {
    ULONG notify;
    ULONG resultBit;
    ULONG offset;
    ULONG size;
    ULONG (*get)(ULONG channel, PUCHAR part);
};
constexpr EventPart kParts[] = {
    {0x4 | 0x40000, V6_EVENT_OPERATION_MODE, offsetof(v6_event_record, OperationMode), 8, GetOperationMode},
    {0x8, V6_EVENT_KIND2, offsetof(v6_event_record, Kind2), 10, GetKind2},
    {0x10, V6_EVENT_STATIONS4, offsetof(v6_event_record, Stations4), 16, GetStations<0x4>},
    {0x20, V6_EVENT_STATIONS8, offsetof(v6_event_record, Stations8), 16, GetStations<0x8>},
    {0x40, V6_EVENT_STATIONS16, offsetof(v6_event_record, Stations16), 16, GetStations<0x10>},
    {0x80, V6_EVENT_STATIONS32, offsetof(v6_event_record, Stations32), 16, GetStations<0x20>},
    {0x100, V6_EVENT_STATIONS64, offsetof(v6_event_record, Stations64), 16, GetStations<0x40>},
    {0x200, V6_EVENT_DIAG_HISTORY_FULL, 0, 0, GetDiagHistory},
    {0x200000, V6_EVENT_KIND2048, 0, 0, GetKind2048},
    {VESK_NOTIFY_EVENT_KIND_1024, V6_EVENT_STATIONS1024, offsetof(v6_event_record_ex, Stations1024), 16,
     GetStations<0x400>},
};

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

NTSTATUS WaitEvent(ULONG channel, PIRP irp, ULONG outLength, ULONG_PTR* information)
{
    const ULONG length = event_record_length(outLength);
    if (!length) {
        DbgPrint("\nRistel/service_event_completion_routine() - STATUS_BUFFER_TOO_SMALL");
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (ULONG alive = channel_alive_result(channel))
        return VeskStatus(alive);
    CHANNEL_DEVICE_ENTRY& t = channel_device_table[channel];
    KIRQL irql;
    channel_lock_acquire(&t.EventLock, &irql);
    ULONG bits = EVENT_WAIT_BITS;
    // A failed question counts as everything found: the check names the failure.
    if (vesk_wait_notification(channel, &bits, 0) != VESK_OK)
        bits = EVENT_WAIT_BITS;
    if (bits == VESK_NOTIFY_TIMED_OUT)
        bits = 0;
    if (!bits && ReadULongAcquire(&t.EventPendingRead)) {
        if (t.EventSeen) {
            channel_lock_release(&t.EventLock, irql);
            return VeskStatus(vesk_no_event_ind_received);
        }
        bool cancelled = false;
        const bool queued = channel_queue(&t.EventWait, irp, &cancelled);
        channel_lock_release(&t.EventLock, irql);
        if (!queued)
            return STATUS_DEVICE_BUSY;
        if (cancelled)
            channel_complete(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    t.EventSeen = FALSE;
    channel_lock_release(&t.EventLock, irql);
    auto* record = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (ULONG result = event_fill_record(channel, bits, record, length)) {
        DbgPrint("\nRistel/service_event_completion_routine() - vesk_event_ind_check_parameter failed() Result=0x%x",
                 result);
        return VeskStatus(result);
    }
    *information = length;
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

ULONG event_record_length(ULONG outputLength)
{
    if (outputLength >= V6_EVENT_RECORD_EX_SIZE)
        return V6_EVENT_RECORD_EX_SIZE;
    return outputLength >= V6_EVENT_RECORD_SIZE ? V6_EVENT_RECORD_SIZE : 0;
}

ULONG event_fill_record(ULONG channel, ULONG bits, PUCHAR record, ULONG length)
{
    RtlZeroMemory(record, length);
    if (!bits)
        return VESK_OK;
    if (ULONG result = vesk_event_ind_check_parameter(channel, record))
        return result;
    ULONG delivered = 0;
    for (const EventPart& part : kParts) {
        if (!(bits & part.notify) || part.offset + part.size > length)
            continue;
        const ULONG result = part.get(channel, record + part.offset);
        if (result == vesk_event_ind_received || result == vesk_diag_history_full)
            delivered |= part.resultBit;
    }
    RtlCopyMemory(record, &delivered, sizeof delivered);
    return VESK_OK;
}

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
    if (open.Mode == 0) {
        t.DefaultEventMask = open.V5Compatibility ? kDefaultEventMaskV5 : kDefaultEventMask;
        vesk_set_data_mask(channel, kDefaultDataMask);
        vesk_set_event_mask(channel, t.DefaultEventMask);
    }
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
    channel_end_queued(channel, DEVICETYPE_EVENT, file, STATUS_CANCELLED);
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
    channel_end_queued(channel, DEVICETYPE_EVENT, file, STATUS_CANCELLED);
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
    if (const SettingCode* setting = SettingOf(code))
        return ApplySetting(channel, *setting, buffer, inLength);
    switch (code) {
    case IOCTL_KOLMA_WAIT_EVENT: return WaitEvent(channel, irp, outLength, information);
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
