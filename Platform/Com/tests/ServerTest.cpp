// The test server loaded through the registry, as a frame loads the DTM:
// registration and unregistration, activation, the COM map, aggregation,
// the lock count and unloading, connection points.
#include "Platform/Base/WideString.h"
#include "Platform/Com/ClassObjects.h"
#include "Platform/Com/ComObject.h"
#include "Platform/Com/ConnectionPoints.h"
#include "Platform/Com/tests/server/TestServerInterfaces.h"
#include "Platform/Testing/RawRegistry.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Win32/Modules.h"
#include "Platform/Win32/Registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace {

using plat::com::ComPtr;
namespace rawreg = plat::testing::rawreg;

constexpr const char16_t* kServerPath = u"C:\\Program Files\\Maker\\TestServer.dll";

std::u16string ClassesPath(const std::u16string& path) { return u"SOFTWARE\\Classes\\" + path; }

class Server : public plat::testing::SystemRootTest {
protected:
    void SetUp() override
    {
        const auto folder = root_.Path() / "Program Files" / "Maker";
        std::filesystem::create_directories(folder);
        std::filesystem::create_symlink(PB_TEST_COM_SERVER, folder / "TestServer.dll");
        module_ = LoadLibraryW(kServerPath);
        ASSERT_NE(module_, nullptr);
        canUnload_ = plat::win32::ProcAs<DllCanUnloadNowFunction>(GetProcAddress(module_, "DllCanUnloadNow"));
        ASSERT_NE(canUnload_, nullptr);
    }
    void TearDown() override
    {
        CoFreeUnusedLibraries();
        if (module_)
            FreeLibrary(module_);
    }

    HRESULT Call(const char* exportName)
    {
        auto function = plat::win32::ProcAs<DllRegisterServerFunction>(GetProcAddress(module_, exportName));
        return function ? function() : E_FAIL;
    }

    ComPtr<IThing> NewThing()
    {
        ComPtr<IThing> thing;
        EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_ALL, IID_PPV_ARGS(thing.ReleaseAndGetAddressOf())),
                  S_OK);
        return thing;
    }

    HMODULE module_ = nullptr;
    DllCanUnloadNowFunction canUnload_ = nullptr;
};

TEST_F(Server, RegistrationWritesTheScriptsAndTheTypeLibraryAndUnregistrationRemovesThem)
{
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    const std::u16string thing = ClassesPath(u"CLSID\\{5E1A1001-1111-4000-8000-000000000011}");
    EXPECT_EQ(rawreg::String(thing, u""), std::u16string(u"Thing Class") + u'\0');
    EXPECT_EQ(rawreg::String(thing + u"\\InprocServer32", u""), std::u16string(kServerPath) + u'\0');
    EXPECT_EQ(rawreg::String(thing + u"\\InprocServer32", u"ThreadingModel"), std::u16string(u"Free") + u'\0');
    EXPECT_EQ(rawreg::String(thing + u"\\AppId", u""), std::u16string(1, u'\0'));
    EXPECT_TRUE(rawreg::KeyExists(ClassesPath(u"CLSID\\{5E1A1002-1111-4000-8000-000000000012}\\InprocServer32")));
    const std::u16string library = ClassesPath(u"TypeLib\\{5E1A2001-1111-4000-8000-000000000021}\\1.7");
    EXPECT_EQ(rawreg::String(library, u""), std::u16string(u"TESTSERVERLib") + u'\0');
    EXPECT_EQ(rawreg::String(library + u"\\0\\win32", u""), std::u16string(kServerPath) + u'\0');
    EXPECT_EQ(rawreg::String(library + u"\\HELPDIR", u""), std::u16string(u"C:\\Program Files\\Maker\\") + u'\0');
    const std::u16string iface = ClassesPath(u"Interface\\{5E1A0001-1111-4000-8000-000000000001}");
    EXPECT_EQ(rawreg::String(iface + u"\\ProxyStubClsid32", u""),
              std::u16string(u"{00020424-0000-0000-C000-000000000046}") + u'\0');
    EXPECT_EQ(rawreg::String(iface + u"\\TypeLib", u"Version"), std::u16string(u"1.7") + u'\0');

    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_TestThing, &progId), S_OK);
    EXPECT_EQ(std::u16string(progId), u"Test.Thing.1");
    CoTaskMemFree(progId);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"Test.Thing.1", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestThing);
    EXPECT_EQ(ProgIDFromCLSID(CLSID_TestWidget, &progId), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CLSIDFromProgID(u"Test.Nothing", &clsid), CO_E_CLASSSTRING);

    ASSERT_EQ(Call("DllUnregisterServer"), S_OK);
    EXPECT_FALSE(rawreg::KeyExists(thing));
    EXPECT_FALSE(rawreg::KeyExists(ClassesPath(u"Test.Thing.1")));
    EXPECT_TRUE(rawreg::KeyExists(ClassesPath(u"CLSID")));
    EXPECT_FALSE(rawreg::KeyExists(ClassesPath(u"TypeLib\\{5E1A2001-1111-4000-8000-000000000021}")));
    EXPECT_FALSE(rawreg::KeyExists(iface));
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&progId)),
              REGDB_E_CLASSNOTREG);
}

TEST_F(Server, ActivationFailsCleanlyForClassesThatCannotBeReached)
{
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);

    // A class registered to this server that its object map lacks.
    const CLSID stranger = {0x5E1A1099, 0x1111, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x99}};
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{5E1A1099-1111-4000-8000-000000000099}\\InprocServer32", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"", 0, REG_SZ, reinterpret_cast<const BYTE*>(kServerPath),
                             static_cast<DWORD>((std::u16string(kServerPath).size() + 1) * 2)),
              ERROR_SUCCESS);
    EXPECT_EQ(CoCreateInstance(stranger, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CLASS_E_CLASSNOTAVAILABLE);
    // The same class registered to a file that is not there.
    const char16_t* missing = u"C:\\Program Files\\Maker\\Missing.dll";
    ASSERT_EQ(RegSetValueExW(key, u"", 0, REG_SZ, reinterpret_cast<const BYTE*>(missing),
                             static_cast<DWORD>((std::u16string(missing).size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(CoCreateInstance(stranger, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
              HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(object, nullptr);
}

TEST_F(Server, QueryInterfaceAnswersExactlyTheComMap)
{
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    ComPtr<IThing> thing = NewThing();
    ASSERT_TRUE(thing);
    LONG value = 0;
    ASSERT_EQ(thing->get_Value(&value), S_OK);
    EXPECT_EQ(value, 7);   // set by FinalConstruct

    ComPtr<IUnknown> viaThing = thing.As<IUnknown>();
    ComPtr<IOther> other = thing.As<IOther>();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Twice(21), 42);
    EXPECT_EQ(other.As<IUnknown>().Get(), viaThing.Get());   // one identity
    EXPECT_EQ(static_cast<IUnknown*>(thing.As<IDispatch>().Get()), static_cast<IUnknown*>(thing.Get()));
    EXPECT_TRUE(thing.As<IConnectionPointContainer>());
    void* never = reinterpret_cast<void*>(1);
    EXPECT_EQ(thing->QueryInterface(INever::Iid, &never), E_NOINTERFACE);
    EXPECT_EQ(never, nullptr);
}

TEST_F(Server, EveryLiveObjectAndServerLockKeepsTheServerLoaded)
{
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    EXPECT_EQ(canUnload_(), S_OK);
    ComPtr<IThing> thing = NewThing();
    EXPECT_EQ(canUnload_(), S_FALSE);
    thing.Reset();
    EXPECT_EQ(canUnload_(), S_OK);

    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_TestWidget, CLSCTX_INPROC_SERVER, nullptr,
                               IID_PPV_ARGS(factory.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(canUnload_(), S_FALSE);   // a held class factory locks like an object
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory.Reset();
    EXPECT_EQ(canUnload_(), S_FALSE);
    CoFreeUnusedLibraries();
    EXPECT_NE(GetModuleHandleW(kServerPath), nullptr);

    ASSERT_EQ(CoGetClassObject(CLSID_TestWidget, CLSCTX_INPROC_SERVER, nullptr,
                               IID_PPV_ARGS(factory.ReleaseAndGetAddressOf())),
              S_OK);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    factory.Reset();
    EXPECT_EQ(canUnload_(), S_OK);

    // Unloading leaves only the test's own load; once that goes, so does the server.
    CoFreeUnusedLibraries();
    ASSERT_TRUE(FreeLibrary(module_));
    module_ = nullptr;
    EXPECT_EQ(GetModuleHandleW(kServerPath), nullptr);
}

// An outer object that aggregates a Thing.
class Outer final : public plat::com::ComObject<IOther> {
public:
    LONG Twice(LONG value) override { return -value; }
    ComPtr<IUnknown> inner;

protected:
    bool QueryOtherInterface(REFIID iid, void** ppv) override
    {
        if (iid != IThing::Iid || !inner)
            return false;
        // The inner object's answer already holds a reference (on us).
        if (FAILED(inner->QueryInterface(iid, ppv)))
            return false;
        Release();   // ComObject adds one more
        return true;
    }
};

TEST_F(Server, AnAggregatedThingDelegatesItsIdentityAndCountToTheOuterObject)
{
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    auto* outer = new Outer;   // count 1
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, outer, CLSCTX_ALL, IThing::Iid, &object), E_INVALIDARG);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_TestThing, CLSCTX_ALL, nullptr, IID_PPV_ARGS(factory.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(factory->CreateInstance(outer, IThing::Iid, &object), CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(outer->inner.ReleaseAndGetAddressOf())),
              S_OK);
    factory.Reset();

    IThing* thing = nullptr;
    ASSERT_EQ(outer->QueryInterface(IID_PPV_ARGS(&thing)), S_OK);
    LONG value = 0;
    EXPECT_EQ(thing->get_Value(&value), S_OK);
    EXPECT_EQ(value, 7);
    // Through the inner interface, IUnknown and IOther are the outer object's.
    ComPtr<IOther> other;
    ASSERT_EQ(thing->QueryInterface(IID_PPV_ARGS(other.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(other->Twice(3), -3);
    IUnknown* identity = nullptr;
    ASSERT_EQ(thing->QueryInterface(IID_PPV_ARGS(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(static_cast<IOther*>(outer)));
    identity->Release();
    other.Reset();
    EXPECT_EQ(thing->AddRef(), 3u);   // the outer's count: ours, the test's, this one
    thing->Release();
    thing->Release();

    EXPECT_EQ(canUnload_(), S_FALSE);
    outer->inner.Reset();
    outer->Release();
    EXPECT_EQ(canUnload_(), S_OK);
}

class Sink final : public plat::com::ComObject<IThingEvents> {
public:
    HRESULT OnValue(LONG value) override
    {
        values.push_back(value);
        if (point && cookie)
            point->Unadvise(std::exchange(cookie, 0));
        return S_OK;
    }
    std::vector<LONG> values;
    IConnectionPoint* point = nullptr;   // set: unadvise during the first call
    DWORD cookie = 0;
};

class NotASink final : public plat::com::ComObject<IOther> {
public:
    LONG Twice(LONG value) override { return value; }
};

TEST_F(Server, ConnectionPointsAdviseFireAndUnadvise)
{
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    ComPtr<IThing> thing = NewThing();
    auto container = thing.As<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(IOther::Iid, point.ReleaseAndGetAddressOf()), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(container->FindConnectionPoint(IThingEvents::Iid, point.ReleaseAndGetAddressOf()), S_OK);
    IID offered{};
    ASSERT_EQ(point->GetConnectionInterface(&offered), S_OK);
    EXPECT_EQ(offered, IThingEvents::Iid);

    auto first = ComPtr<Sink>::Adopt(new Sink);
    auto second = ComPtr<Sink>::Adopt(new Sink);
    auto stranger = ComPtr<NotASink>::Adopt(new NotASink);
    DWORD cookie1 = 0, cookie2 = 0, cookie3 = 0;
    EXPECT_EQ(point->Advise(static_cast<IOther*>(stranger.Get()), &cookie3), CONNECT_E_CANNOTCONNECT);
    ASSERT_EQ(point->Advise(first.Get(), &cookie1), S_OK);
    ASSERT_EQ(point->Advise(second.Get(), &cookie2), S_OK);
    EXPECT_NE(cookie1, cookie2);

    // The second sink unadvises itself while it is called.
    second->point = point.Get();
    second->cookie = cookie2;
    thing->put_Value(5);
    ASSERT_EQ(thing->Fire(), S_OK);
    thing->put_Value(6);
    ASSERT_EQ(thing->Fire(), S_OK);
    EXPECT_EQ(first->values, (std::vector<LONG>{5, 6}));
    EXPECT_EQ(second->values, (std::vector<LONG>{5}));

    // The freed slot is taken again; a stale cookie names nothing.
    EXPECT_EQ(point->Unadvise(cookie2), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(point->Advise(second.Get(), &cookie3), S_OK);
    EXPECT_EQ(cookie3, cookie2);

    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(connections.ReleaseAndGetAddressOf()), S_OK);
    CONNECTDATA data[3] = {};
    ULONG fetched = 0;
    EXPECT_EQ(connections->Next(3, data, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(data[0].dwCookie, cookie1);
    for (ULONG i = 0; i < fetched; ++i)
        data[i].pUnk->Release();

    EXPECT_EQ(point->Unadvise(cookie1), S_OK);
    EXPECT_EQ(point->Unadvise(cookie3), S_OK);
    // The point keeps its object alive.
    thing.Reset();
    container.Reset();
    EXPECT_EQ(canUnload_(), S_FALSE);
    point.Reset();
    EXPECT_EQ(canUnload_(), S_OK);
}

} // namespace

namespace {

// A class the program offers itself, as a frame offers its own components.
class Other final : public plat::com::ComObject<IOther> {
public:
    LONG Twice(LONG value) override { return value * 20; }
};

class OtherFactory final : public plat::com::ComObject<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override
    {
        ++created;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto object = ComPtr<Other>::Adopt(new Other);
        return object->QueryInterface(iid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
    int created = 0;
};

TEST(OfferedClasses, AProgramsOwnClassObjectIsFoundBeforeTheRegistryUntilRevoked)
{
    plat::testing::TempSystemRoot root;
    auto factory = ComPtr<OtherFactory>::Adopt(new OtherFactory);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestWidget, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    ComPtr<IOther> other;
    ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_PPV_ARGS(other.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(other->Twice(2), 40);
    EXPECT_EQ(factory->created, 1);
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_ALL, IID_PPV_ARGS(other.ReleaseAndGetAddressOf())),
              REGDB_E_CLASSNOTREG);
}

} // namespace
