// The function tree end to end: the test frame calls the DTM object made by
// its class factory through IDtm, IDtmDocumentation and IDtmApplication, and
// the functions reach the frame, the trace, the launcher and the help viewer.
#include "Quamber/Core/tests/GateSupport.h"
#include "Quamber/Functions/tests/FunctionTestSupport.h"

#include "Platform/Testing/TestNames.h"

#include <filesystem>
#include <fstream>

namespace {

using namespace coretest;
using fntest::FindListed;
using fntest::RecordingLauncher;

// The invoke id that every function request in these tests is sent under.
const std::u16string kInvokeId = u"7E2D0C1A-3B4F-4E5A-9C6D-0123456789AB";
// Finished() joins the first two arguments of OnInvokedFunctionFinished with ':', so this expects
// the invoke id back in lower case with a second argument of 1.
const std::u16string kFinishedOk = u"7e2d0c1a-3b4f-4e5a-9c6d-0123456789ab:1";

// Builds the user-information document for the frame's configuration call; only userLevel varies,
// and the project and user names stay fixed.
std::u16string UserDocument(const char16_t* level)
{
    return std::u16string(u"<FDT xmlns='x-schema:FDTUserInformationSchema.xml'><FDTUserInformation "
                          u"projectName='Plant' userName='User' userLevel='") +
           level + u"'/></FDT>";
}

class GateFunctions : public Gate {
protected:
    void SetUp() override
    {
        Gate::SetUp();
        // The installed package version the Control Panel applet asks for.
        CCmRegKey(CM_REG_LOCAL_MACHINE, u"Software\\Corvane\\Profibus\\RTS", KEY_ALL_ACCESS, true)
            .SetString(u"RTSVersion", u"2.23.0.163");
    }
    void TearDown() override
    {
        // The hooks are reset before the base teardown because a test may install its own; the
        // manual test's help viewer captures a local vector by reference.
        plat::win32::SetHelpViewer(nullptr);
        plat::win32::SetProcessLauncher(nullptr);
        Gate::TearDown();
    }

    // Asks for the offline function tree and hands it back as UTF-8, freeing the returned BSTR; a
    // failing HRESULT is recorded as a test failure and the call still goes on.
    static std::string Functions(Dtm& d)
    {
        BSTR xml = nullptr;
        EXPECT_EQ(d.dtm->GetFunctions(Text(u"offline"), &xml), S_OK);
        const std::string out = plat::Utf16ToUtf8(fdtframe::Text(xml));
        SysFreeString(xml);
        return out;
    }
    static bool Enabled(Dtm& d, const std::string& name)
    {
        // Reads the flag through operator[] on the returned status, so a function or flag that is
        // not listed compares unequal to "1" and counts as disabled.
        return FindListed(Functions(d), name).status["enabled"] == "1";
    }
    static bool Invoke(Dtm& d, int functionId)
    {
        // Requests the function numbered functionId under kInvokeId; the answer is whatever d.Ok
        // makes of the HRESULT and the result flag.
        return d.Ok([&](VARIANT_BOOL* r) { return d.dtm->InvokeFunctionRequest(Text(kInvokeId), Text(FunctionCall(functionId)), r); });
    }
    // The frame's end reports, as "<invoke id>:<flag>".
    std::vector<std::u16string> Finished() const
    {
        std::vector<std::u16string> out;
        // Reports stay in the log's order, so a test can compare the whole sequence or only the
        // last one.
        for (const auto& call : log_.CallsOf("OnInvokedFunctionFinished"))
            out.push_back(call.arguments.at(0) + u":" + call.arguments.at(1));
        return out;
    }
};

// ---- the enabled flags ----

// The functions whose flags depend on the user, the state and the controls.
const char* const kRuledFunctions[] = {"busconfig", "setaddress", "editaddresses", "showcpapplet", "livelist",
                                       "startaudittrail", "stopaudittrail", "manual", "about", "queryaddress"};

// One row of the flag table: the user level, the online state and the open controls under which
// the flags are read.
struct FlagsCase {
    const char* name;
    const char16_t* level;   // null: before the frame's configuration call
    // When set, SetCommunication is called and the state must reach DTM_STATE_ONLINE before the
    // flags are read.
    bool online;
    bool guisOpen;           // bus configuration, set address, edit addresses and live list
    const char* enabled;     // one digit per function of kRuledFunctions
};
// gtest prints only the case name in failure messages and test names.
void PrintTo(const FlagsCase& c, std::ostream* os) { *os << c.name; }

class GateFunctionFlags : public GateFunctions, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(GateFunctionFlags, FollowTheUserLevelTheOnlineStateAndTheOpenControls)
{
    const FlagsCase& c = GetParam();
    // With a level the object gets the frame's configuration call with that user; without one it
    // is only brought to DTM_STATE_INITIALIZED, so no user is known yet.
    Dtm& d = c.level ? Configured(UserDocument(c.level)) : Reach(DTM_STATE_INITIALIZED);
    if (c.online) {
        EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->SetCommunication(nullptr, r); }));
        ASSERT_EQ(d.State(), DTM_STATE_ONLINE);
    }
    // All four controls are opened or closed together, which is why the table has a single
    // guisOpen column.
    for (LONG kind : {QuamberGUIBusConfiguration, QuamberGUISetAddress, QuamberGUIEditAddresses, QuamberGUILiveList})
        d.gate->GetEnvironment()->SetGUIOpen(kind, c.guisOpen);
    const std::string xml = Functions(d);
    std::string enabled;
    for (const char* name : kRuledFunctions) {
        const fntest::ListedFunction listed = FindListed(xml, name);
        // A function missing from the tree has an empty status, and the assertion stops the test
        // before at() could throw.
        ASSERT_FALSE(listed.status.empty()) << name;
        // Each flag value is appended as it stands, so the comparison assumes a single character
        // per function.
        enabled += listed.status.at("enabled");
    }
    // Across the table the last three digits (manual, about, queryaddress) are 1 in every case;
    // for example PlanningOnline gives 1111110111, and opening the controls drops it to
    // 0001010111, which keeps only showcpapplet and startaudittrail.
    EXPECT_EQ(enabled, c.enabled);
    // The function tree must also satisfy the checker, which is expected to return nothing.
    EXPECT_EQ(checker_->Check(plat::Utf8ToUtf16(xml)), u"");
}

// Digits: busconfig setaddress editaddresses showcpapplet livelist
// startaudittrail stopaudittrail manual about queryaddress.
INSTANTIATE_TEST_SUITE_P(
    Cases, GateFunctionFlags,
    ::testing::Values(FlagsCase{"NoUserYet", nullptr, false, false, "0000000111"},
                      FlagsCase{"NoUserYetControlsOpen", nullptr, false, true, "0000000111"},
                      FlagsCase{"ObserverOffline", u"observer", false, false, "0000000111"},
                      FlagsCase{"ObserverOnline", u"observer", true, false, "0000100111"},
                      FlagsCase{"ObserverOnlineLiveListOpen", u"observer", true, true, "0000000111"},
                      FlagsCase{"OperatorOffline", u"operator", false, false, "0000000111"},
                      FlagsCase{"OperatorOnline", u"operator", true, false, "0000100111"},
                      FlagsCase{"MaintenanceOffline", u"maintenance", false, false, "1011000111"},
                      FlagsCase{"MaintenanceOnline", u"maintenance", true, false, "1111100111"},
                      FlagsCase{"MaintenanceOnlineControlsOpen", u"maintenance", true, true, "0001000111"},
                      FlagsCase{"PlanningOffline", u"planningEngineer", false, false, "1011010111"},
                      FlagsCase{"PlanningOfflineControlsOpen", u"planningEngineer", false, true, "0001010111"},
                      FlagsCase{"PlanningOnline", u"planningEngineer", true, false, "1111110111"},
                      FlagsCase{"PlanningOnlineControlsOpen", u"planningEngineer", true, true, "0001010111"}),
    plat::testing::CaseName());

// ---- documentation, trace, applet, manual ----

TEST_F(GateFunctions, TheBusConfigurationIsDocumentedWithTwelveVariables)
{
    Dtm& d = Configured();
    BSTR text = nullptr;
    ASSERT_EQ(d.unknown.As<IDtmDocumentation>()->GetDocumentation(Text(FunctionCall(1)), &text), S_OK);
    const std::u16string xml = fdtframe::Text(text);
    SysFreeString(text);
    EXPECT_EQ(checker_->Check(xml), u"");
    // Counts occurrences of "<DocumentVariable " with its trailing space, so closing tags and
    // longer element names do not count; the search resumes one past each hit.
    size_t variables = 0;
    for (size_t at = xml.find(u"<DocumentVariable "); at != std::u16string::npos;
         at = xml.find(u"<DocumentVariable ", at + 1))
        ++variables;
    EXPECT_EQ(variables, 12u);

    // Another function has no documentation; nor has a function the tree lacks.
    text = reinterpret_cast<BSTR>(&d);
    EXPECT_TRUE(FAILED(d.unknown.As<IDtmDocumentation>()->GetDocumentation(Text(FunctionCall(7)), &text)));
    // Function 11 is absent from the tree, and the expected code for it is E_INVALIDARG, not
    // merely a failure.
    EXPECT_EQ(d.unknown.As<IDtmDocumentation>()->GetDocumentation(Text(FunctionCall(11)), &text), E_INVALIDARG);
    EXPECT_EQ(text, reinterpret_cast<BSTR>(&d));
}

TEST_F(GateFunctions, StartAndStopTraceReportTheirEndThenTheChangedListAndFlipTheFlags)
{
    cmtest::StartDtmTrace();   // initialised, tracing off
    Dtm& d = Configured();
    // The log is cleared so that only the frame calls caused by the invoke are counted.
    log_.Clear();
    EXPECT_TRUE(Invoke(d, 12));
    EXPECT_TRUE(TraceGetState().IsEnabled());
    EXPECT_EQ(Finished(), std::vector<std::u16string>{kFinishedOk});
    const auto methods = log_.Methods();
    // Exactly two frame calls are expected: the end report comes first and the OnFunctionChanged
    // notice follows it.
    ASSERT_EQ(methods.size(), 2u);
    EXPECT_EQ(methods[0], "OnInvokedFunctionFinished");
    EXPECT_EQ(methods[1], "OnFunctionChanged");
    EXPECT_FALSE(Enabled(d, "starttrace"));
    EXPECT_TRUE(Enabled(d, "stoptrace"));

    EXPECT_TRUE(Invoke(d, 13));
    EXPECT_FALSE(TraceGetState().IsEnabled());
    // The log has not been cleared since the start call, so its notice and the one from the stop
    // call make two.
    EXPECT_EQ(log_.Count("OnFunctionChanged"), 2u);
    EXPECT_TRUE(Enabled(d, "starttrace"));
    EXPECT_FALSE(Enabled(d, "stoptrace"));
    // Ends the trace started at the top of the test.
    TraceTerm();
}

TEST_F(GateFunctions, TheAppletIsRefusedWhileAnotherObjectIsOnlineAndStartedInOrderWhenNot)
{
    Dtm& other = Configured();
    // SetCommunication with a null pointer takes this first object online; that is the condition
    // under which the applet is refused.
    EXPECT_TRUE(other.Ok([&](VARIANT_BOOL* r) { return other.dtm->SetCommunication(nullptr, r); }));
    ASSERT_EQ(other.State(), DTM_STATE_ONLINE);
    Dtm& d = Configured();
    log_.Clear();
    {
        // Scoped, so this recorder covers only the refused attempt; it must see no command line.
        RecordingLauncher launcher;
        EXPECT_TRUE(Invoke(d, 9));
        EXPECT_TRUE(launcher.Lines().empty());
    }
    const auto dialogs = log_.CallsOf("UserDialog");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_NE(dialogs[0].xml.find(u"cannot be started while a PROFIBUS DTM is online"), std::u16string::npos);
    // Even the refused applet sends its end report with flag 1, after exactly one user dialog.
    EXPECT_EQ(Finished(), std::vector<std::u16string>{kFinishedOk});

    EXPECT_TRUE(other.Ok([&](VARIANT_BOOL* r) { return other.dtm->PrepareToReleaseCommunication(r); }));
    // The three listed errors answer the first three launches, so the fourth command line below is
    // the last one tried.
    RecordingLauncher launcher({ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED});
    EXPECT_TRUE(Invoke(d, 9));
    const std::u16string applet = u"\"C:\\Modules\\Olvane.cpl\"";
    // Launch order: rundll32 from the module directory, then rundll32 by name, then control.exe
    // from the module directory, then control.exe by name, each with the quoted applet path.
    EXPECT_EQ(launcher.Lines(), (std::vector<std::u16string>{
                                    u"\"C:\\Modules\\rundll32.exe\" shell32.dll,Control_RunDLL " + applet,
                                    u"\"rundll32.exe\" shell32.dll,Control_RunDLL " + applet,
                                    u"\"C:\\Modules\\control.exe\" " + applet,
                                    u"\"control.exe\" " + applet,
                                }));
    // back() is used because Finished() also holds the report of the refused first attempt.
    EXPECT_EQ(Finished().back(), kFinishedOk);
}

TEST_F(GateFunctions, TheManualTriesTheLanguagesHelpFileThenTheEnglishOne)
{
    Dtm& d = Configured();
    // Only the English help file is written; the viewer hook records each path it is asked to show
    // and succeeds only when host is non-empty.
    std::ofstream(plat::SystemRoot() / "Program Files" / "Corvane" / "Quamber" / "Quamberhelp_en.chm") << "help";
    std::vector<std::u16string> attempts;
    plat::win32::SetHelpViewer([&](const std::u16string& path, const std::filesystem::path& host) {
        attempts.push_back(path);
        return !host.empty();
    });
    VARIANT_BOOL exact = VARIANT_FALSE;
    // With language 1031 the expected first path carries the _de suffix, and the English file is
    // tried after it.
    EXPECT_EQ(d.dtm->SetLanguage(1031, &exact), S_OK);
    EXPECT_TRUE(Invoke(d, 6));
    EXPECT_EQ(attempts, (std::vector<std::u16string>{u"C:\\Program Files\\Corvane\\Quamber\\Quamberhelp_de.chm",
                                                      u"C:\\Program Files\\Corvane\\Quamber\\Quamberhelp_en.chm"}));
    EXPECT_EQ(Finished(), std::vector<std::u16string>{kFinishedOk});
}

// Calls of the frame the functions refuse: FALSE with S_OK.
struct RefusedCall {
    const char* name;
    int functionId;
    bool application;   // StartApplication, else InvokeFunctionRequest
};
void PrintTo(const RefusedCall& c, std::ostream* os) { *os << c.name; }

class GateRefusedCalls : public GateFunctions, public ::testing::WithParamInterface<RefusedCall> {};

TEST_P(GateRefusedCalls, AnswerFalse)
{
    const RefusedCall& c = GetParam();
    Dtm& d = Configured();
    RecordingLauncher launcher;
    // The result starts as VARIANT_TRUE, so reading VARIANT_FALSE proves that the call wrote it.
    VARIANT_BOOL result = VARIANT_TRUE;
    const HRESULT hr = c.application
                           ? d.unknown.As<IDtmApplication>()->StartApplication(
                                 Text(kInvokeId), Text(FunctionCall(c.functionId)), Text(u"Title"), &result)
                           : d.dtm->InvokeFunctionRequest(Text(kInvokeId), Text(FunctionCall(c.functionId)), &result);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(result, VARIANT_FALSE);
    // A refused call starts no process and sends no end report.
    EXPECT_TRUE(launcher.Lines().empty());
    EXPECT_TRUE(Finished().empty());
}

// Function 1 is refused by InvokeFunctionRequest even though it has documentation, and 9, which
// Invoke starts, is refused through StartApplication.
INSTANTIATE_TEST_SUITE_P(Cases, GateRefusedCalls,
                         ::testing::Values(RefusedCall{"InvokeId11", 11, false},
                                           RefusedCall{"InvokeAControlFunction", 10, false},
                                           RefusedCall{"InvokeTheBusConfiguration", 1, false},
                                           RefusedCall{"ApplicationOfTheApplet", 9, true},
                                           RefusedCall{"ApplicationOfAControl", 2, true},
                                           RefusedCall{"ApplicationId11", 11, true}),
                         plat::testing::CaseName());

} // namespace
