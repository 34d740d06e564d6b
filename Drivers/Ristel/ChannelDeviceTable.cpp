// The channel device table and what the service, event and data devices
// share: slots, queued requests and their cancel routine, the rule that
// closes the protocol channel when no slot is taken, the alive check, and
// the notification routine that completes queued writes, reads and waits.
#include "Drivers/Ristel/ChannelDevices.h"

#include "Drivers/Ristel/Hardware.h"

namespace ristel {

// One entry per channel, indexed by the same number as the board table; entries are used only for
// numbers IsDeviceChannel accepts.
CHANNEL_DEVICE_ENTRY channel_device_table[BOARD_TABLE_SIZE];

namespace {

OPEN_SLOTS* SlotsOf(CHANNEL_DEVICE_ENTRY& t, ULONG deviceType)
{
    // Any device type other than service or event uses the data slots.
    switch (deviceType) {
    case DEVICETYPE_SERVICE: return &t.Service;
    case DEVICETYPE_EVENT: return &t.Event;
    default: return &t.Data;
    }
}

bool AllFree(const CHANNEL_DEVICE_ENTRY& t)
{
    // An entry is idle only when no reader or writer is held on any of its three devices; callers
    // hold SlotLock.
    for (const OPEN_SLOTS* s : {&t.Service, &t.Event, &t.Data})
        if (s->Reader || s->Writer)
            return false;
    return true;
}

PFILE_OBJECT FileOf(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->FileObject; }

// Takes the request out of the slot when it belongs to the handle (any
// handle when none is given).
PIRP TakeIf(PIRP* slot, PFILE_OBJECT file)
{
    // An empty slot, or a request from another handle, gives null. channel_dequeue also gives null
    // when the cancel routine already owns the request.
    if (!*slot || (file && FileOf(*slot) != file))
        return nullptr;
    return channel_dequeue(slot);
}

// The caller's buffer of a queued read (direct I/O).
PUCHAR ReadBuffer(PIRP irp)
{
    // A read without an MDL gives null, which CompleteRead turns into VESK_ERR_INVALID_POINTER.
    return irp->MdlAddress ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                           : nullptr;
}

// Fetches into a queued read and completes it; true when it delivered.
bool CompleteRead(ULONG channel, PIRP read, bool indication)
{
    auto* block = reinterpret_cast<v6_service_read_block*>(ReadBuffer(read));
    ULONG result = VESK_ERR_INVALID_POINTER;
    if (block) {
        // The block is zeroed so that a short fetch leaves no stale bytes. Only the two received
        // codes deliver; any other result is logged, and the read completes with the mapped status
        // and zero bytes.
        RtlZeroMemory(block, sizeof(*block));
        result = indication ? vesk_get_service_ind(channel, block) : vesk_get_service_con_ind(channel, block);
    }
    if (result == vesk_service_con_received || result == vesk_service_ind_received) {
        channel_complete(read, STATUS_SUCCESS, sizeof(v6_service_read_block));
        return true;
    }
    vesk_log_result(channel, result);
    channel_complete(read, VeskStatus(result), 0);
    return false;
}

// Fills a queued event wait's record and completes it; false when the
// event check failed (the wait ends with its result).
bool CompleteEventWait(ULONG channel, PIRP wait, ULONG bits)
{
    const ULONG length =
        event_record_length(IoGetCurrentIrpStackLocation(wait)->Parameters.DeviceIoControl.OutputBufferLength);
    auto* record = static_cast<PUCHAR>(wait->AssociatedIrp.SystemBuffer);
    // A null record or a zero length derived from the output size is treated as an invalid
    // pointer, and event_fill_record is not called.
    const ULONG result = record && length ? event_fill_record(channel, bits, record, length) : VESK_ERR_INVALID_POINTER;
    if (result) {
        DbgPrint("\nRistel/service_event_completion_routine() - vesk_event_ind_check_parameter failed() Result=0x%x",
                 result);
        channel_complete(wait, VeskStatus(result), 0);
        return false;
    }
    channel_complete(wait, STATUS_SUCCESS, length);
    return true;
}

// Under the device lock, without the channel lock (the routine drops it).
PIRP TakeOrSee(CHANNEL_DEVICE_LOCK* lock, PIRP* slot, BOOLEAN* seen)
{
    KIRQL irql;
    channel_lock_acquire(lock, &irql);
    PIRP irp = channel_dequeue(slot);
    // When nothing is queued, the flag records under the same lock that a notification found no
    // request waiting.
    if (!irp)
        *seen = TRUE;
    channel_lock_release(lock, irql);
    return irp;
}

} // namespace

void channel_lock_init(CHANNEL_DEVICE_LOCK* lock, BOOLEAN mutex)
{
    // Both primitives are set up every time; IsMutex alone decides which one acquire and release
    // use.
    lock->IsMutex = mutex;
    KeInitializeSpinLock(&lock->SpinLock);
    KeInitializeMutex(&lock->Mutex, 0);
}

void channel_lock_acquire(CHANNEL_DEVICE_LOCK* lock, PKIRQL irql)
{
    if (!lock->IsMutex) {
        KeAcquireSpinLock(&lock->SpinLock, irql);
        return;
    }
    *irql = KeGetCurrentIrql();
    KeWaitForSingleObject(&lock->Mutex, Executive, KernelMode, FALSE, nullptr);
}

void channel_lock_release(CHANNEL_DEVICE_LOCK* lock, KIRQL irql)
{
    if (!lock->IsMutex)
        KeReleaseSpinLock(&lock->SpinLock, irql);
    else
        KeReleaseMutex(&lock->Mutex, FALSE);
}

void channel_device_table_init()
{
    for (ULONG n = 0; n < BOARD_TABLE_SIZE; ++n) {
        CHANNEL_DEVICE_ENTRY& t = channel_device_table[n];
        // Both device locks start as spin locks; channel_device_attach chooses their kind again
        // for each board.
        RtlZeroMemory(&t, sizeof(t));
        t.Channel = n;
        KeInitializeSpinLock(&t.SlotLock);
        channel_lock_init(&t.ServiceLock, FALSE);
        channel_lock_init(&t.EventLock, FALSE);
    }
}

void channel_device_attach(USHORT board, CtrlExt* c)
{
    if (!IsDeviceChannel(board))
        return;
    CHANNEL_DEVICE_ENTRY& t = channel_device_table[board];
    // The lock kind follows the board's channel lock.
    const BOOLEAN mutex = !hw_is_shared_memory(board);
    channel_lock_init(&t.ServiceLock, mutex);
    channel_lock_init(&t.EventLock, mutex);
    KIRQL irql;
    // Slots and the opened flag are reset under SlotLock. The pending counters and seen flags
    // follow, and Controller is published last with release ordering. The notification routine
    // reads Controller with acquire ordering, so a non-null value means it sees the reset state.
    KeAcquireSpinLock(&t.SlotLock, &irql);
    t.Service = t.Event = t.Data = OPEN_SLOTS{};
    WriteULongRelease(&t.Opened, 0u);
    KeReleaseSpinLock(&t.SlotLock, irql);
    WriteULongRelease(&t.ServicePendingRead, 0u);
    WriteULongRelease(&t.EventPendingRead, 0u);
    t.ServiceSeen = t.EventSeen = FALSE;
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&t.Controller), c);
}

void channel_device_detach(USHORT board)
{
    if (IsDeviceChannel(board))
        WritePointerRelease(reinterpret_cast<PVOID volatile*>(&channel_device_table[board].Controller), nullptr);
}

NTSTATUS channel_take_slots(ULONG channel, ULONG deviceType, PIRP irp)
{
    CHANNEL_DEVICE_ENTRY& t = channel_device_table[channel];
    // An open without a security context asks for no access.
    const ACCESS_MASK access = IoGetCurrentIrpStackLocation(irp)->Parameters.Create.SecurityContext
                                   ? IoGetCurrentIrpStackLocation(irp)->Parameters.Create.SecurityContext->DesiredAccess
                                   : 0;
    KIRQL irql;
    KeAcquireSpinLock(&t.SlotLock, &irql);
    const NTSTATUS status = TakeOpenSlots(SlotsOf(t, deviceType), access, FileOf(irp));
    KeReleaseSpinLock(&t.SlotLock, irql);
    return status;
}

bool channel_release_slots(ULONG channel, ULONG deviceType, PFILE_OBJECT file)
{
    CHANNEL_DEVICE_ENTRY& t = channel_device_table[channel];
    OPEN_SLOTS* slots = SlotsOf(t, deviceType);
    KIRQL irql;
    KeAcquireSpinLock(&t.SlotLock, &irql);
    bool released = false;
    // With a handle, only that handle's slots are released. With null, both slots are emptied and
    // the result tells whether either was held.
    if (file) {
        released = ReleaseOpenSlots(slots, file);
    } else {
        released = slots->Reader || slots->Writer;
        *slots = OPEN_SLOTS{};
    }
    KeReleaseSpinLock(&t.SlotLock, irql);
    return released;
}

void channel_mark_closed(ULONG channel)
{
    CHANNEL_DEVICE_ENTRY& t = channel_device_table[channel];
    vesk_clear_notification_routine(channel);
    // The exchange clears Opened so that only one caller closes the channel. The close and stop
    // run only when the channel was open and hw_is_alive is nonzero, so a negative answer still
    // closes.
    if (InterlockedExchange(reinterpret_cast<volatile LONG*>(&t.Opened), 0) != 0 && hw_is_alive(channel) != 0) {
        vesk_channel_close(channel);
        hw_stop_ristel(channel);
    }
    // Nothing more arrives for what waits: it ends now.
    channel_end_queued(channel, DEVICETYPE_SERVICE, nullptr, VeskStatus(VESK_ERR_CHANNEL_NOT_IN_USE));
    channel_end_queued(channel, DEVICETYPE_EVENT, nullptr, VeskStatus(VESK_ERR_CHANNEL_NOT_IN_USE));
}

NTSTATUS channel_close_if_idle(ULONG channel)
{
    CHANNEL_DEVICE_ENTRY& t = channel_device_table[channel];
    KIRQL irql;
    KeAcquireSpinLock(&t.SlotLock, &irql);
    // Idle means all slots are free and the channel is open. The check runs under SlotLock, but
    // the close runs after the lock is released.
    const bool idle = AllFree(t) && ReadULongAcquire(&t.Opened);
    KeReleaseSpinLock(&t.SlotLock, irql);
    if (idle)
        channel_mark_closed(channel);
    return STATUS_SUCCESS;
}

// ---- Queued requests ----

bool channel_queue(PIRP* slot, PIRP irp, bool* cancelled)
{
    *cancelled = false;
    // A slot holds one request; when it is taken, false tells the caller the request was not
    // queued and is still its own.
    if (*slot)
        return false;
    *slot = irp;
    // The request is marked pending before the cancel routine is set. If cancel was already
    // requested and the routine is reclaimed, the slot is emptied and *cancelled tells the caller
    // to complete it; true is returned either way.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, channel_cancel_routine);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        *slot = nullptr;
        *cancelled = true;
    }
    return true;
}

PIRP channel_dequeue(PIRP* slot)
{
    PIRP irp = *slot;
    // A null result from IoSetCancelRoutine means the cancel routine owns the request; the slot is
    // left for that routine to clear.
    if (!irp || !IoSetCancelRoutine(irp, nullptr))
        return nullptr;
    *slot = nullptr;
    return irp;
}

void channel_end_queued(ULONG channel, ULONG deviceType, PFILE_OBJECT file, NTSTATUS status)
{
    // Holds at most two requests: the service write and read, or the event wait.
    PIRP taken[2] = {};
    CHANNEL_DEVICE_ENTRY& t = channel_device_table[channel];
    KIRQL irql;
    if (deviceType == DEVICETYPE_SERVICE) {
        channel_lock_acquire(&t.ServiceLock, &irql);
        taken[0] = TakeIf(&t.ServiceWrite, file);
        taken[1] = TakeIf(&t.ServiceRead, file);
        channel_lock_release(&t.ServiceLock, irql);
    } else {
        channel_lock_acquire(&t.EventLock, &irql);
        taken[0] = TakeIf(&t.EventWait, file);
        channel_lock_release(&t.EventLock, irql);
    }
    // Completed outside the slot locks.
    for (PIRP irp : taken)
        if (irp)
            channel_complete(irp, status, 0);
}

void channel_complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Takes the same lock as the dequeuers and completes only a request it
// found there: a request a dequeuer took is not its own any more.
void channel_cancel_routine(PDEVICE_OBJECT device, PIRP irp)
{
    // The cancel spin lock is released first, because the device locks may be mutexes, which
    // cannot be waited on at its raised IRQL.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    const ULONG channel = ChannelOf(DeviceExtension(device));
    if (!IsDeviceChannel(channel))
        return;
    CHANNEL_DEVICE_ENTRY& t = channel_device_table[channel];
    bool found = false;
    KIRQL irql;
    channel_lock_acquire(&t.ServiceLock, &irql);
    // Both device locks are searched, because one cancel routine serves the service and event
    // requests.
    for (PIRP* slot : {&t.ServiceWrite, &t.ServiceRead}) {
        if (*slot == irp) {
            *slot = nullptr;
            found = true;
        }
    }
    channel_lock_release(&t.ServiceLock, irql);
    channel_lock_acquire(&t.EventLock, &irql);
    if (t.EventWait == irp) {
        t.EventWait = nullptr;
        found = true;
    }
    channel_lock_release(&t.EventLock, irql);
    if (found)
        channel_complete(irp, STATUS_CANCELLED, 0);
}

ULONG channel_alive_result(ULONG channel)
{
    // A positive answer is VESK_OK, zero means detached, and a negative answer means the protocol
    // software did not respond.
    const LONG alive = hw_is_alive(channel);
    if (alive > 0)
        return VESK_OK;
    return alive == 0 ? VESK_ERR_BOARD_DETACHED : VESK_ERR_NO_PROTOCOL_SOFTWARE_RESPONSE;
}

bool HasWriteAccess(PIRP irp)
{
    return (GrantedAccess(IoGetCurrentIrpStackLocation(irp)->FileObject) & FILE_WRITE_DATA) != 0;
}

// ---- Notification routine ----

ULONG service_event_completion_routine(ULONG channel, ULONG bits, PVOID argument)
{
    // The bits returned are those no queued request consumed; bits for a channel outside the
    // device range, or one without a controller, come back unchanged.
    if (!IsDeviceChannel(channel))
        return bits;
    CHANNEL_DEVICE_ENTRY& t = channel_device_table[channel];
    if (!ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&t.Controller)))
        return bits;
    // The channel lock is dropped for the device locks (taken first) and
    // for every completion, and held again on return.
    if (bits & VESK_NOTIFY_REQUEST_DONE) {
        vesk_unlock(channel);
        KIRQL irql;
        channel_lock_acquire(&t.ServiceLock, &irql);
        PIRP write = channel_dequeue(&t.ServiceWrite);
        channel_lock_release(&t.ServiceLock, irql);
        if (write) {
            // The write completes with the byte count already stored in its IoStatus.
            channel_complete(write, STATUS_SUCCESS, write->IoStatus.Information);
            bits &= ~VESK_NOTIFY_REQUEST_DONE;
        }
        vesk_lock(channel);
    }
    if (bits & (VESK_NOTIFY_CONFIRMATION | VESK_NOTIFY_INDICATION)) {
        vesk_unlock(channel);
        // When confirmation and indication are both set, the indication is fetched and only its
        // bit is cleared; confirmation stays set in the result.
        const bool indication = (bits & VESK_NOTIFY_INDICATION) != 0;
        if (PIRP read = TakeOrSee(&t.ServiceLock, &t.ServiceRead, &t.ServiceSeen)) {
            if (CompleteRead(channel, read, indication))
                bits &= ~(indication ? VESK_NOTIFY_INDICATION : VESK_NOTIFY_CONFIRMATION);
        }
        vesk_lock(channel);
    }
    if (bits & EVENT_WAIT_BITS) {
        vesk_unlock(channel);
        PIRP wait = TakeOrSee(&t.EventLock, &t.EventWait, &t.EventSeen);
        // With no wait queued, the bits stay. A delivered record clears EVENT_WAIT_BITS; a failed
        // check returns 0, dropping even bits the earlier steps left set.
        const bool ended = wait && CompleteEventWait(channel, wait, bits);
        vesk_lock(channel);
        if (wait) {
            // A failed check ends the wait with its result and consumes everything.
            bits = ended ? bits & ~EVENT_WAIT_BITS : 0;
        }
    }
    return bits;
}

} // namespace ristel
