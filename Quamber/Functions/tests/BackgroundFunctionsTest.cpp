// The background functions run through the handler on the test frame: the
// trace and audit-trail switches with their notices, the Control Panel
// applet's refusal and its four start attempts, and the online manual's
// help files.
#include "Quamber/Functions/tests/FunctionTestSupport.h"

#include "Platform/Testing/TestNames.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

namespace {

using namespace fntest;

// Each end report the frame logs is this id, a colon and the success flag as 1 or 0.
const CCmGuid kInvokeId(u"7E2D0C1A-3B4F-4E5A-9C6D-0123456789AB");
// The frame receives the invoke id in lower case.
const std::string kFinishedOk = "7e2d0c1a-3b4f-4e5a-9c6d-0123456789ab:1";
const std::string kFinishedFailed = "7e2d0c1a-3b4f-4e5a-9c6d-0123456789ab:0";

// Function 12 starts and function 13 stops the trace; each reports success and then one more
// changed-list notice, and the enabled flags of the two functions swap each time.
TEST_F(FunctionTest, StartAndStopTraceReportTheirEndAndTheChangedListAndFlipTheFlags)
{
    cmtest::StartDtmTrace();   // initialised, tracing off
    Invoke(12);
    EXPECT_TRUE(TraceGetState().IsEnabled());
    EXPECT_EQ(Finished(), std::vector<std::string>{kFinishedOk});
    EXPECT_EQ(log_.Count("OnFunctionChanged"), 1u);
    EXPECT_FALSE(Enabled("starttrace"));
    EXPECT_TRUE(Enabled("stoptrace"));
    // Starting the trace writes a version line into the trace text.
    EXPECT_NE(cmtest::TraceText().find("Corvane Quamber version 2.23.0.163"), std::string::npos);

    Invoke(13);
    EXPECT_FALSE(TraceGetState().IsEnabled());
    EXPECT_EQ(Finished(), (std::vector<std::string>{kFinishedOk, kFinishedOk}));
    EXPECT_EQ(log_.Count("OnFunctionChanged"), 2u);
    EXPECT_TRUE(Enabled("starttrace"));
    EXPECT_FALSE(Enabled("stoptrace"));
    // The order check compares the first position of each method name in the frame's call log.
    const auto methods = log_.Methods();
    EXPECT_EQ(std::find(methods.begin(), methods.end(), "OnInvokedFunctionFinished") <
                  std::find(methods.begin(), methods.end(), "OnFunctionChanged"),
              true)
        << "the end report comes before the changed list";
    // Ends the trace this test started, so that it does not stay initialised for later tests.
    TraceTerm();
}

// Without StartDtmTrace the trace stays uninitialised; function 12 still reports success and sends
// a changed-list notice, yet switches nothing on.
TEST_F(FunctionTest, StartTraceWithoutAnInitialisedTraceSucceedsAndSwitchesNothing)
{
    Invoke(12);
    EXPECT_FALSE(TraceGetState().IsInitialized());
    EXPECT_FALSE(TraceGetState().IsEnabled());
    EXPECT_EQ(Finished(), std::vector<std::string>{kFinishedOk});
    EXPECT_EQ(log_.Count("OnFunctionChanged"), 1u);
}

// Functions 4 and 5 switch the data set's audit trail and the logger's recording together.
TEST_F(FunctionTest, TheAuditTrailSwitchesStartAndStopTheDataSetsRecording)
{
    EXPECT_TRUE(Enabled("startaudittrail"));
    Invoke(4);
    EXPECT_TRUE(dataSet_->IsAuditTrailEnabled());
    EXPECT_TRUE(environment_->GetLogger()->IsAuditTrailStarted());
    EXPECT_FALSE(Enabled("startaudittrail"));
    EXPECT_TRUE(Enabled("stopaudittrail"));
    // Called again although disabled: reports the data set's outcome again.
    Invoke(4);
    EXPECT_TRUE(environment_->GetLogger()->IsAuditTrailStarted());
    Invoke(5);
    EXPECT_FALSE(dataSet_->IsAuditTrailEnabled());
    EXPECT_FALSE(environment_->GetLogger()->IsAuditTrailStarted());
    // Three invocations give three successful end reports and three changed-list notices, the
    // repeated start included.
    EXPECT_EQ(Finished(), (std::vector<std::string>{kFinishedOk, kFinishedOk, kFinishedOk}));
    EXPECT_EQ(log_.Count("OnFunctionChanged"), 3u);
}

// With a null data set the switch reports failure, yet one changed-list notice is still sent.
TEST_F(FunctionTest, AnAuditTrailSwitchWithoutADataSetReportsFailureAndStillTheChangedList)
{
    handler_->ExecuteFunction(CCmRef<CfnNode>(root_), kInvokeId, CallOf(4), nullptr);
    EXPECT_EQ(Finished(), std::vector<std::string>{kFinishedFailed});
    EXPECT_EQ(log_.Count("OnFunctionChanged"), 1u);
}

// An environment built without a localizer and never given a frame: the handler fails with
// E_POINTER, and NotifyFinished gives E_POINTER both with this environment and with none at all.
TEST_F(FunctionTest, AnEndReportWithoutAFrameContainerIsAPointerFailure)
{
    CCmRef<CdtmEnvironment> unbound(new CdtmEnvironment(nullptr));
    CCmRef<CfnFunctionHandler> handler(new CfnFunctionHandler(unbound));
    EXPECT_EQ(CodeOf([&] { handler->ExecuteFunction(CCmRef<CfnNode>(root_), kInvokeId, CallOf(12), nullptr); }),
              E_POINTER)
        << "no schema set before the frame's environment call";
    EXPECT_EQ(CodeOf([&] { CfnBackgroundFunction::NotifyFinished(kInvokeId, unbound, true); }), E_POINTER);
    EXPECT_EQ(CodeOf([&] { CfnBackgroundFunction::NotifyFinished(kInvokeId, nullptr, true); }), E_POINTER);
}

// ---- Control Panel applet ----

const std::u16string kRundllFull =
    u"\"C:\\Modules\\rundll32.exe\" shell32.dll,Control_RunDLL \"C:\\Modules\\Olvane.cpl\"";
// The four command lines in the order they are tried: rundll32 with its folder path, rundll32 by
// bare name, control.exe with its folder path, control.exe by bare name; the test's system folder
// is C:\Modules.
const std::u16string kRundllBare = u"\"rundll32.exe\" shell32.dll,Control_RunDLL \"C:\\Modules\\Olvane.cpl\"";
const std::u16string kControlFull = u"\"C:\\Modules\\control.exe\" \"C:\\Modules\\Olvane.cpl\"";
const std::u16string kControlBare = u"\"control.exe\" \"C:\\Modules\\Olvane.cpl\"";

// One row: answers holds the launcher's error for each attempt, with success once the list runs
// out; attempts is how many command lines must be launched.
struct AppletStartCase {
    const char* name;
    std::vector<DWORD> answers;   // per attempt; success after the last
    size_t attempts;
    bool success;
};
// Gives each instantiated case its readable name in the test output.
void PrintTo(const AppletStartCase& c, std::ostream* os) { *os << c.name; }

class AppletStarts : public FunctionTest, public ::testing::WithParamInterface<AppletStartCase> {};

// Function 9 is the applet: it shows no dialog and sends no changed-list notice, and the first
// command line is always traced.
TEST_P(AppletStarts, TryTheSystemFolderFirstThenTheBareNameRundll32BeforeControl)
{
    const AppletStartCase& c = GetParam();
    cmtest::EnabledTrace trace;
    RecordingLauncher launcher(c.answers);
    Invoke(9);
    const std::vector<std::u16string> all = {kRundllFull, kRundllBare, kControlFull, kControlBare};
    // The launched lines must be exactly the first attempts entries of the fixed order; e.g.
    // BareRundll32Refused expects two lines, both with rundll32.
    EXPECT_EQ(launcher.Lines(), std::vector<std::u16string>(all.begin(), all.begin() + c.attempts));
    EXPECT_EQ(Finished(), std::vector<std::string>{c.success ? kFinishedOk : kFinishedFailed});
    EXPECT_EQ(log_.Count("UserDialog"), 0u);
    EXPECT_EQ(log_.Count("OnFunctionChanged"), 0u);
    const std::string text = cmtest::TraceText();
    EXPECT_NE(text.find("Starting control panel applet (cmd=<\"C:\\Modules\\rundll32.exe\""), std::string::npos);
}

// In NothingStarts the third answer is a different error, and still all four lines are tried
// before failure is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppletStarts,
    ::testing::Values(AppletStartCase{"FirstAttemptStarts", {}, 1, true},
                      AppletStartCase{"BareRundll32Refused", {ERROR_FILE_NOT_FOUND}, 2, true},
                      AppletStartCase{"Rundll32Missing", {ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND}, 3, true},
                      AppletStartCase{"NothingStarts",
                                      {ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
                                       ERROR_FILE_NOT_FOUND},
                                      4, false}),
    plat::testing::CaseName());

// Without a RecordingLauncher all attempts fail; the same failure text is counted once per
// attempt, four in all.
TEST_F(FunctionTest, WithoutTheProgramsInTheSystemFolderNothingStartsAndNoBareNameIsSearched)
{
    cmtest::EnabledTrace trace;
    Invoke(9);
    EXPECT_EQ(Finished(), std::vector<std::string>{kFinishedFailed});
    const std::string text = cmtest::TraceText();
    size_t failures = 0;
    // Each search resumes one character after the previous hit, so every occurrence is counted.
    for (size_t at = text.find("Failed to start control panel applet (hr=0x80070002)"); at != std::string::npos;
         at = text.find("Failed to start control panel applet (hr=0x80070002)", at + 1))
        ++failures;
    EXPECT_EQ(failures, 4u);
}

// Another DTM object is taken through communication setup and online; while it is online the
// applet launches nothing, shows one user dialog and still reports success.
TEST_F(FunctionTest, TheAppletIsRefusedWhileAnotherDtmObjectIsOnline)
{
    RecordingLauncher launcher;
    AddOtherDtm(u"Board1");
    CdtmEnvironment& other = *others_.back()->GetEnvironment();
    Configure(other);
    other.BeginSetCommunication();
    other.EndSetCommunication();
    other.BeginGoOnline();
    other.EndGoOnline();
    // Clears the frame log so only the calls made by the applet are counted.
    log_.Clear();

    Invoke(9);
    EXPECT_TRUE(launcher.Lines().empty());
    const auto dialogs = log_.CallsOf("UserDialog");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_NE(dialogs[0].xml.find(u"cannot be started while a PROFIBUS DTM is online"), std::u16string::npos);
    EXPECT_EQ(Finished(), std::vector<std::string>{kFinishedOk});

    // Once the other object has gone offline, the same function launches one line.
    other.BeginGoOffline();
    other.EndGoOffline();
    Invoke(9);
    EXPECT_EQ(launcher.Lines().size(), 1u);
}

// A system folder path of 600 characters: nothing is launched and failure is reported.
TEST_F(FunctionTest, AnUnreadableSystemFolderReportsFailure)
{
    RecordingLauncher launcher;
    plat::win32::SetSystemDirectory(std::u16string(600, u'x'));
    Invoke(9);
    plat::win32::ResetSystemFacts();
    EXPECT_TRUE(launcher.Lines().empty());
    EXPECT_EQ(Finished(), std::vector<std::string>{kFinishedFailed});
}

// Rows for QueryEnabled: a user role and an installed version string, where a null version means
// the installation key is absent.
struct AppletEnabledCase {
    const char* name;
    LONG role;
    const char16_t* version;   // null: no installation key
    bool enabled;
    const char* trace;         // expected ERROR line, or null
};
void PrintTo(const AppletEnabledCase& c, std::ostream* os) { *os << c.name; }

class AppletEnabled : public FunctionTest, public ::testing::WithParamInterface<AppletEnabledCase> {};

TEST_P(AppletEnabled, NeedsMaintenanceOrPlanningAndAnInstalledVersion)
{
    const AppletEnabledCase& c = GetParam();
    cmtest::EnabledTrace trace;
    if (c.version)
        SetInstalledVersion(c.version);
    // A fresh environment is walked through new, environment, init and config, so the user level
    // under test is the one EndConfig receives.
    CCmRef<CdtmEnvironment> e(new CdtmEnvironment(FixtureLocalizer(languageFile_)));
    e->BeginNew();
    e->EndNew();
    e->BeginEnvironment();
    e->EndEnvironment(fdtframe::kSystemTag, frame_.Get(), DtmSchemaSet());
    e->BeginInit();
    e->EndInit();
    e->BeginConfig();
    TdtmUserInformation user;
    user.userLevel = c.role;
    e->EndConfig(user);
    CCmRef<CfnShowCPApplet> applet(new CfnShowCPApplet);
    // QueryEnabled is called directly on a new applet function, outside any function list.
    EXPECT_EQ(applet->QueryEnabled(e), c.enabled);
    if (c.trace) {
        EXPECT_NE(cmtest::TraceText().find(c.trace), std::string::npos);
    }
}

// PlanningWithBlanksAround expects blanks around a short version to be accepted; VersionOfSpaces
// and EmptyVersion expect a version of blanks or nothing to disable the applet just like a missing
// key.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppletEnabled,
    ::testing::Values(
        AppletEnabledCase{"Maintenance", DTM_USER_MAINTENANCE, u"2.23.0.163", true, nullptr},
        AppletEnabledCase{"PlanningWithBlanksAround", DTM_USER_PLANNING_ENGINEER, u" 2.2 ", true, nullptr},
        AppletEnabledCase{"Operator", DTM_USER_OPERATOR, u"2.23.0.163", false, nullptr},
        AppletEnabledCase{"VersionOfSpaces", DTM_USER_MAINTENANCE, u"   ", false, nullptr},
        AppletEnabledCase{"EmptyVersion", DTM_USER_MAINTENANCE, u"", false, nullptr},
        AppletEnabledCase{"NoInstallationKey", DTM_USER_MAINTENANCE, nullptr, false,
                          "Failed to open registry key (code=0x80070002)"}),
    plat::testing::CaseName());

// The installation key exists without its version value; the applet is disabled and the failed
// value query is traced.
TEST_F(FunctionTest, AMissingVersionValueDisablesTheAppletWithATrace)
{
    cmtest::EnabledTrace trace;
    InstallationKey();
    EXPECT_FALSE(Enabled("showcpapplet"));
    EXPECT_NE(cmtest::TraceText().find("Failed to query value (lResult=0x80070002)"), std::string::npos);
}

// ---- online manual ----

struct ManualCase {
    const char* name;
    // Language id set on the environment; the case names pair 1031 with German and 1033 with
    // English.
    ULONG language;
    std::vector<const char*> files;      // help files present
    std::vector<const char*> attempts;   // codes tried, in order
    bool traced;                         // "Failed to open online manual"
};
void PrintTo(const ManualCase& c, std::ostream* os) { *os << c.name; }

class OnlineManual : public FunctionTest, public ::testing::WithParamInterface<ManualCase> {};

// Help files are created in the program folder below the test's system root; the viewer stub
// records each path it gets and succeeds only when its host argument is not empty.
TEST_P(OnlineManual, TriesTheLanguagesHelpFileThenTheEnglishOne)
{
    const ManualCase& c = GetParam();
    cmtest::EnabledTrace trace;
    const auto folder = plat::SystemRoot() / "Program Files" / "Corvane" / "Quamber";
    for (const char* code : c.files)
        std::ofstream(folder / (std::string("Quamberhelp_") + code + ".chm")) << "help";
    std::vector<std::string> attempts;
    plat::win32::SetHelpViewer([&](const std::u16string& path, const std::filesystem::path& host) {
        attempts.push_back(plat::Utf16ToUtf8(path));
        return !host.empty();
    });
    environment_->SetLanguage(c.language);
    Invoke(6);
    std::vector<std::string> expected;
    for (const char* code : c.attempts)
        expected.push_back(std::string("C:\\Program Files\\Corvane\\Quamber\\Quamberhelp_") + code + ".chm");
    EXPECT_EQ(attempts, expected);
    EXPECT_EQ(cmtest::TraceText().find("Failed to open online manual") != std::string::npos, c.traced);
    EXPECT_EQ(Finished(), std::vector<std::string>{kFinishedOk}) << "the frame hears success either way";
}

// EnglishTriedOnce: when English is already the language, its file is not tried a second time.
INSTANTIATE_TEST_SUITE_P(
    Cases, OnlineManual,
    ::testing::Values(ManualCase{"GermanFilePresent", 1031, {"de", "en"}, {"de"}, false},
                      ManualCase{"GermanMissingEnglishPresent", 1031, {"en"}, {"de", "en"}, false},
                      ManualCase{"NeitherPresent", 1031, {}, {"de", "en"}, true},
                      ManualCase{"EnglishTriedOnce", 1033, {}, {"en"}, true}),
    plat::testing::CaseName());

// With no localizer only the English file is tried, and Execute returns normally although the stub
// refuses it.
TEST_F(FunctionTest, AManualWithoutALanguageFileTriesOnlyEnglish)
{
    std::vector<std::u16string> attempts;
    plat::win32::SetHelpViewer([&](const std::u16string& path, const std::filesystem::path&) {
        attempts.push_back(path);
        return false;
    });
    CCmRef<CdtmEnvironment> e(new CdtmEnvironment(nullptr));
    e->BeginNew();
    e->EndNew();
    e->BeginEnvironment();
    e->EndEnvironment(fdtframe::kSystemTag, frame_.Get(), DtmSchemaSet());
    CfnOnlineManual().Execute(kInvokeId, e, nullptr);
    EXPECT_EQ(attempts, std::vector<std::u16string>{u"C:\\Program Files\\Corvane\\Quamber\\Quamberhelp_en.chm"});
}

// The fixture's language file is rewritten so that German's code becomes a relative path; Open
// must refuse it and try only the English file.
TEST_F(FunctionTest, ALanguageCodeThatIsNoPlainTagNeverNamesAHelpFile)
{
    // The fixture's language file with German's code made a path.
    std::ifstream in(plat::MapExistingWindowsPath(Narrow(languageFile_)), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text = std::regex_replace(text, std::regex("code=\"de\""), "code=\"..\\de\"");
    CCmRef<CdtmEnvironment> e(new CdtmEnvironment(FixtureLocalizer(WriteLanguageFile("lang.xml", text))));
    e->BeginNew();
    e->EndNew();
    e->BeginEnvironment();
    e->EndEnvironment(fdtframe::kSystemTag, frame_.Get(), DtmSchemaSet());
    e->SetLanguage(1031);
    // Guards that the rewritten code reached the environment, so the refusal below is really
    // exercised.
    ASSERT_EQ(Std(e->GetLanguageCode(1031)), u"..\\de");
    std::vector<std::u16string> attempts;
    plat::win32::SetHelpViewer([&](const std::u16string& path, const std::filesystem::path&) {
        attempts.push_back(path);
        return false;
    });
    CfnOnlineManual::Open(e);
    EXPECT_EQ(attempts, std::vector<std::u16string>{u"C:\\Program Files\\Corvane\\Quamber\\Quamberhelp_en.chm"});
}

struct CodeCase {
    const char* name;
    std::u16string code;
    bool accepted;
};
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class HelpLanguageCode : public ::testing::TestWithParam<CodeCase> {};

// The rows expect two or three letters, optionally with a dash and a region of letters or digits;
// blanks, path characters, a trailing dash, four letters and non-ASCII letters are refused.
TEST_P(HelpLanguageCode, OnlyPlainLanguageTagsNameAHelpFile)
{
    EXPECT_EQ(CfnOnlineManual::IsHelpLanguageCode(Cm(GetParam().code)), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Cases, HelpLanguageCode,
                         ::testing::Values(CodeCase{"TwoLetters", u"en", true}, CodeCase{"ThreeLetters", u"deu", true},
                                           CodeCase{"WithRegion", u"de-CH", true},
                                           CodeCase{"WithNumericRegion", u"es-419", true},
                                           CodeCase{"Empty", u"", false}, CodeCase{"OneLetter", u"e", false},
                                           CodeCase{"FourLetters", u"engl", false},
                                           CodeCase{"TrailingDash", u"en-", false},
                                           CodeCase{"ParentFolder", u"..\\..\\x", false},
                                           CodeCase{"PathInRegion", u"en-x\\y", false},
                                           CodeCase{"Blank", u"en US", false},
                                           CodeCase{"NonAsciiLetter", u"\u00e9n", false}),
                         plat::testing::CaseName());

} // namespace
