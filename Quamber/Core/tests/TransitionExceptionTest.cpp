// Exceptions that are not the framework's inside the Begin of a DTM
// object's life-cycle call: the call fails and leaves the state as it was,
// no transition running, so the next transition is not refused with
// 0xC2000300.
#include "Quamber/Core/tests/GateSupport.h"

#include <new>
#include <stdexcept>
#include <string_view>

namespace {

using namespace coretest;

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
