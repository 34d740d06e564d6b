#include "Platform/Win32/Resources.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace {

constexpr DWORD kResourceTypeNotFound = 1813;   // ERROR_RESOURCE_TYPE_NOT_FOUND
constexpr DWORD kResourceNameNotFound = 1814;   // ERROR_RESOURCE_NAME_NOT_FOUND

struct ModuleTable {
    // Stable addresses: a found resource is handed out as a pointer to its entry.
    std::vector<std::unique_ptr<plat::win32::ModuleResource>> resources;
};

struct Tables {
    std::mutex lock;
    std::map<HMODULE, ModuleTable> modules;
};

Tables& TheTables()
{
    static Tables* tables = new Tables;   // lives as long as the process
    return *tables;
}

char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool SameText(const std::u16string& a, LPCWSTR b)
{
    const std::u16string_view other(b);
    return a.size() == other.size() &&
           std::equal(a.begin(), a.end(), other.begin(), [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

bool Matches(const std::u16string& text, WORD id, LPCWSTR wanted)
{
    if (IS_INTRESOURCE(wanted))
        return text.empty() && id == static_cast<WORD>(reinterpret_cast<ULONG_PTR>(wanted));
    return !text.empty() && SameText(text, wanted);
}

// The entry behind a handle, when its module still has it.
const plat::win32::ModuleResource* Entry(HMODULE module, HRSRC resource)
{
    Tables& tables = TheTables();
    std::lock_guard<std::mutex> hold(tables.lock);
    const auto found = tables.modules.find(module);
    if (found == tables.modules.end() || !resource)
        return nullptr;
    for (const auto& entry : found->second.resources) {
        if (reinterpret_cast<HRSRC>(entry.get()) == resource)
            return entry.get();
    }
    return nullptr;
}

} // namespace

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type)
{
    Tables& tables = TheTables();
    std::lock_guard<std::mutex> hold(tables.lock);
    const auto found = tables.modules.find(module);
    if (found == tables.modules.end() || !name || !type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    bool typeSeen = false;
    for (const auto& entry : found->second.resources) {
        if (IS_INTRESOURCE(type) || !SameText(entry->type, type))
            continue;
        typeSeen = true;
        if (Matches(entry->name, entry->id, name))
            return reinterpret_cast<HRSRC>(entry.get());
    }
    SetLastError(typeSeen ? kResourceNameNotFound : kResourceTypeNotFound);
    return nullptr;
}

DWORD SizeofResource(HMODULE module, HRSRC resource)
{
    const plat::win32::ModuleResource* entry = Entry(module, resource);
    if (!entry) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(entry->bytes.size());
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource)
{
    const plat::win32::ModuleResource* entry = Entry(module, resource);
    if (!entry) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return const_cast<char*>(entry->bytes.data());
}

LPVOID LockResource(HGLOBAL loaded) { return loaded; }

namespace plat::win32 {

void SetModuleResources(HMODULE module, std::vector<ModuleResource> resources)
{
    ModuleTable table;
    for (auto& resource : resources)
        table.resources.push_back(std::make_unique<ModuleResource>(std::move(resource)));
    Tables& tables = TheTables();
    std::lock_guard<std::mutex> hold(tables.lock);
    tables.modules[module] = std::move(table);
}

void ClearModuleResources(HMODULE module)
{
    Tables& tables = TheTables();
    std::lock_guard<std::mutex> hold(tables.lock);
    tables.modules.erase(module);
}

} // namespace plat::win32
