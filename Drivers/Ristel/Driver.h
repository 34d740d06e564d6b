// The V6 device driver Ristel: the controller object of a board (CtrlExt),
// the device extension, and the routines the driver's modules call each
// other by. Everything lives in namespace ristel, so the V5 driver's own
// CtrlExt, extension and Driver_CreateBoard never meet these.
#pragma once

#include "Drivers/Ristel/DeviceDirectories.h"
#include "Drivers/Ristel/DriverRegistry.h"
#include "Include/BoardRegistry.h"
#include "Include/V6Interface.h"
#include "Platform/Kernel/Kernel.h"

namespace ristel {

// ---- Device types, kept in every device extension ----
inline constexpr ULONG DEVICETYPE_BOARD = 2;
inline constexpr ULONG DEVICETYPE_SERVICE = 3;
inline constexpr ULONG DEVICETYPE_DATA = 4;
inline constexpr ULONG DEVICETYPE_EVENT = 5;

// Entries of the board table: board numbers 0 to 12 reach the device layer;
// only 0 to 11 ever get a bus-layer channel.
inline constexpr ULONG BOARD_TABLE_SIZE = 13;

// ---- Controller object extension: one per board ----
struct CtrlExt {
    PDRIVER_OBJECT DriverObject;
    PCONTROLLER_OBJECT Controller;
    PDEVICE_OBJECT BoardDevice;
    PDEVICE_OBJECT ServiceDevice;
    PDEVICE_OBJECT EventDevice;
    PDEVICE_OBJECT DataDevice;
    USHORT BoardNumber;              // also the bus-layer channel
    ULONG Channel;                   // always 0: one channel directory Pb0
    volatile LONG OpenCount;         // open handles of all devices of the board
    volatile ULONG Valid;            // from the end of creation until deletion starts
    ULONG HardwareType;              // V6_HW_*
    UNICODE_STRING SymbolicNodeName; // empty without an alias
    // The channel devices' settings and queued requests are kept in the
    // channel device table (ChannelDevices.h).

    KSPIN_LOCK Lock;
};

// ---- Device extension: one per device object ----
struct DEVICE_EXTENSION {
    PCONTROLLER_OBJECT Controller;   // cleared when the board is deleted
    PDEVICE_OBJECT Device;
    SHORT BoardNumber;
    ULONG Channel;
    ULONG DeviceType;                // DEVICETYPE_*
    volatile LONG OpenCount;
    volatile ULONG Valid;            // from creation until deleteDeviceAndSymbolicLink starts
    IO_REMOVE_LOCK RemoveLock;       // initialised by board creation
};
using PDEVICE_EXTENSION = DEVICE_EXTENSION*;

inline CtrlExt* ControllerExtension(PCONTROLLER_OBJECT controller)
{
    return controller ? static_cast<CtrlExt*>(controller->ControllerExtension) : nullptr;
}
inline PDEVICE_EXTENSION DeviceExtension(PDEVICE_OBJECT device)
{
    return static_cast<PDEVICE_EXTENSION>(device->DeviceExtension);
}

// ---- Board life cycle (DriverEntry.cpp) ----
// Called by the bus layers' arrival handlers under the layer's mutex; on
// failure every step made is undone and the Status of the failing step stays.
NTSTATUS Driver_CreateBoard(USHORT board, USHORT hardwareType, PDRIVER_OBJECT driver);
// Called by the removal handlers and by unload; waits for requests inside
// the board's device routines.
void Driver_DeleteBoard(USHORT board, PDRIVER_OBJECT driver);

// ---- Devices, directories and the controller object (Devices.cpp) ----
NTSTATUS createController(PDRIVER_OBJECT driver, PCONTROLLER_OBJECT* controller);
// Clears valid, removes the board's directories, deletes the controller.
void deleteController(PCONTROLLER_OBJECT controller);
NTSTATUS createBoardDirectories(CtrlExt* c);
void deleteBoardDirectories(CtrlExt* c);
NTSTATUS createBoardDevice(PDRIVER_OBJECT driver, CtrlExt* c);
// Service, data and event device; stops at the first failure and leaves the
// devices made so far in CtrlExt for the caller.
NTSTATUS createChannelDevices(PDRIVER_OBJECT driver, CtrlExt* c);
NTSTATUS deleteDeviceAndSymbolicLink(PDEVICE_OBJECT device);
// At driver entry, before any board can arrive.
void devices_init();
// Serialises the driver's device list: every walk of it and every device
// creation and deletion (the bus layers' arrivals run on different threads).
void LockDeviceList();
void UnlockDeviceList();

// ---- Dispatch (Dispatch.cpp) ----
DRIVER_DISPATCH Driver_Create;
DRIVER_DISPATCH Driver_Close;
DRIVER_DISPATCH Driver_CleanUp;
DRIVER_DISPATCH Driver_DeviceControl;
DRIVER_DISPATCH DispatchRead;
DRIVER_DISPATCH DispatchWrite;
// The rights a handle was opened with (kept at create).
ACCESS_MASK GrantedAccess(PFILE_OBJECT file);

// ---- Board device (BoardDevice.cpp) ----
void board_table_init();
NTSTATUS board_create(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp);
// Releases the slots the closing handle holds.
NTSTATUS board_close(PDEVICE_EXTENSION e, PFILE_OBJECT file);
// Releases every slot of the board (board deletion).
void board_release(ULONG board);
NTSTATUS board_ioctl(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information);

// ---- Service, event and data devices (ChannelDeviceTable.cpp and one file each) ----
void channel_device_table_init();
void channel_device_attach(USHORT board, CtrlExt* c);
void channel_device_detach(USHORT board);
NTSTATUS service_create(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp);
NTSTATUS event_create(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp);
NTSTATUS data_create(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp);
// A close releases the closing handle's slots; with no handle (board
// deletion) every slot and every queued request of the device.
NTSTATUS service_close(PDEVICE_EXTENSION e, PFILE_OBJECT file);
NTSTATUS event_close(PDEVICE_EXTENSION e, PFILE_OBJECT file);
NTSTATUS data_close(PDEVICE_EXTENSION e, PFILE_OBJECT file);
// The last handle of a file object goes: its queued requests end.
NTSTATUS service_cleanup(PDEVICE_EXTENSION e, PFILE_OBJECT file);
NTSTATUS event_cleanup(PDEVICE_EXTENSION e, PFILE_OBJECT file);
NTSTATUS service_ioctl(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information);
NTSTATUS event_ioctl(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information);
NTSTATUS data_ioctl(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information);
NTSTATUS service_read(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information);
NTSTATUS service_write(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information);
NTSTATUS data_read(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information);
NTSTATUS data_write(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information);

} // namespace ristel
