// The Service device of a board that is not forwarded: writes that go to the
// controller at once or wait in the write queue, reads that take a waiting
// block or wait in the read queue, the service deferred call driven by the
// interrupts, the 10 ms service timer that expires waiting requests, and
// cancelling. The DP data state follows the services that pass.
#include "Drivers/HardwareDriver/ServicePath.h"

#include "Drivers/HardwareDriver/Gateway.h"

namespace tavlon {
namespace {

// Declared here because SendWrite, ServiceWrite and ServiceRead pass it to Enqueue as the cancel
// routine before its definition.
void CancelQueued(PDEVICE_OBJECT device, PIRP irp);

// The service timer period in milliseconds. It is also the step by which each queued request's
// remaining time shrinks.
constexpr ULONG kTick = 10;
// A request whose remaining time is this value is never counted down. It waits until it is taken
// or cancelled.
constexpr ULONG kForever = 0xFFFFFFFFu;
constexpr ULONG kExceptionBlock = SERVICE_DESCR_SIZE + EXCEPTION_INFO_SIZE;   // header, u32 and u16

// Frees the input, output and station flag images and nulls each pointer, so the next switch to DP
// mode 64 allocates them again.
void FreeImages(CtrlExt* c)
{
    for (PUCHAR* image : {&c->InputImage, &c->OutputImage, &c->StationFlags}) {
        if (*image)
            ExFreePoolWithTag(*image, DRIVER_POOL_TAG);
        *image = nullptr;
    }
    c->StationFlagsLength = 0;
}

// Allocates at least one byte, so a zero length from the controller still gives a non-null image.
// Returns null when the pool is exhausted.
PUCHAR AllocateZeroed(ULONG size)
{
    auto* p = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size ? size : 1, DRIVER_POOL_TAG));
    if (p)
        RtlZeroMemory(p, size ? size : 1);
    return p;
}

// The request check, on the driver's own copy of the block: the caller's
// buffer is never written. A non-zero code refuses the request.
ULONG CheckRequest(CtrlExt* c, PUCHAR block, ULONG length, PFILE_OBJECT fileObject)
{
    // Bytes 2, 3 and 4 of every service header are the layer, service and primitive; the rest of
    // this file reads them the same way.
    const UCHAR layer = block[2], service = block[3], primitive = block[4];
    const ULONG mode = c->Config.OperationMode;
    // In either DP master mode, a DP master init request of at least 48 bytes has byte 43 of the
    // copy set to 3 before it is sent.
    if ((mode == OPERATION_MODE_DP_FMS_MASTER || mode == OPERATION_MODE_DP_MASTER) && layer == LAYER_DP &&
        service == DP_INIT_MASTER && primitive == 0 && length >= 48)
        block[43] = 3;
    // In DP slave mode, service 1 sets up the host's output buffers and service 2 releases them.
    // Both clear the DPS data flag.
    if (mode == OPERATION_MODE_DP_SLAVE && layer == LAYER_DPS && primitive == 0) {
        if (service == 1) {
            // The start's output buffer settings are data bytes 18 and 19.
            if (length < SERVICE_DESCR_SIZE + 20)
                return E_IF_INVALID_DATA_SIZE;
            c->DpsDataFlag = 0;
            const UCHAR settings = block[SERVICE_DESCR_SIZE + 18], count = block[SERVICE_DESCR_SIZE + 19];
            // When bit 0 of the settings is set, at least two buffers are required.
            if ((settings & 1) && count < 2)
                return E_IF_INVALID_PARAMETER;
            // A gateway keeps the output data itself: no host buffers.
            if (!IsGateway(c)) {
                if (ULONG code = setupDpsOutputBuffers(c, (settings & 1) != 0, count))
                    return code;
                // Records the requesting file object as the owner of the output buffers.
                DpsOutputOwner(c, fileObject);
            }
            // The buffer count is cleared in the copy that goes to the controller.
            block[SERVICE_DESCR_SIZE + 19] = 0;
        } else if (service == 2) {
            c->DpsDataFlag = 0;
            releaseDpsOutputBuffers(c);
        }
    }
    return 0;
}

} // namespace

// Only DP layer writes change the DP state. A master init or exit resets the current mode to 0 and
// frees the images. An activate request whose data byte 1 is 0x80 records the requested mode from
// data byte 2: 0x81 becomes 128 and 0xC1 becomes 192. AdoptDpMode applies it when the confirmation
// succeeds.
void ServiceAfterWrite(CtrlExt* c, const UCHAR* block, ULONG length)
{
    if (block[2] != LAYER_DP)
        return;
    if (block[3] == DP_INIT_MASTER || block[3] == DP_EXIT_MASTER) {
        c->CurrentDpMode = 0;
        FreeImages(c);
    } else if (block[3] == DP_ACT_PARAM_LOC && length >= SERVICE_DESCR_SIZE + 3 && block[SERVICE_DESCR_SIZE + 1] == 0x80) {
        switch (block[SERVICE_DESCR_SIZE + 2]) {
        case 0x00: c->RequestedDpMode = 0; break;
        case 0x40: c->RequestedDpMode = 64; break;
        case 0x80:
        case 0x81: c->RequestedDpMode = 128; break;
        case 0xC0:
        case 0xC1: c->RequestedDpMode = 192; break;
        default: break;
        }
    }
}

namespace {

// Sends one write. STATUS_PENDING: it went back to the head of the write
// queue for a retry; any other status: the caller completes it.
NTSTATUS SendWrite(CtrlExt* c, PIRP irp)
{
    // Works on a pool copy of the caller's buffer so CheckRequest can change it. Whenever nothing
    // is sent, ControllerFree is set back to 1 so later writes are not blocked. After a successful
    // send it stays 0 until something else sets it.
    if (!c->Started)
        return STATUS_UNSUCCESSFUL;
    PUCHAR user = UserBuffer(irp);
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    auto* block = user ? static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, DRIVER_POOL_TAG)) : nullptr;
    if (!block) {
        InterlockedExchange(&c->ControllerFree, 1u);
        return STATUS_NO_MEMORY;
    }
    RtlCopyMemory(block, user, length);
    ULONG code = CheckRequest(c, block, length, IoGetCurrentIrpStackLocation(irp)->FileObject);
    if (code == 0 && IsGateway(c)) {
        // The gateway client completes the write when the gateway answers.
        NTSTATUS status = GatewayServiceWrite(c, irp, block, length);
        if (status != STATUS_PENDING)
            InterlockedExchange(&c->ControllerFree, 1u);
        ExFreePoolWithTag(block, DRIVER_POOL_TAG);
        return status;
    }
    if (code == 0)
        code = cmi_write(c, block, length);
    else
        InterlockedExchange(&c->ControllerFree, 1u);   // nothing went out: no 0x0F will come
    NTSTATUS status;
    if (code == 0) {
        ServiceAfterWrite(c, block, length);
        irp->IoStatus.Information = length;
        status = STATUS_SUCCESS;
    } else if ((code == E_IF_NO_PARALLEL_SERVICES || (code == E_IF_BUSY && block[2] == LAYER_DP)) &&
               c->WriteTimeout != 0) {
        Enqueue(c, &c->WriteQueue, irp, Remaining(irp), IfErrorStatus(code), true, CancelQueued);
        c->WriteRetry = 1;
        status = STATUS_PENDING;
    } else {
        CountStatistic(c, STAT_SERVICE_WRITE_ERRORS);
        DbgPrint("write_and_complete_request result=0x%x\n", code);
        status = IfErrorStatus(code);
    }
    ExFreePoolWithTag(block, DRIVER_POOL_TAG);
    return status;
}

// Sends a write taken out of the queue and completes it unless it was held again.
void SendQueuedWrite(CtrlExt* c, PIRP irp)
{
    const ULONG remaining = Remaining(irp);
    irp->IoStatus.Information = remaining;
    // A queued write that fails completes with 0 bytes. One that is sent completes with the length
    // SendWrite stored in Information.
    NTSTATUS status = SendWrite(c, irp);
    if (status != STATUS_PENDING)
        CompleteRequest(irp, status, NT_SUCCESS(status) ? irp->IoStatus.Information : 0);
}

// Used when the controller reports that it stopped. If the controller starts again, the read code
// passes through unchanged. If not, info1 combines 0x01F0 with the code in the high half: code
// 0x0123 gives 0x012301F0. When the buffer has room, this info replaces the block's data and
// shortens the length, and the result becomes E_IF_FATAL_ERROR.
ULONG RestartController(CtrlExt* c, bool reset, PUCHAR block, PULONG length, ULONG room, ULONG code)
{
    // A gateway restarts its own controller.
    if (IsGateway(c) || NT_SUCCESS(startController(c, true, reset)))
        return code;
    c->ExceptionInfo.info1 = 0x01F0u | (ULONG(code & 0xFFFF) << 16);
    c->ExceptionInfo.info2 = 0;
    if (room >= kExceptionBlock) {
        ULONG info1 = c->ExceptionInfo.info1;
        USHORT info2 = 0;
        RtlCopyMemory(block + SERVICE_DESCR_SIZE, &info1, 4);
        RtlCopyMemory(block + SERVICE_DESCR_SIZE + 4, &info2, 2);
        *length = kExceptionBlock;
    }
    return E_IF_FATAL_ERROR;
}

// Keeps the exception information of an indication that carries all of it.
void KeepExceptionInfo(CtrlExt* c, const UCHAR* block, ULONG length, const char* format)
{
    // A shorter indication leaves the stored exception information unchanged.
    if (length < kExceptionBlock)
        return;
    ULONG info1;
    USHORT info2;
    RtlCopyMemory(&info1, block + SERVICE_DESCR_SIZE, 4);
    RtlCopyMemory(&info2, block + SERVICE_DESCR_SIZE + 4, 2);
    c->ExceptionInfo.info1 = info1;
    c->ExceptionInfo.info2 = info2;
    DbgPrint(format, info1 & 0xFF, (info1 >> 8) & 0xFF, info1 >> 16, ULONG(info2));
}

// A gateway's images both start at 0 and cover its whole data area.
constexpr USHORT kGatewayImageLength = 0x4000;

// Reads four 16-bit values from the controller's slave I/O config image, in this order: input
// offset, output offset, input length, output length. A failed or short read sets all four to
// zero.
void FetchLayout(CtrlExt* c)
{
    if (IsGateway(c)) {
        c->InputOffset = c->OutputOffset = 0;
        c->InputLength = c->OutputLength = kGatewayImageLength;
        return;
    }
    UCHAR layout[8] = {};
    ULONG n = sizeof layout;
    ULONG code = cmi_get_data(c, ID_DP_SLAVE_IO_CONFIG_IMAGE, 0, &n, layout);
    if (code == 0 && n < sizeof layout)
        code = E_IF_INVALID_DATA_SIZE;
    if (code) {
        DbgPrint("Tavlon/afterRead() - cmi_get_data ID_DP_SLAVE_IO_CONFIG_IMAGE failed result=0x%x\n", code);
        RtlZeroMemory(layout, sizeof layout);
    }
    RtlCopyMemory(&c->InputOffset, layout, 2);
    RtlCopyMemory(&c->OutputOffset, layout + 2, 2);
    RtlCopyMemory(&c->InputLength, layout + 4, 2);
    RtlCopyMemory(&c->OutputLength, layout + 6, 2);
}

// Each activate confirmation uses up the requested mode, whatever its outcome. Only a zero result
// in bytes 6 and 7 makes the mode current. Going from mode 0 to mode 64 fetches the layout and
// allocates any missing images. Station flags are allocated only when either image has a length.
void AdoptDpMode(CtrlExt* c, const UCHAR* block)
{
    const ULONG requested = c->RequestedDpMode;
    c->RequestedDpMode = 0;
    USHORT result;
    RtlCopyMemory(&result, block + 6, 2);
    if (requested == 0 || result != 0)
        return;
    if (requested == 64 && c->CurrentDpMode == 0) {
        FetchLayout(c);
        if (!c->InputImage)
            c->InputImage = AllocateZeroed(c->InputLength);
        if (!c->OutputImage)
            c->OutputImage = AllocateZeroed(c->OutputLength);
        if ((c->InputLength || c->OutputLength) && !c->StationFlags) {
            c->StationFlags = AllocateZeroed(DP_SLAVE_FLAGS_SIZE);
            c->StationFlagsLength = c->StationFlags ? DP_SLAVE_FLAGS_SIZE : 0;
        }
    }
    c->CurrentDpMode = requested;
}

ULONG afterRead(CtrlExt* c, PUCHAR block, PULONG length, ULONG room, bool takeAnyway, ULONG code)
{
    // A block is inspected only if it was delivered (code 1) or taken with take-anyway, and only
    // if it is at least a header long. FMB exits and exceptions restart the controller without
    // reset; DPS exits and exceptions restart it with reset.
    if ((code != 1 && !takeAnyway) || *length < SERVICE_DESCR_SIZE)
        return code;
    const UCHAR layer = block[2], service = block[3], primitive = block[4];
    const bool confirmation = primitive == 1, indication = primitive == 2;
    if (layer == LAYER_FMB_USR &&
        ((confirmation && (service == 20 || service == FMB_EXIT)) || (indication && service == FMB_EXCEPTION))) {
        if (indication)
            KeepExceptionInfo(c, block, *length, "FMB_EXCEPTION.ind 0x%X 0x%X 0x%x 0x%x \n");
        return RestartController(c, false, block, length, room, code);
    }
    if (layer == LAYER_DPS_USR && ((confirmation && service == 2) || (indication && service == DPS_EXCEPTION))) {
        if (indication)
            KeepExceptionInfo(c, block, *length, "DPS_EXCEPTION.ind 0x%X 0x%X 0x%X 0x%X");
        return RestartController(c, true, block, length, room, code);
    }
    if (layer == LAYER_DP_USR && confirmation && service == DP_ACT_PARAM_LOC)
        AdoptDpMode(c, block);
    return code;
}

// Reads the waiting block into the request; the caller completes it.
NTSTATUS ReadBlock(CtrlExt* c, PIRP irp, bool takeAnyway)
{
    // Information starts at 0 so that every failure completes with no bytes. Clearing WriteRetry
    // lets a held write be sent again.
    irp->IoStatus.Information = 0;
    if (!c->Started) {
        DbgPrint("Tavlon/read_and_complete_request() controller not initialized\n");
        return STATUS_UNSUCCESSFUL;
    }
    c->WriteRetry = 0;
    PUCHAR buffer = UserBuffer(irp);
    const ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    if (!buffer)
        return STATUS_NO_MEMORY;
    ULONG length = room;
    ULONG code = IsGateway(c) ? GatewayServiceRead(c, buffer, &length) : cmi_read(c, buffer, &length, takeAnyway);
    code = afterRead(c, buffer, &length, room, takeAnyway, code);
    // Code 1 means a block was delivered. Code 0 means none waited, and the read succeeds with no
    // data. Codes from 0xC0000000 up are NT statuses and pass through unchanged. Anything else is
    // an interface error that IfErrorStatus maps.
    if (code == 1) {
        irp->IoStatus.Information = length;
        return STATUS_SUCCESS;
    }
    if (code == 0)
        return STATUS_SUCCESS;
    if (code >= 0xC0000000u) {
        DbgPrint("Tavlon/read_and_complete_request() NT_ERROR=0x%x\n", code);
        return static_cast<NTSTATUS>(code);
    }
    DbgPrint("Tavlon/read_and_complete_request() SERVICE_ERROR=0x%x\n", code);
    DbgPrint("Tavlon/read_and_complete_request() result=0x%x\n", code);
    CountStatistic(c, STAT_SERVICE_READ_ERRORS);
    if (code == E_IF_FATAL_ERROR && takeAnyway && length >= SERVICE_DESCR_SIZE)
        irp->IoStatus.Information = length;   // the fatal block goes with the code
    return IfErrorStatus(code);
}

// The read after a fatal error takes whatever block waits, and with it the
// announcement of that block: a flag left set would let a later read take the
// exception indication without take-anyway, and the controller would never
// be started again.
NTSTATUS ReadAfterFatal(CtrlExt* c, PIRP irp)
{
    InterlockedExchange(&c->ReadAvailable, 0u);
    return ReadBlock(c, irp, true);
}

// Completes the read with the byte count that ReadBlock stored in Information.
void CompleteRead(CtrlExt* c, PIRP irp, bool takeAnyway)
{
    NTSTATUS status = ReadBlock(c, irp, takeAnyway);
    CompleteRequest(irp, status, irp->IoStatus.Information);
}

// Drops the system cancel lock first, then takes the board lock and the queue lock in the same
// order as ServiceTimerDpc. Removing the head of the write queue clears WriteRetry, because that
// head may be the write held for retry. If the request is not found, another path already took it,
// so it is not completed here.
void CancelQueued(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CtrlExt* c = ControllerOf(device);
    BoardLockState lock;
    AcquireBoardLock(c, &lock);
    KIRQL irql;
    KeAcquireSpinLock(&c->QueueLock, &irql);
    bool found = false, isRead = false;
    for (PLIST_ENTRY queue : {&c->ReadQueue, &c->WriteQueue}) {
        for (PLIST_ENTRY entry = queue->Flink; entry != queue && !found; entry = entry->Flink) {
            if (entry != &irp->Tail.Overlay.ListEntry)
                continue;
            found = true;
            isRead = queue == &c->ReadQueue;
            if (!isRead && queue->Flink == entry)
                c->WriteRetry = 0;
            RemoveEntryList(entry);
            ChangeWaiting(c, queue, -1);
        }
    }
    KeReleaseSpinLock(&c->QueueLock, irql);
    ReleaseBoardLock(c, &lock);
    if (found)
        CompleteRequest(irp, isRead ? IfErrorStatus(E_IF_NO_CNTRL_RES) : irp->IoStatus.Status, 0);
}

} // namespace

// Moves every waiting read to a local list under the queue lock and completes them only after the
// lock is released, so no completion runs while the spin lock is held.
void failWaitingReads(CtrlExt* c, NTSTATUS status)
{
    LIST_ENTRY reads;
    InitializeListHead(&reads);
    KIRQL irql;
    KeAcquireSpinLock(&c->QueueLock, &irql);
    ULONG count = TakeQueued(&c->ReadQueue, nullptr, &reads);
    ChangeWaiting(c, &c->ReadQueue, -static_cast<LONG>(count));
    KeReleaseSpinLock(&c->QueueLock, irql);
    while (!IsListEmpty(&reads))
        CompleteRequest(CONTAINING_RECORD(RemoveHeadList(&reads), IRP, Tail.Overlay.ListEntry), status, 0);
}

// Passes fileObject to TakeQueued to choose the requests; the callers in this file pass null after
// a fatal error. WriteRetry is cleared in every case. Completion happens outside the spin lock,
// reads first, and each request counts as an error.
void cancelAllQueued(CtrlExt* c, NTSTATUS status, PFILE_OBJECT fileObject)
{
    LIST_ENTRY reads, writes;
    InitializeListHead(&reads);
    InitializeListHead(&writes);
    KIRQL irql;
    KeAcquireSpinLock(&c->QueueLock, &irql);
    ULONG readCount = TakeQueued(&c->ReadQueue, fileObject, &reads);
    ULONG writeCount = TakeQueued(&c->WriteQueue, fileObject, &writes);
    ChangeWaiting(c, &c->ReadQueue, -static_cast<LONG>(readCount));
    ChangeWaiting(c, &c->WriteQueue, -static_cast<LONG>(writeCount));
    c->WriteRetry = 0;
    KeReleaseSpinLock(&c->QueueLock, irql);
    for (PLIST_ENTRY list : {&reads, &writes}) {
        const bool isRead = list == &reads;
        while (!IsListEmpty(list)) {
            PIRP irp = CONTAINING_RECORD(RemoveHeadList(list), IRP, Tail.Overlay.ListEntry);
            CountStatistic(c, isRead ? STAT_SERVICE_READ_ERRORS : STAT_SERVICE_WRITE_ERRORS);
            CompleteRequest(irp, status, 0);
        }
    }
}

// Timeouts travel in the buffered system buffer. The size must equal the structure exactly, so a
// larger buffer also gets STATUS_BUFFER_TOO_SMALL. A timeout of 0 means requests are never queued.
NTSTATUS ServiceDeviceControl(CtrlExt* c, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& p = stack->Parameters.DeviceIoControl;
    auto* timeouts = static_cast<service_timeouts*>(irp->AssociatedIrp.SystemBuffer);
    switch (p.IoControlCode) {
    case IOCTL_KOLMA_GET_TIMEOUTS:
        if (p.OutputBufferLength != sizeof(service_timeouts))
            return STATUS_BUFFER_TOO_SMALL;
        timeouts->read_timeout = c->ReadTimeout;
        timeouts->write_timeout = c->WriteTimeout;
        irp->IoStatus.Information = sizeof(service_timeouts);
        return STATUS_SUCCESS;
    case IOCTL_KOLMA_SET_TIMEOUTS:
        if (p.InputBufferLength != sizeof(service_timeouts))
            return STATUS_BUFFER_TOO_SMALL;
        c->ReadTimeout = timeouts->read_timeout;
        c->WriteTimeout = timeouts->write_timeout;
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS ServiceWrite(CtrlExt* c, PIRP irp)
{
    // Starts the write's remaining time at the write timeout. SendWrite's retry path queues the
    // request with this value.
    SetRemaining(irp, c->WriteTimeout);
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length < SERVICE_DESCR_SIZE) {
        CountStatistic(c, STAT_SERVICE_WRITE_ERRORS);
        irp->IoStatus.Information = 0;
        return IfErrorStatus(E_IF_INVALID_DATA_SIZE);
    }
    if (IsGateway(c) && GatewayLinkDown(c)) {
        irp->IoStatus.Information = 0;
        return IfErrorStatus(E_IF_NO_CONNECTION);
    }
    // Claims the controller: exchanging the flag to 0 makes this caller the only sender until the
    // flag is set again.
    const bool free = InterlockedExchange(&c->ControllerFree, 0u) != 0;
    if (c->WriteTimeout != 0) {
        if (!free) {
            DbgPrint("ServiceWrite Timeout!=0, Can not send :: E_IF_NO_CNTRL_RES\n");
            const ULONG queued =
                Enqueue(c, &c->WriteQueue, irp, c->WriteTimeout, IfErrorStatus(E_IF_NO_CNTRL_RES), false, CancelQueued);
            NoteMostWaiting(c, STAT_SERVICE_WRITES_QUEUED_MAX, queued);
            return STATUS_PENDING;
        }
        // Even when the controller is free, queued writes go first to keep the order. The new
        // write joins the tail and the oldest write is sent. If a write is held for retry, the
        // controller is released instead.
        if (!QueueEmpty(c, &c->WriteQueue)) {
            DbgPrint("ServiceWrite Timeout!=0, write queue not empty (can send) :: E_IF_NO_CNTRL_RES\n");
            Enqueue(c, &c->WriteQueue, irp, c->WriteTimeout, IfErrorStatus(E_IF_NO_CNTRL_RES), false, CancelQueued);
            if (c->WriteRetry) {
                InterlockedExchange(&c->ControllerFree, 1u);
            } else if (PIRP oldest = Dequeue(c, &c->WriteQueue)) {
                SendQueuedWrite(c, oldest);
            }
            return STATUS_PENDING;
        }
    }
    // Without a write timeout, a busy controller refuses the write at once.
    if (free) {
        NTSTATUS status = SendWrite(c, irp);
        if (!NT_SUCCESS(status))
            irp->IoStatus.Information = 0;
        return status;
    }
    DbgPrint("ServiceWrite Timeout=0, Can not send :: E_IF_NO_CNTRL_RES\n");
    CountStatistic(c, STAT_SERVICE_WRITES_NO_CNTRL_RES);
    irp->IoStatus.Information = 0;
    return IfErrorStatus(E_IF_NO_CNTRL_RES);
}

NTSTATUS ServiceRead(CtrlExt* c, PIRP irp)
{
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length < SERVICE_DESCR_SIZE) {
        CountStatistic(c, STAT_SERVICE_READ_ERRORS);
        return STATUS_BUFFER_TOO_SMALL;
    }
    // A pending fatal error first fails every queued request, then gives this read the waiting
    // block with take-anyway.
    if (InterlockedExchange(&c->Fatal, 0u)) {
        cancelAllQueued(c, IfErrorStatus(E_IF_NO_CNTRL_RES), nullptr);
        return ReadAfterFatal(c, irp);
    }
    const bool avail = InterlockedExchange(&c->ReadAvailable, 0u) != 0;
    const bool linkDown = IsGateway(c) && GatewayLinkDown(c);
    // A gateway sends its next block only when asked.
    if (IsGateway(c) && !avail && !linkDown)
        GatewayServiceReadWanted(c);
    // With a read timeout, a read takes a waiting block directly only when no earlier read waits.
    // Otherwise it joins the tail and the oldest read gets the block, so reads finish in arrival
    // order.
    if (c->ReadTimeout != 0) {
        if (avail && QueueEmpty(c, &c->ReadQueue))
            return ReadBlock(c, irp, false);
        if (linkDown)
            return IfErrorStatus(E_IF_NO_CONNECTION);
        const ULONG waiting =
            Enqueue(c, &c->ReadQueue, irp, c->ReadTimeout, IfErrorStatus(E_IF_NO_CNTRL_RES), false, CancelQueued);
        if (avail) {
            if (PIRP oldest = Dequeue(c, &c->ReadQueue))
                CompleteRead(c, oldest, false);
        } else {
            NoteMostWaiting(c, STAT_SERVICE_READS_WAITING_MAX, waiting);
        }
        return STATUS_PENDING;
    }
    // Without a read timeout, a read finds no block and succeeds at once with zero bytes.
    if (avail)
        return ReadBlock(c, irp, false);
    if (linkDown)
        return IfErrorStatus(E_IF_NO_CONNECTION);
    CountStatistic(c, STAT_SERVICE_READS_EMPTY);
    return STATUS_SUCCESS;
}

// Runs under the board lock and serves three flags in this order: fatal error, waiting block, free
// controller. Each flag is claimed with an exchange and set again when no queued request can use
// it, so the next request or deferred call still finds it.
void ServiceDpc(PKDPC dpc, PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    CtrlExt* c = ControllerExtension(static_cast<PCONTROLLER_OBJECT>(context));
    if (!c)
        return;
    BoardLockState lock;
    AcquireBoardLock(c, &lock);
    if (InterlockedExchange(&c->Fatal, 0u)) {
        if (PIRP oldest = Dequeue(c, &c->ReadQueue)) {
            // The read sets the byte count: take it only after the read ran.
            const NTSTATUS status = ReadAfterFatal(c, oldest);
            CompleteRequest(oldest, status, oldest->IoStatus.Information);
            cancelAllQueued(c, IfErrorStatus(E_IF_NO_CNTRL_RES), nullptr);
        } else {
            // No read waits to take the fatal block, so the flag is restored for the next
            // ServiceRead.
            InterlockedExchange(&c->Fatal, 1u);
        }
    }
    if (InterlockedExchange(&c->ReadAvailable, 0u)) {
        if (PIRP oldest = Dequeue(c, &c->ReadQueue))
            CompleteRead(c, oldest, false);
        else
            InterlockedExchange(&c->ReadAvailable, 1u);
    }
    if (InterlockedExchange(&c->ControllerFree, 0u)) {
        // While a write is held for retry, the write queue does not move and the controller stays
        // marked free.
        if (c->WriteRetry)
            InterlockedExchange(&c->ControllerFree, 1u);
        else if (PIRP oldest = Dequeue(c, &c->WriteQueue))
            SendQueuedWrite(c, oldest);
        else
            InterlockedExchange(&c->ControllerFree, 1u);
    }
    ReleaseBoardLock(c, &lock);
}

// Every 10 ms while the controller runs: it is re-armed only while the board
// is started, so a stopped controller leaves no timer behind.
void ServiceTimerDpc(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2)
{
    CtrlExt* c = ControllerExtension(static_cast<PCONTROLLER_OBJECT>(deferredContext));
    BoardLockState lock;
    AcquireBoardLock(c, &lock);
    if (!c->Started || c->Gone) {
        KeCancelTimer(&c->ServiceTimer);
        ReleaseBoardLock(c, &lock);
        return;
    }
    // Periodic from here on: each tick is due 10 ms after the last one was
    // due, however late this call ran.
    if (c->ServiceTimer.Period == 0) {
        LARGE_INTEGER due;
        due.QuadPart = -LONGLONG(kTick) * 10'000;
        KeSetTimerEx(&c->ServiceTimer, due, kTick, &c->ServiceTimerDpc);
    }

    // Under the queue lock, each request not marked kForever loses one tick. For example, a 25 ms
    // read has 15 left after one tick and 5 after two, and expires on the third.
    LIST_ENTRY expiredReads, expiredWrites;
    InitializeListHead(&expiredReads);
    InitializeListHead(&expiredWrites);
    KIRQL irql;
    KeAcquireSpinLock(&c->QueueLock, &irql);
    for (PLIST_ENTRY queue : {&c->ReadQueue, &c->WriteQueue}) {
        const bool isRead = queue == &c->ReadQueue;
        for (PLIST_ENTRY entry = queue->Flink, next; entry != queue; entry = next) {
            next = entry->Flink;
            PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
            const ULONG left = Remaining(irp);
            if (left == kForever)
                continue;
            if (left > kTick) {
                SetRemaining(irp, left - kTick);
                continue;
            }
            // A request whose cancel routine has already started belongs to CancelQueued and is
            // left alone.
            if (!IoSetCancelRoutine(irp, nullptr))
                continue;
            // Removing the head of the write queue ends the retry hold.
            if (!isRead && queue->Flink == entry)
                c->WriteRetry = 0;
            RemoveEntryList(entry);
            InsertTailList(isRead ? &expiredReads : &expiredWrites, entry);
            ChangeWaiting(c, queue, -1);
        }
    }
    KeReleaseSpinLock(&c->QueueLock, irql);
    // Expired reads complete as empty successes and expired writes with no-controller-resources.
    // On a gateway whose link is down, both report no connection instead.
    const bool linkDown = IsGateway(c) && GatewayLinkDown(c);
    while (!IsListEmpty(&expiredReads)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&expiredReads), IRP, Tail.Overlay.ListEntry);
        CountStatistic(c, STAT_SERVICE_READS_EMPTY);
        CompleteRequest(irp, linkDown ? IfErrorStatus(E_IF_NO_CONNECTION) : STATUS_SUCCESS, 0);
    }
    while (!IsListEmpty(&expiredWrites)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&expiredWrites), IRP, Tail.Overlay.ListEntry);
        DbgPrint("ServiceTimerDpc::E_IF_NO_CNTRL_RES\n");
        CountStatistic(c, STAT_SERVICE_WRITES_NO_CNTRL_RES);
        CompleteRequest(irp, IfErrorStatus(linkDown ? E_IF_NO_CONNECTION : E_IF_NO_CNTRL_RES), 0);
    }
    // Uptime grows by one tick per call. The gateway's own tick runs after the board lock is
    // released.
    CountStatistic(c, STAT_CONTROLLER_UPTIME_MS, kTick);
    ReleaseBoardLock(c, &lock);
    if (IsGateway(c))
        GatewayTick(c);
}

} // namespace tavlon
