// The dispatch routines: the checks every request passes, the remove lock
// held while the device's routine runs, and the routing by device type.
#include "Drivers/Ristel/Driver.h"

namespace ristel {
namespace {

// Completions after routing (cleanup completes without a boost).
constexpr CCHAR kRoutedBoost = 8;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information, CCHAR boost)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, boost);
    return status;
}

// The checks of every request, the remove lock first: board deletion waits
// for every request that holds it, and refuses new ones. A device whose
// board is being deleted, or was deleted while a handle stayed open, answers
// STATUS_DEVICE_DOES_NOT_EXIST without its controller being touched. On
// success the caller holds the remove lock and has the board's extension.
NTSTATUS EnterDevice(PDEVICE_OBJECT device, PIRP irp, CtrlExt** board)
{
    PDEVICE_EXTENSION e = DeviceExtension(device);
    if (!NT_SUCCESS(IoAcquireRemoveLock(&e->RemoveLock, irp)))
        return STATUS_DEVICE_DOES_NOT_EXIST;
    NTSTATUS status = STATUS_SUCCESS;
    CtrlExt* c = nullptr;
    if (!ReadULongAcquire(&e->Valid))
        status = STATUS_DEVICE_DOES_NOT_EXIST;
    else if (!(c = ControllerExtension(e->Controller)) || !ReadULongAcquire(&c->Valid))
        status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        IoReleaseRemoveLock(&e->RemoveLock, irp);
        return status;
    }
    *board = c;
    return STATUS_SUCCESS;
}

void LeaveDevice(PDEVICE_OBJECT device, PIRP irp) { IoReleaseRemoveLock(&DeviceExtension(device)->RemoveLock, irp); }

PFILE_OBJECT FileOf(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->FileObject; }

ACCESS_MASK DesiredAccess(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return stack->Parameters.Create.SecurityContext ? stack->Parameters.Create.SecurityContext->DesiredAccess : 0;
}

NTSTATUS RouteCreate(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp)
{
    switch (e->DeviceType) {
    case DEVICETYPE_BOARD: return board_create(e, c, irp);
    case DEVICETYPE_SERVICE: return service_create(e, c, irp);
    case DEVICETYPE_DATA: return data_create(e, c, irp);
    case DEVICETYPE_EVENT: return event_create(e, c, irp);
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS RouteClose(PDEVICE_EXTENSION e, PIRP irp)
{
    switch (e->DeviceType) {
    case DEVICETYPE_BOARD: return board_close(e, FileOf(irp));
    case DEVICETYPE_SERVICE: return service_close(e, FileOf(irp));
    case DEVICETYPE_DATA: return data_close(e, FileOf(irp));
    case DEVICETYPE_EVENT: return event_close(e, FileOf(irp));
    default:
        DbgPrint("\nRistel/Driver_Close() UnknownDevice=%d", e->DeviceType);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

using Routine = NTSTATUS (*)(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information);

// Runs the device's routine with the remove lock held and completes the
// request unless the routine keeps it (STATUS_PENDING).
NTSTATUS Serve(PDEVICE_OBJECT device, PIRP irp, Routine routine)
{
    CtrlExt* c = nullptr;
    NTSTATUS status = EnterDevice(device, irp, &c);
    if (!NT_SUCCESS(status))
        return Complete(irp, status, 0, IO_NO_INCREMENT);
    ULONG_PTR information = 0;
    status = routine(DeviceExtension(device), c, irp, &information);
    LeaveDevice(device, irp);
    if (status == STATUS_PENDING)
        return status;
    return Complete(irp, status, information, kRoutedBoost);
}

NTSTATUS RouteDeviceControl(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    switch (e->DeviceType) {
    case DEVICETYPE_BOARD: return board_ioctl(e, c, irp, information);
    case DEVICETYPE_SERVICE: return service_ioctl(e, c, irp, information);
    case DEVICETYPE_DATA: return data_ioctl(e, c, irp, information);
    case DEVICETYPE_EVENT: return event_ioctl(e, c, irp, information);
    default:
        DbgPrint("\nRistel/Driver_DeviceControl() - UnknownDevice=%d", e->DeviceType);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS RouteRead(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    switch (e->DeviceType) {
    case DEVICETYPE_SERVICE: return service_read(e, c, irp, information);
    case DEVICETYPE_DATA: return data_read(e, c, irp, information);
    default:
        DbgPrint("\nRistel/DispatchRead() UnknownDevice=%d, Irp=0x%p", e->DeviceType, irp);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS RouteWrite(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    switch (e->DeviceType) {
    case DEVICETYPE_SERVICE: return service_write(e, c, irp, information);
    case DEVICETYPE_DATA: return data_write(e, c, irp, information);
    default:
        DbgPrint("\nRistel/DispatchWrite() UnknownDevice=%d, Irp=0x%p", e->DeviceType, irp);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

} // namespace

ACCESS_MASK GrantedAccess(PFILE_OBJECT file)
{
    return file ? static_cast<ACCESS_MASK>(reinterpret_cast<ULONG_PTR>(file->FsContext2)) : 0;
}

NTSTATUS Driver_Create(PDEVICE_OBJECT device, PIRP irp)
{
    CtrlExt* c = nullptr;
    NTSTATUS status = EnterDevice(device, irp, &c);
    if (!NT_SUCCESS(status))
        return Complete(irp, status, 0, IO_NO_INCREMENT);
    PDEVICE_EXTENSION e = DeviceExtension(device);
    status = RouteCreate(e, c, irp);
    if (NT_SUCCESS(status)) {
        // The rights the handle was opened with, for the codes that change state.
        FileOf(irp)->FsContext2 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(DesiredAccess(irp)));
        InterlockedIncrement(&e->OpenCount);
        if (InterlockedIncrement(&c->OpenCount) == 1)
            RegistryIncrementOpenDeviceCounter();
    }
    LeaveDevice(device, irp);
    return Complete(irp, status, 0, kRoutedBoost);
}

NTSTATUS Driver_Close(PDEVICE_OBJECT device, PIRP irp)
{
    CtrlExt* c = nullptr;
    NTSTATUS status = EnterDevice(device, irp, &c);
    // A handle that outlived its board closes without reaching anything of it.
    if (!NT_SUCCESS(status))
        return Complete(irp, status, 0, IO_NO_INCREMENT);
    PDEVICE_EXTENSION e = DeviceExtension(device);
    InterlockedDecrement(&e->OpenCount);
    const LONG boardOpen = InterlockedDecrement(&c->OpenCount);
    status = RouteClose(e, irp);
    if (NT_SUCCESS(status) && boardOpen == 0)
        RegistryDecrementOpenDeviceCounter();
    LeaveDevice(device, irp);
    return Complete(irp, status, 0, kRoutedBoost);
}

NTSTATUS Driver_CleanUp(PDEVICE_OBJECT device, PIRP irp)
{
    CtrlExt* c = nullptr;
    NTSTATUS status = EnterDevice(device, irp, &c);
    if (!NT_SUCCESS(status))
        return Complete(irp, status, 0, IO_NO_INCREMENT);
    PDEVICE_EXTENSION e = DeviceExtension(device);
    switch (e->DeviceType) {
    case DEVICETYPE_SERVICE: status = service_cleanup(e, FileOf(irp)); break;
    case DEVICETYPE_EVENT: status = event_cleanup(e, FileOf(irp)); break;
    case DEVICETYPE_BOARD:
    case DEVICETYPE_DATA: break;
    default:
        DbgPrint("\nRistel/Driver_CleanUp() - UnknownDevice=%d", e->DeviceType);
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    LeaveDevice(device, irp);
    return Complete(irp, status, 0, IO_NO_INCREMENT);
}

NTSTATUS Driver_DeviceControl(PDEVICE_OBJECT device, PIRP irp) { return Serve(device, irp, RouteDeviceControl); }

NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp) { return Serve(device, irp, RouteRead); }

NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp) { return Serve(device, irp, RouteWrite); }

} // namespace ristel
