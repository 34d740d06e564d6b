#include "Simulation/Drivers/Nesbor.h"

#include "Include/OutsideDrivers.h"
#include "Platform/Kernel/Control.h"
#include "Simulation/Drivers/PublishedDevices.h"

#include <mutex>

namespace sim::drivers {

namespace {

std::mutex g_mutex;
std::vector<ULONG> g_notices;
HANDLE g_directory = nullptr;   // keeps \Device\PROFIBUS while the driver is loaded
PDEVICE_OBJECT g_device = nullptr;

NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) { return CompleteRequest(irp, STATUS_SUCCESS); }

NTSTATUS Unsupported(PDEVICE_OBJECT, PIRP irp) { return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST); }

NTSTATUS InternalDeviceControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_KOLMA_BOARD_REMOVAL)
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(board_removal_notice) ||
        !irp->AssociatedIrp.SystemBuffer)
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
    board_removal_notice notice;
    RtlCopyMemory(&notice, irp->AssociatedIrp.SystemBuffer, sizeof notice);
    DbgPrint("Nesbor: board %lu removed\n", notice.BoardNumber);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_notices.push_back(notice.BoardNumber);
    }
    return CompleteRequest(irp, STATUS_SUCCESS);
}

void CloseDirectory()
{
    if (g_directory) {
        ZwClose(g_directory);
        g_directory = nullptr;
    }
}

void Unload(PDRIVER_OBJECT)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_notices.clear();
    }
    if (g_device) {
        IoDeleteDevice(g_device);
        g_device = nullptr;
    }
    CloseDirectory();
}

} // namespace

NTSTATUS NesborDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction)
        routine = Unsupported;
    driver->MajorFunction[IRP_MJ_CREATE] = Succeed;
    driver->MajorFunction[IRP_MJ_CLOSE] = Succeed;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = InternalDeviceControl;
    driver->DriverUnload = Unload;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_notices.clear();
    }

    // The board driver may not have made the directory yet; whoever comes
    // first makes it, and this handle keeps it while the device is in it.
    UNICODE_STRING directoryName = RTL_CONSTANT_STRING(u"\\Device\\PROFIBUS");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &directoryName, OBJ_OPENIF | OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    NTSTATUS status = ZwCreateDirectoryObject(&g_directory, DIRECTORY_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status)) {
        g_directory = nullptr;
        return status;
    }
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, PROTOCOL_DEVICE_NAME);
    status = IoCreateDevice(driver, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_device);
    if (!NT_SUCCESS(status)) {
        g_device = nullptr;
        CloseDirectory();
        return status;
    }
    g_device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

namespace nesbor {

NTSTATUS Load()
{
    plat::kernel::RegisterBuiltinDriver(kNesborService, NesborDriverEntry);
    return plat::kernel::LoadBuiltinDriver(kNesborService, NesborDriverEntry);
}

std::vector<ULONG> RemovalNotices()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_notices;
}

} // namespace nesbor
} // namespace sim::drivers
