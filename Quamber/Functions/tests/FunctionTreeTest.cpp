// The function list: its shape, texts and the enabled flags for every user
// level, online state and open controls.
#include "Quamber/Functions/tests/FunctionTestSupport.h"

#include "Platform/Testing/TestNames.h"

namespace {

using namespace fntest;

// The functions whose flags depend on the user, the state and the controls,
// in the list's order (the trace switches follow the trace facility).
const char* const kRuledFunctions[] = {"busconfig", "setaddress", "editaddresses", "showcpapplet", "livelist",
                                       "startaudittrail", "stopaudittrail", "manual", "about", "queryaddress"};

// Marks a case whose environment gets no configuration call, so no user level is ever set.
constexpr LONG kNoUser = -1;

// One situation of the environment and the enabled flags the list must show in it.
struct EnabledCase {
    const char* name;
    LONG role;        // kNoUser: before the frame's configuration call
    bool online;
    bool guisOpen;    // bus configuration, set address, edit addresses and live list open
    const char* enabled;  // one digit per function of kRuledFunctions
};
void PrintTo(const EnabledCase& c, std::ostream* os) { *os << c.name; }

// Each case builds its own environment and handler instead of using the fixture's, so only the
// case's steps decide the flags.
class EnabledFlags : public FunctionTest, public ::testing::WithParamInterface<EnabledCase> {
protected:
    // A DTM environment in the case's situation, on the scripted frame.
    CCmRef<CdtmEnvironment> EnvironmentFor(const EnabledCase& c)
    {
        // The Begin/End pairs run one after another: creation, environment on the scripted frame,
        // initialisation, then configuration only with a user, and communication followed by going
        // online only when online.
        CCmRef<CdtmEnvironment> e(new CdtmEnvironment(FixtureLocalizer(languageFile_)));
        e->BeginNew();
        e->EndNew();
        e->BeginEnvironment();
        e->EndEnvironment(fdtframe::kSystemTag, frame_.Get(), DtmSchemaSet());
        e->BeginInit();
        e->EndInit();
        if (c.role != kNoUser) {
            e->BeginConfig();
            TdtmUserInformation user;
            user.userName = u"User";
            user.userLevel = c.role;
            e->EndConfig(user);
        }
        if (c.online) {
            e->BeginSetCommunication();
            e->EndSetCommunication();
            e->BeginGoOnline();
            e->EndGoOnline();
        }
        // One flag sets all four controls, so a case cannot open just one of them.
        for (LONG kind : {QuamberGUIBusConfiguration, QuamberGUISetAddress, QuamberGUIEditAddresses, QuamberGUILiveList})
            e->SetGUIOpen(kind, c.guisOpen);
        return e;
    }
};

TEST_P(EnabledFlags, FollowTheUserLevelTheOnlineStateAndTheOpenControls)
{
    const EnabledCase& c = GetParam();
    // The list is read with an installed package version in the registry, the value the Control
    // Panel applet's flag asks for.
    SetInstalledVersion(u"2.23.0.163");
    CCmRef<CfnFunctionHandler> handler(new CfnFunctionHandler(EnvironmentFor(c)));
    const std::string xml = Narrow(handler->GetFunctions(CCmRef<CfnNode>(root_)));
    std::string enabled;
    for (const char* name : kRuledFunctions) {
        const ListedFunction listed = FindListed(xml, name);
        // Stops the case when a function is missing, where at() would otherwise throw on the empty
        // status.
        ASSERT_FALSE(listed.status.empty()) << name;
        enabled += listed.status.at("enabled");
    }
    // Example: PlanningOnline gives 1111110111, every ruled function but stopaudittrail; opening
    // the controls turns it into 0001010111, clearing the four whose controls are open, while
    // manual, about and queryaddress stay 1 in every case.
    EXPECT_EQ(enabled, c.enabled);
}

// Digits: busconfig setaddress editaddresses showcpapplet livelist
// startaudittrail stopaudittrail manual about queryaddress.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnabledFlags,
    ::testing::Values(EnabledCase{"NoUserYet", kNoUser, false, false, "0000000111"},
                      EnabledCase{"NoUserYetControlsOpen", kNoUser, false, true, "0000000111"},
                      EnabledCase{"ObserverOffline", DTM_USER_OBSERVER, false, false, "0000000111"},
                      EnabledCase{"ObserverOnline", DTM_USER_OBSERVER, true, false, "0000100111"},
                      EnabledCase{"ObserverOnlineLiveListOpen", DTM_USER_OBSERVER, true, true, "0000000111"},
                      EnabledCase{"OperatorOffline", DTM_USER_OPERATOR, false, false, "0000000111"},
                      EnabledCase{"OperatorOnline", DTM_USER_OPERATOR, true, false, "0000100111"},
                      EnabledCase{"MaintenanceOffline", DTM_USER_MAINTENANCE, false, false, "1011000111"},
                      EnabledCase{"MaintenanceOnline", DTM_USER_MAINTENANCE, true, false, "1111100111"},
                      EnabledCase{"MaintenanceOnlineControlsOpen", DTM_USER_MAINTENANCE, true, true, "0001000111"},
                      EnabledCase{"PlanningOffline", DTM_USER_PLANNING_ENGINEER, false, false, "1011010111"},
                      EnabledCase{"PlanningOfflineControlsOpen", DTM_USER_PLANNING_ENGINEER, false, true, "0001010111"},
                      EnabledCase{"PlanningOnline", DTM_USER_PLANNING_ENGINEER, true, false, "1111110111"},
                      EnabledCase{"PlanningOnlineControlsOpen", DTM_USER_PLANNING_ENGINEER, true, true, "0001010111"}),
    plat::testing::CaseName());

TEST_F(FunctionTest, TheListIsAValidDocumentInTheTreesOrderWithItsTexts)
{
    const std::string xml = Functions();
    EXPECT_EQ(checker_->Check(plat::Utf8ToUtf16(xml)), u"");
    // Every node in document order.
    std::vector<std::string> names;
    // Every fdt:name in document order, groups included, so the list proves the tree's order and
    // that audittrail and debug come right before their children.
    static const std::regex name("fdt:name=\"(\\w+)\"");
    for (std::sregex_iterator it(xml.begin(), xml.end(), name), end; it != end; ++it)
        names.push_back((*it)[1]);
    EXPECT_EQ(names, (std::vector<std::string>{"root", "busconfig", "setaddress", "editaddresses", "showcpapplet",
                                               "livelist", "audittrail", "startaudittrail", "stopaudittrail", "manual",
                                               "debug", "starttrace", "stoptrace", "about", "queryaddress"}));
    EXPECT_NE(xml.find("xmlns:appId=\"x-schema:FDTApplicationIdSchema.xml\""), std::string::npos);
    // A standard function carries the fdtConfiguration application id; the audit trail group
    // carries fdtAuditTrail.
    EXPECT_NE(xml.find("<appId:ApplicationId applicationId=\"fdtConfiguration\"/></StandardFunction>"),
              std::string::npos);
    EXPECT_TRUE(std::regex_search(
        xml, std::regex("<StandardFunctions [^>]*fdt:name=\"audittrail\"[^>]*><appId:ApplicationId applicationId=\"fdtAuditTrail\"/>")));
    EXPECT_NE(xml.find("label=\"PROFIBUS DTM\""), std::string::npos) << "the root's label";

    const ListedFunction setAddress = FindListed(xml, "setaddress");
    // A plain function carries its id, label and GUI flags; set address has a resizable GUI.
    EXPECT_EQ(setAddress.function.at("functionId"), "2");
    EXPECT_EQ(setAddress.function.at("label"), "Set Station Address");
    EXPECT_EQ(setAddress.function.at("hasGUI"), "1");
    EXPECT_EQ(setAddress.function.at("resizable"), "1");
    const ListedFunction manual = FindListed(xml, "manual");
    EXPECT_EQ(manual.function.at("hasGUI"), "0");
    // Manual has no GUI and no resizable attribute at all, while the about box writes resizable as
    // 0.
    EXPECT_EQ(manual.function.count("resizable"), 0u);
    const ListedFunction about = FindListed(xml, "about");
    EXPECT_EQ(about.function.at("resizable"), "0");
    // count instead of at(), because the attribute must be absent.
    EXPECT_EQ(FindListed(xml, "busconfig").function.count("label"), 0u) << "a standard function has no label";
}

// Query address stays in the list, enabled, but hidden and with empty label and help.
TEST_F(FunctionTest, QueryAddressIsListedHiddenWithoutLabelAndHelp)
{
    const ListedFunction listed = FindListed(Functions(), "queryaddress");
    EXPECT_EQ(listed.function.at("functionId"), "8");
    EXPECT_EQ(listed.function.at("label"), "");
    EXPECT_EQ(listed.function.at("help"), "");
    EXPECT_EQ(listed.status.at("hidden"), "1");
    EXPECT_EQ(listed.status.at("enabled"), "1");
    // The remaining status flags are all written as 0.
    for (const char* flag : {"toggle", "checked", "separator"})
        EXPECT_EQ(listed.status.at(flag), "0") << flag;
}

TEST_F(FunctionTest, TheTextsFollowTheLanguage)
{
    // Switching the environment's language changes the texts the next Functions call builds the
    // list from.
    environment_->SetLanguage(1031);
    const ListedFunction manual = FindListed(Functions(), "manual");
    EXPECT_EQ(manual.function.at("label"), "Online-Handbuch");
    // Without an encoding declaration the text's "Ö" is a character reference.
    EXPECT_EQ(manual.function.at("help"), "&#xD6;ffnet das Online-Handbuch");
}

TEST_F(FunctionTest, ExactlyOneTraceSwitchIsEnabledWhileTheTraceIsInitialised)
{
    // Before the trace is initialised neither switch is enabled.
    EXPECT_FALSE(Enabled("starttrace"));
    EXPECT_FALSE(Enabled("stoptrace"));
    cmtest::StartDtmTrace();   // initialised, tracing off
    EXPECT_TRUE(Enabled("starttrace"));
    EXPECT_FALSE(Enabled("stoptrace"));
    // Turning tracing on moves the enabled flag from the start switch to the stop switch.
    TraceGetState().SetEnabled(true);
    EXPECT_FALSE(Enabled("starttrace"));
    EXPECT_TRUE(Enabled("stoptrace"));
    // Ends the trace this test initialised.
    TraceTerm();
}

// A standard group that holds a standard function.
class CfnTestGroup : public CfnStandardGroup {
public:
    // A concrete standard group, so the test can nest a standard function in one.
    CfnTestGroup() : CfnStandardGroup(u"group", 2) {}
};

TEST_F(FunctionTest, AStandardGroupHoldingAStandardFunctionFailsAndNoRootIsAPointerFailure)
{
    CCmRef<CfnRoot> root(new CfnRoot);
    CCmRef<CfnTestGroup> group(new CfnTestGroup);
    root->AddChild(group);
    group->AddChild(new CfnBusConfiguration);
    // A standard function inside a standard group makes the whole list fail with E_FAIL.
    EXPECT_EQ(CodeOf([&] { handler_->GetFunctions(CCmRef<CfnNode>(root)); }), E_FAIL);
    EXPECT_EQ(CodeOf([&] { handler_->GetFunctions(nullptr); }), E_POINTER);
    CCmRef<CfnFunctionHandler> withoutEnvironment(new CfnFunctionHandler(nullptr));
    // A handler without an environment fails with E_POINTER even for the valid tree.
    EXPECT_EQ(CodeOf([&] { withoutEnvironment->GetFunctions(CCmRef<CfnNode>(root_)); }), E_POINTER);
}

TEST_F(FunctionTest, FindingAFunctionSearchesGroupsDepthFirst)
{
    // The search reaches functions inside groups: 13 sits in the debug group and 5 in the audit
    // trail group.
    EXPECT_EQ(root_->FindFunction(13)->GetName().c_str(), std::u16string(u"stoptrace"));
    EXPECT_EQ(root_->FindFunction(5)->GetName().c_str(), std::u16string(u"stopaudittrail"));
    // An id no node carries yields a null reference.
    EXPECT_FALSE(root_->FindFunction(11));
}

} // namespace
