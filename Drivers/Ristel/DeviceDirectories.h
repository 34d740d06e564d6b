// Object directories of a driver: its root under \Device and \DosDevices and
// the directories below it. Compiled into both drivers (see SharedModule.h);
// the root text is the build's DRIVER_ROOT_NAME.
#pragma once

#include "Drivers/Ristel/SharedModule.h"
#include "Platform/Kernel/Kernel.h"

namespace DRIVER_MODULE_NAMESPACE {

// Bytes of every name buffer the driver builds.
inline constexpr ULONG DEVICE_NAME_BUFFER_SIZE = 255;

// The root text of this build, e.g. "PROFIBUS".
PCWSTR DriverRootName();

// \Device\<root>, then \DosDevices\<root>; the second is not tried when the
// first fails. Returns the first failure.
NTSTATUS createDriverDirectories();
// \Device\<name> or \DosDevices\<name> as a permanent directory. An existing
// one gives STATUS_OBJECT_NAME_COLLISION, which callers ignore.
NTSTATUS createDeviceDirectory(PCWSTR name);
NTSTATUS createDosDevicesDirectory(PCWSTR name);
// Makes \Device\<name> and \DosDevices\<name> temporary: each goes once
// nothing refers to it and it holds no permanent entry. Returns the result
// of the second.
NTSTATUS deleteDirectoryPair(PCWSTR name);
// deleteDirectoryPair(<root>).
void deleteDriverDirectories();

// Longest symbolic node name that may become a directory below the root.
inline constexpr USHORT NODE_NAME_MAX_CHARS = 32;

// Whether a board's symbolic node name (from the registry) may name a
// directory below the root: one plain name of 1 to 32 letters, digits, '_'
// or '-', and not "Board<n>" in any letter case (the boards' own
// directories). Anything else could reach other places of the namespace.
BOOLEAN IsPlainNodeName(PCUNICODE_STRING name);

} // namespace DRIVER_MODULE_NAMESPACE
