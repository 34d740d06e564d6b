// The driver registry module: the driver's registry paths, the load guard,
// the driver-wide OpenDeviceCounter, each board's Status and the value
// readers every other module uses to read a board key. Compiled into both
// drivers (see SharedModule.h).
#pragma once

#include "Drivers/Ristel/SharedModule.h"
#include "Platform/Kernel/Kernel.h"

namespace DRIVER_MODULE_NAMESPACE {

// Bytes of the buffer RegistryGetSymbolicNodeName allocates.
inline constexpr ULONG SYMBOLIC_NODE_NAME_BUFFER_SIZE = 255;

// Builds the driver's registry paths from the path the system passes at load
// (the driver's service key). STATUS_INSUFFICIENT_RESOURCES without pool.
NTSTATUS RegistryInit(PUNICODE_STRING registryPath);
// Frees the paths; every later operation logs and does nothing.
void RegistryRelease();

// The driver's service key, "...\Services\<driver>" (empty before init).
PCUNICODE_STRING RegistryDriverPath();
// The Parameters key with its trailing separator, "...\Services\<driver>\Parameters\".
PCUNICODE_STRING RegistryParametersPath();

// The load guard on the service key. Starting: false while a value left by a
// start that never ended is set (it is cleared, so the next start proceeds);
// otherwise sets it. Not starting: clears it.
BOOLEAN RegistryCheckLoadGuard(PDRIVER_OBJECT driver, BOOLEAN starting);

void RegistryResetOpenDeviceCounter();
void RegistryIncrementOpenDeviceCounter();
// Never below 0.
void RegistryDecrementOpenDeviceCounter();

// The absolute path of the board key, built in the module's one board-path
// buffer: valid until the next call. Empty (no buffer) without the paths.
UNICODE_STRING RegistryGetBoardParameterPath(USHORT board);

// The same path in the caller's buffer, terminated, for callers that may run
// at the same time as others. STATUS_BUFFER_TOO_SMALL when it does not fit.
NTSTATUS RegistryBuildBoardParameterPath(USHORT board, PWCHAR buffer, ULONG bufferBytes);

// Reads a REG_DWORD; `value` holds `defaultValue` first, and a missing value
// keeps it and succeeds. The key path is absolute and terminated.
NTSTATUS RegistryReadDWord(PCWSTR keyPath, PCWSTR valueName, PULONG value, ULONG defaultValue);
// Reads a REG_SZ into the caller's buffer (up to its MaximumLength); a missing
// value gives an empty string.
NTSTATUS RegistryReadString(PCWSTR keyPath, PCWSTR valueName, PUNICODE_STRING value);

// Reads the board's SymbolicLinkName into a new 255-byte pool buffer the
// caller owns (free with RegistryFreeSymbolicNodeName). A missing, empty or
// unreadable value gives an empty string with no buffer.
void RegistryGetSymbolicNodeName(USHORT board, PUNICODE_STRING name);
void RegistryFreeSymbolicNodeName(PUNICODE_STRING name);

// Writes Status into the board key; a missing key is never created.
void RegistrySetBoardConfigStatus(USHORT board, ULONG status);

#if DRIVER_V6_READERS
// ---- V6 build only ----
// The hardware type of a board key: 0 when the key does not exist; by the
// leading text of Type, "KOLMAcard" 4, "KOLMA104" 16, "KOLMApci" 64,
// "KOLMAusb" 8, "KOLMA-PRO-PCI" 256, "KOLMA-PRO-PC104" 512, compared in this
// order and case-sensitively (so "KOLMA104-S" gives 16 and "KOLMA-PRO-PCI-E"
// 256); 1 for any other text and when Type cannot be read.
USHORT RegistryGetBoardType(PCWSTR boardKeyPath);
// UsbTimeout on the Parameters key in seconds; 20 when missing or unreadable.
void RegistryReadUsbTimeout(PULONG seconds);
inline constexpr ULONG USB_TIMEOUT_DEFAULT_SECONDS = 20;
#endif

} // namespace DRIVER_MODULE_NAMESPACE
