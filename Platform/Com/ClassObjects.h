// Class objects and activation: IClassFactory, creating an object of a
// registered class through its in-process server (CoGetClassObject,
// CoCreateInstance), unloading servers nobody uses, and the ProgID look-ups.
//
// A class is registered as on Windows: HKEY_CLASSES_ROOT\CLSID\{clsid} with
// the sub-key InprocServer32 whose default value names the server's file
// (a Windows path below the system root, or a file of the machine). The
// server is loaded with LoadLibraryW (Platform/Win32/Modules.h), which runs
// its entry point, and stays loaded for the process until
// CoFreeUnusedLibraries finds that its DllCanUnloadNow allows unloading.
// Only in-process servers exist; no apartment is needed for a call.
#pragma once

#include "Platform/Com/ComBase.h"

struct IClassFactory : IUnknown {
    PB_COM_INTERFACE(IClassFactory, IUnknown, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
    // outer: the controlling unknown for aggregation (then iid must be
    // IID_IUnknown, else CLASS_E_NOAGGREGATION).
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** ppv) = 0;
    // Keeps the server loaded (TRUE) or gives that back (FALSE).
    virtual HRESULT LockServer(BOOL lock) = 0;
};
inline constexpr const IID& IID_IClassFactory = IClassFactory::Iid;

// Class contexts; only the in-process server context is served.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                                    CLSCTX_REMOTE_SERVER;

inline constexpr HRESULT CO_E_ERRORINDLL = HResult(0x800401F9);
inline constexpr HRESULT CO_E_APPNOTFOUND = HResult(0x800401F5);
inline constexpr HRESULT CO_E_OBJNOTREG = HResult(0x800401FB);

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;

// The exports of an in-process server.
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID iid, void** ppv);
using DllCanUnloadNowFunction = HRESULT (*)();
using DllRegisterServerFunction = HRESULT (*)();

// A class object the program itself offers for clsid (held with a reference
// until revoked); activation finds it before any registry entry. The cookie
// names it for CoRevokeClassObject (CO_E_OBJNOTREG for an unknown cookie).
// Any context and flags are taken as in-process, multiple use.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags, DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);

// The class object of a registered class, asked for `iid`.
//   REGDB_E_CLASSNOTREG  no InprocServer32 file for the class, or the context
//                        does not include CLSCTX_INPROC_SERVER;
//   HRESULT_FROM_WIN32   of the load's error (a missing file 0x8007007E, a
//                        refused attach 0x8007045A);
//   CO_E_ERRORINDLL      the file exports no DllGetClassObject;
//   otherwise what DllGetClassObject returns.
// serverInfo must be null.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid, void** ppv);
// A new object of the class: its class factory's CreateInstance.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** ppv);
// Unloads every server loaded for activation whose DllCanUnloadNow answers
// S_OK (its entry point detaches first).
void CoFreeUnusedLibraries();

// HKEY_CLASSES_ROOT\CLSID\{clsid}\ProgID as a new task-memory text the caller
// frees with CoTaskMemFree; REGDB_E_CLASSNOTREG when the class has none.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);
// HKEY_CLASSES_ROOT\<progId>\CLSID; CO_E_CLASSSTRING when there is none or
// it is not a class id.
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
