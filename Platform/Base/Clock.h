// The one time source of the machine: tick counts, wall-clock time, sleeps
// and waits with deadlines. Real time by default; tests switch to virtual
// time, which only moves when a test advances it or when every waiter has
// been idle for a short real grace period while no thread holds it (then it
// jumps to the earliest deadline), so multi-second time-outs fire in
// microseconds while the simulation threads still get to run first.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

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

void UseVirtualTime();
void UseRealTime();
bool IsVirtual();

// Virtual time only: move time forward and wake every waiter.
void Advance(Ticks delta);
// Virtual time only: how far a PollNow() moves time (0 by default).
void SetPollStep(Ticks step);
// Virtual time only: the real time every waiter must have been idle before
// time jumps to the earliest deadline.
void SetIdleGrace(std::chrono::microseconds grace);

// A thread doing work that others wait for holds this; virtual time does not
// jump while any is held (DPC, interrupt and simulation threads use it).
class BusyScope {
public:
    BusyScope();
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
};

// Work handed from one thread to another: taken by the producer when it queues
// the work, released by the consumer when it has done it, so virtual time does
// not jump while the consumer has yet to be scheduled.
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

// A thread of the system under test holds time still while it runs, as on a
// real machine, where a running thread's work comes before any time-out: from
// HoldTimeWhileRunning until StopHoldingTime (or its end) virtual time does
// not jump while the thread runs, only while it waits on this clock. The
// platform's threads call it when they start. Such a thread that blocks in
// any other way (on a lock) lets time go meanwhile with a BlockedScope.
void HoldTimeWhileRunning();
void StopHoldingTime();

class BlockedScope {
public:
    BlockedScope();
    ~BlockedScope();
    BlockedScope(const BlockedScope&) = delete;
    BlockedScope& operator=(const BlockedScope&) = delete;
};

// Work the clock cannot see by itself, such as bytes on their way through a
// host socket between parts of the simulation: while a check answers true,
// virtual time does not jump. Checks run on a waiting thread, outside the
// clock's lock: they must be quick, must not wait, and may take only locks
// under which nobody waits on this clock or adds or removes a check.
class PendingWork {
public:
    explicit PendingWork(std::function<bool()> check);
    ~PendingWork();   // returns once no call of the check runs
    PendingWork(const PendingWork&) = delete;
    PendingWork& operator=(const PendingWork&) = delete;

private:
    uint64_t id_;
};

// Virtual time only: while one lives, time that jumps because its waiters are
// idle moves at most `step` at a time (the nearest limit counts), however far
// the earliest deadline lies. For a test whose own thread works between its
// waits unseen by the clock: time then creeps on in short steps meanwhile
// instead of leaping to another thread's long deadline. (A thread that
// sleeps in short steps does not do this: between two sleeps it is no
// waiter, and a jump then leaps.) Advance is not limited.
class JumpLimit {
public:
    explicit JumpLimit(Ticks step);
    ~JumpLimit();
    JumpLimit(const JumpLimit&) = delete;
    JumpLimit& operator=(const JumpLimit&) = delete;

private:
    Ticks step_;
};

// How many threads are waiting on a deadline now (for tests that must know
// their waiters have started before time may move).
int WaiterCount();

void SleepUntil(Ticks deadline);
void SleepFor(Ticks duration);

// Wall clock: local time with milliseconds. In virtual time it starts at a
// fixed moment (settable) and moves with the virtual tick count.
SYSTEMTIME LocalTime();
void SetVirtualLocalTime(const SYSTEMTIME& at);

namespace detail {
struct Waiter {
    Ticks deadline;
    void* cv;
    void (*notify)(void*);
    uint64_t generation;
};
// Around every wait: a thread that holds time while it runs lets it go
// (once it counts as a waiter), and takes it again (in virtual time) before
// it stops being one.
void WaitBegins();
void WaitEnds();
void Register(Waiter& w);
void Unregister(Waiter& w);
// Notes the time generation at the start of an idle slice.
void Observe(Waiter& w);
// An idle waiter first looks whether time may jump at all: false when time
// moved since the waiter looked or a busy scope is held; else it notes how
// often busy scopes came and went so far.
bool IdleLook(const Waiter& w, uint64_t* busyChanges);
// Whether a pending-work check reports work (run without the waiter's lock).
bool AnyPendingWork();
// Then jumps to the earliest deadline unless a busy scope came or went since
// it looked, or time moved.
void IdleAdvance(const Waiter& w, uint64_t busyChanges);
std::chrono::microseconds IdleGrace();
std::chrono::steady_clock::time_point RealDeadline(Ticks deadline);
template <class CV>
void NotifyAll(void* cv) { static_cast<CV*>(cv)->notify_all(); }
} // namespace detail

// Waits on `cv` (with `lock` held) until `pred()` holds or `deadline` passes.
// Returns pred(). Works in real and virtual time; the code that makes `pred`
// true must notify `cv` as usual.
template <class CV, class Lock, class Pred>
bool WaitUntil(CV& cv, Lock& lock, Ticks deadline, Pred pred)
{
    if (!IsVirtual()) {
        detail::WaitBegins();
        while (!pred()) {
            if (deadline == kForever) {
                cv.wait(lock);
            } else if (cv.wait_until(lock, detail::RealDeadline(deadline)) == std::cv_status::timeout) {
                return pred();
            }
        }
        return true;
    }
    detail::Waiter w{deadline, &cv, &detail::NotifyAll<CV>, 0};
    detail::Register(w);
    // Let go once counted as a waiter: no gap for time to leap.
    detail::WaitBegins();
    bool done = false;
    while (!(done = pred())) {
        if (Now() >= deadline) {
            // Time may have reached the deadline since pred() was asked:
            // ask again while still counted as a waiter, so that a predicate
            // which takes hold of time (work is due) does so before time can
            // jump on without this thread.
            done = pred();
            break;
        }
        detail::Observe(w);
        uint64_t busyChanges = 0;
        if (cv.wait_for(lock, detail::IdleGrace()) == std::cv_status::timeout && !pred() &&
            detail::IdleLook(w, &busyChanges)) {
            // The checks take locks of their own, never under the caller's.
            lock.unlock();
            const bool pending = detail::AnyPendingWork();
            lock.lock();
            if (!pending && !pred())
                detail::IdleAdvance(w, busyChanges);
        }
    }
    // Held again while still counted as a waiter: no gap for time to leap.
    detail::WaitEnds();
    detail::Unregister(w);
    return done;
}

} // namespace plat::clock
