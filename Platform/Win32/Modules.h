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

// Loads a shared library by path (or by name along the library search path)
// and counts the load. NULL with ERROR_MOD_NOT_FOUND when it does not load.
HMODULE LoadLibraryW(LPCWSTR fileName);
// Takes one load back; the library goes at its last. FALSE with
// ERROR_INVALID_HANDLE for a null handle.
BOOL FreeLibrary(HMODULE module);

// A module already in the process, without counting a load: NULL names the
// program, "kernel32", "advapi32" and "user32" (any case, ".dll" or not) the
// process's own exported functions, any other name a library loaded under
// that name. NULL with ERROR_MOD_NOT_FOUND when there is none.
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// The exported function or variable of that name; NULL with
// ERROR_PROC_NOT_FOUND when the module has none.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
