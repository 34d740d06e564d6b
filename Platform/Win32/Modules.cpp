#include "Platform/Win32/Modules.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace {

HMODULE ToModule(void* handle) { return static_cast<HMODULE>(handle); }
void* ToHandle(HMODULE module) { return static_cast<void*>(module); }

// The process's global symbols: the program and what it loaded at start.
HMODULE ProcessModule() { return ToModule(dlopen(nullptr, RTLD_NOW)); }

bool IsStandInModule(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.ends_with(".dll"))
        name.resize(name.size() - 4);
    constexpr std::array<const char*, 3> kStandIns = {"kernel32", "advapi32", "user32"};
    return std::find(kStandIns.begin(), kStandIns.end(), name) != kStandIns.end();
}

HMODULE Fail(DWORD error)
{
    SetLastError(error);
    return nullptr;
}

bool IsWindowsPath(const std::u16string& name)
{
    return name.find(u'\\') != std::u16string::npos || (name.size() >= 2 && name[1] == u':');
}

// The file a name loads: a Windows path below the system root, anything
// else as it is. Empty for a Windows path that leaves the root.
std::string OsPathOf(const std::u16string& name)
{
    std::string path = plat::Utf16ToUtf8(name);
    return IsWindowsPath(name) ? plat::MapWindowsPath(path).string() : path;
}

// The names libraries were loaded by, with their load counts, for
// GetModuleFileNameW.
struct LoadedName {
    std::u16string name;
    unsigned loads = 0;
    bool pinned = false;   // loaded until the process ends
};
// The loader lock: loads, frees and entry-point calls, and the names.
std::recursive_mutex g_namesLock;
std::map<void*, LoadedName>& Names()
{
    static auto* names = new std::map<void*, LoadedName>;
    return *names;
}

DllEntryPoint EntryPointOf(void* handle)
{
    return reinterpret_cast<DllEntryPoint>(dlsym(handle, "DllMain"));
}

// Counts a load (the loader lock is held); the first one runs the entry
// point's attach. False when the attach refused: the library is then
// detached and unloaded again.
bool NoteLoad(void* handle, const std::u16string& name)
{
    LoadedName& entry = Names()[handle];
    if (entry.loads++ > 0)
        return true;
    entry.name = name;
    DllEntryPoint entryPoint = EntryPointOf(handle);
    if (!entryPoint || entryPoint(ToModule(handle), DLL_PROCESS_ATTACH, nullptr))
        return true;
    entryPoint(ToModule(handle), DLL_PROCESS_DETACH, nullptr);
    Names().erase(handle);
    dlclose(handle);
    return false;
}

// Takes a load back (the loader lock is held); the last one runs the entry
// point's detach first.
void NoteFree(void* handle)
{
    auto it = Names().find(handle);
    if (it == Names().end() || it->second.pinned || --it->second.loads > 0)
        return;
    Names().erase(it);
    if (DllEntryPoint entryPoint = EntryPointOf(handle))
        entryPoint(ToModule(handle), DLL_PROCESS_DETACH, nullptr);
}

bool FileNameOf(HMODULE module, std::u16string& name)
{
    if (module == nullptr) {
        std::error_code error;
        const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error)
            return false;
        name = plat::Utf8ToUtf16(program.string());
        return true;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(g_namesLock);
        auto it = Names().find(ToHandle(module));
        if (it != Names().end()) {
            name = it->second.name;
            return true;
        }
    }
    link_map* map = nullptr;
    if (dlinfo(ToHandle(module), RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
        *map->l_name == 0)
        return false;
    name = plat::Utf8ToUtf16(map->l_name);
    return true;
}

} // namespace

HMODULE LoadLibraryW(LPCWSTR fileName)
{
    if (fileName == nullptr || *fileName == 0)
        return Fail(ERROR_INVALID_PARAMETER);
    const std::u16string name(fileName);
    const std::string path = OsPathOf(name);
    if (path.empty())
        return Fail(ERROR_MOD_NOT_FOUND);
    std::lock_guard<std::recursive_mutex> guard(g_namesLock);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return Fail(ERROR_MOD_NOT_FOUND);
    if (!NoteLoad(handle, name))
        return Fail(ERROR_DLL_INIT_FAILED);
    return ToModule(handle);
}

BOOL FreeLibrary(HMODULE module)
{
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> guard(g_namesLock);
    auto it = Names().find(ToHandle(module));
    if (it != Names().end() && it->second.pinned)
        return TRUE;
    NoteFree(ToHandle(module));
    dlclose(ToHandle(module));
    return TRUE;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module)
{
    if (module)
        *module = nullptr;
    if (!module || flags != (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dl_info info{};
    if (!dladdr(moduleName, &info) || !info.dli_fname) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> guard(g_namesLock);
    // The object's own handle (the look-up's load is given back at once).
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    dlclose(handle);
    auto it = Names().find(handle);
    if (it != Names().end())
        it->second.pinned = true;
    *module = ToModule(handle);
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size)
{
    std::u16string name;
    if (!FileNameOf(module, name)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const DWORD copied = static_cast<DWORD>(std::min<size_t>(name.size(), size - 1));
    std::copy_n(name.data(), copied, buffer);
    buffer[copied] = 0;
    if (copied < name.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    return copied;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName)
{
    if (moduleName == nullptr)
        return ProcessModule();
    const std::string name = plat::Utf16ToUtf8(moduleName);
    if (IsStandInModule(name))
        return ProcessModule();
    const std::string path = OsPathOf(moduleName);
    // A library already loaded: the look-up counts a load, which is given
    // back at once; the handle stays good while the library stays loaded.
    void* handle = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return Fail(ERROR_MOD_NOT_FOUND);
    dlclose(handle);
    return ToModule(handle);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
{
    if (procName == nullptr)
        return reinterpret_cast<FARPROC>(Fail(ERROR_INVALID_PARAMETER));
    void* handle = module ? ToHandle(module) : ToHandle(ProcessModule());
    void* symbol = dlsym(handle, procName);
    if (!symbol)
        return reinterpret_cast<FARPROC>(Fail(ERROR_PROC_NOT_FOUND));
    return reinterpret_cast<FARPROC>(symbol);
}
