// The USB function driver (service "KOLMAusb") as far as the V5 driver needs
// it: one device per plugged-in USB board with an enabled INTERFACE_KOLMAUSB
// interface. The USB traffic itself is not served here.
#pragma once

#include "Platform/Kernel/Kernel.h"

#include <string>

namespace sim::drivers {

inline constexpr char16_t kUsbService[] = u"KOLMAusb";
NTSTATUS UsbDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace usb {

// Registers the built-in driver for the service and loads it.
NTSTATUS Load();
bool Loaded();
NTSTATUS Publish(int* id);
NTSTATUS Withdraw(int id);
std::u16string LinkName(int id);

} // namespace usb
} // namespace sim::drivers
