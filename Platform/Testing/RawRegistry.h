// Test helpers: the registry as the drivers see it, straight from the store,
// below HKEY_LOCAL_MACHINE (paths like "SYSTEM\\CurrentControlSet\\..."),
// without going through the Win32 or kernel calls under test. Header only:
// users link pb_registry.
#pragma once

#include "Platform/Registry/RegistryStore.h"

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace plat::testing::rawreg {

inline std::u16string MachinePath(const std::u16string& path)
{
    return u"\\Registry\\Machine\\" + path;
}

inline bool KeyExists(const std::u16string& path)
{
    plat::registry::Key key;
    return plat::registry::OpenKey(MachinePath(path), key) == plat::registry::Status::Success;
}

inline std::optional<plat::registry::Value> Value(const std::u16string& path, const std::u16string& name)
{
    plat::registry::Key key;
    if (plat::registry::OpenKey(MachinePath(path), key) != plat::registry::Status::Success)
        return std::nullopt;
    plat::registry::Value value;
    if (plat::registry::QueryValue(key, name, value) != plat::registry::Status::Success)
        return std::nullopt;
    return value;
}

inline std::optional<DWORD> Dword(const std::u16string& path, const std::u16string& name)
{
    const auto value = Value(path, name);
    if (!value || value->type != REG_DWORD || value->data.size() != sizeof(DWORD))
        return std::nullopt;
    DWORD result = 0;
    std::memcpy(&result, value->data.data(), sizeof(result));
    return result;
}

// The characters of a REG_SZ exactly as stored.
inline std::optional<std::u16string> String(const std::u16string& path, const std::u16string& name)
{
    const auto value = Value(path, name);
    if (!value || value->type != REG_SZ)
        return std::nullopt;
    std::u16string text(value->data.size() / 2, u'\0');
    if (!text.empty())
        std::memcpy(text.data(), value->data.data(), text.size() * 2);
    return text;
}

inline std::set<std::u16string> ValueNames(const std::u16string& path)
{
    std::set<std::u16string> names;
    plat::registry::Key key;
    if (plat::registry::OpenKey(MachinePath(path), key) != plat::registry::Status::Success)
        return names;
    std::vector<plat::registry::Value> values;
    plat::registry::ListValues(key, values);
    for (const auto& value : values)
        names.insert(value.name);
    return names;
}

inline void SetValue(const std::u16string& path, const std::u16string& name, DWORD type,
                     const void* data, size_t size)
{
    plat::registry::Key key;
    plat::registry::CreateKey(MachinePath(path), key);
    plat::registry::SetValue(key, name, type,
                             std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
}

inline void SetDword(const std::u16string& path, const std::u16string& name, DWORD value)
{
    SetValue(path, name, REG_DWORD, &value, sizeof(value));
}

inline void SetString(const std::u16string& path, const std::u16string& name, const std::u16string& text)
{
    SetValue(path, name, REG_SZ, text.data(), text.size() * sizeof(char16_t));
}

inline void DeleteValue(const std::u16string& path, const std::u16string& name)
{
    plat::registry::Key key;
    if (plat::registry::OpenKey(MachinePath(path), key) == plat::registry::Status::Success)
        plat::registry::DeleteValue(key, name);
}

inline void CreateKey(const std::u16string& path)
{
    plat::registry::Key key;
    plat::registry::CreateKey(MachinePath(path), key);
}

} // namespace plat::testing::rawreg
