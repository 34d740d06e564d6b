// Version information of module files, as the version library gives it:
// the size of a file's version information, a copy of it, and a value by
// its query path. A module carries its information as a version record
// (VersionRecord.h) in its file, so it is read from the built file itself.
//
// File names are Windows paths mapped below the system root; each component
// is looked up ignoring case, as on Windows. Query paths compare ignoring
// case too. Only string values ("\StringFileInfo\<language><code page>\<name>")
// are kept.
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Platform/Win32/Win32Types.h"

using PUINT = UINT*;

inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

// The size of the file's version information; 0 with ERROR_FILE_NOT_FOUND
// when the file is missing, ERROR_RESOURCE_DATA_NOT_FOUND when it has none.
// *handle (when given) becomes 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
// Copies the file's version information into data[length]; FALSE with
// ERROR_INSUFFICIENT_BUFFER when it does not fit.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);
// The value of a query path in a copy made by GetFileVersionInfoW: *buffer
// points into the copy, *length is its length in characters with the
// terminator. FALSE when the copy has no such value.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length);
