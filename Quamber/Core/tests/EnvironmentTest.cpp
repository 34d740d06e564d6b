// The life cycle of a DTM object's environment, against the test frame.
#include "Quamber/Core/tests/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace coretest;
using fdtframe::Behaviour;
using fdtframe::FrameInterface;

// Same fixture shape as the services tests, plus Drive, which reaches a given life-cycle state
// through the regular Begin/End pairs.
class Environment : public fdtframe::TestFrame {
protected:
    void SetUp() override
    {
        TestFrame::SetUp();
        environment_ = new CdtmEnvironment(FixtureLocalizer(languageFile_));
    }
    void TearDown() override
    {
        environment_ = nullptr;
        TestFrame::TearDown();
    }

    // The frame as the container interface that EndEnvironment takes.
    IFdtContainer* Frame() { return frame_.Get(); }

    // Moves the environment along the life cycle to `state`: new objects
    // through 1, 2, 4, 5, 6, 8; 3 by loading; 10 by deleting from 5.
    void Drive(ULONG state)
    {
        auto& e = *environment_;
        // Loading is a path of its own, straight to state 3 from a fresh or released environment;
        // none of the steps below apply to it.
        if (state == DTM_STATE_LOADED) {
            e.BeginLoad();
            e.EndLoad();
            return;
        }
        struct Step {
            ULONG reached;
            std::function<void()> run;
        };
        // Each step names the state its Begin/End pair reaches, and the steps are listed in
        // increasing state order, which the comparison below relies on.
        const Step steps[] = {
            {DTM_STATE_NEW, [&] { e.BeginNew(); e.EndNew(); }},
            {DTM_STATE_NEW_ENVIRONMENT,
             [&] {
                 e.BeginEnvironment();
                 e.EndEnvironment(fdtframe::kSystemTag, Frame(), DtmSchemaSet());
             }},
            {DTM_STATE_INITIALIZED, [&] { e.BeginInit(); e.EndInit(); }},
            {DTM_STATE_CONFIGURED, [&] { e.BeginConfig(); e.EndConfig(User()); }},
            {DTM_STATE_COMMUNICATION, [&] { e.BeginSetCommunication(); e.EndSetCommunication(); }},
            {DTM_STATE_ONLINE, [&] { e.BeginGoOnline(); e.EndGoOnline(); }},
        };
        for (const auto& step : steps) {
            // Steps already passed are skipped, so Drive can go on from a state reached earlier,
            // as the audit-trail test does from 2 to 8.
            if (e.GetState() < step.reached)
                step.run();
            if (step.reached == state)
                return;
            // Deleting is reached only from the configured state: Drive(10) runs the steps up to 5
            // and then deletes.
            if (state == DTM_STATE_DELETED && step.reached == DTM_STATE_CONFIGURED) {
                e.BeginDelete();
                e.EndDelete();
                return;
            }
        }
    }

    // A maintenance user, later checked through GetUser's role after configuration.
    static TdtmUserInformation User()
    {
        TdtmUserInformation user;
        user.projectName = u"Plant";
        user.userName = u"Operator One";
        user.userLevel = DTM_USER_MAINTENANCE;
        return user;
    }

    CCmRef<CdtmEnvironment> environment_;
};

TEST_F(Environment, ANewObjectRunsTheWholeCycleAndCanRunItAgain)
{
    auto& e = *environment_;
    // The second round starts from the released state, which shows that a released environment
    // accepts BeginNew again.
    for (int round = 0; round < 2; ++round) {
        Drive(DTM_STATE_ONLINE);
        EXPECT_EQ(e.GetState(), DTM_STATE_ONLINE);
        // Going offline is a state of its own, held between Begin and End.
        e.BeginGoOffline();
        EXPECT_EQ(e.GetState(), DTM_STATE_GOING_OFFLINE);
        e.EndGoOffline();
        e.BeginReleaseCommunication();
        e.EndReleaseCommunication();
        EXPECT_EQ(e.GetState(), DTM_STATE_CONFIGURED);
        e.BeginDelete();
        e.EndDelete();
        EXPECT_EQ(e.GetState(), DTM_STATE_DELETED);
        e.BeginRelease();
        e.EndRelease();
        EXPECT_EQ(e.GetState(), DTM_STATE_RELEASED);
        EXPECT_FALSE(e.IsBusy());
    }
    // A new object hears nothing about its functions from the environment.
    EXPECT_EQ(log_.Count("OnFunctionChanged"), 0u);
}

TEST_F(Environment, ALoadedObjectReachesStateFourAndTellsTheFrameItsFunctionsChanged)
{
    auto& e = *environment_;
    Drive(DTM_STATE_LOADED);
    // A loaded object skips state 2: this moves it from 3 straight to 4 and tells the frame once,
    // with the system tag.
    e.BeginEnvironment();
    e.EndEnvironment(fdtframe::kSystemTag, Frame(), DtmSchemaSet());
    EXPECT_EQ(e.GetState(), DTM_STATE_INITIALIZED);
    ASSERT_EQ(log_.Count("OnFunctionChanged"), 1u);
    EXPECT_EQ(log_.CallsOf("OnFunctionChanged")[0].arguments[0], std::u16string(fdtframe::kSystemTag));
    EXPECT_EQ(Std(e.GetSystemTag()), std::u16string(fdtframe::kSystemTag));
    EXPECT_TRUE(e.GetSchemaSet());
}

// state is where Drive leaves the environment; accepted is whether BeginRelease may start there.
struct ReleaseCase {
    ULONG state;
    bool accepted;
};
// Names the instances by state number, for example State5.
void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << "State" << c.state; }

class EnvironmentRelease : public Environment, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(EnvironmentRelease, PrepareToReleaseIsAcceptedOnlyInStatesTwoFiveAndTen)
{
    const auto& c = GetParam();
    Drive(c.state);
    ASSERT_EQ(environment_->GetState(), c.state);
    cmtest::EnabledTrace trace;
    // A refused begin fails with E_FAIL, opens no transition, keeps the state and traces the state
    // it was called in.
    const HRESULT hr = CodeOf([&] { environment_->BeginRelease(); });
    EXPECT_FALSE(!c.accepted && environment_->IsBusy());
    if (c.accepted) {
        ASSERT_EQ(hr, S_OK);
        environment_->EndRelease();
        EXPECT_EQ(environment_->GetState(), DTM_STATE_RELEASED);
    } else {
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_EQ(environment_->GetState(), c.state);
        EXPECT_NE(cmtest::TraceText().find("Called in wrong state " + std::to_string(c.state)), std::string::npos);
    }
}

// Release is accepted only in states 2, 5 and 10.
INSTANTIATE_TEST_SUITE_P(States, EnvironmentRelease,
                         ::testing::Values(ReleaseCase{1, false}, ReleaseCase{2, true}, ReleaseCase{3, false},
                                           ReleaseCase{4, false}, ReleaseCase{5, true}, ReleaseCase{6, false},
                                           ReleaseCase{8, false}, ReleaseCase{10, true}),
                         plat::testing::CaseName());

TEST_F(Environment, AbortingReturnsGoingOnlineToSixAndGoingOfflineToEight)
{
    auto& e = *environment_;
    Drive(DTM_STATE_COMMUNICATION);
    // The begin moves into the going-online state at once, so the abort has something to undo.
    e.BeginGoOnline();
    EXPECT_EQ(e.GetState(), DTM_STATE_GOING_ONLINE);
    e.AbortTransition();
    EXPECT_EQ(e.GetState(), DTM_STATE_COMMUNICATION);
    EXPECT_FALSE(e.IsBusy());
    e.BeginGoOnline();
    e.EndGoOnline();
    e.BeginGoOffline();
    // Aborting going offline returns to 8.
    e.AbortTransition();
    EXPECT_EQ(e.GetState(), DTM_STATE_ONLINE);
    // Another transition in state 8 that is aborted keeps its state.
    e.BeginTransition();
    e.AbortTransition();
    EXPECT_EQ(e.GetState(), DTM_STATE_ONLINE);
    e.AbortTransition();   // not busy: nothing
    EXPECT_EQ(e.GetState(), DTM_STATE_ONLINE);
}

TEST_F(Environment, ASecondTransitionFailsAtOnceAndLeavesTheFirstAlone)
{
    auto& e = *environment_;
    e.BeginNew();
    // While BeginNew is open, any other begin, even another BeginNew, fails at once with the code
    // checked here, and the first transition stays open.
    EXPECT_EQ(CodeOf([&] { e.BeginLoad(); }), HResult(0xC2000300));
    EXPECT_EQ(CodeOf([&] { e.BeginNew(); }), HResult(0xC2000300));
    EXPECT_TRUE(e.IsBusy());
    e.EndNew();
    EXPECT_EQ(e.GetState(), DTM_STATE_NEW);
    // After EndNew nothing is open, so ending a transition fails with E_UNEXPECTED and the state
    // stays 1.
    EXPECT_EQ(CodeOf([&] { e.EndTransition(DTM_STATE_NEW_ENVIRONMENT); }), E_UNEXPECTED);
    EXPECT_EQ(e.GetState(), DTM_STATE_NEW);
}

TEST_F(Environment, AWrongStateLeavesTheTransitionFreeAndTheStateAsItWas)
{
    auto& e = *environment_;
    Drive(DTM_STATE_NEW_ENVIRONMENT);
    for (auto begin : {&CdtmEnvironment::BeginNew, &CdtmEnvironment::BeginConfig, &CdtmEnvironment::BeginGoOnline,
                       &CdtmEnvironment::BeginGoOffline, &CdtmEnvironment::BeginDelete}) {
        // In state 2 each of these begins is out of place: E_FAIL, no open transition and an
        // unchanged state.
        EXPECT_EQ(CodeOf([&] { (e.*begin)(); }), E_FAIL);
        EXPECT_FALSE(e.IsBusy());
        EXPECT_EQ(e.GetState(), DTM_STATE_NEW_ENVIRONMENT);
    }
}

TEST_F(Environment, ReleaseForgetsUserContainerLanguageAndDialogsButKeepsTheControlFlags)
{
    auto& e = *environment_;
    Drive(DTM_STATE_CONFIGURED);
    ASSERT_TRUE(e.GetUser());
    EXPECT_EQ(e.GetUser()->GetUserRole(), DTM_USER_MAINTENANCE);
    // 1031 is offered, so the match is exact.
    EXPECT_TRUE(e.SetLanguage(1031));
    e.SetPrivateDialogEnabled(false);
    e.SetGUIOpen(QuamberGUILiveList, true);

    e.BeginRelease();
    e.EndRelease();
    // Release goes back to 1033 and re-enables private dialogs, drops the user and the container
    // and with them the schema set, yet keeps the GUI flags.
    EXPECT_EQ(e.GetLanguage(), 1033u);
    EXPECT_TRUE(e.GetPrivateDialogEnabled());
    EXPECT_FALSE(e.GetUser());
    EXPECT_FALSE(e.GetContainer());
    EXPECT_TRUE(e.IsGUIOpen(QuamberGUILiveList));
    EXPECT_EQ(CodeOf([&] { e.GetSchemaSet(); }), E_POINTER);
    // New or loaded again.
    e.BeginLoad();
    e.EndLoad();
    EXPECT_EQ(e.GetState(), DTM_STATE_LOADED);
}

TEST_F(Environment, TheAuditTrailTellsTheFrameOfStartOnlineOfflineAndShutdown)
{
    auto& e = *environment_;
    Drive(DTM_STATE_NEW_ENVIRONMENT);
    // The audit trail is started in state 2, once the frame is known.
    e.GetLogger()->StartAuditTrail();
    Drive(DTM_STATE_ONLINE);
    e.BeginGoOffline();
    e.EndGoOffline();
    e.BeginReleaseCommunication();
    e.EndReleaseCommunication();
    e.BeginRelease();
    e.EndRelease();
    const auto events = log_.CallsOf("OnAuditTrailEvent");
    // One event each for start, online, offline and shutdown, in that order.
    ASSERT_EQ(events.size(), 4u);
    const char16_t* texts[] = {u"The PROFIBUS DTM was started.", u"The PROFIBUS DTM went online.",
                               u"The PROFIBUS DTM went offline.", u"The PROFIBUS DTM was shut down."};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NE(events[i].xml.find(texts[i]), std::u16string::npos) << i;
}

} // namespace
