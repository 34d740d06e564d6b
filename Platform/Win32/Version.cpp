#include "Platform/Win32/Version.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"
#include "Platform/Win32/VersionRecord.h"

#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace {

namespace version = plat::win32::version;

// The record of a file, copied out of it; sets the last error when there is none.
std::optional<std::vector<uint8_t>> ReadRecord(LPCWSTR fileName)
{
    const std::filesystem::path path =
        fileName ? plat::MapExistingWindowsPath(plat::Utf16ToUtf8(fileName)) : std::filesystem::path();
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (path.empty() || !file) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(file.tellg()));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(file.gcount()));
    const auto record = version::FindRecord(bytes);
    if (!record) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return std::nullopt;
    }
    return std::vector<uint8_t>(record->begin(), record->end());
}

// The size a copy made by GetFileVersionInfoW says it has.
size_t CopySize(LPCVOID block)
{
    uint32_t size = 0;
    std::memcpy(&size, static_cast<const uint8_t*>(block) + 16, sizeof size);
    return size;
}

} // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle)
{
    if (handle)
        *handle = 0;
    const auto record = ReadRecord(fileName);
    return record ? static_cast<DWORD>(record->size()) : 0;
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, LPVOID data)
{
    const auto record = ReadRecord(fileName);
    if (!record)
        return FALSE;
    if (!data || length < record->size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(data, record->data(), record->size());
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length)
{
    if (!block || !subBlock || !buffer || !length ||
        std::memcmp(block, version::kMarker.data(), version::kMarker.size()) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::span<const uint8_t> record(static_cast<const uint8_t*>(block), CopySize(block));
    const char16_t* value = nullptr;
    UINT chars = 0;
    if (!version::FindValue(record, subBlock, &value, &chars)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    *buffer = const_cast<char16_t*>(value);
    *length = chars;
    return TRUE;
}
