// The checks the applet makes before its dialog opens: the system's version,
// the caller's administrator rights, and the request to start again with them.
#pragma once

#include "Platform/Base/WinTypes.h"

namespace olvane {

// True when the system is at least this version (major, minor and
// service-pack major compared as one version).
bool IsSystemVersionAtLeast(DWORD major, DWORD minor, WORD servicePackMajor);
// True when the system is not a workstation.
bool IsServerSystem();
// True when the caller is a member of the built-in Administrators group;
// false also when that cannot be found out.
bool IsUserAdministrator();
// Asks the shell to start "<system directory>\olvane.cpl" again with
// administrator rights: 0 when the request was accepted, 5 when not, 1 when
// the system directory is longer than 199 characters.
DWORD RelaunchElevated();

} // namespace olvane
