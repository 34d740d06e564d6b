// Loading the DTM's module the way a frame does: installed below the system
// root, loaded (which runs its entry point), its exports called, unloaded.
#pragma once

#include "Platform/Com/ClassObjects.h"
#include "Platform/Win32/Modules.h"

#include <filesystem>
#include <string>

namespace fdtframe {

// Where an installation puts the module (and its language file beside it).
inline constexpr const char16_t* kInstalledModule = u"C:\\Program Files\\Corvane\\Quamber\\Quamber.dll";

// Puts a built module file at a Windows path below the system root (a link
// to it); returns the Windows path.
std::u16string InstallModule(const std::filesystem::path& built, const std::u16string& windowsPath = kInstalledModule);

// A library that merely stands somewhere, for code that needs a module
// handle whose file name names a folder: the system library `library`
// (one without an entry point that the process does not hold under another
// name yet) loaded from a link at windowsPath.
HMODULE LoadStandInModule(const std::u16string& windowsPath, const char* library = "libm.so.6");

class DtmModule {
public:
    // Loads the module; Handle() is null when the load (or its attach) failed.
    explicit DtmModule(const std::u16string& path = kInstalledModule);
    ~DtmModule();
    DtmModule(const DtmModule&) = delete;
    DtmModule& operator=(const DtmModule&) = delete;

    HMODULE Handle() const { return m_module; }
    // The load's error when it failed.
    DWORD LoadError() const { return m_loadError; }

    HRESULT RegisterServer();
    HRESULT UnregisterServer();
    HRESULT CanUnloadNow();
    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** ppv);
    // A new object of the class through the module's class factory.
    HRESULT CreateInstance(REFCLSID clsid, REFIID iid, void** ppv);

    // Frees the module (its entry point detaches); nothing when not loaded.
    void Unload();

private:
    HMODULE m_module = nullptr;
    DWORD m_loadError = 0;
};

} // namespace fdtframe
