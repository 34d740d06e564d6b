// Stopping the system, the debug log, IRQL and spin locks, activity
// accounting for virtual time, and the kernel's time base.
#include "Platform/Kernel/src/Internal.h"

#include "Platform/Base/Clock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace plat::kernel::detail {

// ---- Stopping ----
void BugCheck(const std::string& message)
{
    // The whole message is built first so one call writes it, and it is flushed before std::abort
    // ends the process; BugCheck never returns.
    std::string text = "*** kernel stop: " + message + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

std::string Hex(uint64_t value)
{
    // The longest result is "0x" plus 16 hex digits and the NUL, 19 bytes, so 24 is enough; 255
    // gives "0xff".
    char buffer[24];
    std::snprintf(buffer, sizeof(buffer), "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// ---- Log ----
namespace {
struct LogState {
    std::mutex mutex;
    std::string text;
    bool echo = false;
    std::function<void(std::string_view)> listener;
};
LogState& Log()
{
    // Built once on first use and never freed, so logging still finds it late in shutdown. Echo is
    // on when PB_KERNEL_LOG is set, non-empty and does not start with '0': "1" turns it on, while
    // "0", "01" and "" do not.
    static LogState* state = [] {
        auto* s = new LogState;
        const char* env = std::getenv("PB_KERNEL_LOG");
        s->echo = env && *env && *env != '0';
        return s;
    }();
    return *state;
}
} // namespace

void LogWrite(std::string_view text)
{
    LogState& log = Log();
    // The listener is copied under the lock and called after it is released, so a listener that
    // logs or replaces the listener does not deadlock; a listener replaced meanwhile may still get
    // this text.
    std::function<void(std::string_view)> listener;
    {
        std::lock_guard<std::mutex> guard(log.mutex);
        log.text.append(text);
        if (log.echo) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        }
        listener = log.listener;
    }
    if (listener)
        listener(text);
}

void LogLine(const std::string& text) { LogWrite(text + "\n"); }

// Only the text is cleared; echo and the listener stay as they are.
void ClearLogState()
{
    LogState& log = Log();
    std::lock_guard<std::mutex> guard(log.mutex);
    log.text.clear();
}

// ---- IRQL and spin locks ----
namespace {
// Per-thread IRQL and the stack of spin locks this thread holds, most recent last; t_tokenAnchor
// exists only for its address.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local std::vector<PKSPIN_LOCK> t_heldLocks;
thread_local char t_tokenAnchor;
} // namespace

// Each live thread has its own t_tokenAnchor, so its address identifies the thread; the OR with 1
// keeps the token non-zero, since 0 marks a free lock.
uintptr_t CurrentThreadToken() { return reinterpret_cast<uintptr_t>(&t_tokenAnchor) | 1; }

KIRQL CurrentIrql() { return t_irql; }
void SetIrql(KIRQL irql) { t_irql = irql; }

void RequireIrqlAtMost(KIRQL max, const char* what)
{
    if (t_irql > max)
        BugCheck(std::string(what) + " called at IRQL " + std::to_string(t_irql) + " (allowed up to " +
                 std::to_string(max) + ")");
}

// The lock word holds its owner's token. Acquiring a lock the thread already holds bugchecks
// instead of spinning forever. After 64 failed tries the loop yields instead of pausing.
void AcquireSpinLockRaw(PKSPIN_LOCK lock, const char* what)
{
    const uintptr_t me = CurrentThreadToken();
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me)
        BugCheck(std::string(what) + ": spin lock " + Hex(reinterpret_cast<uintptr_t>(lock)) +
                 " acquired again by the thread that holds it");
    for (unsigned spins = 0;; ++spins) {
        uintptr_t expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            break;
        if (spins < 64)
            __builtin_ia32_pause();
        else
            std::this_thread::yield();
    }
    t_heldLocks.push_back(lock);
}

// Releases must come from the owner and in reverse order: after acquiring A then B, releasing A
// first bugchecks naming B. The word is cleared last, with release ordering.
void ReleaseSpinLockRaw(PKSPIN_LOCK lock, const char* what)
{
    if (t_heldLocks.empty() || __atomic_load_n(lock, __ATOMIC_RELAXED) != CurrentThreadToken())
        BugCheck(std::string(what) + ": spin lock " + Hex(reinterpret_cast<uintptr_t>(lock)) +
                 " released by a thread that does not hold it");
    if (t_heldLocks.back() != lock)
        BugCheck(std::string(what) + ": spin lock " + Hex(reinterpret_cast<uintptr_t>(lock)) +
                 " released out of order (the last one acquired is " +
                 Hex(reinterpret_cast<uintptr_t>(t_heldLocks.back())) + ")");
    t_heldLocks.pop_back();
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

size_t HeldSpinLockCount() { return t_heldLocks.size(); }

bool HoldsSpinLock(PKSPIN_LOCK lock)
{
    for (PKSPIN_LOCK held : t_heldLocks) {
        if (held == lock)
            return true;
    }
    return false;
}

// Going below DISPATCH_LEVEL runs the DPCs deferred while IRQL was raised.
void LowerIrql(KIRQL irql)
{
    t_irql = irql;
    if (irql < DISPATCH_LEVEL)
        RunDeferredDpcs();
}

// Records IRQL and held-lock count at a routine's entry; Verify compares them at its return.
ReturnCheck::ReturnCheck() : irql(t_irql), spinLocks(t_heldLocks.size()) {}

void ReturnCheck::Verify(const char* routineKind) const
{
    if (t_irql != irql)
        BugCheck(std::string(routineKind) + " returned at IRQL " + std::to_string(t_irql) + ", entered at " +
                 std::to_string(irql));
    if (t_heldLocks.size() != spinLocks)
        BugCheck(std::string(routineKind) + " returned holding " + std::to_string(t_heldLocks.size() - spinLocks) +
                 " spin lock(s)");
}

// ---- Activity ----
namespace {
// Units of kernel work runnable now; each end of one tells WaitForIdle.
std::atomic<unsigned> g_activity{0};
// Nesting depth of activity scopes on this thread; only the outermost scope changes g_activity.
thread_local int t_activeDepth = 0;

// WaitForIdle callers: notified only while someone waits. They look at the
// services without this lock, so it may be taken under any other.
std::mutex g_idleMutex;
clock::Condition g_idleChanged;
uint64_t g_idleChanges = 0;
std::atomic<unsigned> g_idleWaiters{0};
} // namespace

void ActivityAcquire() { g_activity.fetch_add(1); }

// The counter is checked before each decrement, so an extra release bugchecks instead of wrapping
// to a huge count.
void ActivityRelease()
{
    for (unsigned n = g_activity.load();;) {
        if (n == 0)
            BugCheck("kernel activity released more often than acquired");
        if (g_activity.compare_exchange_weak(n, n - 1))
            break;
    }
    NotifyIdleWaiters();
}

ActiveScope::ActiveScope()
{
    if (t_activeDepth++ == 0)
        ActivityAcquire();
}
ActiveScope::~ActiveScope()
{
    if (--t_activeDepth == 0)
        ActivityRelease();
}

// Never acquires: it takes over a unit already counted. If the thread is already active the unit
// is surplus and released at once; otherwise the outermost destructor releases it.
AdoptScope::AdoptScope()
{
    if (t_activeDepth++ != 0)
        ActivityRelease();
}
AdoptScope::~AdoptScope()
{
    if (--t_activeDepth == 0)
        ActivityRelease();
}

// A blocked thread stops counting as activity, so WaitForIdle does not wait for a thread that
// itself waits; the unit is taken back after the wait.
WaitSuspend::WaitSuspend() : suspended_(t_activeDepth > 0)
{
    if (suspended_)
        ActivityRelease();
}
WaitSuspend::~WaitSuspend()
{
    if (suspended_)
        ActivityAcquire();
}

void NotifyIdleWaiters()
{
    // A waiter counts itself before it looks at the services, so one that
    // looked too early is counted here and woken.
    if (g_idleWaiters.load() == 0)
        return;
    {
        std::lock_guard<std::mutex> guard(g_idleMutex);
        ++g_idleChanges;
    }
    g_idleChanged.NotifyAll();
}

// ---- Time ----
namespace {
// 100 ns units from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochAsSystemTime = 116444736000000000LL;

// Fixed at first use as the wall time then minus clock::Now then, so later system times move with
// the kernel clock (also a virtual one) rather than the wall clock.
int64_t SystemTimeBase()
{
    static const int64_t base = [] {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        int64_t realNow = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
        return kUnixEpochAsSystemTime + realNow - clock::Now();
    }();
    return base;
}
} // namespace

int64_t SystemTimeNow() { return SystemTimeBase() + clock::Now(); }

// Null waits forever; negative is relative, so -10000000 gives a deadline 10000000 after now, and
// INT64_MIN maps to INT64_MAX because negating it overflows; zero is now; positive is an absolute
// system time, and one already past clamps to now.
int64_t DeadlineFromTimeout(const LARGE_INTEGER* timeout)
{
    if (!timeout)
        return clock::kForever;
    const int64_t q = timeout->QuadPart;
    if (q < 0)
        return clock::DeadlineAfter(q == INT64_MIN ? INT64_MAX : -q);
    if (q == 0)
        return clock::Now();
    const int64_t relative = q - SystemTimeNow();
    return clock::DeadlineAfter(relative > 0 ? relative : 0);
}

} // namespace plat::kernel::detail

namespace plat::kernel {

// The waiter counts itself before looking at the services so a change during the look is recorded.
// A change seen after the look forces another look until the limit; running out then reports not
// idle. Otherwise it returns idle or waits for a change or the limit.
bool WaitForIdle(std::chrono::milliseconds limit)
{
    using namespace detail;
    const auto end = std::chrono::steady_clock::now() + limit;
    ++g_idleWaiters;
    std::unique_lock<std::mutex> lock(g_idleMutex);
    bool idle = false;
    for (;;) {
        const uint64_t seen = g_idleChanges;
        lock.unlock();
        idle = DpcIdle() && InterruptsIdle() && WorkersIdle() && PnpIdle();
        lock.lock();
        // Work that ended while the services were looked at one by one may
        // have left work in one looked at before it: look again.
        if (g_idleChanges != seen) {
            if (std::chrono::steady_clock::now() < end)
                continue;
            idle = false;
            break;
        }
        if (idle || !g_idleChanged.WaitForReal(lock, end - std::chrono::steady_clock::now(),
                                                [&] { return g_idleChanges != seen; }))
            break;
    }
    lock.unlock();
    --g_idleWaiters;
    return idle;
}

std::string LogText()
{
    auto& log = detail::Log();
    std::lock_guard<std::mutex> guard(log.mutex);
    return log.text;
}

void ClearLog() { detail::ClearLogState(); }

bool LogContains(std::string_view text) { return LogText().find(text) != std::string::npos; }

// Counts non-overlapping matches: "aa" in "aaa" counts once. Empty text gives 0, since it would
// match everywhere.
size_t LogCount(std::string_view text)
{
    if (text.empty())
        return 0;
    const std::string all = LogText();
    size_t count = 0;
    for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + text.size()))
        ++count;
    return count;
}

void SetLogEcho(bool on)
{
    auto& log = detail::Log();
    std::lock_guard<std::mutex> guard(log.mutex);
    log.echo = on;
}

void SetLogListener(std::function<void(std::string_view)> listener)
{
    auto& log = detail::Log();
    std::lock_guard<std::mutex> guard(log.mutex);
    log.listener = std::move(listener);
}

void AssertFailed(const char* expression, const char* file, int line)
{
    detail::BugCheck(std::string("assertion failed: ") + expression + " at " + file + ":" + std::to_string(line));
}

} // namespace plat::kernel

// ---- IRQL calls ----
KIRQL KeGetCurrentIrql() { return plat::kernel::detail::CurrentIrql(); }

// Raising to a lower IRQL bugchecks; raising to the same one is allowed.
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql)
{
    using namespace plat::kernel::detail;
    const KIRQL current = CurrentIrql();
    if (newIrql < current)
        BugCheck("KeRaiseIrql to " + std::to_string(newIrql) + " below the current IRQL " + std::to_string(current));
    *oldIrql = current;
    SetIrql(newIrql);
}

void KeLowerIrql(KIRQL newIrql)
{
    using namespace plat::kernel::detail;
    const KIRQL current = CurrentIrql();
    if (newIrql > current)
        BugCheck("KeLowerIrql to " + std::to_string(newIrql) + " above the current IRQL " + std::to_string(current));
    LowerIrql(newIrql);
}

KIRQL KeRaiseIrqlToDpcLevel()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

// IRQL goes to DISPATCH_LEVEL before spinning, and the caller gets the IRQL it had.
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql, std::source_location site)
{
    using namespace plat::kernel::detail;
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    // Only a hold applies: the acquire itself cannot fail.
    ShouldFail("KeAcquireSpinLock", site);
    const KIRQL old = CurrentIrql();
    SetIrql(DISPATCH_LEVEL);
    AcquireSpinLockRaw(lock, "KeAcquireSpinLock");
    *oldIrql = old;
}

// The lock is released before IRQL drops, so deferred DPCs that LowerIrql runs see it free;
// restoring an IRQL above the current one bugchecks.
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql)
{
    using namespace plat::kernel::detail;
    ReleaseSpinLockRaw(lock, "KeReleaseSpinLock");
    if (oldIrql > CurrentIrql())
        BugCheck("KeReleaseSpinLock restores IRQL " + std::to_string(oldIrql) + " above the current " +
                 std::to_string(CurrentIrql()));
    LowerIrql(oldIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock)
{
    using namespace plat::kernel::detail;
    // Unlike KeAcquireSpinLock, this leaves IRQL alone, so the caller must already be at
    // DISPATCH_LEVEL or above.
    if (CurrentIrql() < DISPATCH_LEVEL)
        BugCheck("KeAcquireSpinLockAtDpcLevel called at IRQL " + std::to_string(CurrentIrql()));
    AcquireSpinLockRaw(lock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock)
{
    plat::kernel::detail::ReleaseSpinLockRaw(lock, "KeReleaseSpinLockFromDpcLevel");
}

// TRUE when the lock is free at the moment of the load; it may be taken right after.
BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock) { return __atomic_load_n(lock, __ATOMIC_RELAXED) == 0; }

// ---- Time calls ----
namespace {
constexpr ULONG kTimeIncrement = 156250;   // 15.625 ms per tick
}

// A tick is 156250 clock units, so a clock at 468750 reads as 3 ticks.
void KeQueryTickCount(PLARGE_INTEGER tickCount) { tickCount->QuadPart = plat::clock::PollNow() / kTimeIncrement; }

ULONG KeQueryTimeIncrement() { return kTimeIncrement; }

void KeQuerySystemTime(PLARGE_INTEGER currentTime) { currentTime->QuadPart = plat::kernel::detail::SystemTimeNow(); }

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(plat::clock::Now()); }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency)
{
    if (frequency)
        frequency->QuadPart = plat::clock::kTicksPerSecond;
    LARGE_INTEGER now;
    now.QuadPart = plat::clock::PollNow();
    return now;
}

// On a virtual clock the stall moves time forward at once instead of spinning; on a real clock it
// busy-waits on the steady clock.
void KeStallExecutionProcessor(ULONG microseconds)
{
    const int64_t ticks = static_cast<int64_t>(microseconds) * plat::clock::kTicksPerMicrosecond;
    if (plat::clock::IsVirtual()) {
        plat::clock::Advance(ticks);
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < end)
        __builtin_ia32_pause();
}

void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4)
{
    using plat::kernel::detail::Hex;
    // Code and all four parameters are shown in hex before the stop.
    plat::kernel::detail::BugCheck("KeBugCheckEx(" + Hex(code) + ", " + Hex(p1) + ", " + Hex(p2) + ", " + Hex(p3) +
                                   ", " + Hex(p4) + ")");
}
