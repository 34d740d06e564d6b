// The Win32 registry API over the machine's registry store
// (Platform/Registry/RegistryStore.h, which describes the tree, the roots and
// the name rules).
//
// Handles. Every successful open or create returns a fresh handle, also when
// a predefined root is opened with an empty sub-key path; handle values are
// never reused within a process. A closed or unknown handle gives
// ERROR_INVALID_HANDLE. The predefined roots can be used directly with full
// access; closing one does nothing. The performance roots are not supported
// (ERROR_NOT_SUPPORTED). A handle whose key was deleted gives
// ERROR_KEY_DELETED.
//
// Access. A handle carries the rights it was opened with (generic rights are
// mapped to key rights; the WOW64 bits are ignored, there is one view):
//   query value, enumerate values, query info  KEY_QUERY_VALUE
//   set value, delete value                    KEY_SET_VALUE
//   create a new sub-key                       KEY_CREATE_SUB_KEY (opening an existing one needs none)
//   enumerate sub-keys                         KEY_ENUMERATE_SUB_KEYS
//   delete the handle's own key (empty path)   DELETE
// otherwise ERROR_ACCESS_DENIED. Opening or deleting a named sub-key needs no
// right on the parent handle.
//
// Results are Win32 error numbers; on failure the thread's last error is set
// to the same number as well.
#pragma once

#include "Platform/Base/Status.h"
#include "Platform/Base/WinTypes.h"
#include "Platform/Registry/RegistryTypes.h"
#include "Platform/Win32/Win32Types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = ACCESS_MASK;

namespace plat::win32 {
inline HKEY PredefinedKey(uint32_t value)
{
    // Sign-extended, as the 64-bit system hands them out.
    return reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(value)));
}
} // namespace plat::win32

inline const HKEY HKEY_CLASSES_ROOT = plat::win32::PredefinedKey(0x80000000u);
inline const HKEY HKEY_CURRENT_USER = plat::win32::PredefinedKey(0x80000001u);
inline const HKEY HKEY_LOCAL_MACHINE = plat::win32::PredefinedKey(0x80000002u);
inline const HKEY HKEY_USERS = plat::win32::PredefinedKey(0x80000003u);
inline const HKEY HKEY_PERFORMANCE_DATA = plat::win32::PredefinedKey(0x80000004u);
inline const HKEY HKEY_CURRENT_CONFIG = plat::win32::PredefinedKey(0x80000005u);
inline const HKEY HKEY_PERFORMANCE_TEXT = plat::win32::PredefinedKey(0x80000050u);
inline const HKEY HKEY_PERFORMANCE_NLSTEXT = plat::win32::PredefinedKey(0x80000060u);

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// Creates the key and any missing keys on the way. The class and security
// attributes are accepted and ignored; volatile keys are kept like others.
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition);
// The data comes back exactly as stored; strings are not terminated or
// expanded. A buffer too small gives ERROR_MORE_DATA with the size needed
// in *lpcbData and the type in *lpType.
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData);
LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Refused with ERROR_ACCESS_DENIED while the key has sub-keys.
LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// Sub-keys and values come in case-insensitive name order. The name counts
// are in characters: in, the buffer size with the terminator; out, the name
// length without it. A name buffer too small gives ERROR_MORE_DATA.
LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPWSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime);
LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// Lengths of names in characters without the terminator, data in bytes.
LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      FILETIME* lpftLastWriteTime);
LONG RegCloseKey(HKEY hKey);
// A fresh handle to the current user's key (HKEY_CURRENT_USER).
LONG RegOpenCurrentUser(REGSAM samDesired, PHKEY phkResult);
LONG RegFlushKey(HKEY hKey);

// The system is built wide: the plain names are the wide calls.
inline constexpr auto& RegOpenKeyEx = RegOpenKeyExW;
inline constexpr auto& RegCreateKeyEx = RegCreateKeyExW;
inline constexpr auto& RegQueryValueEx = RegQueryValueExW;
inline constexpr auto& RegSetValueEx = RegSetValueExW;
inline constexpr auto& RegDeleteValue = RegDeleteValueW;
inline constexpr auto& RegDeleteKey = RegDeleteKeyW;
inline constexpr auto& RegEnumKeyEx = RegEnumKeyExW;
inline constexpr auto& RegEnumValue = RegEnumValueW;
inline constexpr auto& RegQueryInfoKey = RegQueryInfoKeyW;
