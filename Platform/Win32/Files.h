// Folders and files by Windows path. Every path is mapped below the system
// root (Platform/Base/SystemRoot.h): "C:\Users\..." becomes
// <root>/Users/..., the drive letter is dropped, "\" and "/" both separate,
// and ".." is refused (ERROR_INVALID_NAME).
#pragma once

#include "Platform/Base/Status.h"
#include "Platform/Base/WinTypes.h"
#include "Platform/Kernel/AccessRights.h"   // FILE_ATTRIBUTE_*
#include "Platform/Win32/Win32Types.h"

inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr int CSIDL_FLAG_MASK = 0xFF00;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;

inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
// Longest path SHCreateDirectoryExW accepts, in characters.
inline constexpr size_t kMaxDirectoryPath = 248;

// The shell folder `folder` (CSIDL_LOCAL_APPDATA only, with or without
// CSIDL_FLAG_CREATE) into path[MAX_PATH]: "C:\Users\Default\AppData\Local",
// which maps to the root's local application data folder (always present).
// The window, token and flags are ignored. E_INVALIDARG for other folders or
// a null path; fault point FolderPath.
HRESULT SHGetFolderPathW(void* hwnd, int folder, HANDLE token, DWORD flags, LPWSTR path);

// Creates a folder and every missing folder above it. Returns ERROR_SUCCESS,
// ERROR_ALREADY_EXISTS (the folder exists), ERROR_FILE_EXISTS (a file has
// its name), ERROR_PATH_NOT_FOUND (a file stands in the chain),
// ERROR_BAD_PATHNAME (not a full path: "C:\..." or "\..."),
// ERROR_FILENAME_EXCED_RANGE (248 characters or more), or another error.
int SHCreateDirectoryExW(void* hwnd, LPCWSTR path, const SECURITY_ATTRIBUTES* attributes);

// FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_READONLY or FILE_ATTRIBUTE_NORMAL;
// INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND.
DWORD GetFileAttributesW(LPCWSTR path);
// A file, not a folder (ERROR_ACCESS_DENIED); ERROR_FILE_NOT_FOUND.
BOOL DeleteFileW(LPCWSTR path);
// Renames or moves a file or folder; fails with ERROR_ALREADY_EXISTS when the
// new name exists (it is never replaced), ERROR_FILE_NOT_FOUND when the old
// one does not.
BOOL MoveFileW(LPCWSTR existing, LPCWSTR newName);
