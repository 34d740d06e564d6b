// A COM server built like the DTM's module: an ATL-shaped module with two
// classes, registration scripts and a type library.
#include "Platform/Com/AtlConnectionPoints.h"
#include "Platform/Com/tests/server/TestServerInterfaces.h"

#include <atomic>

#define SERVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

class CThing : public CComObjectRootEx<CComMultiThreadModel>,
               public CComCoClass<CThing, &CLSID_TestThing>,
               public IThing,
               public IOther,
               public IConnectionPointContainerImpl<CThing> {
public:
    DECLARE_REGISTRY_RESOURCEID(101)

    BEGIN_COM_MAP(CThing)
        COM_INTERFACE_ENTRY(IThing)
        COM_INTERFACE_ENTRY2(IDispatch, IThing)
        COM_INTERFACE_ENTRY(IOther)
        COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(CThing)
        CONNECTION_POINT_ENTRY(m_events)
    END_CONNECTION_POINT_MAP()

    HRESULT FinalConstruct()
    {
        // A reference taken and dropped here must not destroy the object.
        GetUnknown()->AddRef();
        GetUnknown()->Release();
        m_value = 7;
        return S_OK;
    }

    HRESULT get_Value(LONG* value) override
    {
        if (!value)
            return E_POINTER;
        *value = m_value;
        return S_OK;
    }
    HRESULT put_Value(LONG value) override
    {
        m_value = value;
        return S_OK;
    }
    HRESULT Fire() override
    {
        const LONG value = m_value;
        m_events.ForEachSink([value](IThingEvents* sink) { sink->OnValue(value); });
        return S_OK;
    }
    LONG Twice(LONG value) override { return 2 * value; }

private:
    std::atomic<LONG> m_value{0};
    CComConnectionPoint<IThingEvents> m_events{this};
};

// A second class, single-threaded, registered by a script of its own.
class CWidget : public CComObjectRootEx<CComSingleThreadModel>,
                public CComCoClass<CWidget, &CLSID_TestWidget>,
                public IOther {
public:
    DECLARE_REGISTRY_RESOURCEID(102)

    BEGIN_COM_MAP(CWidget)
        COM_INTERFACE_ENTRY(IOther)
    END_COM_MAP()

    LONG Twice(LONG value) override { return value + value; }
};

BEGIN_OBJECT_MAP(ObjectMap)
    OBJECT_ENTRY(CLSID_TestThing, CThing)
    OBJECT_ENTRY(CLSID_TestWidget, CWidget)
END_OBJECT_MAP()

const AtlRegistryResource kScripts[] = {
    {101, u"HKCR\n"
          u"{\n"
          u"  Test.Thing.1 = s 'Thing Class'\n"
          u"  {\n"
          u"    CLSID = s '{5E1A1001-1111-4000-8000-000000000011}'\n"
          u"  }\n"
          u"  NoRemove CLSID\n"
          u"  {\n"
          u"    ForceRemove {5E1A1001-1111-4000-8000-000000000011} = s 'Thing Class'\n"
          u"    {\n"
          u"      ProgID = s 'Test.Thing.1'\n"
          u"      InprocServer32 = s '%MODULE%'\n"
          u"      {\n"
          u"        val ThreadingModel = s 'Free'\n"
          u"      }\n"
          u"      'AppId' = s '%APPID%'\n"
          u"    }\n"
          u"  }\n"
          u"}\n"},
    {102, u"HKCR\n"
          u"{\n"
          u"  NoRemove CLSID\n"
          u"  {\n"
          u"    ForceRemove {5E1A1002-1111-4000-8000-000000000012} = s 'Widget Class'\n"
          u"    {\n"
          u"      InprocServer32 = s '%MODULE%'\n"
          u"      {\n"
          u"        val ThreadingModel = s 'Apartment'\n"
          u"      }\n"
          u"    }\n"
          u"  }\n"
          u"}\n"},
    {0, nullptr}};

const plat::com::TypeLibDescription kTypeLibrary{LIBID_TestServer, 1, 7, u"TESTSERVERLib",
                                                  {{IThing::Iid, u"IThing"}, {IThingEvents::Iid, u"IThingEvents"}}};

class CTestServerModule : public CAtlDllModuleT<CTestServerModule> {
public:
    CTestServerModule() { Init(ObjectMap, kScripts, &kTypeLibrary); }
};

CTestServerModule _AtlModule;

} // namespace

SERVER_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH)
        _AtlModule.SetModuleInstance(instance);
    return _AtlModule.DllMain(reason, reserved);
}

SERVER_EXPORT HRESULT DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }

SERVER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv)
{
    return _AtlModule.DllGetClassObject(clsid, iid, ppv);
}

SERVER_EXPORT HRESULT DllRegisterServer() { return _AtlModule.DllRegisterServer(); }

SERVER_EXPORT HRESULT DllUnregisterServer() { return _AtlModule.DllUnregisterServer(); }
