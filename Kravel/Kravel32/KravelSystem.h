// What the API library asks of the system besides the registry: device
// opens by name, the 32-bit-subsystem question, and the device-namespace
// check of names that come from drivers.
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Platform/Win32/DeviceIo.h"

namespace kravel {

// CreateFile on a narrow device name, without security attributes or template.
// INVALID_HANDLE_VALUE and the last error on failure.
HANDLE OpenDevice(const char* name, DWORD access, DWORD share, DWORD disposition);

// Whether the process runs under the 32-bit subsystem of a 64-bit system:
// the system function "IsWow64Process" of "kernel32", looked up by its name;
// FALSE when the system does not offer it.
BOOL QueryWow64();

// True for a name inside the device namespace: "\\.\" followed by a device
// path that names no drive, stream or parent folder.
bool IsDeviceNamespaceName(const char* name);

} // namespace kravel
