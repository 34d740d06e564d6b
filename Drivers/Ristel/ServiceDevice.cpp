// The service device of a channel: a write hands one service request or
// response to the protocol layer and completes when the firmware has taken
// it; a read returns the confirmations or indications the firmware
// delivered, or pends for them when pending reads are on.
#include "Drivers/Ristel/ChannelDevices.h"

namespace ristel {
namespace {

// The buffer comes through the IRP's MDL. It is null without an MDL or when the mapping fails, and
// both callers treat null as a missing buffer.
PUCHAR UserBuffer(PIRP irp)
{
    return irp->MdlAddress ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                           : nullptr;
}

// The entry written, checked for form: a header, data of the length the
// header names, a primitive the host may send and a known instance.
NTSTATUS CheckEntry(ULONG channel, const UCHAR* data, ULONG length)
{
    // The upper bound is checked before anything is copied.
    if (length > V6_SERVICE_WRITE_MAX) {
        DbgPrint("\nRistel/service_write() - leave - channel %d status=STATUS_BUFFER_TOO_SMALL", channel);
        return STATUS_BUFFER_TOO_SMALL;
    }
    v6_service_descr header{};
    // This also rejects a null buffer, so the header copy below always reads enough bytes.
    if (!data || length < sizeof(header)) {
        DbgPrint("\nRistel/service_write() - leave - channel %d status=STATUS_INVALID_PARAMETER length=%d", channel,
                 length);
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&header, data, sizeof(header));
    // The subtraction cannot wrap, because length is at least the header size here. DataLength
    // must match exactly: a header plus 10 bytes needs DataLength 10.
    if (header.DataLength != length - sizeof(header)) {
        DbgPrint("\nRistel/service_write() - leave - channel %d status=STATUS_INVALID_PARAMETER length=%d", channel,
                 length);
        return STATUS_INVALID_PARAMETER;
    }
    // The host may send only requests and responses.
    if (header.Primitive != VESK_PRIMITIVE_REQ && header.Primitive != VESK_PRIMITIVE_RES) {
        DbgPrint("\nRistel/service_write() - leave - status=STATUS_ACCESS_DENIED primitive=%x", header.Primitive);
        return STATUS_ACCESS_DENIED;
    }
    // Only instances 0, 1 and 2 pass.
    if (header.Instance >= 3) {
        DbgPrint("\nRistel/service_write() - leave - status=STATUS_ACCESS_DENIED instance=%x", header.Instance);
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS AliveForWrite(ULONG channel)
{
    // Only VESK_OK lets the write go on. A detached board keeps its own code, and every other
    // failure is reported as no protocol software response.
    switch (channel_alive_result(channel)) {
    case VESK_OK: return STATUS_SUCCESS;
    case VESK_ERR_BOARD_DETACHED:
        DbgPrint("\nRistel/service_write() - leave - channel %d status=VESK_ERR_BOARD_DETACHED", channel);
        return VeskStatus(VESK_ERR_BOARD_DETACHED);
    default:
        DbgPrint("\nRistel/service_write() - leave - channel %d status=VESK_ERR_NO_PROTOCOL_SOFTWARE_RESPONSE", channel);
        return VeskStatus(VESK_ERR_NO_PROTOCOL_SOFTWARE_RESPONSE);
    }
}

// Which of the confirmation and indication bits wait, consumed; both when
// the question fails.
ULONG PendingServiceBits(ULONG channel)
{
    // A timeout of 0 makes this a poll that consumes the bits it finds. For example, only an
    // indication waiting gives VESK_NOTIFY_INDICATION, and nothing waiting gives 0.
    ULONG bits = VESK_NOTIFY_CONFIRMATION | VESK_NOTIFY_INDICATION;
    if (vesk_wait_notification(channel, &bits, 0) != VESK_OK)
        return VESK_NOTIFY_CONFIRMATION | VESK_NOTIFY_INDICATION;
    return bits == VESK_NOTIFY_TIMED_OUT ? 0 : bits;
}

} // namespace

NTSTATUS service_create(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp)
{
    const ULONG channel = ChannelOf(e);
    if (!IsDeviceChannel(channel))
        return STATUS_NO_SUCH_DEVICE;
    return channel_take_slots(channel, DEVICETYPE_SERVICE, irp);
}

NTSTATUS service_close(PDEVICE_EXTENSION e, PFILE_OBJECT file)
{
    const ULONG channel = ChannelOf(e);
    if (!IsDeviceChannel(channel))
        return STATUS_NO_SUCH_DEVICE;
    CHANNEL_DEVICE_ENTRY& t = channel_device_table[channel];
    // This handle's queued IRPs are cancelled whether or not it held a slot.
    channel_end_queued(channel, DEVICETYPE_SERVICE, file, STATUS_CANCELLED);
    // Only a handle that used the device (held a slot) ends its settings.
    if (channel_release_slots(channel, DEVICETYPE_SERVICE, file)) {
        // Pending reads go back to off for the next user, and the channel closes if no other
        // device still uses it.
        WriteULongRelease(&t.ServicePendingRead, 0u);
        channel_close_if_idle(channel);
    }
    return STATUS_SUCCESS;
}

NTSTATUS service_cleanup(PDEVICE_EXTENSION e, PFILE_OBJECT file)
{
    const ULONG channel = ChannelOf(e);
    // Cleanup only ends queued IRPs; the slots stay held until close.
    if (!IsDeviceChannel(channel) || !file)
        return STATUS_SUCCESS;
    channel_end_queued(channel, DEVICETYPE_SERVICE, file, STATUS_CANCELLED);
    return STATUS_SUCCESS;
}

NTSTATUS service_write(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    *information = 0;
    const ULONG channel = ChannelOf(e);
    if (!IsDeviceChannel(channel)) {
        DbgPrint("\nRistel/service_write() - leave - channel %d status=STATUS_NO_SUCH_DEVICE", channel);
        return STATUS_NO_SUCH_DEVICE;
    }
    if (!HasWriteAccess(irp)) {
        DbgPrint("\nRistel/service_write() - leave - channel %d status=STATUS_ACCESS_DENIED", channel);
        return STATUS_ACCESS_DENIED;
    }
    if (!IsOpened(channel)) {
        DbgPrint("\nRistel/service_write() - leave - channel %d status=VESK_ERR_CHANNEL_NOT_IN_USE", channel);
        return VeskStatus(VESK_ERR_CHANNEL_NOT_IN_USE);
    }
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    const PUCHAR data = UserBuffer(irp);
    NTSTATUS status = CheckEntry(channel, data, length);
    if (!NT_SUCCESS(status))
        return status;
    if (!NT_SUCCESS(status = AliveForWrite(channel)))
        return status;

    CHANNEL_DEVICE_ENTRY& t = channel_device_table[channel];
    // Information holds the full length, so the later completion reports the whole entry as
    // written.
    irp->IoStatus.Information = length;
    bool cancelled = false;
    KIRQL irql;
    channel_lock_acquire(&t.ServiceLock, &irql);
    // At most one write can wait, so a second one while the first is queued is refused.
    if (!channel_queue(&t.ServiceWrite, irp, &cancelled)) {
        channel_lock_release(&t.ServiceLock, irql);
        DbgPrint("\nRistel/service_write() - WriteIrp occupied channel %d ", channel);
        return VeskStatus(VESK_ERR_NO_PARALLEL_SERVICES);
    }
    // The block is the channel's: it is filled only by the write that holds the queue.
    if (!cancelled) {
        // The two leading ULONGs are set to 1 and 0, and the entry follows at
        // VESK_SEND_BLOCK_ENTRIES. A 20-byte entry is therefore sent as VESK_SEND_BLOCK_ENTRIES +
        // 20 bytes.
        const ULONG header[2] = {1, 0};
        RtlCopyMemory(t.SendBlock, header, sizeof(header));
        RtlCopyMemory(t.SendBlock + VESK_SEND_BLOCK_ENTRIES, data, length);
    }
    channel_lock_release(&t.ServiceLock, irql);
    // A write already cancelled when queued is completed here, outside the lock.
    if (cancelled) {
        channel_complete(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    // This is sent outside the lock. On success the IRP stays queued until the firmware has taken
    // the entry, and every path after queueing returns STATUS_PENDING.
    const ULONG result = vesk_send_service_req_res(channel, t.SendBlock, VESK_SEND_BLOCK_ENTRIES + length);
    if (result != VESK_OK) {
        vesk_log_result(channel, result);
        channel_lock_acquire(&t.ServiceLock, &irql);
        // A failed send dequeues only if this IRP is still the queued write. If something else
        // already removed it, nothing is completed twice.
        PIRP again = t.ServiceWrite == irp ? channel_dequeue(&t.ServiceWrite) : nullptr;
        channel_lock_release(&t.ServiceLock, irql);
        if (again)
            channel_complete(again, VeskStatus(result), 0);
    }
    return STATUS_PENDING;
}

// With pending reads on, a read that fetches nothing (5 or 7) found a
// notification for entries already taken: it goes round again and waits.
NTSTATUS service_read(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    *information = 0;
    const ULONG channel = ChannelOf(e);
    if (!IsDeviceChannel(channel))
        return STATUS_NO_SUCH_DEVICE;
    // The buffer must hold a whole read block before any other check.
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length < sizeof(v6_service_read_block))
        return STATUS_BUFFER_TOO_SMALL;
    if (!IsOpened(channel))
        return VeskStatus(VESK_ERR_CHANNEL_NOT_IN_USE);
    auto* block = reinterpret_cast<v6_service_read_block*>(UserBuffer(irp));
    if (!block)
        return STATUS_INSUFFICIENT_RESOURCES;

    CHANNEL_DEVICE_ENTRY& t = channel_device_table[channel];
    // The loop repeats only when pending reads are on and a fetch found nothing.
    for (;;) {
        KIRQL irql;
        channel_lock_acquire(&t.ServiceLock, &irql);
        // The dead-channel check runs under the lock, before any notification bits are consumed.
        if (ULONG alive = channel_alive_result(channel)) {
            channel_lock_release(&t.ServiceLock, irql);
            return VeskStatus(alive);
        }
        const ULONG found = PendingServiceBits(channel);
        const bool pending = ReadULongAcquire(&t.ServicePendingRead) != 0;
        // With a notification seen while no read waited, the entries it
        // announced are fetched even when its bits are not there yet.
        if (!found && pending && !t.ServiceSeen) {
            // A read is queued only when nothing was found, pending reads are on and no
            // notification was seen.
            bool cancelled = false;
            const bool queued = channel_queue(&t.ServiceRead, irp, &cancelled);
            channel_lock_release(&t.ServiceLock, irql);
            if (!queued) {
                // One read waits already: it stays, this one is refused.
                DbgPrint("\nRistel/service_read() - leave - channel %d status=STATUS_DEVICE_BUSY", channel);
                return STATUS_DEVICE_BUSY;
            }
            // A read cancelled while being queued is completed here, after the lock is released.
            if (cancelled)
                channel_complete(irp, STATUS_CANCELLED, 0);
            return STATUS_PENDING;
        }
        // The seen notification is cleared because this read now fetches the entries it announced.
        t.ServiceSeen = FALSE;
        channel_lock_release(&t.ServiceLock, irql);
        // The channel is checked again, since its state can change once the lock is dropped.
        if (ULONG alive = channel_alive_result(channel)) {
            vesk_log_result(channel, alive);
            return VeskStatus(alive);
        }
        RtlZeroMemory(block, sizeof(*block));
        // Only the indication bit alone fetches indications. Confirmations, both bits, or none
        // (when a notification was seen or pending reads are off) use the combined fetch.
        const ULONG result = found == VESK_NOTIFY_INDICATION ? vesk_get_service_ind(channel, block)
                                                             : vesk_get_service_con_ind(channel, block);
        if (result == vesk_service_con_received || result == vesk_service_ind_received) {
            *information = sizeof(v6_service_read_block);
            return STATUS_SUCCESS;
        }
        // Without pending reads, a fetch that finds nothing returns its vesk result as the read's
        // status.
        const bool nothing = result == vesk_no_service_con_received || result == vesk_no_service_ind_received;
        if (nothing && pending)
            continue;
        vesk_log_result(channel, result);
        return VeskStatus(result);
    }
}

NTSTATUS service_ioctl(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    *information = 0;
    const ULONG channel = ChannelOf(e);
    if (!IsDeviceChannel(channel)) {
        DbgPrint("\nRistel/service_ioctl() - leave - channel %d status=STATUS_NO_SUCH_DEVICE", channel);
        return STATUS_NO_SUCH_DEVICE;
    }
    if (!IsOpened(channel)) {
        DbgPrint("\nRistel/service_ioctl() - leave - channel %d status=VESK_ERR_CHANNEL_NOT_IN_USE", channel);
        return VeskStatus(VESK_ERR_CHANNEL_NOT_IN_USE);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // IOCTL_KOLMA_SET_PENDING_READ is the only control code served.
    if (code != IOCTL_KOLMA_SET_PENDING_READ) {
        DbgPrint("\nRistel/service_ioctl() - invalid IoControlCode=%x", code);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!HasWriteAccess(irp))
        return STATUS_ACCESS_DENIED;
    // Only the first ULONG is used; extra input bytes are ignored.
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG) || !irp->AssociatedIrp.SystemBuffer)
        return STATUS_BUFFER_TOO_SMALL;
    ULONG value = 0;
    // The value is copied out rather than read in place. Any non-zero value turns pending reads
    // on, and service_read reads it with an acquire.
    RtlCopyMemory(&value, irp->AssociatedIrp.SystemBuffer, sizeof(value));
    WriteULongRelease(&channel_device_table[channel].ServicePendingRead, value);
    return STATUS_SUCCESS;
}

} // namespace ristel
