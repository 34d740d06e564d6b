// The DTM's module loaded by the test frame as a frame loads it: the order of
// attach and detach, the clean-up of obsolete per-user data, registration,
// unloading (also while a thread of the module ends), and DTM objects made
// through the class factory.
#include "Platform/Base/WideString.h"
#include "Platform/Com/Persist.h"
#include "Platform/Fdt/Fdt.h"
#include "Platform/Testing/RawRegistry.h"
#include "Platform/Testing/TestNames.h"
#include "Platform/Ui/Resources.h"
#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/testing/UiDriver.h"
#include "Platform/Win32/FaultInjection.h"
#include "Platform/Win32/Locale.h"
#include "Platform/Win32/Registry.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/Core/Runtime.h"
#include "Quamber/Core/tests/CoreTestSupport.h"
#include "Quamber/Framework/tests/TraceTestSupport.h"
#include "Quamber/Xml/testing/XmlTestFiles.h"
#include "Simulation/FdtFrame/TestFrame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

namespace {

using plat::com::ComPtr;
namespace rawreg = plat::testing::rawreg;

// The per-user trace key. Each load of the module removes obsolete values and a debug key from
// under this part of the user's registry.
constexpr const char16_t* kUserTraceKey = u"Software\\Corvane\\Quamber\\Trace";

// Creates the key if needed and writes one DWORD. The ASSERT ends only this helper, not the
// calling test.
void SetUserValue(const std::u16string& path, const std::u16string& name, DWORD value)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
}

// Queries with no buffers, which only tells whether the value exists; a key that cannot be opened
// counts as having no value.
bool UserValueExists(const std::u16string& path, const std::u16string& name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    const bool exists = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return exists;
}

// True only if the key can be opened for querying.
bool UserKeyExists(const std::u16string& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Prefixes a path with the machine-wide classes root, where registration writes.
std::u16string Classes(const std::u16string& path) { return u"SOFTWARE\\Classes\\" + path; }
// Strings read back from the registry keep their terminating null, so the expected text gets one
// appended.
std::u16string Sz(const std::u16string& text) { return text + u'\0'; }

// Installs the module file at the place the test frame loads it from, before each test.
class Module : public fdtframe::TestFrame {
protected:
    void SetUp() override
    {
        TestFrame::SetUp();
        fdtframe::InstallModule(QUAMBER_MODULE);
    }
};

// The trace is enabled and an obsolete value is planted, so the attach's clean-up leaves a mark.
// The order of the three trace lines shows that the attach line comes before the unload query and
// the detach line comes after it. No "DllMain" line may follow the detach line, so the trace ends
// with the detach.
TEST_F(Module, AttachStartsTheTraceFirstAndDetachEndsItLast)
{
    cmtest::SetTraceSetting(u"Enabled", 1);
    SetUserValue(kUserTraceKey, u"Level", 3);
    {
        fdtframe::DtmModule module;
        ASSERT_NE(module.Handle(), nullptr);
        // The clean-up ran during the attach, after the trace had started.
        EXPECT_FALSE(UserValueExists(kUserTraceKey, u"Level"));
        EXPECT_EQ(module.CanUnloadNow(), S_OK);
    }
    const std::string trace = cmtest::TraceText();
    const size_t attached = trace.find("Corvane QUAMBER DLL version 2.23.0.163 attached to process");
    const size_t call = trace.find("DLL can be unloaded");
    const size_t detached = trace.find("Corvane Quamber DLL version 2.23.0.163 detached from process");
    ASSERT_NE(attached, std::string::npos);
    ASSERT_NE(call, std::string::npos);
    ASSERT_NE(detached, std::string::npos);
    EXPECT_LT(attached, call);
    EXPECT_LT(call, detached);
    EXPECT_EQ(trace.find("DllMain", detached + 1), std::string::npos);   // nothing after the detach line
}

// The obsolete values planted before a load, and whether the debug key is planted too.
struct CleanUpCase {
    const char* name;
    std::vector<std::u16string> present;
    bool debugKey;
};
void PrintTo(const CleanUpCase& c, std::ostream* os) { *os << c.name; }

class ModuleCleanUp : public Module, public ::testing::WithParamInterface<CleanUpCase> {};

// Each case loads the module once. Only the listed obsolete values go; the current "Enabled"
// setting stays. The debug key goes with its subkey when present, and is absent when it never
// existed.
TEST_P(ModuleCleanUp, EachLoadRemovesTheObsoleteValuesAndTheDebugKeyThatArePresent)
{
    const auto& c = GetParam();
    for (const auto& name : c.present)
        SetUserValue(kUserTraceKey, name, 1);
    SetUserValue(kUserTraceKey, u"Enabled", 0);   // a current setting
    if (c.debugKey)
        SetUserValue(u"Software\\Corvane\\Quamber\\Debug\\Below", u"Anything", 1);
    fdtframe::DtmModule module;
    ASSERT_NE(module.Handle(), nullptr);
    for (const char16_t* name : {u"Level", u"LevelComment", u"Mode", u"ModeComment"})
        EXPECT_FALSE(UserValueExists(kUserTraceKey, name)) << plat::Utf16ToUtf8(name);
    EXPECT_TRUE(UserValueExists(kUserTraceKey, u"Enabled"));
    EXPECT_FALSE(UserKeyExists(u"Software\\Corvane\\Quamber\\Debug"));
}

// Covers none, all four, a part of the values, and the debug key alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleCleanUp,
    ::testing::Values(CleanUpCase{"Nothing", {}, false},
                      CleanUpCase{"AllFour", {u"Level", u"LevelComment", u"Mode", u"ModeComment"}, true},
                      CleanUpCase{"SomeOfThem", {u"LevelComment", u"Mode"}, false},
                      CleanUpCase{"DebugKeyOnly", {}, true}),
    plat::testing::CaseName());

// The user and system default locales and the thread's locale are set to three different values.
// After registering, the thread's locale must be the one set before. The defaults are reset at
// once, before any check can fail.
TEST_F(Module, RegistrationWritesTheClassesCategoriesAndTypeLibraryInTheSystemLocale)
{
    fdtframe::DtmModule module;
    ASSERT_NE(module.Handle(), nullptr);
    plat::win32::SetDefaultLocales(0x0409, 0x0407);
    ASSERT_TRUE(SetThreadLocale(0x040C));
    ASSERT_EQ(module.RegisterServer(), S_OK);
    EXPECT_EQ(GetThreadLocale(), 0x040Cu);
    plat::win32::SetDefaultLocales(0, 0);

    // The DTM class: its name, the module path, the free threading model, its versioned ProgID
    // with a version-independent one pointing to it, its type library, and the categories a frame
    // searches by.
    const std::u16string gate = Classes(u"CLSID\\" + plat::GuidToString(CLSID_QuamberGate));
    EXPECT_EQ(rawreg::String(gate, u""), Sz(u"QuamberGate Class"));
    EXPECT_EQ(rawreg::String(gate + u"\\InprocServer32", u""), Sz(fdtframe::kInstalledModule));
    EXPECT_EQ(rawreg::String(gate + u"\\InprocServer32", u"ThreadingModel"), Sz(u"Free"));
    EXPECT_EQ(rawreg::String(gate + u"\\ProgID", u""), Sz(u"Quamber.Gate.1"));
    EXPECT_EQ(rawreg::String(gate + u"\\TypeLib", u""), Sz(u"{5AA37755-D340-4660-8433-EB25D2641612}"));
    EXPECT_TRUE(rawreg::KeyExists(gate + u"\\Programmable"));
    EXPECT_EQ(rawreg::String(Classes(u"Quamber.Gate\\CurVer"), u""), Sz(u"Quamber.Gate.1"));
    const std::pair<const char16_t*, const char16_t*> categories[] = {
        {u"{036D1490-387B-11D4-86E1-00E0987270B9}", u"FDT DTM"},
        {u"{036D1494-387B-11D4-86E1-00E0987270B9}", u"FDT DTM Communication"},
        {u"{036D1499-387B-11D4-86E1-00E0987270B9}", u"FDT FIELDBUS Profibus DPV1"}};
    for (const auto& [id, name] : categories) {
        EXPECT_TRUE(rawreg::KeyExists(gate + u"\\Implemented Categories\\" + id));
        EXPECT_EQ(rawreg::String(Classes(u"Component Categories\\") + id, u""), Sz(name));
    }
    // The live list control: apartment threaded, a toolbox bitmap from the module's resources, and
    // the keys a control container reads.
    const std::u16string liveList = Classes(u"CLSID\\{0373D9EA-8B3B-4FE1-9C31-9CC697ABE37E}");
    EXPECT_EQ(rawreg::String(liveList + u"\\InprocServer32", u"ThreadingModel"), Sz(u"Apartment"));
    EXPECT_EQ(rawreg::String(liveList + u"\\ToolboxBitmap32", u""), Sz(std::u16string(fdtframe::kInstalledModule) + u", 102"));
    EXPECT_EQ(rawreg::String(liveList + u"\\MiscStatus\\1", u""), Sz(u"131473"));
    EXPECT_EQ(rawreg::String(liveList + u"\\Version", u""), Sz(u"1.3"));
    EXPECT_TRUE(rawreg::KeyExists(liveList + u"\\Control"));
    EXPECT_TRUE(rawreg::KeyExists(Classes(u"TypeLib\\{5AA37755-D340-4660-8433-EB25D2641612}\\1.7\\0\\win32")));
    // Registration also creates the machine-wide Trace and Debug keys, which unregistration
    // removes again.
    EXPECT_TRUE(rawreg::KeyExists(u"SOFTWARE\\Corvane\\Quamber\\Trace"));
    EXPECT_TRUE(rawreg::KeyExists(u"SOFTWARE\\Corvane\\Quamber\\Debug"));

    // The ProgID is looked up through COM itself, so it must be registered where COM reads it.
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_QuamberBusConfiguration, &progId), S_OK);
    EXPECT_EQ(std::u16string(progId), u"Quamber.BusConfiguration.1");
    CoTaskMemFree(progId);
}

// The value written between registering and unregistering stands for a setting of the system.
// Unregistration removes every class, the type library and the Trace and Debug keys. It keeps the
// shared component categories and the settings under the product key.
TEST_F(Module, UnregistrationRemovesTheClassesAndKeepsCategoriesAndTheSystemsSettings)
{
    fdtframe::DtmModule module;
    ASSERT_EQ(module.RegisterServer(), S_OK);
    rawreg::SetDword(u"SOFTWARE\\Corvane\\Quamber", u"ReadSleepTime", 50);   // an I/O time-out
    ASSERT_EQ(module.UnregisterServer(), S_OK);

    EXPECT_FALSE(rawreg::KeyExists(Classes(u"CLSID\\" + plat::GuidToString(CLSID_QuamberGate))));
    EXPECT_FALSE(rawreg::KeyExists(Classes(u"Quamber.Gate")));
    EXPECT_FALSE(rawreg::KeyExists(Classes(u"Quamber.LiveList.1")));
    EXPECT_FALSE(rawreg::KeyExists(Classes(u"CLSID\\{0373D9EA-8B3B-4FE1-9C31-9CC697ABE37E}")));
    EXPECT_FALSE(rawreg::KeyExists(Classes(u"TypeLib\\{5AA37755-D340-4660-8433-EB25D2641612}")));
    EXPECT_EQ(rawreg::String(Classes(u"Component Categories\\{036D1494-387B-11D4-86E1-00E0987270B9}"), u""),
              Sz(u"FDT DTM Communication"));
    EXPECT_FALSE(rawreg::KeyExists(u"SOFTWARE\\Corvane\\Quamber\\Trace"));
    EXPECT_FALSE(rawreg::KeyExists(u"SOFTWARE\\Corvane\\Quamber\\Debug"));
    EXPECT_EQ(rawreg::Dword(u"SOFTWARE\\Corvane\\Quamber", u"ReadSleepTime"), 50u);
}

// A BSTR for the length of one call.
class Text {
public:
    // Allocates with an explicit length, so the whole string is copied, embedded nulls included.
    explicit Text(const std::u16string& text) : m_bstr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Text() { SysFreeString(m_bstr); }
    // Not copyable, so the string is freed exactly once. As a temporary argument it lives until
    // the end of the full expression, that is, through the call it is passed to.
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    operator BSTR() const { return m_bstr; }

private:
    BSTR m_bstr;
};

// True only if the call returned S_OK and also set VARIANT_TRUE; S_FALSE or a false result count
// as failure.
template <class Call>
bool Flag(Call&& call)
{
    VARIANT_BOOL result = VARIANT_FALSE;
    return call(&result) == S_OK && result == VARIANT_TRUE;
}

// The DTM object's only channel, as a frame finds it.
ComPtr<IFdtChannel> FirstChannel(const ComPtr<IUnknown>& dtm)
{
    ComPtr<IFdtChannelCollection> channels;
    auto dtmChannel = dtm.As<IDtmChannel>();
    // Returns null if the object has no IDtmChannel, if GetChannels fails, or if it gives no
    // collection.
    if (!dtmChannel || FAILED(dtmChannel->GetChannels(channels.ReleaseAndGetAddressOf())) || !channels)
        return nullptr;
    // The collection is indexed by a VARIANT holding a 4-byte integer, and the first item is 1.
    // get_Item's result is not checked, so the returned channel may be null.
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    index.lVal = 1;
    ComPtr<IFdtChannel> channel;
    channels->get_Item(&index, channel.ReleaseAndGetAddressOf());
    return channel;
}

// A device DTM that holds its channel's communication interface, and with it
// the DTM object, until the answer to its connect comes: it waits there (on
// the DTM's event thread) until the frame has let the DTM object go, and
// then lets the channel go too, so the last DTM object goes on the event
// thread.
class LastHolderOfTheChannel final : public plat::com::ComObject<IFdtCommunicationEvents> {
public:
    // The shared future is taken from m_release at construction, so OnConnectResponse can wait on
    // it while FrameReleased sets the promise from another thread.
    explicit LastHolderOfTheChannel(ComPtr<IFdtCommunication> communication)
        : m_communication(std::move(communication)), m_released(m_release.get_future().share())
    {
    }

    HRESULT Connect(const std::u16string& request, VARIANT_BOOL* accepted)
    {
        // Passes itself as the event sink, so the answer comes back to OnConnectResponse, along
        // with a fixed id and the bus category of the request.
        return m_communication->ConnectRequest(this, Text(u"8F3B6D21-4C7A-4E59-9B0D-2A61C5E7F034"),
                                               Text(u"{036D1499-387B-11D4-86E1-00E0987270B9}"), Text(request),
                                               accepted);
    }
    // Ready when the answer has come; the device then waits for
    // FrameReleased.
    std::future<void> Answered() { return m_answered.get_future(); }
    void FrameReleased() { m_release.set_value(); }

    HRESULT OnAbort(BSTR) override { return S_OK; }
    // Runs on the DTM's event thread. It signals the answer, then waits up to 60 seconds for the
    // frame to let go. Only then does it drop the communication interface, which releases the last
    // reference to the DTM object on this thread.
    HRESULT OnConnectResponse(BSTR, BSTR) override
    {
        m_answered.set_value();
        m_released.wait_for(std::chrono::seconds(60));
        m_communication.Reset();
        return S_OK;
    }
    HRESULT OnDisconnectResponse(BSTR, BSTR) override { return S_OK; }
    HRESULT OnTransactionResponse(BSTR, BSTR) override { return S_OK; }

private:
    ComPtr<IFdtCommunication> m_communication;
    std::promise<void> m_answered;
    std::promise<void> m_release;
    std::shared_future<void> m_released;
};

// The last DTM object goes on the event thread, which starts a deferred stop. A hold keeps that
// stop's thread inside the module after the stop is done. CanUnloadNow must not say yes while that
// thread is still inside, or Unload would free code it is running.
TEST_F(Module, AFrameUnloadingAtOnceAfterTheLastObjectWentOnTheEventThreadWaitsForTheStopsThreadToLeaveTheModule)
{
    // The frame's thread is the window thread: the module's waits serve it.
    plat::ui::testing::UseOffscreenPlatform();
    // The test thread becomes the GUI thread, so calls sent with CallOnGuiThread run only when
    // this thread waits in the module's waits or pumps events.
    plat::ui::EnsureApplication();
    ASSERT_TRUE(plat::ui::IsGuiThread());
    fdtframe::DtmModule module;
    ASSERT_NE(module.Handle(), nullptr);

    // A DTM object with its communication set (offline: the machine has no
    // board), made through the loaded module's class factory.
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(module.CreateInstance(CLSID_QuamberGate, IID_IUnknown, reinterpret_cast<void**>(unknown.ReleaseAndGetAddressOf())),
              S_OK);
    auto dtm = unknown.As<IDtm>();
    auto persist = unknown.As<IPersistStreamInit>();
    ASSERT_TRUE(dtm && persist);
    // The object is set up in the order a frame uses: persistence, environment, init document,
    // user config. Then SetCommunication with null leaves it offline and gives it its own channel.
    ASSERT_EQ(persist->InitNew(), S_OK);
    ASSERT_TRUE(Flag([&](VARIANT_BOOL* r) { return dtm->Environment(Text(fdtframe::kSystemTag), frame_.Get(), r); }));
    ASSERT_TRUE(Flag([&](VARIANT_BOOL* r) { return dtm->InitNew(Text(coretest::kInitDocument), r); }));
    ASSERT_TRUE(Flag([&](VARIANT_BOOL* r) { return dtm->Config(Text(coretest::kUserDocument), r); }));
    ASSERT_TRUE(Flag([&](VARIANT_BOOL* r) { return dtm->SetCommunication(nullptr, r); }));
    auto communication = FirstChannel(unknown).As<IFdtCommunication>();
    ASSERT_TRUE(communication);
    // Adopt takes over the initial reference from new, so the object is freed when device goes.
    auto device = ComPtr<LastHolderOfTheChannel>::Adopt(new LastHolderOfTheChannel(std::move(communication)));

    // After the stop is done, its thread is held inside the module; there
    // it carries a look to the frame's thread: the look runs while the frame
    // waits in one of the module's waits, or once the frame has gone on.
    std::atomic<bool> frameHasTheAnswer{false};
    std::atomic<bool> answeredWhileHeld{false};
    std::atomic<bool> lookDone{false};
    std::promise<void> held;
    // Runs on the stop's thread at the hold point. It signals held, then looks on the GUI thread
    // whether the frame already has the unload answer. If it has, the module answered while this
    // thread was still inside.
    plat::fault::ScopedHold hold(kDeferredStopDoneHold, [&] {
        held.set_value();
        plat::ui::CallOnGuiThread([&] { answeredWhileHeld = frameHasTheAnswer.load(); });
        lookDone = true;
    });

    // A connect to an address no station has is answered on the event
    // thread, where the device lets the DTM object go after the frame did.
    std::future<void> answered = device->Answered();
    VARIANT_BOOL accepted = VARIANT_FALSE;
    // Bus address 200 has no station, and the connect is accepted and then answered on the event
    // thread. There the device blocks until FrameReleased.
    ASSERT_EQ(device->Connect(u"<FDT xmlns='x-schema:FDTProfibusDPV1CommunicationSchema.xml' "
                              u"xmlns:fdt='x-schema:FDTDataTypesSchema.xml'><ConnectRequest api='0' busAddress='200'/>"
                              u"</FDT>",
                              &accepted),
              S_OK);
    ASSERT_EQ(accepted, VARIANT_TRUE);
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The frame's release sequence: communication is prepared and released first, then the object
    // itself.
    EXPECT_TRUE(Flag([&](VARIANT_BOOL* r) { return dtm->PrepareToReleaseCommunication(r); }));
    EXPECT_TRUE(Flag([&](VARIANT_BOOL* r) { return dtm->ReleaseCommunication(r); }));
    EXPECT_TRUE(Flag([&](VARIANT_BOOL* r) { return dtm->PrepareToRelease(r); }));
    // Every reference the frame holds is dropped before FrameReleased, so the device's reference
    // is the last one.
    persist.Reset();
    dtm.Reset();
    unknown.Reset();
    device->FrameReleased();
    // Held is set only once the stop is done and its thread has reached the hold.
    ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

    // The frame asks at once and, told yes, frees the module at once.
    const HRESULT answer = module.CanUnloadNow();
    frameHasTheAnswer = true;
    if (answer == S_OK)
        module.Unload();
    // Pumping lets the look run if the module did not wait, so the test always ends and can report
    // the failure.
    ASSERT_TRUE(plat::ui::PumpEventsUntil([&] { return lookDone.load(); }, 60000));
    EXPECT_EQ(answer, S_OK);
    EXPECT_FALSE(answeredWhileHeld) << "the module was let go while its stop's thread still ran its code";
}

// CanUnloadNow says yes only when no object made by the class factory is alive and no LockServer
// lock is held. A lock counts even after the factory that took it is released, and a later factory
// can free it. A class the module does not serve gets CLASS_E_CLASSNOTAVAILABLE.
TEST_F(Module, TheModuleMayGoOnlyWhenNoObjectAndNoLockIsLeft)
{
    fdtframe::DtmModule module;
    ASSERT_EQ(module.CanUnloadNow(), S_OK);
    ComPtr<IUnknown> gate;
    ASSERT_EQ(module.CreateInstance(CLSID_QuamberGate, IID_IUnknown, reinterpret_cast<void**>(gate.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    gate.Reset();
    EXPECT_EQ(module.CanUnloadNow(), S_OK);

    ComPtr<IQuamberUserInterface> control;
    ASSERT_EQ(module.CreateInstance(CLSID_QuamberLiveList, IQuamberUserInterface::Iid,
                                    reinterpret_cast<void**>(control.ReleaseAndGetAddressOf())),
              S_OK);
    TQuamberGUI kind{};
    ASSERT_EQ(control->get_Kind(&kind), S_OK);
    EXPECT_EQ(kind, QuamberGUILiveList);
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    control.Reset();

    ComPtr<IClassFactory> factory;
    ASSERT_EQ(module.GetClassObject(CLSID_QuamberGate, IID_PPV_ARGS(factory.ReleaseAndGetAddressOf())), S_OK);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory.Reset();
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
    ASSERT_EQ(module.GetClassObject(CLSID_QuamberGate, IID_PPV_ARGS(factory.ReleaseAndGetAddressOf())), S_OK);
    factory->LockServer(FALSE);
    factory.Reset();
    EXPECT_EQ(module.CanUnloadNow(), S_OK);

    void* nothing = nullptr;
    EXPECT_EQ(module.GetClassObject(CLSID_QuamberDataSet, IID_IClassFactory, &nothing), CLASS_E_CLASSNOTAVAILABLE);
}

struct ControlCase {
    const char* name;
    const CLSID* clsid;
    TQuamberGUI kind;
};
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class ModuleControls : public Module, public ::testing::WithParamInterface<ControlCase> {};

// Each user interface class comes from the class factory as a control reporting its own kind. It
// also exposes the interface a frame hosts controls through.
TEST_P(ModuleControls, TheClassFactoryMakesTheControl)
{
    fdtframe::DtmModule module;
    ComPtr<IQuamberUserInterface> control;
    ASSERT_EQ(module.CreateInstance(*GetParam().clsid, IQuamberUserInterface::Iid,
                                    reinterpret_cast<void**>(control.ReleaseAndGetAddressOf())),
              S_OK);
    TQuamberGUI kind{};
    ASSERT_EQ(control->get_Kind(&kind), S_OK);
    EXPECT_EQ(kind, GetParam().kind);
    EXPECT_TRUE(control.As<IDtmActiveXControl>());   // one a frame can host
}

INSTANTIATE_TEST_SUITE_P(
    Classes, ModuleControls,
    ::testing::Values(ControlCase{"AboutBox", &CLSID_QuamberAboutBox, QuamberGUIAboutBox},
                      ControlCase{"KolmagateView", &CLSID_QuamberKolmagateView, QuamberGUIKolmagateView},
                      ControlCase{"BusConfiguration", &CLSID_QuamberBusConfiguration, QuamberGUIBusConfiguration},
                      ControlCase{"EditAddresses", &CLSID_QuamberEditAddresses, QuamberGUIEditAddresses},
                      ControlCase{"LiveList", &CLSID_QuamberLiveList, QuamberGUILiveList},
                      ControlCase{"QueryAddress", &CLSID_QuamberQueryAddress, QuamberGUIQueryAddress},
                      ControlCase{"SetAddress", &CLSID_QuamberSetAddress, QuamberGUISetAddress}),
    plat::testing::CaseName());

// Loading the module registers its resources under the installed module path. The listed dialogs,
// HTML and GIF data and menus must all be found there.
TEST_F(Module, AttachRegistersTheControlsResourcesUnderTheModulesPath)
{
    fdtframe::DtmModule module;
    const HINSTANCE resources = plat::ui::FindResourceModule(fdtframe::kInstalledModule);
    ASSERT_NE(resources, nullptr);
    for (UINT dialog : {104u, 106u, 108u, 113u, 114u, 117u, 120u, 122u})
        EXPECT_NE(plat::ui::FindDialogTemplate(resources, dialog), nullptr) << dialog;
    EXPECT_NE(plat::ui::FindData(resources, "HTML", 109), nullptr);
    EXPECT_NE(plat::ui::FindData(resources, "GIF", 110), nullptr);
    for (UINT menu : {119u, 124u})
        EXPECT_NE(plat::ui::FindMenuTemplate(resources, menu), nullptr) << menu;
}

// Only registration makes creation through COM work. Removing the language file makes creation
// fail, with no object or lock left behind, and reinstalling it makes creation work again.
TEST_F(Module, AFrameCreatesTheDtmThroughTheRegistryAndNeedsTheLanguageFile)
{
    fdtframe::DtmModule module;
    ASSERT_EQ(module.RegisterServer(), S_OK);
    ComPtr<IUnknown> gate;
    ASSERT_EQ(CoCreateInstance(CLSID_QuamberGate, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(gate.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_TRUE(gate.As<ISupportErrorInfo>());
    EXPECT_TRUE(gate.As<IQuamberGate5>());
    gate.Reset();

    std::filesystem::remove(plat::MapWindowsPath(plat::Utf16ToUtf8(
        std::u16string(languageFile_.c_str(), languageFile_.GetLength()))));
    const HRESULT failed = CoCreateInstance(CLSID_QuamberGate, nullptr, CLSCTX_ALL, IID_IUnknown,
                                            reinterpret_cast<void**>(gate.ReleaseAndGetAddressOf()));
    EXPECT_TRUE(FAILED(failed));
    EXPECT_EQ(module.CanUnloadNow(), S_OK);   // nothing was left half made
    xmltesting::InstallLanguageFile();
    EXPECT_EQ(CoCreateInstance(CLSID_QuamberGate, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(gate.ReleaseAndGetAddressOf())),
              S_OK);
    gate.Reset();
    // Unregisters so later tests start without the classes.
    ASSERT_EQ(module.UnregisterServer(), S_OK);
}

} // namespace
