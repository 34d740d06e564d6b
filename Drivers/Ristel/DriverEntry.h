// The driver's entry. The loadable module exports it as DriverEntry; tests
// that link the driver in register it as a built-in driver.
#pragma once

#include "Platform/Kernel/Kernel.h"

namespace ristel {
NTSTATUS RistelDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
} // namespace ristel
