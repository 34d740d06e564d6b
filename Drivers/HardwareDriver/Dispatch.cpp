// Request dispatch: the open rules of each device, the controller's start at
// a board's first open and stop at its last close, cleanup, the routing of
// reads, writes and control requests, and the interrupt service routine.
//
// Routines that serve a request (board, service, DP data and analyzer
// devices, forwarding layer) set the byte count in the request and return
// its status; a routine that queued the request or completed it itself marks
// it pending and returns STATUS_PENDING.
#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {
namespace {

// The board is claimed while a handle that opened it with write-data rights holds its claim.
// Service, DP data and DPS devices then refuse new opens.
bool BoardClaimed(CtrlExt* c)
{
    return c->BoardDevice && DeviceExtension(c->BoardDevice)->ClaimHolder != nullptr;
}

// Takes the device's claim for the handle, or refuses while another holds it.
NTSTATUS Claim(PDEVICE_EXTENSION e, PFILE_OBJECT fileObject, bool* claimed)
{
    // One claim per device, held by the file object. DispatchClose releases it when that same file
    // object closes, and UndoOpen releases it when the open is undone.
    if (e->ClaimHolder)
        return STATUS_DEVICE_BUSY;
    e->ClaimHolder = fileObject;
    *claimed = true;
    return STATUS_SUCCESS;
}

// The open rules: a handle with any read-data right is a reader, one with any
// write-data right a writer, whatever else its access mask holds.
NTSTATUS CheckOpen(CtrlExt* c, PDEVICE_EXTENSION e, ACCESS_MASK access, PFILE_OBJECT fileObject, PIRP irp,
                   bool* claimed)
{
    // On a forwarded board, opens of the board, service and DP data devices are decided by
    // RistelCreate.
    const bool forwarded = IsForwarded(c);
    switch (e->DeviceType) {
    case TYPE_BOARD:
        if (forwarded)
            return RistelCreate(c, e, irp);
        if (HasWriteData(access))
            return c->OpenCount == 0 ? Claim(e, fileObject, claimed) : STATUS_DEVICE_BUSY;
        return e->ClaimHolder ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    case TYPE_SERVICE:
        if (forwarded)
            return RistelCreate(c, e, irp);
        if (BoardClaimed(c))
            return STATUS_DEVICE_BUSY;
        // A service reader gets the device exclusively, while handles without read-data rights are
        // always let in.
        return HasReadData(access) ? Claim(e, fileObject, claimed) : STATUS_SUCCESS;
    case TYPE_DPDATA:
        if (forwarded)
            return RistelCreate(c, e, irp);
        // A DP data device that is not forwarded follows the DPS input rule: a writer holds it
        // exclusively.
        [[fallthrough]];
    case DEVICETYPE_DPS_INPUT_DATA:
        if (BoardClaimed(c))
            return STATUS_DEVICE_BUSY;
        return HasWriteData(access) ? Claim(e, fileObject, claimed) : STATUS_SUCCESS;
    case DEVICETYPE_DPS_OUTPUT_DATA:
        // DPS output devices are never claimed; only a claimed board blocks them.
        return BoardClaimed(c) ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    case DEVICETYPE_ANALYZER:
        return AnalyzerOpen(c, irp);
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// The first open of a board starts what serves it.
NTSTATUS FirstOpen(CtrlExt* c)
{
    // Forwarded and gateway boards only mark themselves started; other boards start the controller
    // itself.
    if (IsForwarded(c)) {
        InterlockedExchange(&c->Started, 1u);
        return STATUS_SUCCESS;
    }
    if (IsGateway(c)) {
        InterlockedExchange(&c->Started, 1u);
        c->Statistics.Counter[STAT_CONTROLLER_UPTIME_MS] = 0;
        if (c->ServiceTimerInitialised) {
            LARGE_INTEGER due;
            // A negative due time is relative and counts in 100 ns units, so -100000 fires the
            // service timer after 10 ms.
            due.QuadPart = -10 * 10'000;
            KeSetTimer(&c->ServiceTimer, due, &c->ServiceTimerDpc);
        }
        return STATUS_SUCCESS;
    }
    // Any failure of startController is reported as STATUS_UNSUCCESSFUL.
    return NT_SUCCESS(startController(c, true, true)) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Reverses the counts and the claim that DispatchCreate took. The device count falls only when the
// board is not forwarded, as it only rose then, and neither count drops below zero.
void UndoOpen(CtrlExt* c, PDEVICE_EXTENSION e, bool claimed)
{
    if (!IsForwarded(c) && e->OpenCount)
        --e->OpenCount;
    if (c->OpenCount)
        --c->OpenCount;
    if (claimed)
        e->ClaimHolder = nullptr;
}

PFILE_OBJECT FileObjectOf(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->FileObject; }

// The checks every read, write and control request passes first; a request
// that fails them is completed here. True when it may go on.
bool PassesRequestChecks(PDEVICE_EXTENSION e, PIRP irp, bool zeroLengthRead, NTSTATUS* status)
{
    // The order matters. A gone controller is reported before the zero-length case, and a
    // zero-length read succeeds even when the controller was never started.
    if (!e->Valid)
        *status = STATUS_DEVICE_DOES_NOT_EXIST;
    else if (e->DeviceType == TYPE_HARDWARE)
        *status = STATUS_INVALID_DEVICE_REQUEST;
    else if (ControllerExtension(e->Controller)->Gone)
        *status = IfErrorStatus(E_IF_NO_CNTRL_RES);
    else if (zeroLengthRead)
        *status = STATUS_SUCCESS;
    else if (!ControllerExtension(e->Controller)->Started)
        *status = STATUS_UNSUCCESSFUL;
    else
        return true;
    // Requests that fail these checks are completed here with zero bytes.
    CompleteRequest(irp, *status, 0);
    return false;
}

using Route = NTSTATUS (*)(CtrlExt* c, PDEVICE_EXTENSION e, PIRP irp);

// Runs the route under the board lock and completes the request unless the
// route kept it.
NTSTATUS Serve(PDEVICE_OBJECT device, PIRP irp, bool zeroLengthRead, Route route)
{
    PDEVICE_EXTENSION e = DeviceExtension(device);
    NTSTATUS status;
    if (!PassesRequestChecks(e, irp, zeroLengthRead, &status))
        return status;
    CtrlExt* c = ControllerExtension(e->Controller);
    // Information is zeroed so that a route that returns without setting it reports no bytes.
    irp->IoStatus.Information = 0;
    BoardLockState lock;
    AcquireBoardLock(c, &lock);
    // The route runs and the request is completed while the board lock is held; a STATUS_PENDING
    // request is left for whoever kept it.
    status = route(c, e, irp);
    if (status != STATUS_PENDING) {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    ReleaseBoardLock(c, &lock);
    return status;
}

NTSTATUS RouteRead(CtrlExt* c, PDEVICE_EXTENSION e, PIRP irp)
{
    const bool forwarded = IsForwarded(c);
    switch (e->DeviceType) {
    case TYPE_BOARD:
        return forwarded ? RistelBoardRead(c, irp) : BoardRead(c, irp);
    case TYPE_SERVICE:
        CountStatistic(c, STAT_SERVICE_READS);
        return forwarded ? RistelServiceRead(c, irp) : ServiceRead(c, irp);
    case TYPE_DPDATA:
        CountStatistic(c, STAT_DPDATA_READS);
        return forwarded ? RistelDataRead(c, irp) : DpDataRead(c, irp);
    case DEVICETYPE_DPS_INPUT_DATA:
        return DpsInputRead(c, irp);
    case DEVICETYPE_DPS_OUTPUT_DATA:
        CountStatistic(c, STAT_DPS_OUTPUT_READS);
        return DpsOutputRead(c, irp);
    case DEVICETYPE_ANALYZER:
        return AnalyzerRead(c, irp);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS RouteWrite(CtrlExt* c, PDEVICE_EXTENSION e, PIRP irp)
{
    const bool forwarded = IsForwarded(c);
    switch (e->DeviceType) {
    case TYPE_BOARD:
        return STATUS_NOT_IMPLEMENTED;
    case TYPE_SERVICE:
        CountStatistic(c, STAT_SERVICE_WRITES);
        return forwarded ? RistelServiceWrite(c, irp) : ServiceWrite(c, irp);
    case TYPE_DPDATA:
        CountStatistic(c, STAT_DPDATA_WRITES);
        return forwarded ? RistelDataRead(c, irp) : DpDataWrite(c, irp);
    case DEVICETYPE_DPS_INPUT_DATA:
    case DEVICETYPE_DPS_OUTPUT_DATA:
        // DPS data writes succeed and, with Information left at zero, report no bytes.
        return STATUS_SUCCESS;
    case DEVICETYPE_ANALYZER:
        return STATUS_UNSUCCESSFUL;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS RouteDeviceControl(CtrlExt* c, PDEVICE_EXTENSION e, PIRP irp)
{
    const bool forwarded = IsForwarded(c);
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    // The access mask comes from the handle the request arrived on.
    const ACCESS_MASK access = GrantedAccess(FileObjectOf(irp));
    switch (e->DeviceType) {
    case TYPE_BOARD:
        if (forwarded)
            return RistelBoardDeviceControl(c, irp);
        // DPRAM holds process data and service blocks: reading it takes read access.
        if (code == IOCTL_KOLMA_READ_DPRAM && !HasReadData(access))
            return STATUS_ACCESS_DENIED;
        return BoardDeviceControl(c, irp);
    case TYPE_SERVICE:
        return forwarded ? RistelServiceDeviceControl(c, irp) : ServiceDeviceControl(c, irp);
    case TYPE_DPDATA:
        return forwarded ? STATUS_NOT_IMPLEMENTED : DpDataDeviceControl(c, irp);
    case DEVICETYPE_DPS_INPUT_DATA:
        // Setting slave input data is the writer's, as a write would be.
        if (code == IOCTL_KOLMA_SET_DPS_INPUT_DATA && !HasWriteData(access))
            return STATUS_ACCESS_DENIED;
        return DpsInputDeviceControl(c, irp);
    case DEVICETYPE_ANALYZER:
        return AnalyzerDeviceControl(c, irp);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS RouteInternalDeviceControl(CtrlExt* c, PDEVICE_EXTENSION e, PIRP irp)
{
    // Internal control requests are served only by the board device.
    return e->DeviceType == TYPE_BOARD ? BoardInternalDeviceControl(c, irp) : STATUS_INVALID_DEVICE_REQUEST;
}

void QueueDeferredCall(CtrlExt* c, PDEVICE_OBJECT device)
{
    // Queues the device's DPC with the controller object as its context. When this mode did not
    // create the device, nothing is queued and only the flags the ISR set remain.
    if (device)
        IoRequestDpc(device, nullptr, c->Controller);
}

} // namespace

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    // Returns the status so that a dispatch routine can return the call's result directly.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    PDEVICE_EXTENSION e = DeviceExtension(device);
    if (!e->Valid)
        return CompleteRequest(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
    if (e->DeviceType == TYPE_HARDWARE) {
        // The hardware device has no controller. Its opens are counted with interlocked operations
        // and no board lock.
        InterlockedIncrement(&e->OpenCount);
        return CompleteRequest(irp, STATUS_SUCCESS, 0);
    }
    CtrlExt* c = ControllerExtension(e->Controller);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT fileObject = stack->FileObject;
    // Without a security context the access mask is 0, so the handle is neither a reader nor a
    // writer.
    ACCESS_MASK access = stack->Parameters.Create.SecurityContext ? stack->Parameters.Create.SecurityContext->DesiredAccess : 0;
    // The access mask requested at open is kept in the file object's FsContext2.
    fileObject->FsContext2 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(access));

    BoardLockState lock;
    AcquireBoardLock(c, &lock);
    NTSTATUS status;
    bool claimed = false;
    if (c->Gone) {
        status = IfErrorStatus(E_IF_NO_CNTRL_RES);
    } else {
        // The count before this open tells whether this is the board's first handle. For example,
        // 0 before means FirstOpen runs, and if it fails the open is undone.
        const ULONG before = c->OpenCount;
        status = CheckOpen(c, e, access, fileObject, irp, &claimed);
        if (NT_SUCCESS(status)) {
            if (!IsForwarded(c))
                ++e->OpenCount;
            ++c->OpenCount;
            if (before == 0) {
                status = FirstOpen(c);
                if (!NT_SUCCESS(status))
                    UndoOpen(c, e, claimed);
            }
        }
        // Readers and writers on a gateway board also go through GatewayOpen, which may leave the
        // open pending.
        if (NT_SUCCESS(status) && IsGateway(c) && (HasReadData(access) || HasWriteData(access))) {
            status = GatewayOpen(c, irp);
            if (!NT_SUCCESS(status))
                UndoOpen(c, e, claimed);
        }
    }
    // A gateway open that waits for the link counts as the board's open at
    // once; the client lowers the counter again when it fails.
    const bool firstOfBoard =
        (status == STATUS_SUCCESS || (status == STATUS_PENDING && IsGateway(c))) && c->OpenCount == 1;
    // A pending open is left for whoever completes it.
    if (status != STATUS_PENDING)
        CompleteRequest(irp, status, 0);
    ReleaseBoardLock(c, &lock);
    // The registry counter and the gateway link are handled after the board lock is released.
    if (firstOfBoard)
        RegistryIncrementOpenDeviceCounter();
    if (status == STATUS_PENDING && IsGateway(c))
        GatewayBuildLink(c);
    return status;
}

NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp)
{
    PDEVICE_EXTENSION e = DeviceExtension(device);
    if (!e->Valid)
        return CompleteRequest(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
    if (e->DeviceType == TYPE_HARDWARE) {
        InterlockedDecrement(&e->OpenCount);
        return CompleteRequest(irp, STATUS_SUCCESS, 0);
    }
    CtrlExt* c = ControllerExtension(e->Controller);
    PFILE_OBJECT fileObject = FileObjectOf(irp);
    const bool forwarded = IsForwarded(c);
    BoardLockState lock;
    AcquireBoardLock(c, &lock);

    NTSTATUS status = STATUS_SUCCESS;
    bool gatewayClose = false;
    if (forwarded)
        RistelClose(c, e, irp);
    // The analyzer is closed when its last handle closes, with the count still 1 before the
    // decrement below.
    if (e->DeviceType == DEVICETYPE_ANALYZER && e->OpenCount == 1)
        AnalyzerClose(c);
    if (e->ClaimHolder == fileObject)
        e->ClaimHolder = nullptr;
    if (!forwarded) {
        // A close that finds a count at zero reports STATUS_UNSUCCESSFUL but is still completed.
        if (e->OpenCount == 0)
            status = STATUS_UNSUCCESSFUL;
        else
            --e->OpenCount;
    }
    if (c->OpenCount == 0) {
        status = STATUS_UNSUCCESSFUL;
    } else if (--c->OpenCount == 0) {
        if (forwarded)
            RistelResetFlags(c);
        else if (IsGateway(c))
            gatewayClose = true;
        else
            startController(c, false, true);
    }
    const bool lastOfBoard = c->OpenCount == 0;
    // A board whose controller is gone is removed once its last handle closes, outside the board
    // lock.
    const bool removeNow = c->Gone && c->OpenCount == 0;
    // The counts change under the board lock on every board; the gateway
    // client closes its link outside it, and may keep the close pending.
    if (!gatewayClose && status != STATUS_PENDING)
        CompleteRequest(irp, status, 0);
    ReleaseBoardLock(c, &lock);
    if (gatewayClose) {
        NTSTATUS closing = GatewayClose(c, irp);
        // A pending gateway close returns at once, so neither the registry update nor the removal
        // runs in this call.
        if (closing == STATUS_PENDING)
            return STATUS_PENDING;
        CompleteRequest(irp, status, 0);
    }
    // The counter falls only on a successful last close, matching the increment on the first open
    // in DispatchCreate.
    if (status == STATUS_SUCCESS && lastOfBoard)
        RegistryDecrementOpenDeviceCounter();
    if (removeNow)
        RemoveGoneBoard(c);
    return status;
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    PDEVICE_EXTENSION e = DeviceExtension(device);
    if (!e->Valid)
        return CompleteRequest(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
    if (e->DeviceType == TYPE_HARDWARE)
        return CompleteRequest(irp, STATUS_SUCCESS, 0);
    CtrlExt* c = ControllerExtension(e->Controller);
    PFILE_OBJECT fileObject = FileObjectOf(irp);
    NTSTATUS status = STATUS_SUCCESS;
    BoardLockState lock;
    AcquireBoardLock(c, &lock);
    switch (e->DeviceType) {
    case TYPE_SERVICE:
        if (IsForwarded(c)) {
            RistelCleanup(c, e, fileObject);
        } else {
            // Cleanup of a service handle cancels this handle's queued requests with
            // STATUS_CANCELLED.
            cancelAllQueued(c, STATUS_CANCELLED, fileObject);
            DpsOutputCleanup(c, fileObject);
        }
        break;
    case DEVICETYPE_ANALYZER:
        AnalyzerCleanup(c, fileObject);
        break;
    case TYPE_BOARD:
    case TYPE_DPDATA:
    case DEVICETYPE_DPS_INPUT_DATA:
    case DEVICETYPE_DPS_OUTPUT_DATA:
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    // Gateway cleanup runs for every device type on a gateway board.
    if (IsGateway(c))
        GatewayCleanup(c, fileObject);
    ReleaseBoardLock(c, &lock);
    return CompleteRequest(irp, status, 0);
}

NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp)
{
    // A zero-length read is passed on so that PassesRequestChecks can complete it with success.
    bool zeroLength = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length == 0;
    return Serve(device, irp, zeroLength, RouteRead);
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp) { return Serve(device, irp, false, RouteWrite); }

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    return Serve(device, irp, false, RouteDeviceControl);
}

NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    return Serve(device, irp, false, RouteInternalDeviceControl);
}

BOOLEAN DriverIntServiceRoutine(PKINTERRUPT interrupt, PVOID serviceContext)
{
    // The service context is the controller object, the same one handed to IoRequestDpc.
    CtrlExt* c = ControllerExtension(static_cast<PCONTROLLER_OBJECT>(serviceContext));
    if (!c) {
        DbgPrint("Board: %d Tavlon/DriverIntServiceRoutine() - leave- NO valid CTXT\n", 0);
        return FALSE;
    }
    if (!c->Dpram) {
        DbgPrint("Board: %d Tavlon/DriverIntServiceRoutine() - leave- NO mapped DPRAM\n", c->BoardNumber);
        return FALSE;
    }
    // A gone board claims no interrupts.
    if (c->Gone)
        return FALSE;
    // The low byte of the value reset_cntrl_irq returns selects the interrupt type.
    const UCHAR type = static_cast<UCHAR>(reset_cntrl_irq(c) & 0xFF);
    switch (type) {
    // Type 0 means the board raised nothing, and FALSE lets other handlers of a shared line run.
    case 0:
        return FALSE;
    // These types are acknowledged as the board's own and need no deferred work.
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case dpram::IRQ_IGNORED:
        return TRUE;
    case dpram::IRQ_REQUEST_FREE:
        // Each flag is set before the DPC is queued, so the DPC finds it set.
        InterlockedExchange(&c->ControllerFree, 1u);
        QueueDeferredCall(c, c->ServiceDevice);
        return TRUE;
    case dpram::IRQ_CONFIRMATION:
        InterlockedExchange(&c->ReadAvailable, 1u);
        QueueDeferredCall(c, c->ServiceDevice);
        return TRUE;
    case dpram::IRQ_FATAL: {
        // The exception details are kept in the extension. When printed, info1 0x12345678 shows as
        // 0x78 0x56 0x1234.
        c->ExceptionInfo.info1 = DpramRead32(c, dpram::HDR_EXCEPTION_INFO_1);
        c->ExceptionInfo.info2 = DpramRead16(c, dpram::HDR_EXCEPTION_INFO_2);
        ULONG info1 = c->ExceptionInfo.info1;
        DbgPrint("Board: %d Tavlon/DriverIntServiceRoutine() - FATAL-ERROR received from board - \n", c->BoardNumber);
        DbgPrint("Board: %d EXCEPTION.ind 0x%X 0x%X 0x%X 0x%X\n", c->BoardNumber, info1 & 0xFF, (info1 >> 8) & 0xFF,
                 info1 >> 16, static_cast<ULONG>(c->ExceptionInfo.info2));
        InterlockedExchange(&c->Fatal, 1u);
        QueueDeferredCall(c, c->ServiceDevice);
        return TRUE;
    }
    case dpram::IRQ_DPS_OUTPUT:
        CountStatistic(c, STAT_DPS_OUTPUT_INTERRUPTS);
        c->DpsDataFlag = 1;
        QueueDeferredCall(c, c->DpsOutputDevice);
        return TRUE;
    case dpram::IRQ_DP_FALLBACK:
        InterlockedExchange(&c->DpModeFallback, 1u);
        QueueDeferredCall(c, c->DpDataDevice);
        return TRUE;
    case dpram::IRQ_DATA_CYCLE:
        QueueDeferredCall(c, c->DpDataDevice);
        return TRUE;
    // Unknown types are logged and not claimed.
    default:
        DbgPrint("Board: %d Tavlon/DriverIntServiceRoutine() - Unknown interrupt type received: 0x%X\n",
                 c->BoardNumber, type);
        return FALSE;
    }
}

} // namespace tavlon
