// Raw resources of a module: FindResourceW, SizeofResource, LoadResource and
// LockResource over the data a module carries. There is no resource section
// in the libraries here, so a module hands its table to the layer once it
// knows its instance handle (its entry point's attach) and takes it back at
// its detach (plat::win32::SetModuleResources / ClearModuleResources).
//
// Types are texts ("GSD"), names a numeric id (MAKEINTRESOURCEW) or a text;
// texts are compared ignoring case as Windows does. Failures set the last error:
// ERROR_RESOURCE_TYPE_NOT_FOUND when the module has no resource of that type,
// ERROR_RESOURCE_NAME_NOT_FOUND when the type has no such name,
// ERROR_INVALID_HANDLE for a module without resources.
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Platform/Win32/Modules.h"

#include <string>
#include <vector>

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = HANDLE;


inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(id)); }
inline bool IS_INTRESOURCE(LPCWSTR name) { return (reinterpret_cast<ULONG_PTR>(name) >> 16) == 0; }

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// The resource's size in bytes; 0 with the last error for a bad handle.
DWORD SizeofResource(HMODULE module, HRSRC resource);
// A handle whose LockResource gives the bytes; they stay valid while the
// module's table is registered.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL loaded);

namespace plat::win32 {

// One raw resource: its type and its name (a text, or the numeric id when
// the name is empty).
struct ModuleResource {
    std::u16string type;
    WORD id = 0;
    std::u16string name;
    std::string bytes;
};

// Gives the module these resources (replacing any it had).
void SetModuleResources(HMODULE module, std::vector<ModuleResource> resources);
void ClearModuleResources(HMODULE module);

} // namespace plat::win32
