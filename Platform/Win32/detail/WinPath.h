// Windows paths of the file calls, mapped below the system root.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <filesystem>

namespace plat::win32::detail {

// "C:\x\y", "\x\y" or "x\y" below the system root. False with *error set
// (ERROR_INVALID_PARAMETER for null, ERROR_INVALID_NAME for text that is not
// valid UTF-16 or climbs out with "..", ERROR_PATH_NOT_FOUND for "").
bool MapPath(LPCWSTR path, std::filesystem::path& out, DWORD* error);

// True for a path that names its folder from the top ("C:\..." or "\...").
bool IsFullPath(LPCWSTR path);

} // namespace plat::win32::detail
