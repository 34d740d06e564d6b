// The one time source of the machine: tick counts, wall-clock time, sleeps
// and waits with deadlines. Real time by default; tests switch to virtual
// time, which moves only when a test advances it or when nothing that works
// for the test can run: every thread that takes part is blocked in a wait
// the clock knows of, no work handed from one thread to another is still on
// its way to it, and no pending-work check reports work. Then time jumps to
// the earliest deadline, and the waiters due then count as running from that
// moment, before they are even scheduled. So a multi-second time-out fires
// in microseconds, and never while a thread that takes part still has work,
// however busy the machine is.
//
// Taking part: the platform's threads take part from their start to their
// end, as does the thread that switched to virtual time (the test's) until
// it switches back; a thread of its own takes part through a Participant or
// as a plat::clock::Thread. A thread that takes part blocks only in waits
// the clock knows of: a Condition (every wait of the platform is one), a
// join of a clock Thread, or a wait marked with a BlockedScope (whose wake-up
// nobody announces) or a LoopWait (another library's event loop). A thread
// that notifies a Condition hands the woken waiters their work: they count
// as running from the notify on.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plat::clock {

// 100 ns units, the kernel's unit of time.
using Ticks = int64_t;
inline constexpr Ticks kTicksPerMicrosecond = 10;
inline constexpr Ticks kTicksPerMillisecond = 10'000;
inline constexpr Ticks kTicksPerSecond = 10'000'000;
inline constexpr Ticks kForever = INT64_MAX;

inline constexpr Ticks Milliseconds(int64_t ms) { return ms * kTicksPerMillisecond; }
inline constexpr Ticks Seconds(int64_t s) { return s * kTicksPerSecond; }

// Monotonic time since an arbitrary start.
Ticks Now();
// Now(), and in virtual time also moves time on by the poll step: a loop that
// polls a silent device against a deadline then ends without real waiting.
Ticks PollNow();
// Adds a deadline relative to now, saturating at kForever.
Ticks DeadlineAfter(Ticks relative);

// The calling thread takes part from UseVirtualTime until UseRealTime.
void UseVirtualTime();
void UseRealTime();
bool IsVirtual();

// Virtual time only: move time forward; the waiters due count as running.
void Advance(Ticks delta);
// Virtual time only: how far a PollNow() moves time (0 by default).
void SetPollStep(Ticks step);

namespace detail {
struct ThreadRecord;
}

// The calling thread takes part while one lives (one per thread; the
// platform's threads and the thread in virtual time already do).
class Participant {
public:
    explicit Participant(std::string name = {});
    ~Participant();
    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;

private:
    bool entered_;
};

// A hold: virtual time does not move while one lives. For work that no
// thread taking part carries yet (a thread being started, a stop a polling
// thread has yet to see), and for a test that must keep time still for a
// moment.
class BusyScope {
public:
    BusyScope();
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    detail::ThreadRecord* owner_;   // the thread taking part that holds it, if any
};

// A hold that moves from one thread to another: taken where the work is
// handed over, released by the thread that took the work on.
class BusyToken {
public:
    BusyToken();
    ~BusyToken() { Release(); }
    BusyToken(BusyToken&& other) noexcept : held_(other.held_) { other.held_ = false; }
    BusyToken& operator=(BusyToken&& other) noexcept;
    BusyToken(const BusyToken&) = delete;
    BusyToken& operator=(const BusyToken&) = delete;
    void Release();

private:
    bool held_ = true;
};

// A thread that takes part blocks here in a way the clock cannot see (a
// join of a plain thread, a host socket's poll): time may move meanwhile,
// and the wake-up is nobody's hand-off. Work that wakes it must be seen
// otherwise (a pending-work check for bytes on a socket).
class BlockedScope {
public:
    BlockedScope();
    ~BlockedScope();
    BlockedScope(const BlockedScope&) = delete;
    BlockedScope& operator=(const BlockedScope&) = delete;

private:
    bool entered_;
};

// Work the clock cannot see by itself, such as bytes on their way through a
// host socket between parts of the simulation: while a check answers true,
// virtual time does not move. Checks run on the clock's own thread, without
// any lock of the clock: they must be quick and must not wait.
class PendingWork {
public:
    explicit PendingWork(std::function<bool()> check);
    ~PendingWork();   // returns once no call of the check runs
    PendingWork(const PendingWork&) = delete;
    PendingWork& operator=(const PendingWork&) = delete;

private:
    uint64_t id_;
};

class Condition;

namespace detail {
struct LoopState;
} // namespace detail

// A wait of one thread in another library's event loop: the loop's thread
// says when it blocks there and when it runs again; work queued for the
// loop (a LoopWork while the event is on its way) makes the thread count as
// running while it waits there, and only there.
class LoopWait {
public:
    LoopWait();
    ~LoopWait();
    LoopWait(const LoopWait&) = delete;
    LoopWait& operator=(const LoopWait&) = delete;

    // On the loop's thread.
    void Begin();
    void End();

    // Work queued for the loop and not yet done; see LoopWork.
    void Queued();
    void Done();

private:
    std::unique_ptr<detail::LoopState> state_;
};

// Work on its way to a loop: from its creation (where it is queued) to its
// end (done or dropped).
class LoopWork {
public:
    explicit LoopWork(LoopWait& loop) : loop_(&loop) { loop_->Queued(); }
    ~LoopWork()
    {
        if (loop_)
            loop_->Done();
    }
    LoopWork(LoopWork&& other) noexcept : loop_(other.loop_) { other.loop_ = nullptr; }
    LoopWork(const LoopWork&) = delete;
    LoopWork& operator=(const LoopWork&) = delete;
    LoopWork& operator=(LoopWork&&) = delete;

private:
    LoopWait* loop_;
};

namespace detail {
// What a wait waits for besides its deadline and a notify.
enum class Awaits {
    Nothing,
    Rest,       // WaitForRest: ends when the clock finds every other thread blocked
    TimeMove,   // WaitForTimeToMove: ends when time moves
};

// One wait of one thread; lives on the waiting thread's stack.
struct Waiter {
    Waiter(Condition* condition, Ticks deadline, Awaits awaits = Awaits::Nothing);
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    Condition* const condition;
    const Ticks deadline;
    ThreadRecord* const thread;   // null: a thread that does not take part
    const Awaits awaits;
    // Set when what it awaits has come (with `woken`).
    std::atomic<bool> arrived{false};
    // Set by a notify or a jump that made the waiter due: it looks again
    // before it blocks, and a blocked one runs. Read under the condition's
    // mutex by the sleeping thread.
    std::atomic<bool> woken{false};
    // Guarded by the clock's lock.
    bool blocked = false;
    int pins = 0;   // notifies under way outside the clock's lock
    // Where it sleeps, under its condition's mutex.
    std::condition_variable sleep;

    // With the condition's mutex held: false when woken meanwhile (then it
    // looks again); else it blocks (no longer counts).
    bool Block();
    // Runs again.
    void Resume();
    bool Due() const;
    std::chrono::steady_clock::time_point RealDeadline() const;
};
// Wakes the waiter if it sleeps (for the clock's own jumps).
void WakeSleeper(Waiter& w);
} // namespace detail

// A condition variable that virtual time knows of: its waits are the waits
// of the clock (with deadlines of this clock), and NotifyAll hands the
// woken waiters their work. Used like std::condition_variable: the state a
// waiter's predicate reads changes under the waiter's lock, and NotifyAll
// follows (with or without the lock).
class Condition {
public:
    Condition();
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // Hands every waiter its work.
    void NotifyAll();
    // Hands one waiter its work (a blocked one when there is one).
    void NotifyOne();

    // Waits with `lock` held until `pred()` holds or `deadline` passes.
    // Returns pred(). The predicate runs with the lock held.
    template <class Lock, class Pred>
    bool WaitUntil(Lock& lock, Ticks deadline, Pred pred);
    template <class Lock, class Pred>
    void Wait(Lock& lock, Pred pred)
    {
        WaitUntil(lock, kForever, pred);
    }
    // Also ends after `bound` of real time whatever the clock: a guard
    // against a peer that never answers, or a poll of something that
    // notifies nobody.
    template <class Lock, class Pred>
    bool WaitUntil(Lock& lock, Ticks deadline, std::chrono::steady_clock::duration bound, Pred pred);
    template <class Lock, class Pred>
    bool WaitForReal(Lock& lock, std::chrono::steady_clock::duration bound, Pred pred)
    {
        return WaitUntil(lock, kForever, bound, pred);
    }

private:
    friend void detail::WakeSleeper(detail::Waiter& w);
    friend bool WaitForRest(std::chrono::steady_clock::duration bound);
    friend void WaitForTimeToMove(Ticks deadline, std::chrono::steady_clock::duration bound);
    template <class Lock, class Pred>
    bool WaitLoop(Lock& lock, detail::Waiter& w, std::chrono::steady_clock::time_point realBound, Pred pred);
    void Enlist(detail::Waiter& w);
    void Delist(detail::Waiter& w);

    std::mutex mutex_;   // its waiters sleep under it
    std::vector<detail::Waiter*> waiters_;   // guarded by mutex_
};

template <class Lock, class Pred>
bool Condition::WaitLoop(Lock& lock, detail::Waiter& w, std::chrono::steady_clock::time_point realBound, Pred pred)
{
    for (;;) {
        if (pred())
            return true;
        if (w.Due() || std::chrono::steady_clock::now() >= realBound)
            return pred();
        std::unique_lock<std::mutex> inner(mutex_);
        if (!w.Block())
            continue;
        lock.unlock();
        const auto until = std::min(w.RealDeadline(), realBound);
        if (until == std::chrono::steady_clock::time_point::max())
            w.sleep.wait(inner, [&] { return w.woken.load(); });
        else
            w.sleep.wait_until(inner, until, [&] { return w.woken.load(); });
        inner.unlock();
        w.Resume();
        lock.lock();
    }
}

template <class Lock, class Pred>
bool Condition::WaitUntil(Lock& lock, Ticks deadline, Pred pred)
{
    if (pred())
        return true;
    detail::Waiter w(this, deadline);
    Enlist(w);
    const bool done = WaitLoop(lock, w, std::chrono::steady_clock::time_point::max(), pred);
    Delist(w);
    return done;
}

template <class Lock, class Pred>
bool Condition::WaitUntil(Lock& lock, Ticks deadline, std::chrono::steady_clock::duration bound, Pred pred)
{
    if (pred())
        return true;
    detail::Waiter w(this, deadline);
    Enlist(w);
    const bool done = WaitLoop(lock, w, std::chrono::steady_clock::now() + bound, pred);
    Delist(w);
    return done;
}

// A std::thread that takes part from its creation to its end; joining it
// is a wait of the clock whose end the thread hands over as it ends.
class Thread {
public:
    Thread() = default;
    template <class F>
    explicit Thread(F&& body, std::string name = {});
    ~Thread();   // joins
    Thread(Thread&& other) noexcept = default;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool joinable() const { return thread_.joinable(); }
    void join();
    void detach() { thread_.detach(); }
    std::thread::id get_id() const { return thread_.get_id(); }

private:
    struct End {
        std::mutex mutex;
        Condition condition;
        bool ended = false;
    };
    static void Ended(End& end);

    std::shared_ptr<End> end_;
    std::thread thread_;
};

template <class F>
Thread::Thread(F&& body, std::string name) : end_(std::make_shared<End>())
{
    BusyToken starting;
    thread_ = std::thread([end = end_, body = std::forward<F>(body), name = std::move(name),
                           starting = std::move(starting)]() mutable {
        {
            Participant self(std::move(name));
            starting.Release();
            body();
            Ended(*end);
        }
    });
}

// How many waits of the clock are under way now (for tests that must know
// their waiters have started before time may move).
int WaiterCount();

// Virtual time, a thread taking part: returns true once every other thread
// that takes part is blocked, no work is on its way to one and nothing else
// holds time (the caller's own BusyScopes aside): the moment time could
// move, without moving it. A test that looks at the machine only then sees
// the same whatever the scheduler did. False after `bound` of real time.
// Real time, or a thread that takes no part: true at once.
bool WaitForRest(std::chrono::steady_clock::duration bound);

// Virtual time: returns once time next moves (to the earliest deadline of
// any wait, or by Advance), once `deadline` comes, or after `bound` of real
// time; a thread that takes part counts as running again from the move on,
// as a waiter that came due. So a test that looks at the machine after each
// move sees every moment something could happen, and no more of them.
// Real time: sleeps until `deadline`, at most `bound`.
void WaitForTimeToMove(Ticks deadline, std::chrono::steady_clock::duration bound);

void SleepUntil(Ticks deadline);
void SleepFor(Ticks duration);

// Wall clock: local time with milliseconds. In virtual time it starts at a
// fixed moment (settable) and moves with the virtual tick count.
SYSTEMTIME LocalTime();
void SetVirtualLocalTime(const SYSTEMTIME& at);

// For diagnosis: the threads taking part that count as running now, by
// name, and the holds; one line.
std::string Holders();

} // namespace plat::clock
