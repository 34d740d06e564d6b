// The DTM object driven by the test frame through IPersistStreamInit and
// IDtm: the FDT life cycle end to end (going online on the fake I/O
// manager's boards), persistence, the result convention and the states each
// call accepts, a going-online that fails after its channel's run, the
// release with a channel that will not stop, and the gate's notices to its
// controls.
#include "Quamber/Core/ModuleResources.h"
#include "Quamber/Functions/FnNodes.h"
#include "Quamber/Core/tests/GateSupport.h"
#include "Quamber/Framework/CmToolkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

namespace {

using namespace coretest;
using fdtframe::Behaviour;
using fdtframe::FrameInterface;
using plat::com::ComPtr;

TEST_F(Gate, TheFrameDrivesTheLifeCycleOnlineAndBackAndASecondObjectLoadsTheSavedData)
{
    // Registers one child node with the frame before the object exists, so that the Environment
    // call below finds exactly one child system tag to read.
    frame_->AddChild(u"Slave_3", nullptr);
    Dtm& d = Create();
    EXPECT_EQ(d.State(), DTM_STATE_RELEASED);
    EXPECT_EQ(d.persist->InitNew(), S_OK);
    EXPECT_EQ(d.State(), DTM_STATE_NEW);
    // The channel exists from IPersistStreamInit::InitNew onward, in state 1, before the frame has
    // given any environment; the release below removes it again.
    ASSERT_TRUE(d.gate->GetChannel());

    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->Environment(Text(fdtframe::kSystemTag), frame_.Get(), r); }));
    EXPECT_EQ(d.State(), DTM_STATE_NEW_ENVIRONMENT);
    const CCmArray<CCmString> children = d.gate->GetChildSystemTags();
    ASSERT_EQ(children.GetCount(), 1u);
    EXPECT_EQ(Std(children.GetAt(0)), u"Slave_3");
    // The Environment call asks the frame for child nodes exactly once, and the path it asks for
    // is the frame's system tag followed by "/Channel".
    ASSERT_EQ(log_.CallsOf("GetChildNodes").size(), 1u);
    EXPECT_EQ(log_.CallsOf("GetChildNodes")[0].arguments[1], std::u16string(fdtframe::kSystemTag) + u"/Channel");

    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->InitNew(Text(kInitDocument), r); }));
    EXPECT_EQ(d.State(), DTM_STATE_INITIALIZED);
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->Config(Text(kUserDocument), r); }));
    EXPECT_EQ(d.State(), DTM_STATE_CONFIGURED);
    EXPECT_EQ(Std(d.gate->GetEnvironment()->GetUser()->GetInformation().userName), u"Engineer");
    BSTR functions = nullptr;
    // GetFunctions already answers in the configured state; its XML is searched as text for the
    // bus configuration entry rather than parsed.
    EXPECT_EQ(d.dtm->GetFunctions(Text(u"offline"), &functions), S_OK);
    EXPECT_NE(fdtframe::Text(functions).find(u"busconfig"), std::u16string::npos);
    SysFreeString(functions);

    // The board is named in capitals; its I/O channel is "Board0".
    EXPECT_EQ(d.gate->GetChannel()->put_BoardName(Text(u"BOARD0")), S_OK);
    // Clears the log so that the counts that follow cover only the going-online and not the calls
    // made while configuring.
    log_.Clear();
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->SetCommunication(nullptr, r); }));
    EXPECT_EQ(d.State(), DTM_STATE_ONLINE);
    EXPECT_TRUE(Board0().IsRunning());
    ASSERT_EQ(log_.CallsOf("OnOnlineStateChanged").size(), 1u);
    // The second argument of the notice is the online flag as text: "1" here on going online, "0"
    // when going offline in the test of a stop that fails.
    EXPECT_EQ(log_.CallsOf("OnOnlineStateChanged")[0].arguments[1], u"1");
    EXPECT_EQ(log_.Count("OnFunctionChanged"), 2u);   // communication set, online

    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToReleaseCommunication(r); }));
    EXPECT_EQ(d.State(), DTM_STATE_COMMUNICATION);
    // PrepareToReleaseCommunication stops the board and leaves state 6; ReleaseCommunication then
    // takes the object back to 5 without touching the board again.
    EXPECT_FALSE(Board0().IsRunning());
    EXPECT_EQ(log_.Count("OnPreparedToReleaseCommunication"), 1u);
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->ReleaseCommunication(r); }));
    EXPECT_EQ(d.State(), DTM_STATE_CONFIGURED);

    CCmComPtr<IStream> stream = EmptyStream();
    EXPECT_EQ(d.persist->Save(stream.Get(), TRUE), S_OK);
    const std::vector<uint8_t> saved = BytesOf(stream.Get());
    // A Save with fClearDirty TRUE clears the data set's modified flag, which Configure had set.
    EXPECT_FALSE(d.gate->GetDataSet()->IsModified());

    // Changed after the save, so these bytes no longer match the data set; the second object
    // checks below that it sees the saved default configuration, not this slot time.
    EXPECT_EQ(d.gate->GetChannel()->put_SlotTime(321), S_OK);
    log_.Clear();
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToRelease(r); }));
    // The release of a configured object asks the frame once to save before it reports that it is
    // prepared.
    EXPECT_EQ(log_.Count("SaveRequest"), 1u);
    EXPECT_EQ(log_.Count("OnPreparedToRelease"), 1u);
    EXPECT_EQ(d.State(), DTM_STATE_RELEASED);
    // After the release the gate holds neither channel nor data set; both were created by InitNew.
    EXPECT_FALSE(d.gate->GetChannel());
    EXPECT_FALSE(d.gate->GetDataSet());

    // A second object loads what the first saved.
    Dtm& second = Create();
    EXPECT_EQ(second.persist->Load(StreamOf(saved).Get()), S_OK);
    // Load alone takes a fresh object to state 3 (LOADED) instead of state 1, with the board name
    // as it was saved, capitals kept.
    EXPECT_EQ(second.State(), DTM_STATE_LOADED);
    CdsDataSetPtr loaded = second.gate->GetDataSet();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(Std(loaded->GetBoardName()), u"BOARD0");
    EXPECT_EQ(loaded->GetConfiguration(), GetDefaultBusParameters(ioBaudRate93k75));
    // A loaded object still needs Environment and Config; Configure skips DTMInit because the
    // state after Environment is not NEW_ENVIRONMENT.
    Configure(second);
    CCmComPtr<IStream> again = EmptyStream();
    EXPECT_EQ(second.persist->Save(again.Get(), FALSE), S_OK);
    // Saving the loaded record again gives the same bytes, so a load followed by a save is a
    // byte-for-byte round trip.
    EXPECT_EQ(BytesOf(again.Get()), saved);
}

TEST_F(Gate, ASecondObjectOnTheSameBoardStaysOfflineYetSetCommunicationSucceeds)
{
    Dtm& first = Configured();
    EXPECT_TRUE(first.Ok([&](VARIANT_BOOL* r) { return first.dtm->SetCommunication(nullptr, r); }));
    EXPECT_EQ(first.State(), DTM_STATE_ONLINE);

    Dtm& second = Configured();
    // The lower-case name matches the board the first object is running, since duplicates and the
    // fake's board lookup ignore case, as the capital "BOARD0" in the life-cycle test also shows.
    EXPECT_EQ(second.gate->GetChannel()->put_BoardName(Text(u"board0")), S_OK);
    log_.Clear();
    EXPECT_TRUE(second.Ok([&](VARIANT_BOOL* r) { return second.dtm->SetCommunication(nullptr, r); }));
    // The call reports TRUE, yet the object stays in state 6 and fires no online notice; the
    // refusal is visible only through the state.
    EXPECT_EQ(second.State(), DTM_STATE_COMMUNICATION);
    EXPECT_FALSE(second.gate->GetEnvironment()->IsBusy());
    EXPECT_EQ(log_.Count("OnOnlineStateChanged"), 0u);
    // E_ACCESSDENIED carries no text: nothing to show.
    EXPECT_EQ(log_.Count("UserDialog"), 0u);
    VARIANT_BOOL duplicate = VARIANT_FALSE;
    // The channel itself reports that another channel holds the same board name.
    EXPECT_EQ(second.gate->GetChannel()->IsDuplicateBoardName(&duplicate), S_OK);
    EXPECT_EQ(duplicate, VARIANT_TRUE);
}

TEST_F(Gate, GoingOnlineToABoardNobodyHasShowsTheErrorAndStaysInStateSix)
{
    Dtm& d = Configured();
    // No board of the fake I/O manager has this name, so the run cannot start.
    EXPECT_EQ(d.gate->GetChannel()->put_BoardName(Text(u"Board9")), S_OK);
    log_.Clear();
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->SetCommunication(nullptr, r); }));
    EXPECT_EQ(d.State(), DTM_STATE_COMMUNICATION);
    // Unlike the duplicate board, this failure carries a message, which reaches the frame as one
    // user dialog naming both the board and the channel.
    ASSERT_EQ(log_.CallsOf("UserDialog").size(), 1u);
    EXPECT_NE(log_.CallsOf("UserDialog")[0].xml.find(u"The board Board9 of channel Channel is not available."),
              std::u16string::npos);
    // Offline already: the release of communication only notifies.
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToReleaseCommunication(r); }));
    EXPECT_EQ(log_.Count("OnPreparedToReleaseCommunication"), 1u);
    EXPECT_EQ(d.State(), DTM_STATE_COMMUNICATION);
}

// Going online fails after the channel's run, in the End of the transition:
// the object goes back to state 6, and only a channel that this going-online
// started is stopped again (one that was running before is not this call's).
struct FailedEndCase {
    // Printed by PrintTo and used as the case's name in test output.
    const char* name;
    bool runningBefore;     // the channel was run before the frame's call
    HRESULT stopFailure;    // what the board answers to a stop
    // Counted over the whole call, including any stop made to undo the run.
    int stops;              // stops the board was asked for
    // Expected state of both the fake board and the gate's channel after the call.
    bool runningAfter;
};
// gtest prints a parameter through this overload, so a failing case shows its name instead of raw
// bytes.
void PrintTo(const FailedEndCase& c, std::ostream* os) { *os << c.name; }

// Installed as the environment's End probe: it is called with the name of the method ending, and
// it throws only for "EndGoOnline", so every other end passes unharmed.
void FailEndGoOnline(LPCWSTR method)
{
    // A bare code with no text, which is why no user dialog is expected below.
    if (std::u16string_view(method) == u"EndGoOnline")
        throw CCmCodeException(E_OUTOFMEMORY);
}

// The probe is installed through a static call, so TearDown resets it whatever point the test body
// reached, before the base fixture releases the objects.
class GateFailedEndGoOnline : public Gate, public ::testing::WithParamInterface<FailedEndCase> {
protected:
    void TearDown() override
    {
        CdtmEnvironment::SetEndProbe(nullptr);
        Gate::TearDown();
    }
};

TEST_P(GateFailedEndGoOnline, StopsOnlyTheChannelItStartedAndReturnsToStateSix)
{
    const FailedEndCase& c = GetParam();
    Dtm& d = Configured();
    // Runs the channel directly, outside the frame's calls, so the going-online finds it already
    // running and must not stop it.
    if (c.runningBefore)
        d.gate->GetChannel()->Run();
    // Set before the frame's call, so any stop that the failed End makes meets this answer.
    Board0().FailStop(c.stopFailure);
    log_.Clear();
    CdtmEnvironment::SetEndProbe(&FailEndGoOnline);
    // SetCommunication itself succeeds; going online fails in its End.
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->SetCommunication(nullptr, r); }));
    // Removed right after the call so that the later GoOnline is not failed by it too.
    CdtmEnvironment::SetEndProbe(nullptr);
    EXPECT_EQ(d.State(), DTM_STATE_COMMUNICATION);
    EXPECT_FALSE(d.gate->GetEnvironment()->IsBusy());
    EXPECT_EQ(log_.Count("OnOnlineStateChanged"), 0u);
    EXPECT_EQ(log_.Count("UserDialog"), 0u);   // a bare code: nothing to show
    // One run in every case: either the run at the start or the one made by going online, never
    // both, so a running channel is not run twice.
    EXPECT_EQ(Board0().Runs(), 1);
    EXPECT_EQ(Board0().Stops(), c.stops);
    EXPECT_EQ(Board0().IsRunning(), c.runningAfter);
    EXPECT_EQ(d.gate->GetChannel()->IsRunning(), c.runningAfter);

    // Nothing stands in the way of the next going-online.
    EXPECT_TRUE(d.gate->GoOnline());
    EXPECT_EQ(d.State(), DTM_STATE_ONLINE);
    EXPECT_TRUE(Board0().IsRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateFailedEndGoOnline,
    ::testing::Values(FailedEndCase{"StartedByTheCall", false, S_OK, 1, false},
                      FailedEndCase{"RunningBefore", true, S_OK, 0, true},
                      // The stop's failure is only traced: the End's is the one reported.
                      FailedEndCase{"StartedAndWillNotStop", false, E_FAIL, 1, true}),
    plat::testing::CaseName());

TEST_F(Gate, SetLanguageFiresLanguageChangedToTheSinksOfBothInterfaces)
{
    Dtm& d = Configured();
    // The same recording sink is advised on both event interfaces, so each event arrives twice,
    // once per interface.
    AdviseBoth(d);
    VARIANT_BOOL exact = VARIANT_FALSE;
    EXPECT_EQ(d.dtm->SetLanguage(1031, &exact), S_OK);
    EXPECT_EQ(exact, VARIANT_TRUE);
    const auto calls = log_.CallsOf("LanguageChanged");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arguments[0], u"1031");
    EXPECT_EQ(calls[1].arguments[0], u"1031");

    EXPECT_EQ(d.dtm->SetLanguage(0x0C07, &exact), S_OK);   // German (Austria): primary language
    EXPECT_EQ(exact, VARIANT_FALSE);
    // 0x0C07 has primary language 0x07; the object settles on 1031 = 0x0407, the same primary
    // language, and reports FALSE because it is not the exact one asked for.
    EXPECT_EQ(log_.CallsOf("LanguageChanged").back().arguments[0], u"1031");

    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->SetCommunication(nullptr, r); }));
    EXPECT_EQ(d.dtm->SetLanguage(1033, &exact), S_OK);   // online: refused
    EXPECT_EQ(exact, VARIANT_FALSE);
    // Two events per accepted call: two for 1031 and two for 0x0C07; the call made while online
    // fires none.
    EXPECT_EQ(log_.Count("LanguageChanged"), 4u);
}

// Each call in a state it does not accept: FALSE with S_OK, the state kept.
struct StateCase {
    const char* name;
    ULONG state;   // reached with the frame's calls before
    // Each case's lambda captures nothing, so it converts to this plain function pointer.
    HRESULT (*call)(IDtm&, VARIANT_BOOL*);
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class GateWrongState : public Gate, public ::testing::WithParamInterface<StateCase> {};

TEST_P(GateWrongState, FailsWithFalseAndKeepsTheState)
{
    const StateCase& c = GetParam();
    // Reach builds the state with the frame's own calls; for state 6 it makes board 0 refuse to
    // run first.
    Dtm& d = Reach(c.state);
    const ULONG before = d.State();
    // Preset to TRUE so that the FALSE expected below proves the call wrote the flag.
    VARIANT_BOOL result = VARIANT_TRUE;
    EXPECT_EQ(c.call(*d.dtm.Get(), &result), S_OK);
    EXPECT_EQ(result, VARIANT_FALSE);
    EXPECT_EQ(d.State(), before);
    EXPECT_FALSE(d.gate->GetEnvironment()->IsBusy());
}

// The numbers in the case names pair with the values as follows: 1 NEW, 2 NEW_ENVIRONMENT, 5
// CONFIGURED, 6 COMMUNICATION, 8 ONLINE and 10 DELETED; InitNewTwice starts from INITIALIZED.
INSTANTIATE_TEST_SUITE_P(
    Cases, GateWrongState,
    ::testing::Values(
        StateCase{"PrepareToReleaseInState6", DTM_STATE_COMMUNICATION,
                  [](IDtm& d, VARIANT_BOOL* r) { return d.PrepareToRelease(r); }},
        StateCase{"PrepareToReleaseInState8", DTM_STATE_ONLINE,
                  [](IDtm& d, VARIANT_BOOL* r) { return d.PrepareToRelease(r); }},
        StateCase{"PrepareToReleaseCommunicationInState5", DTM_STATE_CONFIGURED,
                  [](IDtm& d, VARIANT_BOOL* r) { return d.PrepareToReleaseCommunication(r); }},
        StateCase{"ConfigInState2", DTM_STATE_NEW_ENVIRONMENT,
                  [](IDtm& d, VARIANT_BOOL* r) { return d.Config(Text(kUserDocument), r); }},
        StateCase{"InitNewTwice", DTM_STATE_INITIALIZED,
                  [](IDtm& d, VARIANT_BOOL* r) { return d.InitNew(Text(kInitDocument), r); }},
        StateCase{"SetCommunicationInState1", DTM_STATE_NEW,
                  [](IDtm& d, VARIANT_BOOL* r) { return d.SetCommunication(nullptr, r); }},
        StateCase{"SetLanguageInState2", DTM_STATE_NEW_ENVIRONMENT,
                  [](IDtm& d, VARIANT_BOOL* r) { return d.SetLanguage(1033, r); }},
        StateCase{"PrivateDialogEnabledInState2", DTM_STATE_NEW_ENVIRONMENT,
                  [](IDtm& d, VARIANT_BOOL* r) { return d.PrivateDialogEnabled(VARIANT_TRUE, r); }},
        StateCase{"ReleaseCommunicationInState5", DTM_STATE_CONFIGURED,
                  [](IDtm& d, VARIANT_BOOL* r) { return d.ReleaseCommunication(r); }},
        StateCase{"PrepareToDeleteInState10", DTM_STATE_DELETED,
                  [](IDtm& d, VARIANT_BOOL* r) { return d.PrepareToDelete(r); }}),
    plat::testing::CaseName());

struct InitCase {
    const char* name;
    std::u16string document;
};
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class GateInitNew : public Gate, public ::testing::WithParamInterface<InitCase> {};

// The refused document must leave state 2 and a free environment, so the valid document given next
// is still accepted.
TEST_P(GateInitNew, ADocumentForAnotherDeviceTypeIsRefusedInState2)
{
    Dtm& d = Create();
    EXPECT_EQ(d.persist->InitNew(), S_OK);
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->Environment(Text(fdtframe::kSystemTag), frame_.Get(), r); }));
    EXPECT_FALSE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->InitNew(Text(GetParam().document), r); }));
    EXPECT_EQ(d.State(), DTM_STATE_NEW_ENVIRONMENT);
    EXPECT_FALSE(d.gate->GetEnvironment()->IsBusy());
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->InitNew(Text(kInitDocument), r); }));
}

// The text must contain from: if find returned npos, std::u16string::replace would throw
// std::out_of_range.
std::u16string Replaced(std::u16string text, const std::u16string& from, const std::u16string& to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateInitNew,
    ::testing::Values(InitCase{"NameInOtherCase", Replaced(kInitDocument, u"Quamber DPV1", u"quamber dpv1")},
                      InitCase{"OtherBusCategory",
                               Replaced(kInitDocument, u"036D1499", u"036D1498")},
                      InitCase{"NoBusCategory",
                               Replaced(kInitDocument,
                                        u"<fdt:BusCategory busCategory='036D1499-387B-11D4-86E1-00E0987270B9'/>", u"")},
                      InitCase{"NotADocument", u"<FDT"}),
    plat::testing::CaseName());

TEST_F(Gate, ConfigTakesTheOptionalAttributesAsAbsentButNeedsTheUserName)
{
    Dtm& d = Create();
    EXPECT_EQ(d.persist->InitNew(), S_OK);
    // A null system tag is accepted by Environment, as an empty tag.
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->Environment(nullptr, frame_.Get(), r); }));   // empty tag
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->InitNew(Text(kInitDocument), r); }));
    EXPECT_FALSE(d.Ok([&](VARIANT_BOOL* r) {
        return d.dtm->Config(Text(Replaced(kUserDocument, u"userName='Engineer' ", u"")), r);
    }));
    // A Config refused for its missing userName leaves the object in state 4, so the full document
    // can still follow.
    EXPECT_EQ(d.State(), DTM_STATE_INITIALIZED);
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->Config(Text(kUserDocument), r); }));
    // The attributes left out of the user document come back as false flags and empty strings, not
    // as failures.
    const TdtmUserInformation user = d.gate->GetEnvironment()->GetUser()->GetInformation();
    EXPECT_EQ(Std(user.projectName), u"Plant");
    EXPECT_EQ(user.userLevel, DTM_USER_PLANNING_ENGINEER);
    EXPECT_FALSE(user.oemService);
    EXPECT_FALSE(user.administrator);
    EXPECT_EQ(Std(user.loginTime), u"");
    EXPECT_EQ(Std(user.sessionDescription), u"");
}

TEST_F(Gate, NullResultPointersAreTheOnlyFailuresReturnedAsHresult)
{
    Dtm& d = Configured();
    // Each call is handed a null result pointer and returns E_POINTER rather than S_OK with FALSE.
    EXPECT_EQ(d.dtm->Environment(nullptr, frame_.Get(), nullptr), E_POINTER);
    EXPECT_EQ(d.dtm->InitNew(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(d.dtm->Config(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(d.dtm->SetCommunication(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(d.dtm->PrepareToRelease(nullptr), E_POINTER);
    EXPECT_EQ(d.dtm->PrepareToReleaseCommunication(nullptr), E_POINTER);
    EXPECT_EQ(d.dtm->ReleaseCommunication(nullptr), E_POINTER);
    EXPECT_EQ(d.dtm->PrepareToDelete(nullptr), E_POINTER);
    EXPECT_EQ(d.dtm->SetLanguage(1033, nullptr), E_POINTER);
    EXPECT_EQ(d.dtm->GetFunctions(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(d.dtm->InvokeFunctionRequest(nullptr, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(d.dtm->PrivateDialogEnabled(VARIANT_TRUE, nullptr), E_POINTER);
    // None of these failures moves the state or leaves the environment busy.
    EXPECT_EQ(d.State(), DTM_STATE_CONFIGURED);
    EXPECT_FALSE(d.gate->GetEnvironment()->IsBusy());

    VARIANT_BOOL result = VARIANT_TRUE;
    EXPECT_EQ(d.dtm->Environment(nullptr, nullptr, &result), S_OK);   // no container: an ordinary failure
    EXPECT_EQ(result, VARIANT_FALSE);
}

// In state 3 GetFunctions returns E_FAIL as its HRESULT, unlike the calls of the wrong-state
// cases, and leaves the out string null.
TEST_F(Gate, GetFunctionsOutsideStatesFourToNineFailsWithEFailAsHresult)
{
    Dtm& first = Configured();
    CCmComPtr<IStream> stream = EmptyStream();
    EXPECT_EQ(first.persist->Save(stream.Get(), FALSE), S_OK);
    Dtm& d = Create();
    EXPECT_EQ(d.persist->Load(StreamOf(BytesOf(stream.Get())).Get()), S_OK);
    EXPECT_EQ(d.State(), DTM_STATE_LOADED);
    BSTR functions = nullptr;
    EXPECT_EQ(d.dtm->GetFunctions(nullptr, &functions), E_FAIL);
    EXPECT_EQ(functions, nullptr);
}

TEST_F(Gate, PrepareToDeleteIsRefusedWhileAControlIsOpen)
{
    Dtm& d = Configured();
    // The control is created with a braced GUID; the close request below passes that GUID without
    // braces.
    auto control = ComPtr<fdtframe::FakeControl>::Adopt(
        new fdtframe::FakeControl(u"{6B0DB84C-1D54-4B2E-9B5A-0C8B2A1A0001}", QuamberGUIBusConfiguration));
    EXPECT_EQ(d.gate->RegisterGUI(control.Get()), S_OK);
    // While a control is registered, PrepareToDelete answers FALSE and the object stays in state
    // 5.
    EXPECT_FALSE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToDelete(r); }));
    EXPECT_EQ(d.State(), DTM_STATE_CONFIGURED);

    // The release asks the frame to close it; it stays listed until it unregisters.
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToRelease(r); }));
    ASSERT_EQ(log_.CallsOf("CloseActiveXControlRequest").size(), 1u);
    EXPECT_EQ(log_.CallsOf("CloseActiveXControlRequest")[0].arguments[0], u"6B0DB84C-1D54-4B2E-9B5A-0C8B2A1A0001");
}

TEST_F(Gate, PrepareToDeleteWithoutControlsThenRelease)
{
    Dtm& d = Configured();
    // With no control open, PrepareToDelete moves the object to state 10.
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToDelete(r); }));
    EXPECT_EQ(d.State(), DTM_STATE_DELETED);
    log_.Clear();
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToRelease(r); }));
    EXPECT_EQ(log_.Count("SaveRequest"), 0u);   // only a configured object asks
    EXPECT_EQ(d.State(), DTM_STATE_RELEASED);
}

// A channel that does not stop is kept: the release can be tried again and
// the board is never left held by a channel nobody has.
TEST_F(Gate, AReleaseWhoseChannelWillNotStopCanBeTriedAgain)
{
    Dtm& d = Configured();
    d.gate->GetChannel()->Run();
    Board0().FailStop(E_FAIL);
    // The release stops the running channel first; with the stop refused it answers FALSE and
    // keeps the state, the channel, the data set and the running board.
    EXPECT_FALSE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToRelease(r); }));
    EXPECT_EQ(d.State(), DTM_STATE_CONFIGURED);
    EXPECT_FALSE(d.gate->GetEnvironment()->IsBusy());
    ASSERT_TRUE(d.gate->GetChannel());
    EXPECT_TRUE(d.gate->GetDataSet());
    EXPECT_TRUE(Board0().IsRunning());

    // The same call made again succeeds once the board stops, and only then are the channel and
    // the data set dropped.
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToRelease(r); }));
    EXPECT_FALSE(Board0().IsRunning());
    EXPECT_FALSE(d.gate->GetChannel());
    EXPECT_EQ(d.State(), DTM_STATE_RELEASED);

    // The board is free for another object.
    Dtm& other = Configured();
    // A new object reaches state 8 on the same board, so the refused release left no channel
    // holding it.
    EXPECT_TRUE(other.Ok([&](VARIANT_BOOL* r) { return other.dtm->SetCommunication(nullptr, r); }));
    EXPECT_EQ(other.State(), DTM_STATE_ONLINE);
}

TEST_F(Gate, PersistenceAnswersAndStates)
{
    Dtm& d = Create();
    CLSID clsid{};
    EXPECT_EQ(d.persist->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_QuamberGate);
    EXPECT_EQ(d.persist->GetClassID(nullptr), E_INVALIDARG);
    ULARGE_INTEGER size{};
    EXPECT_EQ(d.persist->GetSizeMax(&size), S_OK);
    // The size asked for is a fixed 1000 bytes, whatever the object holds.
    EXPECT_EQ(size.QuadPart, 1000u);
    EXPECT_EQ(d.persist->GetSizeMax(nullptr), E_POINTER);
    EXPECT_EQ(d.persist->Load(nullptr), E_POINTER);
    EXPECT_EQ(d.State(), DTM_STATE_RELEASED);

    // A record that cannot be read leaves the object as it was.
    EXPECT_EQ(d.persist->Load(StreamOf(RecordBytes().U32(9).Bytes()).Get()), DS_E_VERSION);
    EXPECT_EQ(d.State(), DTM_STATE_RELEASED);
    EXPECT_FALSE(d.gate->GetDataSet());
    EXPECT_FALSE(d.gate->GetChannel());

    EXPECT_EQ(d.persist->InitNew(), S_OK);
    CdsDataSetPtr first = d.gate->GetDataSet();
    // A second InitNew fails and keeps the first data set rather than replacing it.
    EXPECT_EQ(d.persist->InitNew(), E_FAIL);   // twice
    EXPECT_EQ(d.gate->GetDataSet().Get(), first.Get());
    EXPECT_EQ(d.persist->IsDirty(), S_FALSE);
    // Saving in state 1 fails; a save needs the configured object.
    EXPECT_EQ(d.persist->Save(EmptyStream().Get(), TRUE), E_FAIL);   // state 1
    EXPECT_EQ(d.persist->Save(nullptr, TRUE), E_POINTER);

    Configure(d);
    EXPECT_TRUE(first->IsModified());
    // IsDirty answers S_FALSE even while the data set is modified, so it does not follow the data
    // set's flag.
    EXPECT_EQ(d.persist->IsDirty(), S_FALSE);
    EXPECT_EQ(d.persist->Save(EmptyStream().Get(), FALSE), S_OK);
    EXPECT_TRUE(first->IsModified());
    // Any non-zero fClearDirty counts as TRUE: 7 clears the modified flag that the FALSE save
    // above left set.
    EXPECT_EQ(d.persist->Save(EmptyStream().Get(), 7), S_OK);
    EXPECT_FALSE(first->IsModified());
}

TEST_F(Gate, QueryInterfaceAnswersItsInterfacesOnly)
{
    Dtm& d = Create();
    void* p = nullptr;
    // IPersist is refused although the object answers IPersistStreamInit, which derives from it.
    EXPECT_EQ(d.unknown->QueryInterface(IID_IPersist, &p), E_NOINTERFACE);
    EXPECT_EQ(d.unknown->QueryInterface(IPersistPropertyBag::Iid, &p), E_NOINTERFACE);
    auto support = d.unknown.As<ISupportErrorInfo>();
    ASSERT_TRUE(support);
    // Error information is claimed for IQuamberGate5 only, not for IDtm.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IDtm::Iid), S_FALSE);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IQuamberGate5::Iid), S_OK);
    EXPECT_TRUE(d.unknown.As<IConnectionPointContainer>());
}

} // namespace

namespace {

// The schema files are added in their order: one missing fails the whole
// set, and with it the environment call.
TEST_F(Gate, AFolderWithoutOneOfTheSchemasFailsTheEnvironment)
{
    // Removes one schema from the folder the fixture prepared, before the object exists.
    std::filesystem::remove(plat::MapWindowsPath(Narrow(schemaFolder_) + "\\FDTUserMessageSchema.xml"));
    Dtm& d = Create();
    EXPECT_EQ(d.persist->InitNew(), S_OK);
    EXPECT_FALSE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->Environment(Text(fdtframe::kSystemTag), frame_.Get(), r); }));
    // The failed Environment leaves state 1 and a free environment.
    EXPECT_EQ(d.State(), DTM_STATE_NEW);
    EXPECT_FALSE(d.gate->GetEnvironment()->IsBusy());
    // Building the set straight from the folder ends with a non-success code as well, so the
    // failure comes from the set and not from the frame.
    EXPECT_NE(CodeOf([&] { CdtmGate::BuildXMLSchemaSet(schemaFolder_); }), S_OK);
}

TEST_F(Gate, ClosingControlsWithoutAFrameReturnsQuietly)
{
    // No Environment call is made, so the object has no frame to ask.
    Dtm& d = Create();
    auto control = ComPtr<fdtframe::FakeControl>::Adopt(
        new fdtframe::FakeControl(u"6B0DB84C-1D54-4B2E-9B5A-0C8B2A1A0002", QuamberGUILiveList));
    EXPECT_EQ(d.gate->RegisterGUI(control.Get()), S_OK);
    // Without a frame nothing is requested and the control stays registered.
    d.gate->CloseActiveXControls();
    EXPECT_EQ(log_.Count("CloseActiveXControlRequest"), 0u);
    EXPECT_TRUE(d.gate->HasOpenGUI());
}

} // namespace

namespace {

TEST_F(Gate, AGoOfflineWhoseChannelWillNotStopReturnsToOnline)
{
    Dtm& d = Configured();
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->SetCommunication(nullptr, r); }));
    Board0().FailStop(E_FAIL);
    log_.Clear();
    // The stop refused while going offline makes PrepareToReleaseCommunication answer FALSE, stay
    // online and send no prepared notice.
    EXPECT_FALSE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToReleaseCommunication(r); }));
    EXPECT_EQ(d.State(), DTM_STATE_ONLINE);
    EXPECT_FALSE(d.gate->GetEnvironment()->IsBusy());
    EXPECT_EQ(log_.Count("OnPreparedToReleaseCommunication"), 0u);
    EXPECT_TRUE(Board0().IsRunning());

    // Tried again, the stop succeeds, so the object goes to state 6 and sends a single offline
    // notice.
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToReleaseCommunication(r); }));
    EXPECT_EQ(d.State(), DTM_STATE_COMMUNICATION);
    ASSERT_EQ(log_.CallsOf("OnOnlineStateChanged").size(), 1u);
    EXPECT_EQ(log_.CallsOf("OnOnlineStateChanged")[0].arguments[1], u"0");
}

} // namespace

namespace {

// The number of nodes below a group.
size_t CountNodes(CfnGroup& group)
{
    // Counts every node below the group, the group itself excluded, and descends into each child
    // that is also a group.
    size_t count = 0;
    const CCmArray<CCmRef<CfnNode>>& children = group.GetChildren();
    for (ULONG i = 0; i < children.GetCount(); ++i) {
        ++count;
        if (auto* child = dynamic_cast<CfnGroup*>(children.GetAt(static_cast<LONG>(i)).Get()))
            count += CountNodes(*child);
    }
    return count;
}

TEST_F(Gate, TheFunctionTreeHasFourteenNodesWithTheSwitchesInTheirGroups)
{
    Dtm& d = Create();
    CCmRef<CfnRoot> root = d.gate->GetFunctionTree();
    ASSERT_TRUE(root);
    // Fourteen nodes with ten at the top level leaves four below it, counted inside the groups.
    EXPECT_EQ(CountNodes(*root), 14u);
    const CCmArray<CCmRef<CfnNode>>& top = root->GetChildren();
    ASSERT_EQ(top.GetCount(), 10u);
    // The groups are taken by index: position 5 holds audittrail and position 7 holds debug.
    auto* auditTrail = dynamic_cast<CfnGroup*>(top.GetAt(5).Get());
    auto* debug = dynamic_cast<CfnGroup*>(top.GetAt(7).Get());
    ASSERT_TRUE(auditTrail && debug);
    EXPECT_EQ(Std(auditTrail->GetName()), u"audittrail");
    EXPECT_EQ(Std(debug->GetName()), u"debug");
    EXPECT_TRUE(auditTrail->FindFunction(4) && auditTrail->FindFunction(5));
    EXPECT_TRUE(debug->FindFunction(12) && debug->FindFunction(13));
    // The tree has no function 11.
    EXPECT_FALSE(root->FindFunction(11));
}

TEST_F(Gate, GetFunctionsListsTheTreeAndInvokeFunctionRequestRunsABackgroundFunction)
{
    Dtm& d = Configured();
    BSTR functions = nullptr;
    EXPECT_EQ(d.dtm->GetFunctions(Text(u"online"), &functions), S_OK);
    ASSERT_NE(functions, nullptr);
    const std::u16string xml = fdtframe::Text(functions);
    SysFreeString(functions);
    EXPECT_NE(xml.find(u"x-schema:DTMFunctionsSchema.xml"), std::u16string::npos);
    // An empty answer from the schema checker means it found nothing to report in the functions
    // document.
    EXPECT_EQ(checker_->Check(xml), u"");

    // An invoke id without braces is taken; one that is no GUID is refused.
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) {
        // Function 4 is invoked with an id written without braces; the call succeeds and the audit
        // trail is enabled.
        return d.dtm->InvokeFunctionRequest(Text(u"6B0DB84C-1D54-4B2E-9B5A-0C8B2A1A0003"), Text(FunctionCall(4)), r);
    }));
    EXPECT_TRUE(d.gate->GetDataSet()->IsAuditTrailEnabled());
    EXPECT_FALSE(d.Ok([&](VARIANT_BOOL* r) {
        // An id that is no GUID is refused before function 5 runs, so the audit trail stays as
        // function 4 left it.
        return d.dtm->InvokeFunctionRequest(Text(u"not a guid"), Text(FunctionCall(5)), r);
    }));
    EXPECT_TRUE(d.gate->GetDataSet()->IsAuditTrailEnabled());
}

} // namespace
