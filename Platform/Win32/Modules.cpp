#include "Platform/Win32/Modules.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Base/WideString.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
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

} // namespace

HMODULE LoadLibraryW(LPCWSTR fileName)
{
    if (fileName == nullptr || *fileName == 0)
        return Fail(ERROR_INVALID_PARAMETER);
    void* handle = dlopen(plat::Utf16ToUtf8(fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle ? ToModule(handle) : Fail(ERROR_MOD_NOT_FOUND);
}

BOOL FreeLibrary(HMODULE module)
{
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    dlclose(ToHandle(module));
    return TRUE;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName)
{
    if (moduleName == nullptr)
        return ProcessModule();
    const std::string name = plat::Utf16ToUtf8(moduleName);
    if (IsStandInModule(name))
        return ProcessModule();
    // A library already loaded: the look-up counts a load, which is given
    // back at once; the handle stays good while the library stays loaded.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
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
