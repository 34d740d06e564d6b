// The gate interface as the DTM's controls use it, on the test frame: a
// control registering and reading the device DTMs below the channel,
// setting a device's address, opening other controls with parameters,
// messages through the frame's dialog, and the values and refusals of the
// other methods with the error information they leave.
#include "Quamber/Core/tests/GateSupport.h"

#include "Quamber/Framework/CmSafeArray.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace coretest;
using fdtframe::Behaviour;
using fdtframe::DeviceParameterDocument;
using fdtframe::DeviceParameters;
using fdtframe::DeviceVersion;
using fdtframe::FakeControl;
using fdtframe::FakeDeviceDtm;
using fdtframe::FrameInterface;

// Copies the BSTR, frees it and sets the variable to null, so the same variable can be passed as
// an out-parameter again without being freed twice.
std::u16string Take(BSTR& text)
{
    std::u16string result = fdtframe::Text(text);
    SysFreeString(text);
    text = nullptr;
    return result;
}

// The calling thread's error information.
struct ErrorReport {
    // Stays false when the thread has no error object; the other fields then keep their defaults.
    bool present = false;
    GUID iid{};
    std::u16string source;
    std::u16string description;
};
// GetErrorInfo hands the thread's error object to the caller and clears it, so each report can be
// read once. A second call made without a new failure in between finds nothing.
ErrorReport TakeErrorInfo()
{
    ErrorReport report;
    IErrorInfo* info = nullptr;
    // GetErrorInfo returns S_FALSE and a null pointer when no error object is set.
    if (GetErrorInfo(0, &info) != S_OK || !info)
        return report;
    report.present = true;
    info->GetGUID(&report.iid);
    BSTR text = nullptr;
    // Take nulls text, so GetDescription below writes into a variable that no longer owns a
    // string.
    info->GetSource(&text);
    report.source = Take(text);
    info->GetDescription(&text);
    report.description = Take(text);
    // Releases the reference that GetErrorInfo handed over.
    info->Release();
    return report;
}

class GateControls : public Gate {
protected:
    // All gate calls go through the newest interface. The error information still names the
    // interface that declares each method, such as IQuamberGate, IQuamberGate2 or IQuamberGate3.
    ComPtr<IQuamberGate5> GateOf(Dtm& d) { return d.unknown.As<IQuamberGate5>(); }

    // The frame lists the fake as a child under systemTag. The returned pointer lets a test read
    // the parameters the gate writes back into it.
    ComPtr<FakeDeviceDtm> AddDevice(const std::u16string& systemTag, const DeviceParameters& parameters)
    {
        // Adopt takes over the reference that new creates, so the fake is released with the last
        // ComPtr.
        auto device = ComPtr<FakeDeviceDtm>::Adopt(new FakeDeviceDtm(log_, DeviceParameterDocument(parameters)));
        frame_->AddChild(systemTag, static_cast<IDtmParameter*>(device.Get()));
        return device;
    }
    ComPtr<FakeControl> NewControl(TQuamberGUI kind, int number = 1)
    {
        // The id is a fixed prefix plus the one character u'0' + number. For example, number 3
        // gives "…A0003", as the close requests below expect. Only 0 to 9 yield a digit.
        std::u16string id = u"6B0DB84C-1D54-4B2E-9B5A-0C8B2A1A000" + std::u16string(1, char16_t(u'0' + number));
        return ComPtr<FakeControl>::Adopt(new FakeControl(id, kind));
    }
};

// ---- the child DTMs ----

TEST_F(GateControls, AControlRegistersReadsTheDevicesBelowTheChannelAndSetsAnAddress)
{
    // A default DeviceVersion makes the fake report its own name, version and vendor, which are
    // read back below together with address 3.
    AddDevice(u"Slave_3", {.tag = u"Pump 3", .busAddress = 3, .version = DeviceVersion{}});
    // Bus address -1 is read back as "no address". A version that has only a name yields empty
    // version and vendor texts.
    auto valve = AddDevice(u"Slave_X", {.tag = u"Valve",
                                        .busAddress = -1,
                                        .withInternalTopology = true,
                                        .version = DeviceVersion{u"Valve DTM", std::nullopt, std::nullopt}});
    Dtm& d = Configured();
    auto gate = GateOf(d);
    auto control = NewControl(QuamberGUIEditAddresses);
    // Cleared so that the count below sees only the notification caused by the registration.
    log_.Clear();
    // Registration marks the kind open in the gate's environment and tells the frame once through
    // OnFunctionChanged.
    ASSERT_EQ(gate->RegisterGUI(control.Get()), S_OK);
    EXPECT_TRUE(d.gate->GetEnvironment()->IsGUIOpen(QuamberGUIEditAddresses));
    EXPECT_EQ(log_.Count("OnFunctionChanged"), 1u);

    SAFEARRAY* tags = nullptr;
    ASSERT_EQ(gate->get_ChildSystemTags(&tags), S_OK);
    ASSERT_NE(tags, nullptr);
    CCmSafeArray array;
    array.Attach(tags);
    ASSERT_EQ(array.GetElementCount(0), 2u);
    std::vector<std::u16string> listed;
    // SafeArrayGetElement hands out a copy of each BSTR, which Take frees.
    for (LONG i = 0; i < 2; ++i) {
        BSTR tag = nullptr;
        ASSERT_EQ(SafeArrayGetElement(array.GetSafeArray(), &i, &tag), S_OK);
        listed.push_back(Take(tag));
    }
    // The children come back under the system tags they were added with, here in the order they
    // were added.
    EXPECT_EQ(listed, (std::vector<std::u16string>{u"Slave_3", u"Slave_X"}));

    BSTR tag = nullptr, name = nullptr, version = nullptr, vendor = nullptr;
    VARIANT_BOOL haveAddress = VARIANT_FALSE;
    // Preset to 99 so the Slave_X query can show that the address is left alone when the child has
    // none.
    ULONG address = 99;
    ASSERT_EQ(gate->GetChildInfo(Text(u"Slave_3"), &tag, &name, &version, &vendor, &haveAddress, &address), S_OK);
    EXPECT_EQ(Take(tag), u"Pump 3");
    EXPECT_EQ(Take(name), u"Fake Device");
    EXPECT_EQ(Take(version), u"1.0");
    EXPECT_EQ(Take(vendor), u"Corvane");
    EXPECT_EQ(haveAddress, VARIANT_TRUE);
    EXPECT_EQ(address, 3u);

    // Set back to 99 because the Slave_3 query wrote 3.
    address = 99;
    ASSERT_EQ(gate->GetChildInfo(Text(u"Slave_X"), &tag, &name, &version, &vendor, &haveAddress, &address), S_OK);
    EXPECT_EQ(Take(tag), u"Valve");
    EXPECT_EQ(Take(name), u"Valve DTM");
    EXPECT_EQ(Take(version), u"");
    EXPECT_EQ(Take(vendor), u"");
    EXPECT_EQ(haveAddress, VARIANT_FALSE);
    EXPECT_EQ(address, 99u);

    // BusInformation goes in front of InternalTopology, with an empty
    // configuration part beside the new address.
    ASSERT_EQ(gate->SetChildAddress(Text(u"Slave_X"), 17), S_OK);
    // Parameters() returns the document that SetChildAddress wrote into the valve fake.
    const std::u16string written = valve->Parameters();
    const size_t bus = written.find(u"<BusInformation>");
    ASSERT_NE(bus, std::u16string::npos);
    EXPECT_LT(bus, written.find(u"<InternalTopology"));
    EXPECT_NE(written.find(u"busMasterConfigurationPart=\"\""), std::u16string::npos);
    ASSERT_EQ(gate->GetChildInfo(Text(u"Slave_X"), &tag, &name, &version, &vendor, &haveAddress, &address), S_OK);
    EXPECT_EQ(haveAddress, VARIANT_TRUE);
    EXPECT_EQ(address, 17u);
    // Frees the four texts from the last GetChildInfo.
    for (BSTR* text : {&tag, &name, &version, &vendor})
        Take(*text);
    // Every child DTM the gate fetched from the frame was handed back again.
    EXPECT_EQ(log_.Count("GetDtmForSystemTag"), log_.Count("ReleaseDtmForSystemTag"));

    // Unregistering the only registration closes the kind.
    EXPECT_EQ(gate->UnregisterGUI(control.Get()), S_OK);
    EXPECT_FALSE(d.gate->GetEnvironment()->IsGUIOpen(QuamberGUIEditAddresses));
}

TEST_F(GateControls, ChildInfoThatCannotBeReadLeavesNoTextsAndReportsForTheGate)
{
    // The version has no name, which makes GetChildInfo fail.
    AddDevice(u"Nameless", {.version = DeviceVersion{std::nullopt, u"1.0", u"Corvane"}});
    Dtm& d = Configured();
    auto gate = GateOf(d);
    // tag and name start with real strings. The copies in stale let the test free them after the
    // call has overwritten the outputs with null.
    BSTR tag = SysAllocString(u"stale"), name = SysAllocString(u"stale");
    BSTR version = nullptr, vendor = nullptr;
    BSTR stale[2] = {tag, name};
    VARIANT_BOOL haveAddress = VARIANT_FALSE;
    ULONG address = 0;
    EXPECT_EQ(gate->GetChildInfo(Text(u"Nameless"), &tag, &name, &version, &vendor, &haveAddress, &address),
              E_UNEXPECTED);
    EXPECT_EQ(tag, nullptr);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(version, nullptr);
    EXPECT_EQ(vendor, nullptr);
    // The failure leaves error information naming IQuamberGate with the source "Quamber.Gate".
    const ErrorReport report = TakeErrorInfo();
    EXPECT_TRUE(report.present);
    EXPECT_EQ(report.iid, IQuamberGate::Iid);
    EXPECT_EQ(report.source, u"Quamber.Gate");
    for (BSTR s : stale)
        SysFreeString(s);

    // A null address pointer is refused with E_POINTER.
    EXPECT_EQ(gate->GetChildInfo(Text(u"Nameless"), &tag, &name, &version, &vendor, &haveAddress, nullptr), E_POINTER);
    // A system tag that no child carries gives E_INVALIDARG.
    EXPECT_EQ(gate->SetChildAddress(Text(u"Nobody"), 4), E_INVALIDARG);
    SAFEARRAY* tags = nullptr;
    EXPECT_EQ(gate->get_ChildSystemTags(nullptr), E_POINTER);
    // Once the only child is removed, the listing succeeds with a null array rather than an empty
    // one.
    d.gate->ChildRemoved(Cm(u"Nameless"));
    EXPECT_EQ(gate->get_ChildSystemTags(&tags), S_OK);
    EXPECT_EQ(tags, nullptr);
}

// ---- opening, closing and registering controls ----

struct OpenCase {
    TQuamberGUI kind;
    // The functionId that the frame's open request must carry for this kind.
    LONG functionId;
};
// Gives gtest a readable description of each parameter.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << "Kind" << c.kind; }

class GateOpenGUI : public GateControls, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(GateOpenGUI, AsksTheFrameForTheKindsFunctionAndKeepsTheParametersForIt)
{
    Dtm& d = Configured();
    auto gate = GateOf(d);
    log_.Clear();
    // The kind is opened twice. Both requests reach the frame, but only the parameters of the
    // later call are kept.
    ASSERT_EQ(gate->OpenGUI(GetParam().kind, Text(u"first")), S_OK);
    ASSERT_EQ(gate->OpenGUI(GetParam().kind, Text(u"second")), S_OK);
    const auto calls = log_.CallsOf("OpenActiveXControlRequest");
    ASSERT_EQ(calls.size(), 2u);
    // The first request's XML must carry the attribute, e.g. functionId="2" for
    // QuamberGUISetAddress. The XML is printed when the check fails.
    EXPECT_NE(calls[0].xml.find(u"functionId=\"" + plat::Utf8ToUtf16(std::to_string(GetParam().functionId)) + u"\""),
              std::u16string::npos)
        << plat::Utf16ToUtf8(calls[0].xml);
    BSTR parameters = nullptr;
    // The stored parameters are handed out once; the next fetch gives an empty string.
    ASSERT_EQ(gate->FetchGUIParameters(GetParam().kind, &parameters), S_OK);
    EXPECT_EQ(Take(parameters), u"second");
    ASSERT_EQ(gate->FetchGUIParameters(GetParam().kind, &parameters), S_OK);
    EXPECT_EQ(Take(parameters), u"");
}

// Pairs each kind with the function id the frame must be asked to open.
INSTANTIATE_TEST_SUITE_P(Kinds, GateOpenGUI,
                         ::testing::Values(OpenCase{QuamberGUIBusConfiguration, 1}, OpenCase{QuamberGUISetAddress, 2},
                                           OpenCase{QuamberGUIEditAddresses, 3}, OpenCase{QuamberGUIAboutBox, 7},
                                           OpenCase{QuamberGUIQueryAddress, 8}, OpenCase{QuamberGUILiveList, 10},
                                           OpenCase{QuamberGUIKolmagateView, 11}),
                         plat::testing::CaseName());

TEST_F(GateControls, AnOpenGUIThatFailsKeepsNoParameters)
{
    Dtm& d = Configured();
    auto gate = GateOf(d);
    BSTR parameters = nullptr;
    // Kind value 7 is refused with error information of IQuamberGate3, and no parameters are
    // stored for it.
    EXPECT_EQ(gate->OpenGUI(static_cast<TQuamberGUI>(7), Text(u"x")), E_INVALIDARG);
    EXPECT_EQ(TakeErrorInfo().iid, IQuamberGate3::Iid);
    ASSERT_EQ(gate->FetchGUIParameters(static_cast<TQuamberGUI>(7), &parameters), S_OK);
    EXPECT_EQ(Take(parameters), u"");

    // When the frame refuses the open request, OpenGUI gives E_FAIL and again nothing is stored.
    frame_->Set(FrameInterface::ActiveX, Behaviour::Refusing);
    EXPECT_EQ(gate->OpenGUI(QuamberGUILiveList, Text(u"x")), E_FAIL);
    ASSERT_EQ(gate->FetchGUIParameters(QuamberGUILiveList, &parameters), S_OK);
    EXPECT_EQ(Take(parameters), u"");
    EXPECT_EQ(gate->FetchGUIParameters(QuamberGUILiveList, nullptr), E_POINTER);
}

TEST_F(GateControls, CloseGUIAsksTheFrameToCloseEveryControlOfThatKind)
{
    Dtm& d = Configured();
    auto gate = GateOf(d);
    auto first = NewControl(QuamberGUILiveList, 1);
    auto other = NewControl(QuamberGUIBusConfiguration, 2);
    auto second = NewControl(QuamberGUILiveList, 3);
    // The close test needs two controls of the kind plus one of another kind, which must get no
    // close request.
    for (auto* control : {first.Get(), other.Get(), second.Get()})
        ASSERT_EQ(gate->RegisterGUI(control), S_OK);
    log_.Clear();
    // CloseGUI asks the frame once per registered control of that kind, here for the first and
    // then the second, by control id.
    ASSERT_EQ(gate->CloseGUI(QuamberGUILiveList), S_OK);
    const auto calls = log_.CallsOf("CloseActiveXControlRequest");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arguments[0], u"6B0DB84C-1D54-4B2E-9B5A-0C8B2A1A0001");
    EXPECT_EQ(calls[1].arguments[0], u"6B0DB84C-1D54-4B2E-9B5A-0C8B2A1A0003");
    // They leave the list only as they unregister.
    EXPECT_TRUE(d.gate->GetEnvironment()->IsGUIOpen(QuamberGUILiveList));

    // When one of the controls cannot report its kind, CloseGUI returns that control's failure
    // code.
    second->FailKind(E_ACCESSDENIED);
    EXPECT_EQ(gate->CloseGUI(QuamberGUILiveList), E_ACCESSDENIED);
}

TEST_F(GateControls, AKindStaysOpenUntilItsLastRegistrationIsGone)
{
    Dtm& d = Configured();
    auto gate = GateOf(d);
    auto control = NewControl(QuamberGUISetAddress);
    auto stranger = NewControl(QuamberGUISetAddress, 2);
    // Reads from the environment whether the SetAddress kind counts as open.
    const auto open = [&] { return d.gate->GetEnvironment()->IsGUIOpen(QuamberGUISetAddress); };
    ASSERT_EQ(gate->RegisterGUI(control.Get()), S_OK);
    // Registrations are counted per control, so the same control registered twice needs two
    // unregistrations before the kind closes.
    ASSERT_EQ(gate->RegisterGUI(control.Get()), S_OK);
    // A control that was never registered is refused with E_INVALIDARG.
    EXPECT_EQ(gate->UnregisterGUI(stranger.Get()), E_INVALIDARG);
    EXPECT_EQ(gate->UnregisterGUI(control.Get()), S_OK);
    EXPECT_TRUE(open());
    // HasOpenGUI is true while any kind has a registration left.
    EXPECT_TRUE(d.gate->HasOpenGUI());
    EXPECT_EQ(gate->UnregisterGUI(control.Get()), S_OK);
    EXPECT_FALSE(open());
    EXPECT_FALSE(d.gate->HasOpenGUI());
    // A third unregistration finds nothing left to remove.
    EXPECT_EQ(gate->UnregisterGUI(control.Get()), E_INVALIDARG);
    EXPECT_EQ(gate->RegisterGUI(nullptr), E_POINTER);
    EXPECT_EQ(gate->UnregisterGUI(nullptr), E_POINTER);

    // A control that cannot tell its kind stays registered.
    control->FailKind(E_ACCESSDENIED);
    EXPECT_EQ(gate->RegisterGUI(control.Get()), E_ACCESSDENIED);
    EXPECT_TRUE(d.gate->HasOpenGUI());
    // Unregistering also asks the control for its kind, so it fails with the same code. Once the
    // kind is readable again, the entry left by the failed registration is removed.
    EXPECT_EQ(gate->UnregisterGUI(control.Get()), E_ACCESSDENIED);
    control->FailKind(S_OK);
    EXPECT_EQ(gate->UnregisterGUI(control.Get()), S_OK);
}

// ---- messages ----

struct MessageCase {
    const char* name;
    // The type, buttons and default button passed to ShowMessage.
    ULONG type, buttons, defaultButton;
    // The answer the fake frame's dialog gives; {} means it gives none.
    fdtframe::DialogAnswer answer;
    HRESULT code;
    // The expected status and button outputs, checked only when code is S_OK.
    ULONG status, button;
};
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class GateShowMessage : public GateControls, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(GateShowMessage, GoesThroughTheFramesDialog)
{
    const MessageCase& c = GetParam();
    Dtm& d = Configured();
    auto gate = GateOf(d);
    // Must be set before the call, because the gate reads the frame's answer during ShowMessage.
    frame_->SetDialogAnswer(c.answer);
    log_.Clear();
    // Preset to 99 so that an output the gate never writes would fail the comparison.
    ULONG status = 99, button = 99;
    EXPECT_EQ(gate->ShowMessage(Text(u"Title"), c.type, Text(u"Line & text"), c.buttons, c.defaultButton, &status,
                                &button),
              c.code);
    // Refused inputs must not reach the frame: no UserDialog call may be logged.
    if (c.code != S_OK) {
        EXPECT_EQ(log_.Count("UserDialog"), 0u);
        return;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(button, c.button);
    const auto calls = log_.CallsOf("UserDialog");
    ASSERT_EQ(calls.size(), 1u);
    // The dialog is addressed with the DTM's own system tag.
    EXPECT_EQ(calls[0].arguments[0], fdtframe::kSystemTag);
    EXPECT_NE(calls[0].xml.find(u"title=\"Title\""), std::u16string::npos);
    // The message text is escaped into the dialog XML, so "&" arrives as "&amp;".
    EXPECT_NE(calls[0].xml.find(u"Line &amp; text"), std::u16string::npos);
}

// With no answer from the frame, status is 3 and the button depends on the inputs; for example,
// type 2, buttons 5 and default 5 give button 6. Type 4, buttons 6, and defaults 7, 9 and
// 0xFFFFFFFF are refused with E_INVALIDARG.
INSTANTIATE_TEST_SUITE_P(
    Cases, GateShowMessage,
    ::testing::Values(
        MessageCase{"NoAnswerDefaultYes", 2, 5, 5, {}, S_OK, 3, 6},
        MessageCase{"NoAnswerDefaultAbort", 0, 0, 0, {}, S_OK, 3, 1},
        MessageCase{"NoAnswerDefaultNo", 3, 4, 6, {}, S_OK, 3, 7},
        MessageCase{"FramesAnswer", 1, 2, 3, {u"denied", u"buttonCancel"}, S_OK, 1, 5},
        MessageCase{"FramesNoButton", 1, 1, 3, {u"systemResponse", u"nobutton"}, S_OK, 2, 0},
        MessageCase{"TypeOutsideItsTable", 4, 1, 3, {}, E_INVALIDARG, 0, 0},
        MessageCase{"ButtonsOutsideTheirTable", 1, 6, 3, {}, E_INVALIDARG, 0, 0},
        MessageCase{"DefaultSeven", 1, 1, 7, {}, E_INVALIDARG, 0, 0},
        MessageCase{"DefaultNine", 1, 1, 9, {}, E_INVALIDARG, 0, 0},
        MessageCase{"DefaultHuge", 1, 1, 0xFFFFFFFFu, {}, E_INVALIDARG, 0, 0}),
    plat::testing::CaseName());

TEST_F(GateControls, AMessageTheFrameCannotShowFailsWithTheFramesCode)
{
    Dtm& d = Configured();
    auto gate = GateOf(d);
    ULONG status = 0, button = 0;
    // The failure code of the frame's dialog is passed through unchanged.
    frame_->Set(FrameInterface::Dialog, Behaviour::Failing, E_ACCESSDENIED);
    EXPECT_EQ(gate->ShowMessage(Text(u"T"), 1, Text(u"M"), 1, 3, &status, &button), E_ACCESSDENIED);
    // When the frame offers no dialog interface, ShowMessage gives E_NOINTERFACE.
    frame_->Set(FrameInterface::Dialog, Behaviour::Absent);
    EXPECT_EQ(gate->ShowMessage(Text(u"T"), 1, Text(u"M"), 1, 3, &status, &button), E_NOINTERFACE);
    // A null status pointer is refused with E_POINTER.
    EXPECT_EQ(gate->ShowMessage(Text(u"T"), 1, Text(u"M"), 1, 3, nullptr, &button), E_POINTER);
}

// ---- the other values ----

TEST_F(GateControls, ChannelBoardsDataSetAndTextsBeforeAndAfterTheLifeCycle)
{
    // Create leaves the DTM before InitNew. The channel count is already 1, but channel 0 comes
    // back null until the DTM is configured.
    Dtm& d = Create();
    auto gate = GateOf(d);
    LONG count = 0;
    IQuamberChannel* channel = nullptr;
    IQuamberDataSet* dataSet = nullptr;
    EXPECT_EQ(gate->get_ChannelCount(&count), S_OK);
    EXPECT_EQ(count, 1);
    // Index 1 is outside the single channel and leaves error information of IQuamberGate.
    EXPECT_EQ(gate->get_Channel(1, &channel), E_INVALIDARG);
    EXPECT_EQ(TakeErrorInfo().iid, IQuamberGate::Iid);
    EXPECT_EQ(gate->get_Channel(0, &channel), S_OK);
    EXPECT_EQ(channel, nullptr);
    EXPECT_EQ(gate->get_DataSet(&dataSet), S_OK);
    EXPECT_EQ(dataSet, nullptr);
    ULONG context = 0;
    // Before configuration, BeginChanges and LockDataSet give E_POINTER, even though a valid
    // context pointer is passed.
    EXPECT_EQ(gate->BeginChanges(&context), E_POINTER);
    EXPECT_EQ(gate->LockDataSet(), E_POINTER);
    LONG role = 0;
    // Without a user, the role query fails with this code and a description under IQuamberGate3.
    EXPECT_EQ(gate->get_UserRole(&role), HResult(0xC2000301));
    const ErrorReport noUser = TakeErrorInfo();
    EXPECT_EQ(noUser.iid, IQuamberGate3::Iid);
    EXPECT_EQ(noUser.description, u"No user has been configured for the DTM yet.");

    // InitNew and Configure take the DTM to the configured state that the remaining checks need.
    EXPECT_EQ(d.persist->InitNew(), S_OK);
    Configure(d);
    ASSERT_EQ(gate->get_Channel(0, &channel), S_OK);
    ASSERT_NE(channel, nullptr);
    // The returned pointer is the gate's own channel, reached through its IQuamberChannel4 base.
    EXPECT_EQ(static_cast<IQuamberChannel*>(static_cast<IQuamberChannel4*>(d.gate->GetChannel().Get())), channel);
    // get_Channel and get_DataSet return references that the caller releases.
    channel->Release();
    ASSERT_EQ(gate->get_DataSet(&dataSet), S_OK);
    ASSERT_NE(dataSet, nullptr);
    dataSet->Release();
    EXPECT_EQ(gate->get_UserRole(&role), S_OK);
    EXPECT_EQ(role, 3);   // planning engineer
    LONG state = 0;
    EXPECT_EQ(gate->get_State(&state), S_OK);
    EXPECT_EQ(state, static_cast<LONG>(DTM_STATE_CONFIGURED));

    // There is one board, named "Board0". Index 1 and -1 both lie outside it and are refused.
    EXPECT_EQ(gate->get_BoardCount(&count), S_OK);
    EXPECT_EQ(count, 1);
    BSTR text = nullptr;
    EXPECT_EQ(gate->get_BoardName(0, &text), S_OK);
    EXPECT_EQ(Take(text), u"Board0");
    EXPECT_EQ(gate->get_BoardName(1, &text), E_INVALIDARG);
    EXPECT_EQ(gate->get_BoardName(-1, &text), E_INVALIDARG);
    IQuamberIOManager* manager = nullptr;
    ASSERT_EQ(gate->get_IOManager(&manager), S_OK);
    ASSERT_NE(manager, nullptr);
    ULONG boards = 0;
    // The IO manager counts one IO channel, matching the single board.
    EXPECT_EQ(manager->get_IOChannelCount(&boards), S_OK);
    EXPECT_EQ(boards, 1u);
    manager->Release();

    EXPECT_EQ(gate->GetSystemTag(&text), S_OK);
    EXPECT_EQ(Take(text), fdtframe::kSystemTag);
    EXPECT_EQ(gate->ResolveTextKey(Text(u"general_message_title"), &text), S_OK);
    EXPECT_FALSE(Take(text).empty());
    // A null key still succeeds and returns a string that must be freed.
    EXPECT_EQ(gate->ResolveTextKey(nullptr, &text), S_OK);
    Take(text);
    LONG language = 0;
    EXPECT_EQ(gate->GetLanguage(&language), S_OK);
    EXPECT_EQ(language, 1033);
    IFdtContainer* container = nullptr;
    ASSERT_EQ(gate->GetContainer(&container), S_OK);
    // The container handed out is the frame object itself, with a reference for the caller.
    EXPECT_EQ(container, static_cast<IFdtContainer*>(frame_.Get()));
    container->Release();
    VARIANT_BOOL enabled = VARIANT_FALSE;
    EXPECT_EQ(gate->get_DialogsEnabled(&enabled), S_OK);
    EXPECT_EQ(enabled, VARIANT_TRUE);
    // Turning private dialogs off through the DTM is seen by the gate.
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrivateDialogEnabled(VARIANT_FALSE, r); }));
    EXPECT_EQ(gate->get_DialogsEnabled(&enabled), S_OK);
    EXPECT_EQ(enabled, VARIANT_FALSE);
    TQuamberEnableState enableState = QuamberNotEnabled;
    EXPECT_EQ(gate->get_EnableState(&enableState), S_OK);
    EXPECT_EQ(enableState, QuamberGloballyEnabled);

    log_.Clear();
    // Once configured, BeginChanges gives a nonzero context. Ending it notifies the frame once,
    // and ending the same context again fails.
    ASSERT_EQ(gate->BeginChanges(&context), S_OK);
    EXPECT_NE(context, 0u);
    EXPECT_EQ(gate->EndChanges(context), S_OK);
    EXPECT_EQ(log_.Count("OnFunctionChanged"), 1u);
    EXPECT_NE(gate->EndChanges(context), S_OK);   // already ended
    EXPECT_EQ(gate->LockDataSet(), S_OK);
    EXPECT_EQ(gate->UnlockDataSet(), S_OK);
    EXPECT_EQ(gate->UnlockDataSet(), E_UNEXPECTED);   // not locked any more
}

TEST_F(GateControls, MethodsThatAreNotOfferedFailWithErrorInformationOfTheirInterface)
{
    Dtm& d = Configured();
    auto gate = GateOf(d);
    // SetGUIDisplayed gives E_NOTIMPL with error information of IQuamberGate. The two ActiveX
    // methods below report IQuamberGate2 instead.
    EXPECT_EQ(gate->SetGUIDisplayed(QuamberGUILiveList, VARIANT_TRUE), E_NOTIMPL);
    ErrorReport report = TakeErrorInfo();
    EXPECT_TRUE(report.present);
    EXPECT_EQ(report.iid, IQuamberGate::Iid);
    EXPECT_EQ(report.source, u"Quamber.Gate");
    EXPECT_EQ(gate->RegisterActiveX(Text(u"x")), E_NOTIMPL);
    EXPECT_EQ(TakeErrorInfo().iid, IQuamberGate2::Iid);
    EXPECT_EQ(gate->UnregisterActiveX(Text(u"x")), E_NOTIMPL);
    EXPECT_EQ(TakeErrorInfo().iid, IQuamberGate2::Iid);
}

TEST_F(GateControls, NullOutputsAreRefused)
{
    Dtm& d = Configured();
    auto gate = GateOf(d);
    // Each getter with only an output pointer must refuse null with E_POINTER. The name is printed
    // with any failure.
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> calls = {
        {"ChannelCount", [&] { return gate->get_ChannelCount(nullptr); }},
        {"Channel", [&] { return gate->get_Channel(0, nullptr); }},
        {"BoardCount", [&] { return gate->get_BoardCount(nullptr); }},
        {"BoardName", [&] { return gate->get_BoardName(0, nullptr); }},
        {"BeginChanges", [&] { return gate->BeginChanges(nullptr); }},
        {"SystemTag", [&] { return gate->GetSystemTag(nullptr); }},
        {"Container", [&] { return gate->GetContainer(nullptr); }},
        {"ResolveTextKey", [&] { return gate->ResolveTextKey(nullptr, nullptr); }},
        {"Language", [&] { return gate->GetLanguage(nullptr); }},
        {"DataSet", [&] { return gate->get_DataSet(nullptr); }},
        {"State", [&] { return gate->get_State(nullptr); }},
        {"UserRole", [&] { return gate->get_UserRole(nullptr); }},
        {"DialogsEnabled", [&] { return gate->get_DialogsEnabled(nullptr); }},
        {"IOManager", [&] { return gate->get_IOManager(nullptr); }},
        {"EnableState", [&] { return gate->get_EnableState(nullptr); }},
    };
    for (const auto& [name, call] : calls)
        EXPECT_EQ(call(), E_POINTER) << name;
}

TEST_F(GateControls, TheGateInterfacesAreAnsweredAndReportErrorInformation)
{
    Dtm& d = Create();
    auto support = d.unknown.As<ISupportErrorInfo>();
    // Every gate interface version, and IDispatch, must answer QueryInterface. Each pointer
    // obtained is released at once.
    for (const IID* iid : {&IQuamberGate::Iid, &IQuamberGate2::Iid, &IQuamberGate3::Iid, &IQuamberGate4::Iid,
                           &IQuamberGate5::Iid, &IID_IDispatch}) {
        void* p = nullptr;
        ASSERT_EQ(d.unknown->QueryInterface(*iid, &p), S_OK);
        static_cast<IUnknown*>(p)->Release();
    }
    // Error information is declared for the gate interfaces but not for IDispatch, which answers
    // S_FALSE.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IQuamberGate3::Iid), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
}

} // namespace
