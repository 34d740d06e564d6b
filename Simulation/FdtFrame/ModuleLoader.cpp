/*
 * Installs built modules as symlinks at host paths mapped from Windows paths, and wraps a loaded
 * DTM module whose standard COM exports are looked up by name on each call.
 */
#include "Simulation/FdtFrame/ModuleLoader.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"

#include <dlfcn.h>
#include <link.h>

namespace fdtframe {

std::u16string InstallModule(const std::filesystem::path& built, const std::u16string& windowsPath)
{
    const std::filesystem::path target = plat::MapWindowsPath(plat::Utf16ToUtf8(windowsPath));
    std::filesystem::create_directories(target.parent_path());
    // Removing a missing file only returns false, so an earlier install is simply replaced; the
    // link target is made absolute so it resolves from the link's directory.
    std::filesystem::remove(target);
    std::filesystem::create_symlink(std::filesystem::absolute(built), target);
    return windowsPath;
}

HMODULE LoadStandInModule(const std::u16string& windowsPath, const char* library)
{
    // The library is opened only to learn which file the loader resolved; it is closed again
    // before the installed path is loaded through LoadLibraryW.
    void* handle = dlopen(library, RTLD_NOW);
    if (!handle)
        return nullptr;
    link_map* map = nullptr;
    const bool found = dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name;
    const std::filesystem::path file = found ? std::filesystem::path(map->l_name) : std::filesystem::path();
    dlclose(handle);
    if (file.empty())
        return nullptr;
    InstallModule(file, windowsPath);
    return LoadLibraryW(windowsPath.c_str());
}

DtmModule::DtmModule(const std::u16string& path)
{
    m_module = LoadLibraryW(path.c_str());
    // The error is kept here because later calls only see a null handle and answer E_FAIL.
    if (!m_module)
        m_loadError = GetLastError();
}

DtmModule::~DtmModule() { Unload(); }

void DtmModule::Unload()
{
    if (!m_module)
        return;
    // Clearing the handle afterwards makes a second Unload, such as the destructor's, do nothing.
    CoFreeUnusedLibraries();
    FreeLibrary(m_module);
    m_module = nullptr;
}

namespace {
template <class F>
F Export(HMODULE module, const char* name)
{
    return module ? plat::win32::ProcAs<F>(GetProcAddress(module, name)) : nullptr;
}
} // namespace

HRESULT DtmModule::RegisterServer()
{
    auto call = Export<DllRegisterServerFunction>(m_module, "DllRegisterServer");
    return call ? call() : E_FAIL;
}

HRESULT DtmModule::UnregisterServer()
{
    auto call = Export<DllRegisterServerFunction>(m_module, "DllUnregisterServer");
    return call ? call() : E_FAIL;
}

HRESULT DtmModule::CanUnloadNow()
{
    auto call = Export<DllCanUnloadNowFunction>(m_module, "DllCanUnloadNow");
    return call ? call() : E_FAIL;
}

HRESULT DtmModule::GetClassObject(REFCLSID clsid, REFIID iid, void** ppv)
{
    auto call = Export<DllGetClassObjectFunction>(m_module, "DllGetClassObject");
    return call ? call(clsid, iid, ppv) : E_FAIL;
}

HRESULT DtmModule::CreateInstance(REFCLSID clsid, REFIID iid, void** ppv)
{
    IClassFactory* factory = nullptr;
    // No aggregation is used, and the factory is released whatever CreateInstance returns.
    HRESULT hr = GetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(nullptr, iid, ppv);
    factory->Release();
    return hr;
}

} // namespace fdtframe
