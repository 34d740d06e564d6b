// The frame of the driver: driver entry and unload, board creation when a
// bus layer reports an arrival, and board deletion.
#include "Drivers/Ristel/DriverEntry.h"

#include "Drivers/Ristel/Driver.h"
#include "Drivers/Ristel/Hardware.h"
#include "Drivers/Ristel/Vesk.h"

namespace ristel {
namespace {

// Board key paths are built in a buffer of this size on the stack.
constexpr ULONG kBoardPathChars = 256;

const char* KindName(ULONG deviceType)
{
    switch (deviceType) {
    case DEVICETYPE_BOARD: return "BOARD";
    case DEVICETYPE_SERVICE: return "SERVICE";
    case DEVICETYPE_EVENT: return "EVENT";
    case DEVICETYPE_DATA: return "DATA";
    default: return "UNKNOWN";
    }
}

// Every board key that exists gets Status 3 until its board arrives.
void MarkBoardsNotFound()
{
    WCHAR path[kBoardPathChars];
    for (ULONG n = 0; n <= MAX_BOARD_NUMBER; ++n) {
        if (!NT_SUCCESS(RegistryBuildBoardParameterPath(static_cast<USHORT>(n), path, sizeof(path))))
            return;
        if (RegistryGetBoardType(path) != 0)
            RegistrySetBoardConfigStatus(static_cast<USHORT>(n), BOARD_STATUS_NOT_FOUND);
    }
}

void DeleteDevice(PDEVICE_OBJECT* device)
{
    if (!*device)
        return;
    LockDeviceList();
    deleteDeviceAndSymbolicLink(*device);
    UnlockDeviceList();
    *device = nullptr;
}

// Undoes a creation that failed after its controller was made.
NTSTATUS Abandon(CtrlExt* c, NTSTATUS status)
{
    for (PDEVICE_OBJECT* device : {&c->EventDevice, &c->DataDevice, &c->ServiceDevice, &c->BoardDevice})
        DeleteDevice(device);
    deleteController(c->Controller);
    return status;
}

// The devices become openable.
void OpenDevices(CtrlExt* c)
{
    for (PDEVICE_OBJECT device : {c->BoardDevice, c->ServiceDevice, c->EventDevice, c->DataDevice}) {
        IoInitializeRemoveLock(&DeviceExtension(device)->RemoveLock, DRIVER_POOL_TAG, 0, 0);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
}

// Deletes one device of the board; the board device also stops the
// hardware and gives up its slots. Requests inside its routines are
// waited for first, so none of them runs into stopped hardware.
void DeleteBoardDevice(PDEVICE_OBJECT device)
{
    PDEVICE_EXTENSION e = DeviceExtension(device);
    if (!NT_SUCCESS(IoAcquireRemoveLock(&e->RemoveLock, device)))
        return;
    if (!ReadULongAcquire(&e->Valid)) {
        IoReleaseRemoveLock(&e->RemoveLock, device);
        DbgPrint("\nRistel/Driver_DeleteBoard DEVICETYPE_%s invalid device Reference=%x", KindName(e->DeviceType),
                 device->ReferenceCount);
        return;
    }
    IoReleaseRemoveLockAndWait(&e->RemoveLock, device);
    switch (e->DeviceType) {
    case DEVICETYPE_BOARD:
        hw_channel_stop(static_cast<USHORT>(e->BoardNumber));
        board_release(static_cast<USHORT>(e->BoardNumber));
        break;
    case DEVICETYPE_SERVICE: service_close(e, nullptr); break;
    case DEVICETYPE_EVENT: event_close(e, nullptr); break;
    case DEVICETYPE_DATA: data_close(e, nullptr); break;
    }
    deleteDeviceAndSymbolicLink(device);
}

void Driver_Unload(PDRIVER_OBJECT driver)
{
    // No arrival may create a board behind the deletions below; the names
    // are freed only once no request of a board can reach them.
    hw_unregister_plug_play_notifications();
    for (ULONG n = 0; n <= MAX_BOARD_NUMBER; ++n)
        Driver_DeleteBoard(static_cast<USHORT>(n), driver);
    hw_release_interfaces();
    deleteDriverDirectories();
    vesk_exit();
    RegistryResetOpenDeviceCounter();
    RegistryRelease();
}

} // namespace

NTSTATUS Driver_CreateBoard(USHORT board, USHORT hardwareType, PDRIVER_OBJECT driver)
{
    PCONTROLLER_OBJECT controller = nullptr;
    NTSTATUS status = createController(driver, &controller);
    if (!NT_SUCCESS(status)) {
        RegistrySetBoardConfigStatus(board, BOARD_STATUS_NO_MEMORY);
        return status;
    }
    CtrlExt* c = ControllerExtension(controller);
    c->BoardNumber = board;
    c->Channel = 0;
    c->HardwareType = hardwareType;
    RegistryGetSymbolicNodeName(board, &c->SymbolicNodeName);
    if (c->SymbolicNodeName.Length && !IsPlainNodeName(&c->SymbolicNodeName)) {
        DbgPrint("\nRistel/Driver_CreateBoard() board %d - symbolic node name %wZ cannot be a link name", board,
                 &c->SymbolicNodeName);
        RegistrySetBoardConfigStatus(board, BOARD_STATUS_CREATE_LINK_ERROR);
        RegistryFreeSymbolicNodeName(&c->SymbolicNodeName);
        return Abandon(c, STATUS_OBJECT_NAME_INVALID);
    }
    createBoardDirectories(c);

    LockDeviceList();
    status = createBoardDevice(driver, c);
    UnlockDeviceList();
    if (!NT_SUCCESS(status))
        return Abandon(c, status);

    status = hw_channel_init(board, hardwareType);
    if (!NT_SUCCESS(status))
        return Abandon(c, status);
    RegistrySetBoardConfigStatus(board, hw_table[board].Context.FirmwareStatus);

    LockDeviceList();
    status = createChannelDevices(driver, c);
    UnlockDeviceList();
    if (!NT_SUCCESS(status)) {
        hw_channel_stop(board);
        return Abandon(c, status);
    }
    channel_device_attach(board, c);
    InterlockedExchange(&c->OpenCount, 0);
    InterlockedExchange(&c->Valid, 1u);
    OpenDevices(c);
    return STATUS_SUCCESS;
}

void Driver_DeleteBoard(USHORT board, PDRIVER_OBJECT driver)
{
    LockDeviceList();
    PCONTROLLER_OBJECT controller = nullptr;
    PDEVICE_OBJECT next = nullptr;
    // Newest first: event, data, service, then the board device.
    for (PDEVICE_OBJECT device = driver->DeviceObject; device; device = next) {
        next = device->NextDevice;
        PDEVICE_EXTENSION e = DeviceExtension(device);
        if (static_cast<USHORT>(e->BoardNumber) != board)
            continue;
        if (e->DeviceType == DEVICETYPE_BOARD)
            controller = e->Controller;
        DeleteBoardDevice(device);
    }
    if (controller) {
        channel_device_detach(board);
        CtrlExt* c = ControllerExtension(controller);
        // Only a board that had open handles counted in OpenDeviceCounter.
        if (ReadAcquire(&c->OpenCount) > 0)
            RegistryDecrementOpenDeviceCounter();
        deleteController(controller);
    }
    UnlockDeviceList();
}

NTSTATUS RistelDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    if (!NT_SUCCESS(RegistryInit(registryPath)))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (!RegistryCheckLoadGuard(driver, TRUE)) {
        RegistryRelease();
        return STATUS_SERVER_DISABLED;
    }
    RegistryResetOpenDeviceCounter();
    vesk_init();
    channel_device_table_init();
    board_table_init();
    devices_init();

    driver->MajorFunction[IRP_MJ_CREATE] = Driver_Create;
    driver->MajorFunction[IRP_MJ_CLOSE] = Driver_Close;
    driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Driver_DeviceControl;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Driver_CleanUp;
    driver->DriverUnload = Driver_Unload;

    createDriverDirectories();
    MarkBoardsNotFound();
    hw_register_plug_play_notifications(driver);
    RegistryCheckLoadGuard(driver, FALSE);
    return STATUS_SUCCESS;
}

} // namespace ristel
