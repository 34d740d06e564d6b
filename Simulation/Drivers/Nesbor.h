// The protocol driver Nesbor, simulated as a driver of the kernel layer:
// its device \Device\PROFIBUS\Protocol takes the board-removal notice
// (internal IOCTL_KOLMA_BOARD_REMOVAL, u32 board number, no output) and
// records it for tests. Not loading it makes it absent.
#pragma once

#include "Platform/Kernel/Kernel.h"

#include <vector>

namespace sim::drivers {

inline constexpr char16_t kNesborService[] = u"Nesbor";
NTSTATUS NesborDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace nesbor {

// Registers the built-in driver for the service and loads it.
NTSTATUS Load();
// Board numbers of the removal notices received while the driver runs, in order.
std::vector<ULONG> RemovalNotices();

} // namespace nesbor
} // namespace sim::drivers
