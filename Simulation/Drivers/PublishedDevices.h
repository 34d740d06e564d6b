// The devices an outside driver publishes device interfaces for: one device
// object per simulated board, named after the driver, with one interface of
// the board's class, enabled while the board is published. Shared by the
// PnP hardware driver and the USB function driver.
#pragma once

#include "Platform/Kernel/Kernel.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace sim::drivers {

class PublishedDevices {
public:
    // Devices are named "\Device\<prefix><id>".
    explicit PublishedDevices(std::u16string prefix) : prefix_(std::move(prefix)) {}

    // From the driver's entry and unload routines.
    void Attach(PDRIVER_OBJECT driver);
    // Withdraws and deletes every device.
    void Detach();
    bool Attached() const;

    // Creates a device with an enabled interface of the class. `prepare`
    // runs with the new id before the interface is enabled (arrival
    // callbacks may query the device at once). An instance path names the
    // interface "\??\<path>#{class}".
    NTSTATUS Publish(const GUID& interfaceClass, int* id, const std::function<void(int)>& prepare = {},
                     const std::u16string& instancePath = {});
    // Disables the interface (removal notifications) and deletes the device.
    NTSTATUS Withdraw(int id);
    // The interface's symbolic link name; empty for an unknown id.
    std::u16string LinkName(int id) const;
    // The id kept in a published device's extension.
    static int IdOf(PDEVICE_OBJECT device);

private:
    struct Entry {
        PDEVICE_OBJECT device = nullptr;
        UNICODE_STRING link{};
    };
    void Remove(Entry& entry);

    const std::u16string prefix_;
    mutable std::mutex mutex_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::map<int, Entry> entries_;
    int nextId_ = 1;
};

// Completes a request with a status and no data.
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

} // namespace sim::drivers
