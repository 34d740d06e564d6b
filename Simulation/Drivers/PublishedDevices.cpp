#include "Simulation/Drivers/PublishedDevices.h"

#include "Platform/Kernel/Simulation.h"

#include <functional>
#include <vector>

namespace sim::drivers {

namespace {

struct DeviceExtension {
    int id;
};

} // namespace

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void PublishedDevices::Attach(PDRIVER_OBJECT driver)
{
    std::lock_guard<std::mutex> lock(mutex_);
    driver_ = driver;
    nextId_ = 1;
}

bool PublishedDevices::Attached() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return driver_ != nullptr;
}

void PublishedDevices::Detach()
{
    std::map<int, Entry> entries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries.swap(entries_);
        driver_ = nullptr;
    }
    for (auto& [id, entry] : entries)
        Remove(entry);
}

NTSTATUS PublishedDevices::Publish(const GUID& interfaceClass, int* id, const std::function<void(int)>& prepare,
                                   const std::u16string& instancePath)
{
    PDRIVER_OBJECT driver;
    int newId;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!driver_)
            return STATUS_NO_SUCH_DEVICE;
        driver = driver_;
        newId = nextId_++;
    }
    std::u16string name = u"\\Device\\" + prefix_;
    for (char c : std::to_string(newId))
        name.push_back(static_cast<char16_t>(c));
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, name.c_str());

    Entry entry;
    NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceExtension), &deviceName, FILE_DEVICE_BUS_EXTENDER, 0,
                                     FALSE, &entry.device);
    if (!NT_SUCCESS(status))
        return status;
    static_cast<DeviceExtension*>(entry.device->DeviceExtension)->id = newId;
    entry.device->Flags &= ~DO_DEVICE_INITIALIZING;
    if (!instancePath.empty())
        plat::kernel::sim::SetDeviceInstancePath(entry.device, instancePath);
    status = IoRegisterDeviceInterface(entry.device, &interfaceClass, nullptr, &entry.link);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(entry.device);
        return status;
    }
    if (prepare)
        prepare(newId);
    UNICODE_STRING link = entry.link;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.emplace(newId, entry);
    }
    status = IoSetDeviceInterfaceState(&link, TRUE);
    if (!NT_SUCCESS(status)) {
        Withdraw(newId);
        return status;
    }
    if (id)
        *id = newId;
    return STATUS_SUCCESS;
}

NTSTATUS PublishedDevices::Withdraw(int id)
{
    Entry entry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end())
            return STATUS_NO_SUCH_DEVICE;
        entry = it->second;
        entries_.erase(it);
    }
    Remove(entry);
    return STATUS_SUCCESS;
}

void PublishedDevices::Remove(Entry& entry)
{
    IoSetDeviceInterfaceState(&entry.link, FALSE);
    RtlFreeUnicodeString(&entry.link);
    IoDeleteDevice(entry.device);
}

std::u16string PublishedDevices::LinkName(int id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.link.Buffer)
        return {};
    return std::u16string(it->second.link.Buffer, it->second.link.Length / sizeof(WCHAR));
}

int PublishedDevices::IdOf(PDEVICE_OBJECT device)
{
    return static_cast<DeviceExtension*>(device->DeviceExtension)->id;
}

} // namespace sim::drivers
