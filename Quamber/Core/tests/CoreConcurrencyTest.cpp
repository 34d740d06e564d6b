// The core under several threads: transitions that meet, look-ups of the
// language file, the gate list while gates come and go, and the last gate
// released on the event thread.
#include "Quamber/Core/tests/RuntimeSupport.h"

#include "Platform/Win32/Threads.h"

#include <atomic>
#include <future>

namespace {

using namespace coretest;
using plat::com::ComPtr;

class CoreConcurrency : public RuntimeTest {};

TEST_F(CoreConcurrency, OfTwoTransitionsAtOnceOneRunsAndTheOtherIsRefused)
{
    for (int round = 0; round < 50; ++round) {
        CCmRef<CdtmEnvironment> environment(new CdtmEnvironment(nullptr));
        std::atomic<int> ran{0};
        std::atomic<int> refused{0};
        auto attempt = [&] {
            try {
                environment->BeginNew();
                environment->EndNew();
                ++ran;
            } catch (const CCmException& e) {
                // Either the other one runs, or it already ran (wrong state).
                if (e.GetCode() == HResult(0xC2000300) || e.GetCode() == E_FAIL)
                    ++refused;
            }
        };
        fdtframe::RunTogether({attempt, attempt});
        EXPECT_EQ(ran, 1);
        EXPECT_EQ(refused, 1);
        EXPECT_EQ(environment->GetState(), DTM_STATE_NEW);
        EXPECT_FALSE(environment->IsBusy());
    }
}

TEST_F(CoreConcurrency, ABusyTransitionRefusesEveryOtherThread)
{
    CCmRef<CdtmEnvironment> environment(new CdtmEnvironment(nullptr));
    environment->BeginNew();
    std::atomic<int> refused{0};
    std::vector<std::function<void()>> others(6, [&] {
        if (CodeOf([&] { environment->BeginLoad(); }) == HResult(0xC2000300))
            ++refused;
    });
    fdtframe::RunTogether(others);
    EXPECT_EQ(refused, 6);
    environment->EndNew();
    EXPECT_EQ(environment->GetState(), DTM_STATE_NEW);
}

TEST_F(CoreConcurrency, TheLanguageFileAnswersManyThreadsAtOnce)
{
    CCmRef<ClLocalizer> localizer = FixtureLocalizer(languageFile_);
    std::atomic<int> wrong{0};
    std::vector<std::function<void()>> readers;
    for (int i = 0; i < 6; ++i) {
        readers.push_back([&, german = i % 2 == 0] {
            CCmRef<ClLocalization> localization(new ClLocalization(localizer, german ? 1031u : 1033u));
            const std::u16string expected = german ? u"Grund:" : u"Reason:";
            for (int n = 0; n < 100; ++n) {
                if (Std(localization->ResolveKey(u"log_reasonprefix")) != expected)
                    ++wrong;
                if (localizer->GetLanguages().GetCount() != 2)
                    ++wrong;
            }
        });
    }
    fdtframe::RunTogether(readers);
    EXPECT_EQ(wrong, 0);
}

TEST_F(CoreConcurrency, TheGateListNeverHandsOutAGateThatIsGoing)
{
    ComPtr<IUnknown> keeper = NewGate();   // keeps the services up
    std::atomic<bool> done{false};
    auto churn = [&] {
        for (int n = 0; n < 200; ++n)
            NewGate();   // made and released at once
        done = true;
    };
    auto look = [&] {
        while (!done) {
            CCmArray<CCmRef<CdtmGate>> gates = runtime_->GetGates();
            for (ULONG i = 0; i < gates.GetCount(); ++i)
                EXPECT_TRUE(gates.GetAt(static_cast<LONG>(i))->GetEnvironment());
        }
    };
    fdtframe::RunTogether({churn, look, look});
    EXPECT_EQ(runtime_->GetGates().GetCount(), 1u);
}

// Holds a gate's last reference and drops it when the event thread runs it.
class ReleaseGateEvent : public CevEvent {
public:
    explicit ReleaseGateEvent(ComPtr<IUnknown> gate) : m_gate(std::move(gate)) {}
    void Execute() override
    {
        threadId = GetCurrentThreadId();
        m_gate.Reset();
        executed.set_value();
    }
    std::atomic<DWORD> threadId{0};
    std::promise<void> executed;

private:
    ComPtr<IUnknown> m_gate;
};

TEST_F(CoreConcurrency, TheLastGateReleasedOnTheEventThreadStopsTheServicesFromAnotherThread)
{
    ComPtr<IUnknown> gate = NewGate();
    CCmRef<CevManager> events = CevManager::GetInstance();
    ASSERT_TRUE(events);
    CCmRef<ReleaseGateEvent> release(new ReleaseGateEvent(gate));
    std::future<void> executed = release->executed.get_future();
    gate.Reset();
    events->Fire(release.Get());
    executed.wait();
    // The stop runs on a thread of its own, so the event thread can end.
    runtime_->WaitForPendingStops();
    EXPECT_FALSE(runtime_->IsRunning());
    EXPECT_NE(release->threadId, 0u);
    EXPECT_FALSE(CevManager::GetInstance());
    EXPECT_EQ(Io().Shutdowns(), 1);
    EXPECT_FALSE(events->IsEventThread());
}

} // namespace
