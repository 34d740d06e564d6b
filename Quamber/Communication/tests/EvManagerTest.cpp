// The event thread: one thread in the multithreaded apartment running the
// fired events in order, outside every lock of their producers.
#include "Platform/Base/Clock.h"
#include "Platform/Com/ComBase.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Win32/Threads.h"
#include "Quamber/Communication/EvManager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace {

// Records what ran, where, in which apartment.
struct Journal {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> order;
    std::vector<DWORD> threads;
    std::vector<APTTYPE> apartments;

    void WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return order.size() >= count; });
    }
};

class Note : public CevEvent {
public:
    Note(Journal& journal, int id) : m_journal(journal), m_id(id) {}
    void Execute() override
    {
        APTTYPE type{};
        APTTYPEQUALIFIER qualifier{};
        CoGetApartmentType(&type, &qualifier);
        {
            std::lock_guard<std::mutex> guard(m_journal.lock);
            m_journal.order.push_back(m_id);
            m_journal.threads.push_back(GetCurrentThreadId());
            m_journal.apartments.push_back(type);
        }
        m_journal.changed.notify_all();
    }

private:
    Journal& m_journal;
    int m_id;
};

// Fires a follower from inside its own Execute.
class Chain : public Note {
public:
    Chain(Journal& journal, CCmRef<CevManager> manager) : Note(journal, 1), m_manager(manager), m_journal(journal) {}
    void Execute() override
    {
        Note::Execute();
        m_manager->Fire(new Note(m_journal, 2));
    }

private:
    CCmRef<CevManager> m_manager;
    Journal& m_journal;
};

class Throws : public CevEvent {
public:
    void Execute() override { throw CCmCodeException(E_FAIL); }
};

// Keeps the event thread busy until released, so that what is fired
// meanwhile is queued behind it.
class Hold : public CevEvent {
public:
    explicit Hold(std::shared_future<void> release) : m_release(std::move(release)) {}
    void Execute() override
    {
        started.set_value();
        // Blocked on the test, not running: time may move meanwhile.
        plat::clock::BlockedScope blocked;
        m_release.wait();
    }
    std::promise<void> started;

private:
    std::shared_future<void> m_release;
};

class Signal : public CevEvent {
public:
    void Execute() override { done.set_value(); }
    std::promise<void> done;
};

HRESULT FireCode(CevManager& manager, CevEvent* event)
{
    try {
        manager.Fire(event);
        return S_OK;
    } catch (const CCmException& e) {
        return e.GetCode();
    }
}

class EventThread : public plat::testing::SystemRootTest {};
class EventThreadInVirtualTime : public plat::testing::VirtualTimeTest {};

TEST_F(EventThread, EventsRunInFiringOrderOnTheOneThreadInTheMultithreadedApartment)
{
    Journal journal;
    CCmRef<CevManager> manager(new CevManager);
    EXPECT_EQ(FireCode(*manager, new Note(journal, 0)), E_FAIL);   // down: not queued
    manager->Startup();
    manager->Startup();   // no effect when up
    EXPECT_EQ(CevManager::GetInstance().Get(), manager.Get());
    std::promise<void> release;
    manager->Fire(new Hold(release.get_future().share()));
    manager->Fire(new Chain(journal, manager));
    for (int id = 3; id < 8; ++id)
        manager->Fire(new Note(journal, id));
    release.set_value();
    journal.WaitFor(7);
    manager->Shutdown();
    manager->Shutdown();   // no effect when down
    EXPECT_FALSE(CevManager::GetInstance());
    EXPECT_EQ(FireCode(*manager, new Note(journal, 9)), E_FAIL);

    ASSERT_EQ(journal.order.size(), 7u);
    EXPECT_EQ(journal.order[0], 1);
    for (size_t i = 1; i < journal.order.size(); ++i)
        EXPECT_NE(journal.order[i], 0);
    // The chained event ran after the ones fired before it.
    EXPECT_EQ(journal.order.back(), 2);
    for (size_t i = 0; i < journal.threads.size(); ++i) {
        EXPECT_EQ(journal.threads[i], journal.threads[0]);
        EXPECT_EQ(journal.apartments[i], APTTYPE_MTA);
    }
    EXPECT_NE(journal.threads[0], GetCurrentThreadId());
}

TEST_F(EventThread, AnEventThatThrowsDoesNotEndTheThreadNorHoldUpWhatIsQueued)
{
    Journal journal;
    CCmRef<CevManager> manager(new CevManager);
    manager->Startup();
    manager->Fire(new Throws);
    CCmRef<Signal> signal(new Signal);
    std::future<void> done = signal->done.get_future();
    manager->Fire(new Note(journal, 1));
    manager->Fire(signal.Get());
    done.wait();
    manager->Shutdown();
    EXPECT_EQ(journal.order, std::vector<int>{1});
}

TEST_F(EventThread, EventsQueuedWhenTheStopBeginsAllRunBeforeTheThreadEnds)
{
    Journal journal;
    CCmRef<CevManager> manager(new CevManager);
    manager->Startup();
    for (int id = 0; id < 20; ++id)
        manager->Fire(new Note(journal, id));
    manager->Shutdown();
    EXPECT_EQ(journal.order.size(), 20u);
}

TEST_F(EventThread, AManagerStartsAgainAfterItsShutdown)
{
    Journal journal;
    CCmRef<CevManager> manager(new CevManager);
    for (int round = 0; round < 3; ++round) {
        manager->Startup();
        manager->Fire(new Note(journal, round));
        manager->Shutdown();
    }
    EXPECT_EQ(journal.order, (std::vector<int>{0, 1, 2}));
}

TEST_F(EventThreadInVirtualTime, AThreadStillBusyAtShutdownIsLetGoAndRunsNothingMore)
{
    Journal journal;
    CCmRef<CevManager> manager(new CevManager);
    manager->Startup();
    manager->Fire(new Note(journal, 0));
    std::promise<void> release;
    CCmRef<Hold> hold(new Hold(release.get_future().share()));
    std::future<void> busy = hold->started.get_future();
    manager->Fire(hold.Get());
    busy.wait();
    manager->Fire(new Note(journal, 1));   // queued behind the busy event
    // The shutdown waits its 60 s of virtual time, lets the thread go and
    // discards what it did not run.
    manager->Shutdown();
    EXPECT_FALSE(CevManager::GetInstance());

    // Started again, the manager runs its new events on a new thread, even
    // once the old thread is free.
    manager->Startup();
    CCmRef<Signal> signal(new Signal);
    std::future<void> done = signal->done.get_future();
    release.set_value();
    manager->Fire(new Note(journal, 2));
    manager->Fire(signal.Get());
    done.wait();
    manager->Shutdown();
    EXPECT_EQ(journal.order, (std::vector<int>{0, 2}));
    EXPECT_NE(journal.threads[1], journal.threads[0]);
}

} // namespace
