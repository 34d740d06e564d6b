#include "Platform/Com/ComBase.h"
#include "Platform/Com/ComObject.h"
#include "Platform/Com/Stream.h"
#include "Platform/Win32/FaultInjection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

TEST(CoCreateGuid, RandomVersion4)
{
    GUID a{}, b{};
    ASSERT_EQ(CoCreateGuid(&a), S_OK);
    ASSERT_EQ(CoCreateGuid(&b), S_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.Data3 >> 12, 4);
    EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
    plat::fault::ScopedFault fault(plat::fault::Point::CreateGuid);
    EXPECT_EQ(CoCreateGuid(&a), E_FAIL);
}

TEST(CoInitialize, ThreadKeepsItsApartmentAndCountsEntries)
{
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    EXPECT_EQ(type, APTTYPE_MTA);
    CoUninitialize();
    CoUninitialize();
    CoUninitialize();   // one too many does nothing
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    EXPECT_EQ(type, APTTYPE_STA);
    std::thread other([] {
        APTTYPE otherType{};
        APTTYPEQUALIFIER otherQualifier{};
        EXPECT_EQ(CoGetApartmentType(&otherType, &otherQualifier), CO_E_NOTINITIALIZED);
    });
    other.join();
    CoUninitialize();
}

TEST(CoTaskMem, AllocReallocFree)
{
    char* p = static_cast<char*>(CoTaskMemAlloc(4));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abc", 4);
    p = static_cast<char*>(CoTaskMemRealloc(p, 64));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    {
        plat::fault::ScopedFault fault(plat::fault::Point::Allocation);
        EXPECT_EQ(CoTaskMemRealloc(p, 128), nullptr);   // p stays valid
    }
    CoTaskMemFree(p);
    CoTaskMemFree(nullptr);
    plat::fault::ScopedFault fault(plat::fault::Point::Allocation);
    EXPECT_EQ(CoTaskMemAlloc(1), nullptr);
}

struct IFirst : IUnknown {
    PB_COM_INTERFACE(IFirst, IUnknown, 0x0A000001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1)
    virtual int First() = 0;
};
struct ISecond : IUnknown {
    PB_COM_INTERFACE(ISecond, IUnknown, 0x0A000002, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2)
    virtual int Second() = 0;
};
struct ISecondPlus : ISecond {
    PB_COM_INTERFACE(ISecondPlus, ISecond, 0x0A000003, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3)
    virtual int Plus() = 0;
};

class Both final : public plat::com::ComObject<IFirst, ISecondPlus> {
public:
    int First() override { return 1; }
    int Second() override { return 2; }
    int Plus() override { return 3; }
};

TEST(ComObject, QueryInterfaceAnswersEveryInterfaceAndBase)
{
    auto* object = new Both;
    IUnknown* unknown = nullptr;
    ASSERT_EQ(static_cast<IFirst*>(object)->QueryInterface(IID_PPV_ARGS(&unknown)), S_OK);
    IFirst* first = nullptr;
    ISecond* second = nullptr;
    ISecondPlus* plus = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_PPV_ARGS(&first)), S_OK);
    ASSERT_EQ(unknown->QueryInterface(IID_PPV_ARGS(&second)), S_OK);
    ASSERT_EQ(second->QueryInterface(IID_PPV_ARGS(&plus)), S_OK);
    EXPECT_EQ(first->First(), 1);
    EXPECT_EQ(second->Second(), 2);
    EXPECT_EQ(plus->Plus(), 3);
    // One identity: IUnknown from any interface is the same pointer.
    IUnknown* fromSecond = nullptr;
    ASSERT_EQ(second->QueryInterface(IID_PPV_ARGS(&fromSecond)), S_OK);
    EXPECT_EQ(fromSecond, unknown);
    IStream* stream = reinterpret_cast<IStream*>(1);
    EXPECT_EQ(unknown->QueryInterface(IID_PPV_ARGS(&stream)), E_NOINTERFACE);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(unknown->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    for (IUnknown* p : {static_cast<IUnknown*>(first), static_cast<IUnknown*>(second),
                        static_cast<IUnknown*>(plus), fromSecond, unknown})
        p->Release();
    EXPECT_EQ(static_cast<IFirst*>(object)->Release(), 0u);   // the creator's reference was the last
}

TEST(ComObject, VtableSlotsFollowTheDeclaration)
{
    // Slot order is the ABI between separately built modules: IUnknown's
    // three calls come first, then the interface's own in declaration order.
    using Slot = void*;
    struct Probe : IUnknown {
        HRESULT QueryInterface(REFIID, void**) override { return 10; }
        ULONG AddRef() override { return 11; }
        ULONG Release() override { return 12; }
    } probe;
    Slot* probeTable = *reinterpret_cast<Slot**>(static_cast<IUnknown*>(&probe));
    using QiFn = HRESULT (*)(IUnknown*, REFIID, void**);
    using CountFn = ULONG (*)(IUnknown*);
    EXPECT_EQ(reinterpret_cast<QiFn>(probeTable[0])(&probe, IID_IUnknown, nullptr), 10);
    EXPECT_EQ(reinterpret_cast<CountFn>(probeTable[1])(&probe), 11u);
    EXPECT_EQ(reinterpret_cast<CountFn>(probeTable[2])(&probe), 12u);
}

} // namespace
