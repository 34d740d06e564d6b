#include "Platform/Base/Clock.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <list>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace plat::clock {
namespace {

using Steady = std::chrono::steady_clock;

struct VirtualState {
    std::mutex mutex;
    std::atomic<bool> enabled{false};
    std::atomic<Ticks> now{Seconds(1000)};
    std::atomic<Ticks> pollStep{0};
    std::atomic<int64_t> graceMicros{200};
    std::list<detail::Waiter*> waiters;
    // The steps of the JumpLimits alive.
    std::multiset<Ticks> jumpLimits;
    std::atomic<uint64_t> generation{0};
    // Changed under the mutex in virtual time, where time jumps under it too.
    std::atomic<int> busy{0};
    // Counts every change of `busy` in virtual time: work that began and
    // ended while the pending-work checks ran shows here.
    uint64_t busyChanges = 0;
    // Wall clock at virtual tick `wallBaseTicks`.
    std::time_t wallBase = 0;
    Ticks wallBaseTicks = 0;
};

VirtualState& State()
{
    static VirtualState* s = new VirtualState; // lives as long as the process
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


Ticks RealNow()
{
    static const Steady::time_point start = Steady::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - start).count() / 100;
}

void WakeAllLocked(VirtualState& s)
{
    ++s.generation;
    for (detail::Waiter* w : s.waiters)
        w->notify(w->cv);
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

} // namespace

Ticks Now() { return State().enabled ? State().now.load() : RealNow(); }

Ticks PollNow()
{
    VirtualState& s = State();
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
    VirtualState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.enabled)
        return;
    s.now = Seconds(1000);
    s.wallBase = DefaultVirtualWallBase();
    s.wallBaseTicks = s.now;
    s.enabled = true;
}

void UseRealTime()
{
    VirtualState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    s.enabled = false;
    s.pollStep = 0;
    WakeAllLocked(s);
}

bool IsVirtual() { return State().enabled; }

void Advance(Ticks delta)
{
    VirtualState& s = State();
    if (!s.enabled || delta <= 0)
        return;
    std::lock_guard<std::mutex> g(s.mutex);
    s.now += delta;
    WakeAllLocked(s);
}

void SetPollStep(Ticks step) { State().pollStep = step; }
void SetIdleGrace(std::chrono::microseconds grace) { State().graceMicros = grace.count(); }

namespace {
void AddBusy(int delta)
{
    VirtualState& s = State();
    if (!s.enabled) {
        s.busy += delta;   // nothing jumps in real time
        return;
    }
    std::lock_guard<std::mutex> g(s.mutex);
    s.busy += delta;
    ++s.busyChanges;
}
} // namespace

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

BusyScope::BusyScope() { AddBusy(1); }
BusyScope::~BusyScope() { AddBusy(-1); }

BusyToken::BusyToken() { AddBusy(1); }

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
        AddBusy(-1);
    }
}

namespace {
// The hold of a thread that holds time while it runs; present while it runs.
struct RunningHold {
    bool on = false;
    int blocked = 0;   // BlockedScopes alive: a wait inside one takes nothing
    std::optional<BusyToken> token;
};
thread_local RunningHold t_running;

// Lets time go while this thread waits or blocks.
void LetGo() { t_running.token.reset(); }

void HoldAgain()
{
    if (t_running.on && t_running.blocked == 0 && !t_running.token && State().enabled)
        t_running.token.emplace();
}
} // namespace

void HoldTimeWhileRunning()
{
    t_running.on = true;
    HoldAgain();
}

void StopHoldingTime()
{
    t_running.on = false;
    LetGo();
}

BlockedScope::BlockedScope()
{
    LetGo();
    ++t_running.blocked;
}

BlockedScope::~BlockedScope()
{
    --t_running.blocked;
    HoldAgain();
}

JumpLimit::JumpLimit(Ticks step) : step_(step)
{
    VirtualState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    s.jumpLimits.insert(step_);
}

JumpLimit::~JumpLimit()
{
    VirtualState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    s.jumpLimits.erase(s.jumpLimits.find(step_));
}

int WaiterCount()
{
    std::lock_guard<std::mutex> g(State().mutex);
    return static_cast<int>(State().waiters.size());
}

void SleepUntil(Ticks deadline)
{
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    WaitUntil(cv, lock, deadline, [] { return false; });
}

void SleepFor(Ticks duration) { SleepUntil(DeadlineAfter(duration)); }

SYSTEMTIME LocalTime()
{
    VirtualState& s = State();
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
    VirtualState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    s.wallBase = std::mktime(&t);
    s.wallBaseTicks = s.now - at.wMilliseconds * kTicksPerMillisecond;
}

namespace detail {

void WaitBegins() { LetGo(); }
void WaitEnds() { HoldAgain(); }

void Register(Waiter& w)
{
    VirtualState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    w.generation = s.generation;
    s.waiters.push_back(&w);
}

void Observe(Waiter& w) { w.generation = State().generation.load(); }

void Unregister(Waiter& w)
{
    VirtualState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    s.waiters.remove(&w);
}

bool IdleLook(const Waiter& w, uint64_t* busyChanges)
{
    VirtualState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    if (!s.enabled || s.busy > 0 || s.generation != w.generation)
        return false;
    *busyChanges = s.busyChanges;
    return true;
}

bool AnyPendingWork()
{
    PendingChecks& c = Checks();
    std::lock_guard<std::mutex> g(c.mutex);
    return std::any_of(c.checks.begin(), c.checks.end(), [](const auto& check) { return check.second(); });
}

// Work handed on while the checks ran was done by a thread that was busy,
// so it shows as a change of the busy count.
void IdleAdvance(const Waiter& w, uint64_t busyChanges)
{
    VirtualState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    if (!s.enabled || s.busy > 0 || s.busyChanges != busyChanges)
        return;
    if (s.generation != w.generation)
        return; // time moved while this waiter slept; it looks again first
    Ticks earliest = kForever;
    for (const Waiter* other : s.waiters)
        earliest = std::min(earliest, other->deadline);
    if (!s.jumpLimits.empty())
        earliest = std::min(earliest, s.now + *s.jumpLimits.begin());
    if (earliest == kForever || earliest <= s.now)
        return;
    s.now = earliest;
    WakeAllLocked(s);
}

std::chrono::microseconds IdleGrace() { return std::chrono::microseconds(State().graceMicros.load()); }

Steady::time_point RealDeadline(Ticks deadline)
{
    Ticks remaining = deadline - RealNow();
    return Steady::now() + std::chrono::nanoseconds(std::max<Ticks>(remaining, 0) * 100);
}

} // namespace detail
} // namespace plat::clock
