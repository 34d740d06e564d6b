// The per-thread last error of the Win32 calls.
#pragma once

#include "Platform/Base/WinTypes.h"

DWORD GetLastError();
void SetLastError(DWORD error);

namespace plat {
// Maps an errno value to the Win32 error number the calls report.
DWORD Win32ErrorFromErrno(int err);
} // namespace plat
