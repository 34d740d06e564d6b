/*
 * Wraps one registry key under HKEY_LOCAL_MACHINE. Every read opens the key for reading and every
 * write creates or opens it, both only when the key is not open yet, and the handle lasts until
 * destruction. String reads go through a fixed 400-byte buffer, and QueryStringLength sizes the
 * value first to find its true length. DeleteBoardKeys works from the board number alone, on the
 * V5 and V6 parameter paths.
 */
#include "ControlPanel/KolmaRegistry.h"

#include "Include/BoardRegistry.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Status.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

LONG DeleteKeyIfPresent(const std::u16string& path)
{
    const LONG error = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    // A key that is already gone counts as deleted.
    return error == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? static_cast<LONG>(ERROR_SUCCESS) : error;
}

} // namespace

CKolmaRegistry::CKolmaRegistry(std::u16string path)
    : m_keyPath(std::move(path))
{
}

// Only this constructor sets the board number; with the path-only constructor it stays 0.
CKolmaRegistry::CKolmaRegistry(const std::u16string& path, DWORD number)
    : m_boardNumber(number), m_keyPath(KeyPath(path, number))
{
}

CKolmaRegistry::~CKolmaRegistry()
{
    if (m_open)
        RegCloseKey(m_key);
}

std::u16string CKolmaRegistry::KeyPath(const std::u16string& path, DWORD number)
{
    return plat::Format(u"%s\\%d", path, number).text;
}

LONG CKolmaRegistry::OpenForRead()
{
    // An open key is reused as it is, whichever of the two open methods opened it.
    if (m_open)
        return ERROR_SUCCESS;
    const LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_keyPath.c_str(), 0, KEY_READ, &m_key);
    if (error == static_cast<LONG>(ERROR_SUCCESS))
        m_open = TRUE;
    return error;
}

LONG CKolmaRegistry::OpenForWrite()
{
    if (m_open)
        return ERROR_SUCCESS;
    DWORD disposition = 0;
    WCHAR emptyClass[] = u"";
    // RegCreateKeyExW creates any missing part of the path, or opens the key when it exists.
    const LONG error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_keyPath.c_str(), 0, emptyClass,
                                       REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &m_key,
                                       &disposition);
    if (error == static_cast<LONG>(ERROR_SUCCESS))
        m_open = TRUE;
    return error;
}

LONG CKolmaRegistry::QueryValue(LPCWSTR name, void* buffer, DWORD& size)
{
    const LONG error = OpenForRead();
    if (error != static_cast<LONG>(ERROR_SUCCESS))
        return error;
    return RegQueryValueExW(m_key, name, nullptr, nullptr, static_cast<BYTE*>(buffer), &size);
}

BOOL CKolmaRegistry::QueryDword(LPCWSTR name, DWORD& value, DWORD defaultValue)
{
    // Shorter data leaves the upper bytes zero.
    DWORD data = 0;
    DWORD size = sizeof(data);
    value = QueryValue(name, &data, size) == static_cast<LONG>(ERROR_SUCCESS) ? data : defaultValue;
    return TRUE;
}

BOOL CKolmaRegistry::QueryString(LPCWSTR name, std::u16string& value, const std::u16string& defaultValue)
{
    WCHAR buffer[kStringBufferSize / sizeof(WCHAR)];
    // The last character of the buffer stays free for the terminator: data
    // that would fill it fails with "more data" and takes the default.
    DWORD size = kStringBufferSize - sizeof(WCHAR);
    if (QueryValue(name, buffer, size) != static_cast<LONG>(ERROR_SUCCESS)) {
        value = defaultValue;
        return TRUE;
    }
    // length is at most 199, so the terminator written at buffer[length] stays inside the
    // 200-character array.
    const size_t length = std::min<size_t>(size, kStringBufferSize - sizeof(WCHAR)) / sizeof(WCHAR);
    buffer[length] = u'\0';
    value.assign(buffer, std::find(buffer, buffer + length, u'\0'));
    return TRUE;
}

size_t CKolmaRegistry::QueryStringLength(LPCWSTR name)
{
    DWORD size = 0;
    // A null buffer only asks for the data size. An odd byte count drops its last byte in the
    // division below.
    if (QueryValue(name, nullptr, size) != static_cast<LONG>(ERROR_SUCCESS))
        return 0;
    std::vector<WCHAR> data(size / sizeof(WCHAR));
    DWORD read = static_cast<DWORD>(data.size() * sizeof(WCHAR));
    // If the value grew between the two queries, this read fails and the length is 0.
    if (data.empty() || QueryValue(name, data.data(), read) != static_cast<LONG>(ERROR_SUCCESS))
        return 0;
    // A successful read never reports more than the buffer held.
    const auto end = data.begin() + static_cast<std::ptrdiff_t>(read / sizeof(WCHAR));
    return static_cast<size_t>(std::find(data.begin(), end, u'\0') - data.begin());
}

LONG CKolmaRegistry::SetValue(LPCWSTR name, DWORD type, const void* data, DWORD size)
{
    const LONG error = OpenForWrite();
    if (error != static_cast<LONG>(ERROR_SUCCESS))
        return error;
    return RegSetValueExW(m_key, name, 0, type, static_cast<const BYTE*>(data), size);
}

BOOL CKolmaRegistry::SetDword(LPCWSTR name, DWORD value)
{
    return SetValue(name, REG_DWORD, &value, sizeof(value)) == static_cast<LONG>(ERROR_SUCCESS);
}

BOOL CKolmaRegistry::SetString(LPCWSTR name, const std::u16string& value)
{
    const DWORD size = static_cast<DWORD>(value.size() * sizeof(WCHAR));
    return SetValue(name, REG_SZ, value.data(), size) == static_cast<LONG>(ERROR_SUCCESS);
}

BOOL CKolmaRegistry::DeleteBoardKeys(LONG* error)
{
    // Both deletions are tried even when the first one fails.
    const LONG v5 = DeleteKeyIfPresent(KeyPath(TAVLON_PARAMETERS_KEY, m_boardNumber));
    const LONG v6 = DeleteKeyIfPresent(KeyPath(RISTEL_PARAMETERS_KEY, m_boardNumber));
    if (error)
        *error = v5 != static_cast<LONG>(ERROR_SUCCESS) ? v5 : v6;
    return v5 == static_cast<LONG>(ERROR_SUCCESS) && v6 == static_cast<LONG>(ERROR_SUCCESS);
}
