// Modules: loading a library by its file name, finding a loaded module and
// an exported function by name, as a Windows program does.
//
// On this system the Windows modules the Win32 layer stands in for
// ("kernel32.dll" and friends) are the process itself: their functions are
// the program's exported symbols. A module handle is only for the calls here.
#pragma once

#include "Platform/Base/WinTypes.h"

struct HMODULE__;
using HMODULE = HMODULE__*;
using HINSTANCE = HMODULE;
using FARPROC = intptr_t (*)();

// The entry point of a library: a function exported as "DllMain" is called
// with DLL_PROCESS_ATTACH by the load that brings the library into the
// process and with DLL_PROCESS_DETACH by the FreeLibrary that takes it out,
// before it is unmapped. An attach that returns FALSE makes the load fail
// (ERROR_DLL_INIT_FAILED): the entry point is called with
// DLL_PROCESS_DETACH at once and the library is unloaded again, as Windows
// does. Thread attach and detach are not delivered. Loads, frees and entry
// calls are serialised by one loader lock, so an entry point must not wait
// for another thread that loads or frees a library.
inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;
using DllEntryPoint = BOOL (*)(HINSTANCE instance, DWORD reason, LPVOID reserved);

// Loads a shared library by path (or by name along the library search path)
// and counts the load. A Windows path (a drive or a backslash in it, such as
// "C:\\Program Files\\x.dll") names a file below the system root
// (plat::MapWindowsPath). NULL with ERROR_MOD_NOT_FOUND when it does not load.
HMODULE LoadLibraryW(LPCWSTR fileName);
// Takes one load back; the library goes at its last. FALSE with
// ERROR_INVALID_HANDLE for a null handle.
BOOL FreeLibrary(HMODULE module);

// A module already in the process, without counting a load: NULL names the
// program, "kernel32", "advapi32" and "user32" (any case, ".dll" or not) the
// process's own exported functions, any other name a library loaded under
// that name. NULL with ERROR_MOD_NOT_FOUND when there is none.
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// A module found by an address in it (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
// `moduleName` then being that address), pinned with
// GET_MODULE_HANDLE_EX_FLAG_PIN: it stays loaded until the process ends,
// its entry point gets no detach, and FreeLibrary no longer unloads it. An
// address in the program or in a library loaded otherwise names a module that
// never unloads anyway. Only these two flags together are supported; FALSE
// with ERROR_INVALID_PARAMETER for others, ERROR_MOD_NOT_FOUND for an
// address in no module.
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x1;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);

// The file name of a loaded module, as the library was first loaded
// (a Windows path stays in its Windows form; the loader's own file name for a
// module loaded otherwise; the program's path for NULL). Copies at most
// size - 1 characters and a zero; returns the length copied, or size with
// ERROR_INSUFFICIENT_BUFFER when the name was cut. 0 with
// ERROR_MOD_NOT_FOUND for an unknown module.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

// The exported function or variable of that name; NULL with
// ERROR_PROC_NOT_FOUND when the module has none.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

namespace plat::win32 {
// GetProcAddress's result as the function type it is.
template <class F>
F ProcAs(FARPROC proc)
{
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
}
} // namespace plat::win32
