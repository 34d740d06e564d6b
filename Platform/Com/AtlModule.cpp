#include "Platform/Com/AtlCom.h"
#include "Platform/Com/AtlConnectionPoints.h"

#include <string>

CAtlModule* _pAtlModule = nullptr;

CAtlModule::CAtlModule() noexcept { _pAtlModule = this; }

CAtlModule::~CAtlModule()
{
    if (_pAtlModule == this)
        _pAtlModule = nullptr;
}

std::u16string CAtlModule::GetModuleFileName() const
{
    WCHAR name[520] = {};
    const DWORD length = GetModuleFileNameW(m_hInstance, name, 520);
    return length && length < 520 ? std::u16string(name, length) : std::u16string();
}

HRESULT CAtlModule::AddCommonRGSReplacements(std::vector<plat::com::RegistrarReplacement>& replacements)
{
    replacements.push_back({u"MODULE", GetModuleFileName()});
    replacements.push_back({u"APPID", u""});
    return S_OK;
}

HRESULT CAtlModule::UpdateRegistryFromResource(UINT id, BOOL bRegister, const _ATL_REGMAP_ENTRY* extra)
{
    const AtlRegistryResource* resource = m_resources;
    while (resource && resource->script && resource->id != id)
        ++resource;
    if (!resource || !resource->script)
        return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    std::vector<plat::com::RegistrarReplacement> replacements;
    const HRESULT hr = AddCommonRGSReplacements(replacements);
    if (FAILED(hr))
        return hr;
    for (; extra && extra->szKey; ++extra)
        replacements.push_back({extra->szKey, extra->szData ? extra->szData : u""});
    return plat::com::RunRegistrationScript(resource->script, replacements, bRegister != FALSE);
}

CAtlDllModule::~CAtlDllModule() { Term(); }

void CAtlDllModule::Init(_ATL_OBJMAP_ENTRY* map, const AtlRegistryResource* resources,
                         const plat::com::TypeLibDescription* typeLibrary)
{
    m_map = map;
    m_typeLibrary = typeLibrary;
    SetRegistryResources(resources);
}

BOOL CAtlDllModule::DllMain(DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        return m_bInitFailed ? FALSE : TRUE;
    if (reason == DLL_PROCESS_DETACH)
        Term();
    return TRUE;
}

HRESULT CAtlDllModule::DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    for (_ATL_OBJMAP_ENTRY* entry = m_map; entry && entry->pclsid; ++entry) {
        if (*entry->pclsid != clsid)
            continue;
        IUnknown* factory = nullptr;
        {
            m_mapLock.Lock();
            if (!entry->pCF) {
                const HRESULT hr = entry->pfnGetClassObject(reinterpret_cast<void*>(entry->pfnCreateInstance),
                                                            IID_IUnknown, reinterpret_cast<void**>(&entry->pCF));
                if (FAILED(hr)) {
                    m_mapLock.Unlock();
                    return hr;
                }
            }
            factory = entry->pCF;
            factory->AddRef();
            m_mapLock.Unlock();
        }
        const HRESULT hr = factory->QueryInterface(iid, ppv);
        factory->Release();
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CAtlDllModule::DllRegisterServer(BOOL bRegTypeLib)
{
    for (_ATL_OBJMAP_ENTRY* entry = m_map; entry && entry->pclsid; ++entry) {
        const HRESULT hr = entry->pfnUpdateRegistry(TRUE);
        if (FAILED(hr))
            return hr;
    }
    if (bRegTypeLib && m_typeLibrary)
        return plat::com::RegisterTypeLibrary(*m_typeLibrary, GetModuleFileName().c_str());
    return S_OK;
}

HRESULT CAtlDllModule::DllUnregisterServer(BOOL bUnRegTypeLib)
{
    for (_ATL_OBJMAP_ENTRY* entry = m_map; entry && entry->pclsid; ++entry) {
        const HRESULT hr = entry->pfnUpdateRegistry(FALSE);
        if (FAILED(hr))
            return hr;
    }
    if (bUnRegTypeLib && m_typeLibrary)
        return plat::com::UnregisterTypeLibrary(*m_typeLibrary);
    return S_OK;
}

void CAtlDllModule::Term()
{
    m_mapLock.Lock();
    for (_ATL_OBJMAP_ENTRY* entry = m_map; entry && entry->pclsid; ++entry) {
        if (IUnknown* factory = entry->pCF) {
            entry->pCF = nullptr;
            factory->Release();
        }
    }
    m_mapLock.Unlock();
}

HRESULT CComObjectRootBase::InternalQueryInterface(void* object, const _ATL_INTMAP_ENTRY* entries, REFIID iid,
                                                   void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!entries || !entries[0].piid)
        return E_NOINTERFACE;
    const _ATL_INTMAP_ENTRY* found = nullptr;
    if (iid == IID_IUnknown) {
        found = &entries[0];
    } else {
        for (const _ATL_INTMAP_ENTRY* entry = entries; entry->piid; ++entry) {
            if (*entry->piid == iid) {
                found = entry;
                break;
            }
        }
    }
    if (!found)
        return E_NOINTERFACE;
    IUnknown* unknown = found->get(object);
    unknown->AddRef();
    *ppv = unknown;
    return S_OK;
}

DWORD CComDynamicUnkArray::Add(IUnknown* sink)
{
    for (size_t i = 0; i < m_slots.size(); ++i) {
        if (!m_slots[i]) {
            m_slots[i] = sink;
            return static_cast<DWORD>(i + 1);
        }
    }
    m_slots.push_back(sink);
    return static_cast<DWORD>(m_slots.size());
}

IUnknown* CComDynamicUnkArray::Remove(DWORD cookie)
{
    if (cookie == 0 || cookie > m_slots.size())
        return nullptr;
    IUnknown* sink = m_slots[cookie - 1];
    m_slots[cookie - 1] = nullptr;
    return sink;
}
