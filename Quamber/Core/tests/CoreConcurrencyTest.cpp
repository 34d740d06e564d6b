// The core under several threads: transitions that meet, look-ups of the
// language file, the gate list while gates come and go, the last gate
// released on the event thread or in a call the event thread waits for (and
// the wait for that stop's own thread), the gate interface used by controls
// on threads of their own, and a GoOnline refused while another caller's
// transition runs.
#include "Quamber/Core/tests/GateSupport.h"
#include "Quamber/Core/tests/RuntimeSupport.h"

#include "Platform/Win32/FaultInjection.h"
#include "Platform/Win32/Threads.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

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

// Whether anyone has waited through the runtime's thread waits, and the end
// of the test's own wait, for a thread held at a stop's end.
struct StopWaitWatch {
    std::mutex lock;
    std::condition_variable changed;
    bool waited = false;
    bool returned = false;

    void Note(bool StopWaitWatch::*what)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            this->*what = true;
        }
        changed.notify_all();
    }
};
StopWaitWatch g_stopWaitWatch;

DWORD WaitNotingTheWaiter(HANDLE handle, DWORD milliseconds)
{
    g_stopWaitWatch.Note(&StopWaitWatch::waited);
    return WaitForSingleObject(handle, milliseconds);
}

TEST_F(CoreConcurrency, AStopOnAThreadOfItsOwnIsWaitedForUntilThatThreadHasEnded)
{
    g_stopWaitWatch.waited = g_stopWaitWatch.returned = false;
    TdtmThreadWaits waits;
    waits.wait = &WaitNotingTheWaiter;
    CMain::SetThreadWaits(waits);
    // Held after the stop is done, inside the module's code, until someone
    // waits for the thread or the wait for the stops has returned without.
    std::promise<void> held;
    std::promise<bool> returnedWhileHeld;
    plat::fault::ScopedHold hold(kDeferredStopDoneHold, [&] {
        held.set_value();
        std::unique_lock<std::mutex> guard(g_stopWaitWatch.lock);
        g_stopWaitWatch.changed.wait_for(guard, std::chrono::seconds(60),
                                         [] { return g_stopWaitWatch.waited || g_stopWaitWatch.returned; });
        returnedWhileHeld.set_value(g_stopWaitWatch.returned);
    });
    std::future<bool> heldReturn = returnedWhileHeld.get_future();

    ComPtr<IUnknown> gate = NewGate();
    CCmRef<CevManager> events = CevManager::GetInstance();
    ASSERT_TRUE(events);
    CCmRef<ReleaseGateEvent> release(new ReleaseGateEvent(gate));
    gate.Reset();
    events->Fire(release.Get());
    ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

    EXPECT_TRUE(runtime_->WaitForPendingStops());
    g_stopWaitWatch.Note(&StopWaitWatch::returned);
    ASSERT_EQ(heldReturn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(heldReturn.get()) << "the wait for the stops returned while the stop's thread still ran";
    EXPECT_FALSE(runtime_->IsRunning());
    CMain::SetThreadWaits({});
}

// The event thread carries a call to the test's thread and waits for it, as
// it carries its answers to the window thread; the call drops the last gate.
class CarriedCallEvent : public CevEvent {
public:
    void Execute() override
    {
        carried.set_value();
        servedInTime = served.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    std::promise<void> carried;
    std::promise<void> served;
    std::atomic<bool> servedInTime{false};
};

std::atomic<DWORD> g_servingCallOf{0};

TEST_F(CoreConcurrency, TheLastGateReleasedInACallTheEventThreadWaitsForStopsWithoutWaitingForIt)
{
    TdtmThreadWaits waits;
    waits.serves = [](DWORD threadId) { return threadId != 0 && g_servingCallOf.load() == threadId; };
    CMain::SetThreadWaits(waits);
    ComPtr<IUnknown> gate = NewGate();
    CCmRef<CevManager> events = CevManager::GetInstance();
    ASSERT_TRUE(events);
    CCmRef<CarriedCallEvent> call(new CarriedCallEvent);
    events->Fire(call.Get());
    call->carried.get_future().wait();

    // The carried call runs here: the stop may not wait for the event thread.
    g_servingCallOf = events->GetThreadId();
    gate.Reset();
    g_servingCallOf = 0;
    call->served.set_value();

    EXPECT_TRUE(runtime_->WaitForPendingStops());
    EXPECT_TRUE(call->servedInTime);
    EXPECT_FALSE(runtime_->IsRunning());
    EXPECT_FALSE(CevManager::GetInstance());
    EXPECT_EQ(Io().Shutdowns(), 1);
    CMain::SetThreadWaits({});
}

// ---- the gate interface from the controls' threads ----

class GateConcurrency : public Gate {
protected:
    ComPtr<fdtframe::FakeControl> NewControl(TQuamberGUI kind, int number)
    {
        std::u16string id = u"6B0DB84C-1D54-4B2E-9B5A-0C8B2A1A00" + std::u16string(1, char16_t(u'0' + number / 10)) +
                            std::u16string(1, char16_t(u'0' + number % 10));
        return ComPtr<fdtframe::FakeControl>::Adopt(new fdtframe::FakeControl(id, kind));
    }
};

TEST_F(GateConcurrency, UnregisterGUIAsksTheRemainingControlsWithoutHoldingTheGate)
{
    Dtm& d = Configured();
    auto gate = d.unknown.As<IQuamberGate5>();
    auto leaving = NewControl(QuamberGUILiveList, 1);
    auto staying = NewControl(QuamberGUIBusConfiguration, 2);
    ASSERT_EQ(gate->RegisterGUI(leaving.Get()), S_OK);
    ASSERT_EQ(gate->RegisterGUI(staying.Get()), S_OK);
    // The remaining control answers only after its own thread has used the
    // gate, as a control whose window thread must run first would.
    std::future<void> windowThread;
    bool answered = false;
    staying->OnKind([&] {
        windowThread = std::async(std::launch::async, [&] {
            BSTR parameters = nullptr;
            gate->FetchGUIParameters(QuamberGUIBusConfiguration, &parameters);
            SysFreeString(parameters);
        });
        answered = windowThread.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
    EXPECT_EQ(gate->UnregisterGUI(leaving.Get()), S_OK);
    windowThread.wait();
    EXPECT_TRUE(answered);
    staying->OnKind(nullptr);
}

TEST_F(GateConcurrency, AGoOnlineRefusedForAnotherCallersTransitionLeavesItRunning)
{
    // The frame's SetCommunication goes online on one thread and is held
    // inside the channel's run, its transition open (state 7, busy).
    Dtm& d = Configured();
    std::promise<void> running;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Board0().OnRun([&] {
        running.set_value();
        released.wait();
    });
    std::future<bool> first = std::async(std::launch::async, [&] {
        VARIANT_BOOL result = VARIANT_FALSE;
        return d.dtm->SetCommunication(nullptr, &result) == S_OK && result == VARIANT_TRUE;
    });
    running.get_future().wait();
    const CCmRef<CdtmEnvironment> environment = d.gate->GetEnvironment();
    ASSERT_EQ(d.State(), DTM_STATE_GOING_ONLINE);

    // A second GoOnline is refused at its Begin (0xC2000300) and leaves the
    // running transition as it was.
    EXPECT_FALSE(d.gate->GoOnline());
    EXPECT_TRUE(environment->IsBusy());
    EXPECT_EQ(d.State(), DTM_STATE_GOING_ONLINE);
    // So no third transition runs alongside.
    VARIANT_BOOL third = VARIANT_TRUE;
    EXPECT_EQ(d.dtm->ReleaseCommunication(&third), S_OK);
    EXPECT_EQ(third, VARIANT_FALSE);
    EXPECT_EQ(d.State(), DTM_STATE_GOING_ONLINE);

    // The first caller ends its own transition: online.
    release.set_value();
    EXPECT_TRUE(first.get());
    Board0().OnRun(nullptr);
    EXPECT_EQ(d.State(), DTM_STATE_ONLINE);
    EXPECT_FALSE(environment->IsBusy());
}

TEST_F(GateConcurrency, ControlsAndChildNoticesOnManyThreadsLeaveConsistentLists)
{
    Dtm& d = Configured();
    auto gate = d.unknown.As<IQuamberGate5>();
    std::vector<std::function<void()>> actions;
    for (int t = 0; t < 4; ++t) {
        actions.push_back([&, t] {
            auto control = NewControl(static_cast<TQuamberGUI>(t % 7), t);
            for (int i = 0; i < 50; ++i) {
                EXPECT_EQ(gate->RegisterGUI(control.Get()), S_OK);
                EXPECT_EQ(gate->UnregisterGUI(control.Get()), S_OK);
            }
        });
        actions.push_back([&, t] {
            const CCmString tag = Cm(u"Slave_" + std::u16string(1, char16_t(u'0' + t)));
            for (int i = 0; i < 50; ++i) {
                d.gate->ChildAdded(tag);
                SAFEARRAY* tags = nullptr;
                EXPECT_EQ(gate->get_ChildSystemTags(&tags), S_OK);
                SafeArrayDestroy(tags);
                d.gate->ChildRemoved(tag);
                BSTR parameters = nullptr;
                EXPECT_EQ(gate->FetchGUIParameters(QuamberGUIAboutBox, &parameters), S_OK);
                SysFreeString(parameters);
            }
        });
    }
    fdtframe::RunTogether(actions);
    EXPECT_FALSE(d.gate->HasOpenGUI());
    EXPECT_EQ(d.gate->GetChildSystemTags().GetCount(), 0u);
}

} // namespace
