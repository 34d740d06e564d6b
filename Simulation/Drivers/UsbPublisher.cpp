#include "Simulation/Drivers/UsbPublisher.h"

#include "Include/OutsideDrivers.h"
#include "Platform/Kernel/Control.h"
#include "Simulation/Drivers/PublishedDevices.h"

namespace sim::drivers {

namespace {

PublishedDevices& Devices()
{
    static PublishedDevices devices(u"KolmaUsb");
    return devices;
}

NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) { return CompleteRequest(irp, STATUS_SUCCESS); }

NTSTATUS Unsupported(PDEVICE_OBJECT, PIRP irp) { return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST); }

void Unload(PDRIVER_OBJECT) { Devices().Detach(); }

} // namespace

NTSTATUS UsbDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction)
        routine = Unsupported;
    driver->MajorFunction[IRP_MJ_CREATE] = Succeed;
    driver->MajorFunction[IRP_MJ_CLOSE] = Succeed;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
    driver->DriverUnload = Unload;
    Devices().Attach(driver);
    return STATUS_SUCCESS;
}

namespace usb {

NTSTATUS Load()
{
    plat::kernel::RegisterBuiltinDriver(kUsbService, UsbDriverEntry);
    return plat::kernel::LoadBuiltinDriver(kUsbService, UsbDriverEntry);
}

bool Loaded() { return Devices().Attached(); }

NTSTATUS Publish(int* id) { return Devices().Publish(INTERFACE_KOLMAUSB, id); }

NTSTATUS Withdraw(int id) { return Devices().Withdraw(id); }

std::u16string LinkName(int id) { return Devices().LinkName(id); }

} // namespace usb
} // namespace sim::drivers
