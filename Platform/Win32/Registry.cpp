/*
 * Implements the Win32 registry calls over the plat::registry store. Predefined root handles are
 * resolved again on every call by opening the store's root of that name with full access, and
 * never enter the handle table; performance roots give ERROR_NOT_SUPPORTED. Keys opened by
 * RegOpenKeyExW or RegCreateKeyExW are recorded in a process-wide HandleTable together with the
 * rights granted at open. Every call maps its handle through Resolve, or through ResolveFor, which
 * also checks the rights that call needs. Store statuses become Win32 codes through RegistryError,
 * and Finish returns them and sets the last error on failure.
 */
#include "Platform/Win32/Registry.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Registry/RegistryStore.h"
#include "Platform/Win32/detail/RegistryError.h"
#include "Platform/Win32/FaultInjection.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace reg = plat::registry;

namespace {

// Needed only to delete the key that the handle itself names, when the subkey is empty.
constexpr ACCESS_MASK kDelete = 0x00010000;  // the standard DELETE right

// A store key plus the rights granted when it was opened; callers get a copy, so they work without
// holding the table's mutex.
struct OpenKey {
    reg::Key key;
    REGSAM access = 0;
};

// Every open handle of the process. Handle values count up and are never
// given out twice, so a stale handle cannot reach another key.
class HandleTable {
public:
    // The first handle is 0x1004, the next 0x1008, and so on; all are multiples of 4 above 0x1000.
    HKEY Add(const OpenKey& entry)
    {
        std::lock_guard lock(mutex_);
        next_ += 4;
        keys_.emplace(next_, entry);
        return reinterpret_cast<HKEY>(next_);
    }

    // The entry is assigned out while the lock is held; the call returns false for a handle that
    // is unknown or already closed.
    bool Find(HKEY h, OpenKey& entry)
    {
        std::lock_guard lock(mutex_);
        auto it = keys_.find(reinterpret_cast<uintptr_t>(h));
        if (it == keys_.end())
            return false;
        entry = it->second;
        return true;
    }

    // Erasing an absent handle returns false, so a second close of the same handle reports
    // ERROR_INVALID_HANDLE.
    bool Remove(HKEY h)
    {
        std::lock_guard lock(mutex_);
        return keys_.erase(reinterpret_cast<uintptr_t>(h)) != 0;
    }

private:
    std::mutex mutex_;
    uintptr_t next_ = 0x1000;
    std::unordered_map<uintptr_t, OpenKey> keys_;
};

HandleTable& Handles()
{
    // A function-local static, built on first use; C++ makes that initialisation thread-safe.
    static HandleTable table;
    return table;
}

// The last error is set only on failure, so a success leaves the previous last error in place; the
// code is returned as the LONG result either way.
LONG Finish(DWORD error)
{
    if (error != ERROR_SUCCESS)
        SetLastError(error);
    return static_cast<LONG>(error);
}

DWORD ToWin32(reg::Status s) { return plat::win32::detail::RegistryError(s); }

// The root path a predefined handle stands for; empty for none.
std::u16string_view PredefinedPath(HKEY h)
{
    if (h == HKEY_CLASSES_ROOT) return u"HKEY_CLASSES_ROOT";
    if (h == HKEY_CURRENT_USER) return u"HKEY_CURRENT_USER";
    if (h == HKEY_LOCAL_MACHINE) return u"HKEY_LOCAL_MACHINE";
    if (h == HKEY_USERS) return u"HKEY_USERS";
    if (h == HKEY_CURRENT_CONFIG) return u"HKEY_CURRENT_CONFIG";
    return {};
}

bool IsPerformanceRoot(HKEY h)
{
    return h == HKEY_PERFORMANCE_DATA || h == HKEY_PERFORMANCE_TEXT || h == HKEY_PERFORMANCE_NLSTEXT;
}

// The key and rights behind a handle, or the error for it.
DWORD Resolve(HKEY h, OpenKey& entry)
{
    // Each call opens the root fresh with full access, so predefined handles need no open or close
    // of their own.
    if (std::u16string_view root = PredefinedPath(h); !root.empty()) {
        entry.access = KEY_ALL_ACCESS;
        return ToWin32(reg::OpenKey(root, entry.key));
    }
    if (IsPerformanceRoot(h))
        return ERROR_NOT_SUPPORTED;
    return Handles().Find(h, entry) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Resolve plus a check that the handle holds every right in `needed`.
DWORD ResolveFor(HKEY h, ACCESS_MASK needed, OpenKey& entry)
{
    if (DWORD e = Resolve(h, entry); e != ERROR_SUCCESS)
        return e;
    // For example, a handle opened with only KEY_SET_VALUE fails a query that needs
    // KEY_QUERY_VALUE with ERROR_ACCESS_DENIED.
    return (entry.access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Generic rights are turned into key rights by the store, and the KEY_WOW64_RES bits are cleared,
// so a stored mask holds only key rights.
REGSAM EffectiveAccess(REGSAM desired)
{
    return plat::registry::MapGenericKeyAccess(desired) & ~KEY_WOW64_RES;
}

std::u16string_view Text(LPCWSTR s)
{
    // A null string and an empty string reach the store alike.
    return s ? std::u16string_view(s) : std::u16string_view();
}

// Copies `name` with its terminator into a buffer of *count characters;
// *count becomes the name's length. ERROR_MORE_DATA when it does not fit.
DWORD CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD count)
{
    // For example, the name "abc" needs 4 characters: with *count 3 the call gives ERROR_MORE_DATA
    // and leaves *count and the buffer untouched; with 4 it copies the name and sets *count to 3.
    if (name.size() + 1 > *count)
        return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = u'\0';
    *count = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// The value-data convention of the query calls: no buffer gives the size;
// a buffer too small gives ERROR_MORE_DATA and the size needed.
DWORD CopyData(const std::vector<uint8_t>& data, LPBYTE buffer, LPDWORD size)
{
    // Without a size pointer, nothing about the data is reported.
    if (!size)
        return ERROR_SUCCESS;
    DWORD needed = static_cast<DWORD>(data.size());
    // For example, 10 bytes of data with *size 8 give ERROR_MORE_DATA and set *size to 10; with no
    // buffer, only the size 10 is written.
    if (buffer && needed > *size) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (buffer && needed)
        std::memcpy(buffer, data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

// An empty class name, for the calls that can return one.
void NoClass(LPWSTR buffer, LPDWORD count)
{
    // No class names are stored, so the buffer gets an empty string when it has room, and the
    // count becomes 0.
    if (!count)
        return;
    if (buffer && *count > 0)
        buffer[0] = u'\0';
    *count = 0;
}

} // namespace

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    if (!phkResult)
        return Finish(ERROR_INVALID_PARAMETER);
    *phkResult = nullptr;
    OpenKey parent;
    if (DWORD e = Resolve(hKey, parent); e != ERROR_SUCCESS)
        return Finish(e);
    // The new handle's rights come from samDesired alone; the parent's rights are not consulted
    // for an open.
    OpenKey opened{{}, EffectiveAccess(samDesired)};
    // A null lpSubKey reaches the store as an empty name; RegOpenCurrentUser calls this with a
    // null subkey.
    if (reg::Status s = reg::OpenKey(parent.key, Text(lpSubKey), opened.key); s != reg::Status::Success)
        return Finish(ToWin32(s));
    *phkResult = Handles().Add(opened);
    return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition)
{
    if (!phkResult || !lpSubKey)
        return Finish(ERROR_INVALID_PARAMETER);
    *phkResult = nullptr;
    // This check runs before the handle is resolved, so a leading backslash gives
    // ERROR_BAD_PATHNAME even with a bad handle.
    if (lpSubKey[0] == u'\\')
        return Finish(ERROR_BAD_PATHNAME);
    OpenKey parent;
    if (DWORD e = Resolve(hKey, parent); e != ERROR_SUCCESS)
        return Finish(e);
    OpenKey opened{{}, EffectiveAccess(samDesired)};
    bool created = false;
    // An existing key is opened without any right on the parent; KEY_CREATE_SUB_KEY is demanded
    // only when the key must be created.
    reg::Status s = reg::OpenKey(parent.key, lpSubKey, opened.key);
    if (s == reg::Status::NotFound) {
        if (!(parent.access & KEY_CREATE_SUB_KEY))
            return Finish(ERROR_ACCESS_DENIED);
        s = reg::CreateKey(parent.key, lpSubKey, opened.key, &created);
    }
    if (s != reg::Status::Success)
        return Finish(ToWin32(s));
    *phkResult = Handles().Add(opened);
    if (lpdwDisposition)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData)
{
    // lpReserved must be null, and a data buffer needs a size pointer.
    if (lpReserved || (lpData && !lpcbData))
        return Finish(ERROR_INVALID_PARAMETER);
    OpenKey key;
    if (DWORD e = ResolveFor(hKey, KEY_QUERY_VALUE, key); e != ERROR_SUCCESS)
        return Finish(e);
    reg::Value value;
    if (reg::Status s = reg::QueryValue(key.key, Text(lpValueName), value); s != reg::Status::Success)
        return Finish(ToWin32(s));
    // The type is written before the data is copied, so it is set even when ERROR_MORE_DATA comes
    // back.
    if (lpType)
        *lpType = value.type;
    return Finish(CopyData(value.data, lpData, lpcbData));
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData)
{
    // Null data with a nonzero size is rejected before the handle is checked; null data with size
    // 0 stores an empty value.
    if (!lpData && cbData)
        return Finish(ERROR_NOACCESS);
    std::u16string_view name = Text(lpValueName);
    // The name's length is checked in characters, before the handle is resolved.
    if (name.size() > reg::kMaxValueNameLength)
        return Finish(ERROR_INVALID_PARAMETER);
    OpenKey key;
    if (DWORD e = ResolveFor(hKey, KEY_SET_VALUE, key); e != ERROR_SUCCESS)
        return Finish(e);
    // The injected failure comes after the rights check, so a test sees the code it chose only
    // where a real write would have been tried.
    if (uint32_t code = 0; plat::fault::ShouldFail(plat::fault::Point::RegistryWrite, &code))
        return Finish(code);
    std::span<const uint8_t> data(lpData, lpData ? cbData : 0);
    return Finish(ToWin32(reg::SetValue(key.key, name, dwType, data)));
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    OpenKey key;
    if (DWORD e = ResolveFor(hKey, KEY_SET_VALUE, key); e != ERROR_SUCCESS)
        return Finish(e);
    return Finish(ToWin32(reg::DeleteValue(key.key, Text(lpValueName))));
}

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    if (!lpSubKey)
        return Finish(ERROR_INVALID_PARAMETER);
    std::u16string_view subKey = lpSubKey;
    OpenKey parent;
    // Deleting the handle's own key needs DELETE on that handle; deleting a named subkey only
    // resolves the parent and checks none of its rights.
    if (DWORD e = subKey.empty() ? ResolveFor(hKey, kDelete, parent) : Resolve(hKey, parent); e != ERROR_SUCCESS)
        return Finish(e);
    reg::Key target;
    // The target is opened first, so a missing subkey reports the store's open error converted to
    // Win32.
    if (reg::Status s = reg::OpenKey(parent.key, subKey, target); s != reg::Status::Success)
        return Finish(ToWin32(s));
    return Finish(ToWin32(reg::DeleteKey(target)));
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPWSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime)
{
    if (!lpName || !lpcchName)
        return Finish(ERROR_INVALID_PARAMETER);
    OpenKey key;
    if (DWORD e = ResolveFor(hKey, KEY_ENUMERATE_SUB_KEYS, key); e != ERROR_SUCCESS)
        return Finish(e);
    reg::SubKey sub;
    if (reg::Status s = reg::EnumSubKey(key.key, dwIndex, sub); s != reg::Status::Success)
        return Finish(ToWin32(s));
    // When the name does not fit, the class and time stay untouched, so the caller can retry the
    // same index with a larger buffer.
    if (DWORD e = CopyName(sub.name, lpName, lpcchName); e != ERROR_SUCCESS)
        return Finish(e);
    NoClass(lpClass, lpcchClass);
    if (lpftLastWriteTime)
        *lpftLastWriteTime = plat::FileTimeFromTicks(sub.lastWriteTime);
    return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData))
        return Finish(ERROR_INVALID_PARAMETER);
    OpenKey key;
    if (DWORD e = ResolveFor(hKey, KEY_QUERY_VALUE, key); e != ERROR_SUCCESS)
        return Finish(e);
    reg::Value value;
    if (reg::Status s = reg::EnumValue(key.key, dwIndex, value); s != reg::Status::Success)
        return Finish(ToWin32(s));
    // ERROR_MORE_DATA for the name returns before the type and data are written.
    if (DWORD e = CopyName(value.name, lpValueName, lpcchValueName); e != ERROR_SUCCESS)
        return Finish(e);
    if (lpType)
        *lpType = value.type;
    return Finish(CopyData(value.data, lpData, lpcbData));
}

LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      FILETIME* lpftLastWriteTime)
{
    if (lpReserved)
        return Finish(ERROR_INVALID_PARAMETER);
    OpenKey key;
    // Querying key info requires KEY_QUERY_VALUE on the handle.
    if (DWORD e = ResolveFor(hKey, KEY_QUERY_VALUE, key); e != ERROR_SUCCESS)
        return Finish(e);
    reg::KeyInfo info;
    if (reg::Status s = reg::QueryInfo(key.key, info); s != reg::Status::Success)
        return Finish(ToWin32(s));
    NoClass(lpClass, lpcchClass);
    // Null out-pointers are skipped, so a caller can ask for only the fields it needs.
    auto put = [](LPDWORD out, DWORD v) {
        if (out)
            *out = v;
    };
    put(lpcSubKeys, info.subKeys);
    put(lpcbMaxSubKeyLen, info.maxSubKeyNameLength);
    // No classes or security descriptors are stored, so their sizes are always 0.
    put(lpcbMaxClassLen, 0);
    put(lpcValues, info.values);
    put(lpcbMaxValueNameLen, info.maxValueNameLength);
    put(lpcbMaxValueLen, info.maxValueDataSize);
    put(lpcbSecurityDescriptor, 0);
    if (lpftLastWriteTime)
        *lpftLastWriteTime = plat::FileTimeFromTicks(info.lastWriteTime);
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey)
{
    // Root handles are not in the table, so closing one succeeds and has no effect.
    if (!PredefinedPath(hKey).empty() || IsPerformanceRoot(hKey))
        return ERROR_SUCCESS;
    return Handles().Remove(hKey) ? ERROR_SUCCESS : Finish(ERROR_INVALID_HANDLE);
}

LONG RegOpenCurrentUser(REGSAM samDesired, PHKEY phkResult)
{
    // The result is a table handle with the requested rights, which the caller must close with
    // RegCloseKey.
    return RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, samDesired, phkResult);
}

LONG RegFlushKey(HKEY hKey)
{
    OpenKey key;
    // The handle is checked only for validity, not for rights; reg::Flush takes no key, so the
    // whole store is flushed.
    if (DWORD e = Resolve(hKey, key); e != ERROR_SUCCESS)
        return Finish(e);
    return Finish(ToWin32(reg::Flush()));
}
