// Exceptions inside the DTM object's life-cycle calls: memory running out at
// whichever allocation, and exceptions that are not the framework's inside a
// Begin. The call fails (or completes) and leaves no transition running, so
// the next transition is not refused with 0xC2000300.
#include "Quamber/Core/tests/FailingAllocations.h"
#include "Quamber/Core/tests/GateSupport.h"

#include <functional>
#include <new>
#include <stdexcept>
#include <string_view>

namespace {

using namespace coretest;

class TransitionFaults : public Gate {
protected:
    // Runs `call` on a new object from `make` with its n-th allocation
    // failing, for n = 1, 2, ... up to the first run in which none failed;
    // `check` after each run. The number of runs.
    long Sweep(const std::function<Dtm&()>& make, const std::function<void(Dtm&)>& call,
               const std::function<void(Dtm&, long)>& check)
    {
        for (long n = 1; n < 100000; ++n) {
            Dtm& d = make();
            FailAllocation(n);
            call(d);
            const bool failed = StopFailingAllocations();
            check(d, n);
            CdtmGateTestAccess::DropChannel(*d.gate);
            if (HasFailure() || !failed)
                return n;
        }
        ADD_FAILURE() << "every run had an allocation fail";
        return 0;
    }
    static void PrepareToRelease(Dtm& d)
    {
        VARIANT_BOOL result = VARIANT_FALSE;
        EXPECT_EQ(d.dtm->PrepareToRelease(&result), S_OK);
    }
};

TEST_F(TransitionFaults, AReleaseRefusedForItsStateLeavesNoTransitionRunning)
{
    // In state 4 the Begin of PrepareToRelease refuses: its trace, its
    // exception and the abort of its own transition may all run out of memory.
    const long runs = Sweep([&]() -> Dtm& { return Reach(DTM_STATE_INITIALIZED); }, &PrepareToRelease,
                            [](Dtm& d, long n) {
                                EXPECT_FALSE(d.gate->GetEnvironment()->IsBusy()) << "allocation " << n << " failed";
                                EXPECT_EQ(d.State(), DTM_STATE_INITIALIZED) << "allocation " << n << " failed";
                            });
    EXPECT_GT(runs, 1);
}

TEST_F(TransitionFaults, AReleaseThatRunsOutOfMemoryAnywhereLeavesNoTransitionRunning)
{
    // In state 5 the Begin writes the audit text of "audittrail_shutdown";
    // the call fails back to state 5 or completes to state 0, never busy.
    const long runs = Sweep([&]() -> Dtm& { return Reach(DTM_STATE_CONFIGURED); }, &PrepareToRelease,
                            [](Dtm& d, long n) {
                                EXPECT_FALSE(d.gate->GetEnvironment()->IsBusy()) << "allocation " << n << " failed";
                                const ULONG state = d.State();
                                EXPECT_TRUE(state == DTM_STATE_CONFIGURED || state == DTM_STATE_RELEASED)
                                    << "allocation " << n << " failed: state " << state;
                            });
    EXPECT_GT(runs, 1);
}

TEST_F(TransitionFaults, GoingOnlineThatRunsOutOfMemoryLeavesNoTransitionRunning)
{
    // SetCommunication and its GoOnline: back in state 5 or 6, or online.
    // The frame shows no messages: its own reading of them would run out
    // of memory on this thread as well.
    frame_->Set(fdtframe::FrameInterface::Dialog, fdtframe::Behaviour::Absent);
    const long runs = Sweep([&]() -> Dtm& { return Reach(DTM_STATE_CONFIGURED); },
                            [](Dtm& d) {
                                VARIANT_BOOL result = VARIANT_FALSE;
                                EXPECT_EQ(d.dtm->SetCommunication(nullptr, &result), S_OK);
                            },
                            [](Dtm& d, long n) {
                                EXPECT_FALSE(d.gate->GetEnvironment()->IsBusy()) << "allocation " << n << " failed";
                                const ULONG state = d.State();
                                EXPECT_TRUE(state == DTM_STATE_CONFIGURED || state == DTM_STATE_COMMUNICATION ||
                                            state == DTM_STATE_ONLINE)
                                    << "allocation " << n << " failed: state " << state;
                            });
    EXPECT_GT(runs, 1);
}

// Exceptions that are not the framework's, thrown inside a Begin after its
// transition was taken (through the environment's probe).
void ThrowBadAlloc(LPCWSTR method)
{
    if (std::u16string_view(method) == u"BeginRelease" || std::u16string_view(method) == u"BeginGoOnline")
        throw std::bad_alloc();
}
void ThrowRuntimeError(LPCWSTR method)
{
    if (std::u16string_view(method) == u"BeginRelease")
        throw std::runtime_error("not the framework's");
}

class ForeignExceptions : public Gate {
protected:
    void TearDown() override
    {
        CdtmEnvironment::SetBeginProbe(nullptr);
        Gate::TearDown();
    }
};

TEST_F(ForeignExceptions, InsideTheBeginOfAReleaseLeaveTheStateAsItWas)
{
    for (auto probe : {&ThrowBadAlloc, &ThrowRuntimeError}) {
        Dtm& d = Configured();
        CdtmEnvironment::SetBeginProbe(probe);
        VARIANT_BOOL result = VARIANT_TRUE;
        EXPECT_EQ(d.dtm->PrepareToRelease(&result), S_OK);
        EXPECT_EQ(result, VARIANT_FALSE);
        EXPECT_EQ(d.State(), DTM_STATE_CONFIGURED);
        EXPECT_FALSE(d.gate->GetEnvironment()->IsBusy());
        // The next transition is not refused as running.
        CdtmEnvironment::SetBeginProbe(nullptr);
        EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToRelease(r); }));
        EXPECT_EQ(d.State(), DTM_STATE_RELEASED);
    }
}

TEST_F(ForeignExceptions, InsideTheBeginOfGoingOnlineLeaveTheObjectOffline)
{
    Dtm& d = Configured();
    CdtmEnvironment::SetBeginProbe(&ThrowBadAlloc);
    // SetCommunication itself succeeds; going online fails in its Begin.
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->SetCommunication(nullptr, r); }));
    EXPECT_EQ(d.State(), DTM_STATE_COMMUNICATION);
    EXPECT_FALSE(d.gate->GetEnvironment()->IsBusy());
    CdtmEnvironment::SetBeginProbe(nullptr);
    EXPECT_TRUE(d.gate->GoOnline());
    EXPECT_EQ(d.State(), DTM_STATE_ONLINE);
}

} // namespace
