// The frame of the driver: driver entry and unload, board creation with its
// resources, interrupt, deferred procedure calls and timers, board removal
// and the controller's teardown.
#include "Drivers/HardwareDriver/DriverEntry.h"

#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {
namespace {

DriverGlobals TheGlobals;

void LogCreateFailure(ULONG board, const char* step, NTSTATUS status)
{
    DbgPrint("%d: Tavlon/Driver/Driver_CreateBoard - %s() failed - Status=0x%x \n", board, step, status);
}

void WriteStatus(CtrlExt* c, ULONG status)
{
    RegistrySetBoardConfigStatus(static_cast<USHORT>(c->BoardNumber), status);
}

// Board numbers the V6 driver serves; a forwarded board beyond them would
// have no V6 devices to forward to.
constexpr ULONG kLastForwardedBoard = 11;

NTSTATUS allocateResources(PDRIVER_OBJECT driver, CtrlExt* c, PCWSTR boardKeyPath)
{
    NTSTATUS status = readBoardConfiguration(driver, c, boardKeyPath);
    if (!NT_SUCCESS(status))
        return status;
    if (IsGateway(c))
        return GatewayStart(c);
    if (IsForwarded(c)) {
        if (c->BoardNumber > kLastForwardedBoard) {
            DbgPrint("%d: Tavlon/Driver/allocateResources() - board number above %d cannot run in operation mode 1\n",
                     c->BoardNumber, kLastForwardedBoard);
            WriteStatus(c, BOARD_STATUS_TOO_MANY_NODES);
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
        return STATUS_SUCCESS;
    }
    if (IsPciFamily(c->Config.BoardType) && !NT_SUCCESS(sharePciRegisterLock(driver, c))) {
        WriteStatus(c, BOARD_STATUS_RESOURCE_IN_USE);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(mapDpram(c))) {
        WriteStatus(c, BOARD_STATUS_DPRAM_MAPPING_ERROR);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    ULONG version = 0;
    if (!CheckBootblock(c, &version)) {
        holdReset(c);
        WriteStatus(c, BOARD_STATUS_DPRAM_UNUSABLE);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    c->BootblockVersion = version;
    if (c->Config.OperationMode == OPERATION_MODE_ANALYZER && version < dpram::BB_ANALYZER_MIN_VERSION) {
        WriteStatus(c, BOARD_STATUS_NO_ANALYZER);
        return STATUS_UNSUCCESSFUL;
    }
    loadFirmware(c, boardKeyPath);
    return STATUS_SUCCESS;
}

bool HasInterrupt(CtrlExt* c)
{
    ULONG type = c->Config.BoardType;
    return type == TYPE_KOLMACARD_2 || IsPciFamily(type);
}

NTSTATUS ConnectInterrupt(CtrlExt* c)
{
    ULONG type = c->Config.BoardType;
    PKSERVICE_ROUTINE routine = DriverIntServiceRoutine;
    if (c->Config.OperationMode == OPERATION_MODE_ANALYZER && (type == TYPE_KOLMAPCI || type == TYPE_KOLMACARD_2))
        routine = AnalyzerIntServiceRoutine;
    KINTERRUPT_MODE mode = LevelSensitive;
    BOOLEAN share = TRUE;
    if (type == TYPE_KOLMACARD_2) {
        mode = c->InterruptMode;
        share = c->Shareable;
    }
    return IoConnectInterrupt(&c->Interrupt, routine, c->Controller, nullptr, c->Vector, c->Level, c->Level, mode,
                              share, c->Affinity, FALSE);
}

void BindDeferredCalls(CtrlExt* c)
{
    if (c->ServiceDevice)
        IoInitializeDpcRequest(c->ServiceDevice, ServiceDpc);
    if (c->DpDataDevice)
        IoInitializeDpcRequest(c->DpDataDevice, DpDataDpc);
    if (c->DpsOutputDevice)
        IoInitializeDpcRequest(c->DpsOutputDevice, DpsOutputDpc);
    if (c->AnalyzerDevice)
        IoInitializeDpcRequest(c->AnalyzerDevice, AnalyzerDpc);
}

void MarkDevicesReady(CtrlExt* c)
{
    for (PDEVICE_OBJECT d : {c->BoardDevice, c->ServiceDevice, c->DpDataDevice, c->DpsInputDevice, c->DpsOutputDevice,
                             c->AnalyzerDevice})
        if (d)
            d->Flags &= ~DO_DEVICE_INITIALIZING;
}

// Deletes every device of a board that failed to be created, then its controller.
void DiscardBoard(CtrlExt* c)
{
    quiesceBoard(c);
    deleteOtherDevices(c);
    if (c->BoardDevice)
        deleteDeviceAndSymbolicLink(c->BoardDevice);
    teardownController(c);
}

void InitServiceTimer(CtrlExt* c)
{
    KeInitializeTimer(&c->ServiceTimer);
    KeInitializeDpc(&c->ServiceTimerDpc, IsForwarded(c) ? RistelServiceTick : ServiceTimerDpc, c->Controller);
    c->ServiceTimerInitialised = TRUE;
}

// Deletes every device of the driver (newest first) and the board controllers.
void DeleteAllDevices(PDRIVER_OBJECT driver)
{
    // Interrupts, timers, deferred calls and gateway clients stop before any
    // device goes (the board's other devices go before its board device).
    for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) {
        if (CtrlExt* c = ControllerOf(d); c && DeviceExtension(d)->DeviceType == TYPE_BOARD) {
            quiesceBoard(c);
            if (c->GatewayContext)
                GatewayStop(c);
        }
    }
    PDEVICE_OBJECT next;
    for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = next) {
        next = d->NextDevice;
        PDEVICE_EXTENSION e = DeviceExtension(d);
        if (e->DeviceType == TYPE_BOARD) {
            CtrlExt* c = ControllerExtension(e->Controller);
            deleteDeviceAndSymbolicLink(d);
            if (c)
                teardownController(c);
        } else {
            deleteDeviceAndSymbolicLink(d);
        }
    }
    Globals().HardwareDevice = nullptr;
}

void Unload(PDRIVER_OBJECT driver)
{
    RegistryResetOpenDeviceCounter();
    UnregisterPlugPlayNotifications();
    DeleteAllDevices(driver);
    deleteDriverDirectories();
    RegistryRelease();
}

} // namespace

DriverGlobals& Globals() { return TheGlobals; }

void AcquireBoardLock(CtrlExt* c, BoardLockState* state)
{
    if (IsForwarded(c)) {
        KeWaitForSingleObject(&c->BoardMutex, Executive, KernelMode, FALSE, nullptr);
        state->OldIrql = KeGetCurrentIrql();
    } else {
        KeAcquireSpinLock(&c->BoardSpinLock, &state->OldIrql);
    }
}

void ReleaseBoardLock(CtrlExt* c, BoardLockState* state)
{
    if (IsForwarded(c))
        KeReleaseMutex(&c->BoardMutex, FALSE);
    else
        KeReleaseSpinLock(&c->BoardSpinLock, state->OldIrql);
}

void quiesceBoard(CtrlExt* c)
{
    if (c->Interrupt) {
        IoDisconnectInterrupt(c->Interrupt);
        c->Interrupt = nullptr;
    }
    if (c->ServiceTimerInitialised) {
        KeCancelTimer(&c->ServiceTimer);
        KeRemoveQueueDpc(&c->ServiceTimerDpc);
    }
    KeFlushQueuedDpcs();
}

NTSTATUS Driver_CreateBoard(PDRIVER_OBJECT driver, PCUNICODE_STRING linkName, ULONG boardType, ULONG boardNumber,
                            ULONG channel, PCUNICODE_STRING registryPath, PCWSTR boardKeyPath, USHORT subType)
{
    DbgPrint("%d: Tavlon/Driver/Driver_CreateBoard() - enter - \n", boardNumber);
    PCONTROLLER_OBJECT controller;
    NTSTATUS status = createController(driver, &controller);
    if (!NT_SUCCESS(status)) {
        DbgPrint("%d: Tavlon/Driver/Driver_CreateBoard - createController() failed - Status=0x%x \n", boardNumber,
                 status);
        RegistrySetBoardConfigStatus(static_cast<USHORT>(boardNumber), BOARD_STATUS_NO_MEMORY);
        return status;
    }
    CtrlExt* c = ControllerExtension(controller);
    c->BoardNumber = boardNumber;
    c->Channel = channel;
    c->Config.BoardType = static_cast<USHORT>(boardType);
    c->PnpSubType = subType;
    c->Config.PcCardSocket = V5_PCCARD_SOCKET_NONE;
    RegistryGetSymbolicNodeName(static_cast<USHORT>(boardNumber), &c->SymbolicNodeName);

    if (c->SymbolicNodeName.Length && !IsUsableSymbolicNodeName(&c->SymbolicNodeName)) {
        DbgPrint("%d: Tavlon/Driver/Driver_CreateBoard() - symbolic node name %wZ cannot be a link name\n",
                 boardNumber, &c->SymbolicNodeName);
        WriteStatus(c, BOARD_STATUS_CREATE_LINK_ERROR);
        RegistryFreeSymbolicNodeName(&c->SymbolicNodeName);
        teardownController(c);
        return STATUS_OBJECT_NAME_INVALID;
    }
    status = createBoardDirectories(c);
    if (NT_SUCCESS(status))
        status = createBoardDevice(driver, c);
    if (!NT_SUCCESS(status)) {
        LogCreateFailure(boardNumber, "createBoardDevice", status);
        if (status == STATUS_INSUFFICIENT_RESOURCES)
            WriteStatus(c, BOARD_STATUS_NO_MEMORY);
        teardownController(c);
        return status;
    }

    if (linkName && linkName->Length) {
        auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, linkName->Length, DRIVER_POOL_TAG));
        if (!buffer) {
            LogCreateFailure(boardNumber, "allocateResources", STATUS_INSUFFICIENT_RESOURCES);
            WriteStatus(c, BOARD_STATUS_NO_MEMORY);
            DiscardBoard(c);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        c->DeviceLinkName = UNICODE_STRING{0, linkName->Length, buffer};
        RtlCopyUnicodeString(&c->DeviceLinkName, linkName);
        DbgPrint("Tavlon/Driver/CreateBoard() - DeviceLinkName         : %ws\n", linkName);
        DbgPrint("                                CtrlExt->DeviceLinkName: %ws\n", &c->DeviceLinkName);
    }

    status = allocateResources(driver, c, boardKeyPath);
    if (!NT_SUCCESS(status)) {
        LogCreateFailure(boardNumber, "allocateResources", status);
        DiscardBoard(c);
        return status;
    }
    status = createOtherDevices(driver, c);
    if (!NT_SUCCESS(status)) {
        LogCreateFailure(boardNumber, "createOtherDevices", status);
        DiscardBoard(c);
        return status;
    }

    if (c->ServiceDevice) {
        KeInitializeSpinLock(&c->QueueLock);
        InitializeListHead(&c->ReadQueue);
        InitializeListHead(&c->WriteQueue);
        InitServiceTimer(c);
        if (IsForwarded(c))
            RistelInitBoard(c);
    }
    if (c->AnalyzerDevice) {
        IoInitializeTimer(c->AnalyzerDevice, AnalyzerTimer, c->Controller);
        KeInitializeSpinLock(&c->AnalyzerLock);
    }
    if (!IsForwarded(c) && HasInterrupt(c)) {
        // The deferred calls are bound before the interrupt can queue them.
        BindDeferredCalls(c);
        status = ConnectInterrupt(c);
        if (!NT_SUCCESS(status)) {
            DbgPrint("%d: Tavlon/Driver/Driver_CreateBoard() : IOConnectInterrupt failed result=0x%x vector=0x%x "
                     "level=0x%x aff=0x%x\n",
                     boardNumber, status, c->Vector, c->Level, c->Affinity);
            c->Interrupt = nullptr;
            WriteStatus(c, BOARD_STATUS_IRQ_MAPPING_ERROR);
            DiscardBoard(c);
            return status;
        }
    } else if (!IsForwarded(c)) {
        BindDeferredCalls(c);
    }
    MarkDevicesReady(c);
    // A firmware problem stays visible: creation goes on, but its Status is kept.
    WriteStatus(c, c->FirmwareStatus ? c->FirmwareStatus : BOARD_STATUS_OK);
    DbgPrint("%d: Tavlon/Driver/Driver_CreateBoard() - leave - \n", boardNumber);
    return STATUS_SUCCESS;
}

NTSTATUS Driver_RemoveBoard(PDRIVER_OBJECT driver, ULONG boardNumber)
{
    CtrlExt* c = FindBoard(driver, [&](CtrlExt* o) { return o->BoardNumber == boardNumber; });
    if (!c)
        return STATUS_SUCCESS;
    BoardLockState lock;
    AcquireBoardLock(c, &lock);
    bool open = c->OpenCount != 0;
    if (open) {
        // The hardware has left: from now on nothing touches it, every request
        // fails, and the board goes at its last close.
        InterlockedExchange(&c->Gone, 1u);
        InterlockedExchange(&c->Started, 0u);
    }
    ReleaseBoardLock(c, &lock);
    if (open) {
        quiesceBoard(c);
        AcquireBoardLock(c, &lock);
        if (c->ServiceDevice)
            cancelAllQueued(c, IfErrorStatus(E_IF_NO_CNTRL_RES), nullptr);
        ReleaseBoardLock(c, &lock);
        return STATUS_DEVICE_BUSY;
    }
    sendBoardRemovalNotice(boardNumber);
    quiesceBoard(c);
    if (c->ServiceDevice) {
        AcquireBoardLock(c, &lock);
        cancelAllQueued(c, STATUS_CANCELLED, nullptr);
        ReleaseBoardLock(c, &lock);
    }
    deleteOtherDevices(c);
    deleteDeviceAndSymbolicLink(c->BoardDevice);
    teardownController(c);
    RegistrySetBoardConfigStatus(static_cast<USHORT>(boardNumber), BOARD_STATUS_NOT_FOUND);
    return STATUS_SUCCESS;
}

void RemoveGoneBoard(CtrlExt* c)
{
    KeWaitForSingleObject(&Globals().ArrivalMutex, Executive, KernelMode, FALSE, nullptr);
    ULONG board = c->BoardNumber;
    sendBoardRemovalNotice(board);
    deleteOtherDevices(c);
    deleteDeviceAndSymbolicLink(c->BoardDevice);
    teardownController(c);
    RegistrySetBoardConfigStatus(static_cast<USHORT>(board), BOARD_STATUS_NOT_FOUND);
    KeReleaseMutex(&Globals().ArrivalMutex, FALSE);
}

void teardownController(CtrlExt* c)
{
    InterlockedExchange(&c->Started, 0u);
    if (!c->Gone)
        disableInterrupts(c);
    quiesceBoard(c);
    unmapDpram(c);
    releasePciRegisterLock(c);
    deleteBoardDirectories(c);
    if (c->DeviceLinkName.Buffer)
        ExFreePoolWithTag(c->DeviceLinkName.Buffer, DRIVER_POOL_TAG);
    c->DeviceLinkName = UNICODE_STRING{};
    for (PUCHAR* block : {&c->InputImage, &c->OutputImage, &c->StationFlags})
        if (*block) {
            ExFreePoolWithTag(*block, DRIVER_POOL_TAG);
            *block = nullptr;
        }
    DpsOutputRelease(c);
    for (UNICODE_STRING& path : c->FirmwarePath)
        if (path.Buffer) {
            ExFreePoolWithTag(path.Buffer, DRIVER_POOL_TAG);
            path = UNICODE_STRING{};
        }
    IoDeleteController(c->Controller);
}

NTSTATUS TavlonDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    DbgPrint("Tavlon Driver Entry - enter -\n\n");
    TheGlobals = DriverGlobals{};
    TheGlobals.DriverObject = driver;
    if (!NT_SUCCESS(RegistryInit(registryPath)))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (!RegistryCheckLoadGuard(driver, TRUE)) {
        RegistryRelease();
        return STATUS_SERVER_DISABLED;
    }
    RegistryResetOpenDeviceCounter();
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->DriverUnload = Unload;

    createDriverDirectories();
    NTSTATUS status = createHardwareDevice(driver);
    if (!NT_SUCCESS(status)) {
        deleteDriverDirectories();
        RegistryRelease();
        return status;
    }

    NTSTATUS result = STATUS_SUCCESS;
    ULONG successCount = 0;
    WCHAR path[256];
    for (ULONG n = 0; n <= MAX_BOARD_NUMBER; ++n) {
        UNICODE_STRING shared = RegistryGetBoardParameterPath(static_cast<USHORT>(n));
        if (!shared.Buffer || shared.Length >= sizeof(path))
            break;
        RtlZeroMemory(path, sizeof(path));
        RtlCopyMemory(path, shared.Buffer, shared.Length);
        USHORT type = RegistryGetBoardType(path);
        switch (type) {
        case 0:
            break;
        case TYPE_KOLMABOARD:
        case TYPE_KOLMA104:
        case TYPE_KOLMA104_S:
            RegistrySetBoardConfigStatus(static_cast<USHORT>(n), BOARD_STATUS_OS_NOT_SUPPORTED);
            if (result == STATUS_SUCCESS)
                ++successCount;
            break;
        case TYPE_KOLMACARD_2:
        case TYPE_KOLMAUSB:
        case TYPE_KOLMAPCI:
        case TYPE_KOLMAPRO_PCI:
        case TYPE_KOLMAPRO_PC104:
        case TYPE_KOLMAPRO_PCI_E:
        case TYPE_KOLMA_GEN_PNP_CARD:
            RegistrySetBoardConfigStatus(static_cast<USHORT>(n), BOARD_STATUS_NOT_FOUND);
            ++successCount;
            result = STATUS_SUCCESS;
            break;
        case TYPE_KOLMAGATE:
            status = Driver_CreateBoard(driver, nullptr, TYPE_KOLMAGATE, n, 0, registryPath, path, 0xFFFF);
            if (NT_SUCCESS(status)) {
                ++successCount;
                result = STATUS_SUCCESS;
            } else {
                result = status;
            }
            break;
        default:
            RegistrySetBoardConfigStatus(static_cast<USHORT>(n), BOARD_STATUS_NOT_FOUND);
            result = STATUS_DEVICE_CONFIGURATION_ERROR;
            break;
        }
    }

    KeInitializeMutex(&TheGlobals.ArrivalMutex, 0);
    RegisterPlugPlayNotifications(driver);
    RegistryCheckLoadGuard(driver, FALSE);
    DbgPrint("Tavlon Driver Entry - leave - SuccessCount=%d Result=0x%x - \n\n", successCount, result);
    if (successCount)
        return STATUS_SUCCESS;
    if (!NT_SUCCESS(result)) {
        // A driver that does not load leaves nothing behind.
        Unload(driver);
        driver->DriverUnload = nullptr;
    }
    return result;
}

} // namespace tavlon
