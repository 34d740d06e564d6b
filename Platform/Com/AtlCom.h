// ATL-shaped COM servers: the module object with its lock count, object map,
// cached class factories and registration; COM objects built from an object
// root, a COM map and CComObject (plain) or CComAggObject (aggregated).
//
// Like ATL, this is compiled into each server (library pb_atl, linked into
// the module, not shared with the process): every server has its own module
// object, reached through _pAtlModule.
//
//     class CThing : public CComObjectRootEx<CComMultiThreadModel>,
//                    public CComCoClass<CThing, &CLSID_Thing>,
//                    public IThing {
//     public:
//         DECLARE_REGISTRY_RESOURCEID(101)
//         BEGIN_COM_MAP(CThing)
//             COM_INTERFACE_ENTRY(IThing)
//         END_COM_MAP()
//         HRESULT FinalConstruct();
//     };
//
//     BEGIN_OBJECT_MAP(ObjectMap)
//         OBJECT_ENTRY(CLSID_Thing, CThing)
//     END_OBJECT_MAP()
//
// QueryInterface answers IID_IUnknown with the first entry of the COM map and
// every other id only when the map lists it (bases of a listed interface are
// not answered unless listed). Reference counts are atomic under both thread
// models; the models differ only in whether the object lock is real.
#pragma once

#include "Platform/Com/ClassObjects.h"
#include "Platform/Com/Registrar.h"
#include "Platform/Com/TypeLibRegistration.h"
#include "Platform/Win32/Modules.h"
#include "Platform/Win32/Synch.h"

#include <atomic>
#include <new>
#include <vector>

// ---- thread models ----

class CComAutoCriticalSection {
public:
    CComAutoCriticalSection() { InitializeCriticalSection(&m_section); }
    ~CComAutoCriticalSection() { DeleteCriticalSection(&m_section); }
    void Lock() { EnterCriticalSection(&m_section); }
    void Unlock() { LeaveCriticalSection(&m_section); }
    CComAutoCriticalSection(const CComAutoCriticalSection&) = delete;
    CComAutoCriticalSection& operator=(const CComAutoCriticalSection&) = delete;

private:
    CRITICAL_SECTION m_section;
};

class CComFakeCriticalSection {
public:
    void Lock() {}
    void Unlock() {}
};

class CComMultiThreadModel {
public:
    using AutoCriticalSection = CComAutoCriticalSection;
};

class CComSingleThreadModel {
public:
    using AutoCriticalSection = CComFakeCriticalSection;
};

// ---- the module ----

using _ATL_CREATORFUNC = HRESULT(void* pv, REFIID iid, void** ppv);

// One class of the object map.
struct _ATL_OBJMAP_ENTRY {
    const CLSID* pclsid;
    HRESULT (*pfnUpdateRegistry)(BOOL bRegister);
    _ATL_CREATORFUNC* pfnGetClassObject;   // makes the class factory
    _ATL_CREATORFUNC* pfnCreateInstance;   // what the factory calls
    IUnknown* pCF;                         // the cached class factory
};

#define BEGIN_OBJECT_MAP(x) static _ATL_OBJMAP_ENTRY x[] = {
#define OBJECT_ENTRY(clsid, class)                                                                 \
    {&clsid, class ::UpdateRegistry, class ::_ClassFactoryCreatorClass::CreateInstance,            \
     class ::_CreatorClass::CreateInstance, nullptr},
#define END_OBJECT_MAP()                                                                           \
    {                                                                                              \
        nullptr, nullptr, nullptr, nullptr, nullptr                                                \
    }                                                                                              \
    }                                                                                              \
    ;

// A replacement for the registrar besides the module's common ones.
struct _ATL_REGMAP_ENTRY {
    LPCOLESTR szKey;
    LPCOLESTR szData;
};

// A registration script of the module (a "REGISTRY" resource on Windows).
struct AtlRegistryResource {
    UINT id;
    LPCOLESTR script;
};


class CAtlModule;
// The module object of the server this code is compiled into.
extern CAtlModule* _pAtlModule;

class CAtlModule {
public:
    CAtlModule() noexcept;
    virtual ~CAtlModule();

    // The lock count: every live object and every LockServer(TRUE) adds one.
    virtual LONG Lock() { return ++m_nLockCnt; }
    virtual LONG Unlock() { return --m_nLockCnt; }
    virtual LONG GetLockCount() { return m_nLockCnt; }
    // No global interface table exists here.
    virtual HRESULT GetGITPtr(void** git)
    {
        if (git)
            *git = nullptr;
        return E_NOTIMPL;
    }
    // MODULE (the server's file) and an empty APPID.
    virtual HRESULT AddCommonRGSReplacements(std::vector<plat::com::RegistrarReplacement>& replacements);

    // Runs the script with that id to register or unregister; an unknown id
    // is HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND).
    HRESULT UpdateRegistryFromResource(UINT id, BOOL bRegister, const _ATL_REGMAP_ENTRY* extra = nullptr);

    // The server's instance handle (from its entry point) and file name.
    void SetModuleInstance(HINSTANCE instance) { m_hInstance = instance; }
    HINSTANCE GetModuleInstance() const { return m_hInstance; }
    std::u16string GetModuleFileName() const;

    // Set when the module object could not be initialised.
    bool m_bInitFailed = false;

protected:
    void SetRegistryResources(const AtlRegistryResource* resources) { m_resources = resources; }

    std::atomic<LONG> m_nLockCnt{0};
    HINSTANCE m_hInstance = nullptr;
    const AtlRegistryResource* m_resources = nullptr;
};

// The module of an in-process server: class objects from the object map,
// unloading, registration of the map's classes and the type library.
class CAtlDllModule : public CAtlModule {
public:
    // map: ends with an entry whose pclsid is null. typeLibrary may be null.
    void Init(_ATL_OBJMAP_ENTRY* map, const AtlRegistryResource* resources,
              const plat::com::TypeLibDescription* typeLibrary);
    // Process detach releases the cached class factories; an attach fails
    // when the module object could not be initialised.
    BOOL DllMain(DWORD reason, LPVOID reserved);
    HRESULT DllCanUnloadNow() { return GetLockCount() == 0 ? S_OK : S_FALSE; }
    // CLASS_E_CLASSNOTAVAILABLE for a class the map lacks.
    HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv);
    // Every class's script in map order, then the type library; the first
    // failure stops and is returned.
    HRESULT DllRegisterServer(BOOL bRegTypeLib = TRUE);
    HRESULT DllUnregisterServer(BOOL bUnRegTypeLib = TRUE);
    // Releases the cached class factories.
    void Term();

protected:
    ~CAtlDllModule() override;

private:
    _ATL_OBJMAP_ENTRY* m_map = nullptr;
    const plat::com::TypeLibDescription* m_typeLibrary = nullptr;
    CComAutoCriticalSection m_mapLock;
};

template <class T>
class CAtlDllModuleT : public CAtlDllModule {};

inline LONG AtlModuleLock() { return _pAtlModule ? _pAtlModule->Lock() : 0; }
inline LONG AtlModuleUnlock() { return _pAtlModule ? _pAtlModule->Unlock() : 0; }

// ---- object roots and COM maps ----

// The count an object carries while it is destroyed, so that a reference
// taken and dropped in FinalRelease cannot destroy it a second time.
inline constexpr LONG kDestroyingCount = -(0x7FFFFFFF / 2);

struct _ATL_INTMAP_ENTRY {
    const IID* piid;
    IUnknown* (*get)(void* object);
};

class CComObjectRootBase {
public:
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
    void SetVoid(void*) {}

    // The COM map's answer: see the head of this file.
    static HRESULT InternalQueryInterface(void* object, const _ATL_INTMAP_ENTRY* entries, REFIID iid, void** ppv);

    // For an aggregated object: the controlling unknown.
    ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
    ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
    HRESULT OuterQueryInterface(REFIID iid, void** ppv) { return m_pOuterUnknown->QueryInterface(iid, ppv); }

    std::atomic<LONG> m_dwRef{0};
    IUnknown* m_pOuterUnknown = nullptr;
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
public:
    using _ThreadModel = ThreadModel;

    ULONG InternalAddRef() { return static_cast<ULONG>(++m_dwRef); }
    ULONG InternalRelease() { return static_cast<ULONG>(--m_dwRef); }

    void Lock() { m_critsec.Lock(); }
    void Unlock() { m_critsec.Unlock(); }

    // Holds the object lock for a block.
    class ObjectLock {
    public:
        explicit ObjectLock(CComObjectRootEx* object) : m_object(object) { m_object->Lock(); }
        ~ObjectLock() { m_object->Unlock(); }
        ObjectLock(const ObjectLock&) = delete;
        ObjectLock& operator=(const ObjectLock&) = delete;

    private:
        CComObjectRootEx* m_object;
    };

private:
    typename ThreadModel::AutoCriticalSection m_critsec;
};

#define BEGIN_COM_MAP(x)                                                                           \
public:                                                                                            \
    using _ComMapClass = x;                                                                        \
    IUnknown* GetUnknown() { return _GetEntries()[0].get(this); }                                 \
    HRESULT _InternalQueryInterface(REFIID iid, void** ppv)                                        \
    {                                                                                              \
        return InternalQueryInterface(this, _GetEntries(), iid, ppv);                              \
    }                                                                                              \
    static const _ATL_INTMAP_ENTRY* _GetEntries()                                                  \
    {                                                                                              \
        static const _ATL_INTMAP_ENTRY entries[] = {
// The interface I of the class.
#define COM_INTERFACE_ENTRY(I)                                                                     \
    {&::plat::com::IidOf<I>(),                                                                     \
     [](void* p) -> IUnknown* { return static_cast<I*>(static_cast<_ComMapClass*>(p)); }},
// The id `iid` answered with the class's interface I.
#define COM_INTERFACE_ENTRY_IID(iid, I)                                                            \
    {&iid, [](void* p) -> IUnknown* { return static_cast<I*>(static_cast<_ComMapClass*>(p)); }},
// Interface I reached through the class's base `via` (for an interface the
// class inherits more than once, such as IDispatch).
#define COM_INTERFACE_ENTRY2(I, via)                                                               \
    {&::plat::com::IidOf<I>(), [](void* p) -> IUnknown* {                                          \
         return static_cast<I*>(static_cast<via*>(static_cast<_ComMapClass*>(p)));                  \
     }},
#define END_COM_MAP()                                                                              \
    {nullptr, nullptr}                                                                             \
    }                                                                                              \
    ;                                                                                              \
    return entries;                                                                                \
    }

// ---- objects ----

// A plain object: counts itself, locks the module while it lives.
template <class Base>
class CComObject final : public Base {
public:
    explicit CComObject(void* = nullptr) { AtlModuleLock(); }
    ~CComObject()
    {
        this->m_dwRef = kDestroyingCount;
        this->FinalRelease();
        AtlModuleUnlock();
    }

    ULONG AddRef() override { return this->InternalAddRef(); }
    ULONG Release() override
    {
        const ULONG count = this->InternalRelease();
        if (count == 0)
            delete this;
        return count;
    }
    HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->_InternalQueryInterface(iid, ppv); }

    // A new object (count 0) after its FinalConstruct; *pp is null on failure.
    static HRESULT CreateInstance(CComObject<Base>** pp);
};

// The class factory object of the object map: it does not lock the module
// for the map's own reference, but does for every reference a client holds.
template <class Base>
class CComObjectCached final : public Base {
public:
    explicit CComObjectCached(void* = nullptr) {}
    ~CComObjectCached()
    {
        this->m_dwRef = kDestroyingCount;
        this->FinalRelease();
    }

    ULONG AddRef() override
    {
        const ULONG count = this->InternalAddRef();
        if (count == 2)
            AtlModuleLock();
        return count;
    }
    ULONG Release() override
    {
        const ULONG count = this->InternalRelease();
        if (count == 0)
            delete this;
        else if (count == 1)
            AtlModuleUnlock();
        return count;
    }
    HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->_InternalQueryInterface(iid, ppv); }
};

// The inner part of an aggregated object: its IUnknown calls go to the outer
// object.
template <class Base>
class CComContainedObject : public Base {
public:
    explicit CComContainedObject(void* outer) { this->m_pOuterUnknown = static_cast<IUnknown*>(outer); }

    ULONG AddRef() override { return this->OuterAddRef(); }
    ULONG Release() override { return this->OuterRelease(); }
    HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->OuterQueryInterface(iid, ppv); }
};

// An aggregated object: its own IUnknown is the non-delegating one the outer
// object holds; every other interface is the contained object's.
template <class contained>
class CComAggObject final : public IUnknown, public CComObjectRootEx<typename contained::_ThreadModel> {
public:
    explicit CComAggObject(void* outer) : m_contained(outer) { AtlModuleLock(); }
    ~CComAggObject()
    {
        this->m_dwRef = kDestroyingCount;
        FinalRelease();
        AtlModuleUnlock();
    }

    HRESULT FinalConstruct() { return m_contained.FinalConstruct(); }
    void FinalRelease() { m_contained.FinalRelease(); }

    ULONG AddRef() override { return this->InternalAddRef(); }
    ULONG Release() override
    {
        const ULONG count = this->InternalRelease();
        if (count == 0)
            delete this;
        return count;
    }
    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (iid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_contained._InternalQueryInterface(iid, ppv);
    }

    CComContainedObject<contained> m_contained;
};

// ---- creators and class factories ----

// Makes a T1 (constructed with pv), runs its FinalConstruct with a reference
// held against early release, and asks it for iid. A failed FinalConstruct
// destroys the object; a failed QueryInterface releases it.
template <class T1>
class CComCreator {
public:
    static HRESULT CreateInstance(void* pv, REFIID iid, void** ppv)
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        T1* p = new (std::nothrow) T1(pv);
        if (!p)
            return E_OUTOFMEMORY;
        p->SetVoid(pv);
        p->InternalAddRef();
        HRESULT hr = p->FinalConstruct();
        if (FAILED(hr)) {
            p->InternalRelease();
            delete p;
            return hr;
        }
        // Once constructed the object may be known elsewhere and referenced
        // from another thread: the construction reference is held until the
        // caller has its own, and then goes like any other.
        hr = p->QueryInterface(iid, ppv);
        p->Release();
        return hr;
    }
};

// T1 for a plain object (pv null), T2 for an aggregated one (pv the outer).
template <class T1, class T2>
class CComCreator2 {
public:
    static HRESULT CreateInstance(void* pv, REFIID iid, void** ppv)
    {
        return pv == nullptr ? T1::CreateInstance(nullptr, iid, ppv) : T2::CreateInstance(pv, iid, ppv);
    }
};

template <class Base>
HRESULT CComObject<Base>::CreateInstance(CComObject<Base>** pp)
{
    if (!pp)
        return E_POINTER;
    *pp = nullptr;
    auto* p = new (std::nothrow) CComObject<Base>();
    if (!p)
        return E_OUTOFMEMORY;
    p->SetVoid(nullptr);
    p->InternalAddRef();
    const HRESULT hr = p->FinalConstruct();
    p->InternalRelease();
    if (FAILED(hr)) {
        delete p;
        return hr;
    }
    *pp = p;
    return S_OK;
}

class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(CComClassFactory)
        COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer && iid != IID_IUnknown)
            return CLASS_E_NOAGGREGATION;
        return m_pfnCreateInstance ? m_pfnCreateInstance(outer, iid, ppv) : E_UNEXPECTED;
    }
    HRESULT LockServer(BOOL lock) override
    {
        if (lock)
            AtlModuleLock();
        else
            AtlModuleUnlock();
        return S_OK;
    }
    // The creator function the object map hands over.
    void SetVoid(void* pv) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC*>(pv); }

private:
    _ATL_CREATORFUNC* m_pfnCreateInstance = nullptr;
};

// The class side of a creatable class.
template <class T, const CLSID* pclsid = &CLSID_NULL>
class CComCoClass {
public:
    using _ClassFactoryCreatorClass = CComCreator<CComObjectCached<CComClassFactory>>;
    using _CreatorClass = CComCreator2<CComCreator<CComObject<T>>, CComCreator<CComAggObject<T>>>;

    static const CLSID& GetObjectCLSID() { return *pclsid; }

    // A new object of the class, asked for Q.
    template <class Q>
    static HRESULT CreateInstance(IUnknown* outer, Q** pp)
    {
        return T::_CreatorClass::CreateInstance(outer, ::plat::com::IidOf<Q>(), reinterpret_cast<void**>(pp));
    }
};

// The class's registration runs the module's script with that id.
#define DECLARE_REGISTRY_RESOURCEID(id)                                                            \
    static HRESULT UpdateRegistry(BOOL bRegister)                                                  \
    {                                                                                              \
        return _pAtlModule ? _pAtlModule->UpdateRegistryFromResource(id, bRegister) : E_UNEXPECTED; \
    }
