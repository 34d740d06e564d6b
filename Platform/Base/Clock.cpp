#include "Platform/Base/Clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <optional>
#include <utility>

namespace plat::clock {
namespace detail {

// A thread that takes part. It counts as running unless it is blocked in a
// wait of the clock, or it is blocked but was handed work since.
struct ThreadRecord {
    std::string name;
    int blocks = 0;        // waits, blocked scopes and loop waits under way (nested)
    int wokenBlocks = 0;   // of those, the ones handed work
    int scopes = 0;        // BusyScopes it holds (its own holds)
    bool Counts() const { return blocks == 0 || wokenBlocks > 0; }
};

struct LoopState {
    ThreadRecord* owner = nullptr;   // the loop's thread while it waits there
    bool waiting = false;
    int queued = 0;
    bool counting = false;   // the owner counts for the queued work
};

} // namespace detail

namespace {

using Steady = std::chrono::steady_clock;
using detail::ThreadRecord;
using detail::Waiter;
using detail::Awaits;

struct ClockState {
    std::mutex mutex;
    std::atomic<bool> enabled{false};
    std::atomic<Ticks> now{Seconds(1000)};
    std::atomic<Ticks> pollStep{0};
    // What keeps time still: threads taking part that count as running,
    // and holds.
    int running = 0;
    int holds = 0;
    // Changes with every change of `running` and every new wait: the keeper
    // looks again only after one.
    uint64_t stamp = 0;
    std::list<ThreadRecord*> threads;
    std::list<Waiter*> waiters;
    int restWaiters = 0;   // of those, waits for rest
    std::condition_variable keeperCv;
    std::condition_variable unpinned;
    bool keeperStarted = false;
    // Wall clock at virtual tick `wallBaseTicks`.
    std::time_t wallBase = 0;
    Ticks wallBaseTicks = 0;
};

ClockState& State()
{
    static ClockState* s = new ClockState; // lives as long as the process
    return *s;
}

struct PendingChecks {
    std::mutex mutex;   // held while checks run, so a removal waits for them
    uint64_t nextId = 1;
    std::vector<std::pair<uint64_t, std::function<bool()>>> checks;
};

PendingChecks& Checks()
{
    static PendingChecks* c = new PendingChecks; // lives as long as the process
    return *c;
}

thread_local ThreadRecord* t_record = nullptr;
// The taking part of the thread that switched to virtual time.
thread_local std::optional<Participant> t_virtualSelf;

Ticks RealNow()
{
    static const Steady::time_point start = Steady::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - start).count() / 100;
}

std::time_t DefaultVirtualWallBase()
{
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 8;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// With the lock held: after `running` changed, or a wait began.
void ChangedLocked(ClockState& s)
{
    ++s.stamp;
    if ((s.running == 0 || s.restWaiters > 0) && s.enabled)
        s.keeperCv.notify_all();
}

// With the lock held: whether a wait for rest has come to its end: nothing
// counts as running but the holds of its own thread.
bool RestedLocked(const ClockState& s, const Waiter& w)
{
    return w.awaits == Awaits::Rest && !w.woken.load() && w.thread && s.running == w.thread->scopes;
}

bool AnyRestedLocked(const ClockState& s)
{
    return s.restWaiters > 0 &&
           std::any_of(s.waiters.begin(), s.waiters.end(), [&](const Waiter* w) { return RestedLocked(s, *w); });
}

void AddRunningLocked(ClockState& s, int delta)
{
    if (delta == 0)
        return;
    s.running += delta;
    if (s.running < 0) {
        std::fprintf(stderr, "fatal: virtual clock: more threads stopped running than ran\n");
        std::abort();
    }
    ChangedLocked(s);
}

// With the lock held: changes a thread's record and the count with it.
template <class F>
void ChangeThreadLocked(ClockState& s, ThreadRecord* record, F change)
{
    if (!record)
        return;
    const bool before = record->Counts();
    change();
    AddRunningLocked(s, int(record->Counts()) - int(before));
}

// `owner`: the thread taking part whose own hold it is (a BusyScope's).
void AddHold(int delta, ThreadRecord* owner = nullptr)
{
    ClockState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    if (owner)
        owner->scopes += delta;
    s.holds += delta;
    AddRunningLocked(s, delta);
}

// With the lock held: marks the waiter handed work. A blocked waiter of a
// thread taking part counts as running from now.
void WakeLocked(ClockState& s, Waiter& w)
{
    if (w.woken.load())
        return;
    w.woken.store(true);
    if (w.blocked)
        ChangeThreadLocked(s, w.thread, [&] { ++w.thread->wokenBlocks; });
}

// Wakes the waiters `which` picks: each marked under the lock, its sleep
// notified after it (a condition's mutex comes before the clock's), and
// pinned meanwhile so that its wait does not end.
// True when it woke any.
template <class Which>
bool WakeWaiters(std::unique_lock<std::mutex>& lock, Which which)
{
    ClockState& s = State();
    std::vector<Waiter*> woken;
    for (Waiter* w : s.waiters) {
        if (!w->woken.load() && which(*w))
            woken.push_back(w);
    }
    for (Waiter* w : woken) {
        WakeLocked(s, *w);
        ++w->pins;
    }
    if (woken.empty())
        return false;
    lock.unlock();
    for (Waiter* w : woken)
        detail::WakeSleeper(*w);
    lock.lock();
    for (Waiter* w : woken)
        --w->pins;
    s.unpinned.notify_all();
    return true;
}

// Ends the waits for rest that have come to their end.
bool WakeRestedWaiters(std::unique_lock<std::mutex>& lock)
{
    ClockState& s = State();
    return WakeWaiters(lock, [&](Waiter& w) {
        if (!RestedLocked(s, w))
            return false;
        w.arrived.store(true);
        return true;
    });
}

// After time moved: wakes every waiter whose deadline has come, and those
// waiting for time to move.
void WakeDueWaiters(std::unique_lock<std::mutex>& lock)
{
    const Ticks now = State().now.load();
    WakeWaiters(lock, [now](Waiter& w) {
        if (w.awaits == Awaits::TimeMove)
            w.arrived.store(true);
        return w.deadline <= now || w.awaits == Awaits::TimeMove;
    });
}

bool AnyPendingWork()
{
    PendingChecks& c = Checks();
    std::lock_guard<std::mutex> g(c.mutex);
    return std::any_of(c.checks.begin(), c.checks.end(), [](const auto& check) { return check.second(); });
}

Ticks EarliestDeadlineLocked(const ClockState& s)
{
    Ticks earliest = kForever;
    for (const Waiter* w : s.waiters) {
        if (!w->woken.load())
            earliest = std::min(earliest, w->deadline);
    }
    return earliest;
}

// How long the keeper waits for a hold to go before it names the holders
// (PB_CLOCK_WATCH, seconds; 0: never). For diagnosis only.
std::chrono::seconds WatchPeriod()
{
    const char* text = std::getenv("PB_CLOCK_WATCH");
    return std::chrono::seconds(text ? std::atoi(text) : 0);
}

std::string HoldersLocked(const ClockState& s);

// The clock's own thread: moves time when nothing runs. It takes no part
// and holds no lock of anyone else while it looks at the pending work.
void KeeperLoop()
{
    ClockState& s = State();
    const std::chrono::seconds watch = WatchPeriod();
    std::unique_lock<std::mutex> lock(s.mutex);
    uint64_t handled = 0;
    uint64_t watched = 0;
    for (;;) {
        const auto idle = [&] { return s.enabled && s.stamp != handled && (s.running == 0 || AnyRestedLocked(s)); };
        if (watch.count() > 0) {
            if (!s.keeperCv.wait_for(lock, watch, idle)) {
                if (s.enabled && s.stamp == watched)
                    std::fprintf(stderr, "virtual clock: time held for %llds by %s\n",
                                 static_cast<long long>(watch.count()), HoldersLocked(s).c_str());
                watched = s.stamp;
                continue;
            }
        } else {
            s.keeperCv.wait(lock, idle);
        }
        const uint64_t seen = s.stamp;
        lock.unlock();
        const bool pending = AnyPendingWork();
        lock.lock();
        if (pending) {
            // Bytes on their way: look again shortly, or at the next change.
            s.keeperCv.wait_for(lock, std::chrono::milliseconds(1),
                                [&] { return s.stamp != seen || !s.enabled; });
            continue;
        }
        if (s.stamp != seen || !s.enabled)
            continue;
        handled = seen;
        // Those waiting for rest look first; time moves once they block again.
        if (WakeRestedWaiters(lock) || s.running != 0)
            continue;
        const Ticks earliest = EarliestDeadlineLocked(s);
        if (earliest == kForever)
            continue;   // everyone waits without end: only a notify helps
        if (earliest > s.now.load())
            s.now.store(earliest);
        WakeDueWaiters(lock);
    }
}

void StartKeeperLocked(ClockState& s)
{
    if (s.keeperStarted)
        return;
    s.keeperStarted = true;
    std::thread(KeeperLoop).detach();
}

} // namespace

// ---- Time ----
Ticks Now() { return State().enabled ? State().now.load() : RealNow(); }

Ticks PollNow()
{
    ClockState& s = State();
    if (!s.enabled)
        return RealNow();
    Ticks step = s.pollStep.load();
    if (step > 0)
        Advance(step);
    return s.now.load();
}

Ticks DeadlineAfter(Ticks relative)
{
    Ticks now = Now();
    if (relative >= kForever - now)
        return kForever;
    return now + relative;
}

void UseVirtualTime()
{
    ClockState& s = State();
    {
        std::lock_guard<std::mutex> g(s.mutex);
        if (s.enabled)
            return;
        s.now = Seconds(1000);
        s.wallBase = DefaultVirtualWallBase();
        s.wallBaseTicks = s.now;
        s.enabled = true;
        StartKeeperLocked(s);
        ChangedLocked(s);
    }
    if (!t_record)
        t_virtualSelf.emplace("the test");
}

void UseRealTime()
{
    t_virtualSelf.reset();
    ClockState& s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.enabled = false;
    s.pollStep = 0;
    // Every wait looks at its deadline again, now in real time.
    WakeWaiters(lock, [](const Waiter&) { return true; });
}

bool IsVirtual() { return State().enabled; }

void Advance(Ticks delta)
{
    ClockState& s = State();
    if (!s.enabled || delta <= 0)
        return;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.now += delta;
    ++s.stamp;
    WakeDueWaiters(lock);
}

void SetPollStep(Ticks step) { State().pollStep = step; }

// ---- Taking part ----
Participant::Participant(std::string name) : entered_(t_record == nullptr)
{
    if (!entered_)
        return;
    auto* record = new ThreadRecord{std::move(name)};
    ClockState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    s.threads.push_back(record);
    t_record = record;
    AddRunningLocked(s, 1);
}

Participant::~Participant()
{
    if (!entered_)
        return;
    ThreadRecord* record = t_record;
    ClockState& s = State();
    {
        std::lock_guard<std::mutex> g(s.mutex);
        s.threads.remove(record);
        AddRunningLocked(s, -int(record->Counts()));
    }
    t_record = nullptr;
    delete record;
}

BusyScope::BusyScope() : owner_(t_record) { AddHold(1, owner_); }
BusyScope::~BusyScope() { AddHold(-1, owner_); }

BusyToken::BusyToken() { AddHold(1); }

BusyToken& BusyToken::operator=(BusyToken&& other) noexcept
{
    if (this != &other) {
        Release();
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

void BusyToken::Release()
{
    if (held_) {
        held_ = false;
        AddHold(-1);
    }
}

BlockedScope::BlockedScope() : entered_(t_record != nullptr)
{
    if (!entered_)
        return;
    ClockState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    ChangeThreadLocked(s, t_record, [] { ++t_record->blocks; });
}

BlockedScope::~BlockedScope()
{
    if (!entered_)
        return;
    ClockState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    ChangeThreadLocked(s, t_record, [] { --t_record->blocks; });
}

PendingWork::PendingWork(std::function<bool()> check)
{
    PendingChecks& c = Checks();
    std::lock_guard<std::mutex> g(c.mutex);
    id_ = c.nextId++;
    c.checks.emplace_back(id_, std::move(check));
}

PendingWork::~PendingWork()
{
    PendingChecks& c = Checks();
    std::lock_guard<std::mutex> g(c.mutex);
    std::erase_if(c.checks, [this](const auto& check) { return check.first == id_; });
}

// ---- Loop waits ----
namespace {
// With the lock held: the owner counts for queued work only while it waits
// in the loop.
void RecountLoopLocked(ClockState& s, detail::LoopState& loop)
{
    const bool counting = loop.waiting && loop.queued > 0 && loop.owner;
    if (counting == loop.counting)
        return;
    loop.counting = counting;
    ChangeThreadLocked(s, loop.owner, [&] { loop.owner->wokenBlocks += counting ? 1 : -1; });
}
} // namespace

LoopWait::LoopWait() : state_(std::make_unique<detail::LoopState>()) {}
LoopWait::~LoopWait() = default;

void LoopWait::Begin()
{
    ClockState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    if (state_->waiting)
        return;
    state_->waiting = true;
    state_->owner = t_record;
    ChangeThreadLocked(s, t_record, [] { ++t_record->blocks; });
    RecountLoopLocked(s, *state_);
}

void LoopWait::End()
{
    ClockState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    if (!state_->waiting)
        return;
    state_->waiting = false;
    RecountLoopLocked(s, *state_);
    ChangeThreadLocked(s, state_->owner, [&] { --state_->owner->blocks; });
    state_->owner = nullptr;
}

void LoopWait::Queued()
{
    ClockState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    ++state_->queued;
    RecountLoopLocked(s, *state_);
}

void LoopWait::Done()
{
    ClockState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    --state_->queued;
    RecountLoopLocked(s, *state_);
}

// ---- Waits ----
namespace detail {

Waiter::Waiter(Condition* condition, Ticks deadline, Awaits awaits)
    : condition(condition), deadline(deadline), thread(t_record), awaits(awaits)
{
}

bool Waiter::Block()
{
    ClockState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    if (woken.load()) {
        woken.store(false);
        return false;
    }
    blocked = true;
    ChangeThreadLocked(s, thread, [&] { ++thread->blocks; });
    return true;
}

void Waiter::Resume()
{
    ClockState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    const bool handed = woken.load();
    ChangeThreadLocked(s, thread, [&] {
        --thread->blocks;
        if (handed)
            --thread->wokenBlocks;
    });
    blocked = false;
    woken.store(false);
}

bool Waiter::Due() const { return Now() >= deadline; }

Steady::time_point Waiter::RealDeadline() const
{
    if (deadline == kForever || State().enabled)
        return Steady::time_point::max();
    const Ticks remaining = deadline - RealNow();
    return Steady::now() + std::chrono::nanoseconds(std::max<Ticks>(remaining, 0) * 100);
}

void WakeSleeper(Waiter& w)
{
    std::lock_guard<std::mutex> g(w.condition->mutex_);
    w.sleep.notify_one();
}

} // namespace detail

Condition::Condition() = default;
Condition::~Condition() = default;

void Condition::Enlist(Waiter& w)
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        waiters_.push_back(&w);
    }
    ClockState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    s.waiters.push_back(&w);
    s.restWaiters += int(w.awaits == Awaits::Rest);
    ChangedLocked(s);
}

void Condition::Delist(Waiter& w)
{
    {
        ClockState& s = State();
        std::unique_lock<std::mutex> lock(s.mutex);
        s.unpinned.wait(lock, [&] { return w.pins == 0; });
        s.waiters.remove(&w);
        s.restWaiters -= int(w.awaits == Awaits::Rest);
    }
    std::lock_guard<std::mutex> g(mutex_);
    std::erase(waiters_, &w);
}

void Condition::NotifyAll()
{
    std::lock_guard<std::mutex> g(mutex_);
    if (waiters_.empty())
        return;
    {
        ClockState& s = State();
        std::lock_guard<std::mutex> clockLock(s.mutex);
        for (Waiter* w : waiters_)
            WakeLocked(s, *w);
    }
    for (Waiter* w : waiters_)
        w->sleep.notify_one();
}

void Condition::NotifyOne()
{
    std::lock_guard<std::mutex> g(mutex_);
    Waiter* chosen = nullptr;
    {
        ClockState& s = State();
        std::lock_guard<std::mutex> clockLock(s.mutex);
        for (Waiter* w : waiters_) {
            if (w->woken.load())
                continue;
            if (!chosen || (w->blocked && !chosen->blocked))
                chosen = w;
        }
        if (chosen)
            WakeLocked(s, *chosen);
    }
    if (chosen)
        chosen->sleep.notify_one();
}

// ---- Threads ----
void Thread::Ended(End& end)
{
    {
        std::lock_guard<std::mutex> g(end.mutex);
        end.ended = true;
    }
    end.condition.NotifyAll();
}

Thread::~Thread()
{
    if (joinable())
        join();
}

Thread& Thread::operator=(Thread&& other) noexcept
{
    if (this != &other) {
        if (joinable())
            join();
        end_ = std::move(other.end_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void Thread::join()
{
    if (end_ && thread_.get_id() != std::this_thread::get_id()) {
        std::unique_lock<std::mutex> lock(end_->mutex);
        end_->condition.Wait(lock, [&] { return end_->ended; });
    }
    thread_.join();
}

// ---- Sleeps and the rest ----
int WaiterCount()
{
    std::lock_guard<std::mutex> g(State().mutex);
    return static_cast<int>(State().waiters.size());
}

void SleepUntil(Ticks deadline)
{
    std::mutex m;
    Condition condition;
    std::unique_lock<std::mutex> lock(m);
    condition.WaitUntil(lock, deadline, [] { return false; });
}

void SleepFor(Ticks duration) { SleepUntil(DeadlineAfter(duration)); }

bool WaitForRest(std::chrono::steady_clock::duration bound)
{
    if (!State().enabled || !t_record)
        return true;
    std::mutex m;
    Condition condition;
    std::unique_lock<std::mutex> lock(m);
    detail::Waiter w(&condition, kForever, Awaits::Rest);
    condition.Enlist(w);
    const bool rested = condition.WaitLoop(lock, w, Steady::now() + bound,
                                           [&] { return w.arrived.load() || !State().enabled; });
    condition.Delist(w);
    return rested;
}

void WaitForTimeToMove(Ticks deadline, std::chrono::steady_clock::duration bound)
{
    std::mutex m;
    Condition condition;
    std::unique_lock<std::mutex> lock(m);
    detail::Waiter w(&condition, deadline, Awaits::TimeMove);
    condition.Enlist(w);
    condition.WaitLoop(lock, w, Steady::now() + bound, [&] { return w.arrived.load(); });
    condition.Delist(w);
}

SYSTEMTIME LocalTime()
{
    ClockState& s = State();
    std::time_t seconds;
    int millis;
    if (s.enabled) {
        std::lock_guard<std::mutex> g(s.mutex);
        Ticks elapsed = s.now - s.wallBaseTicks;
        seconds = s.wallBase + static_cast<std::time_t>(elapsed / kTicksPerSecond);
        millis = static_cast<int>((elapsed % kTicksPerSecond) / kTicksPerMillisecond);
    } else {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        seconds = static_cast<std::time_t>(ms / 1000);
        millis = static_cast<int>(ms % 1000);
    }
    std::tm t{};
    localtime_r(&seconds, &t);
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(t.tm_year + 1900);
    st.wMonth = static_cast<WORD>(t.tm_mon + 1);
    st.wDayOfWeek = static_cast<WORD>(t.tm_wday);
    st.wDay = static_cast<WORD>(t.tm_mday);
    st.wHour = static_cast<WORD>(t.tm_hour);
    st.wMinute = static_cast<WORD>(t.tm_min);
    st.wSecond = static_cast<WORD>(t.tm_sec);
    st.wMilliseconds = static_cast<WORD>(millis);
    return st;
}

void SetVirtualLocalTime(const SYSTEMTIME& at)
{
    std::tm t{};
    t.tm_year = at.wYear - 1900;
    t.tm_mon = at.wMonth - 1;
    t.tm_mday = at.wDay;
    t.tm_hour = at.wHour;
    t.tm_min = at.wMinute;
    t.tm_sec = at.wSecond;
    t.tm_isdst = -1;
    ClockState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    s.wallBase = std::mktime(&t);
    s.wallBaseTicks = s.now - at.wMilliseconds * kTicksPerMillisecond;
}

std::string Holders()
{
    ClockState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    return HoldersLocked(s);
}

namespace {
std::string HoldersLocked(const ClockState& s)
{
    std::string text;
    for (const ThreadRecord* r : s.threads) {
        if (!r->Counts())
            continue;
        text += (text.empty() ? "" : ", ") + (r->name.empty() ? std::string("a thread") : r->name);
        if (r->blocks > 0)
            text += " (handed work in " + std::to_string(r->wokenBlocks) + " of its " + std::to_string(r->blocks) +
                    " waits)";
    }
    if (s.holds > 0)
        text += (text.empty() ? "" : ", ") + std::to_string(s.holds) + " hold(s)";
    return text.empty() ? "nothing" : text;
}
} // namespace

} // namespace plat::clock
