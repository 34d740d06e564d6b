/*
 * Builds Windows critical sections, events and waits on standard mutexes and plat::clock. A
 * critical section keeps a recursive mutex built in place in its own storage, plus owner and
 * recursion counts used for misuse checks. A thread that cannot take a section sleeps on one
 * process-wide condition, which every leave with waiters wakes. Events are handle objects whose
 * state is guarded by the handles' shared wait mutex; setting one wakes the shared wait condition,
 * which WaitForMultipleObjects re-tests under that mutex. Time-outs become plat::clock deadlines.
 */
#include "Platform/Win32/Synch.h"

#include "Platform/Base/Clock.h"
#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Win32/Handles.h"
#include "Platform/Win32/Threads.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kSectionMagic = 0x43534543;   // "CSEC"

// Misuse that Windows leaves undefined ends the process here, with a message, at the point where
// it happens.
[[noreturn]] void Misuse(const char* what)
{
    std::fprintf(stderr, "fatal: %s\n", what);
    std::abort();
}

// The mutex lives in the section's Lock bytes from InitializeCriticalSection to
// DeleteCriticalSection; std::launder reaches the object that placement new created there.
std::recursive_mutex& LockOf(LPCRITICAL_SECTION s) { return *std::launder(reinterpret_cast<std::recursive_mutex*>(s->Lock)); }

void CheckInitialised(LPCRITICAL_SECTION s)
{
    if (!s || s->Magic != kSectionMagic)
        Misuse("critical section used before InitializeCriticalSection or after DeleteCriticalSection");
}

// Read atomically because other threads read the owner without holding the lock.
DWORD Owner(LPCRITICAL_SECTION s) { return __atomic_load_n(&s->OwningThread, __ATOMIC_RELAXED); }

// A thread blocked on a critical section waits here; the owner that leaves
// it hands it over (in virtual time the waiter counts as running from then).
struct SectionWaits {
    std::mutex mutex;
    plat::clock::Condition left;
};

SectionWaits& TheSectionWaits()
{
    // Never destroyed, so it stays usable while static objects are destroyed at exit.
    static SectionWaits* waits = new SectionWaits;   // lives as long as the process
    return *waits;
}

// Runs only after the mutex is taken, so only the owner changes the counts. Each enter adds 1: two
// enters give RecursionCount 2 and need two leaves.
void TakeOwnership(LPCRITICAL_SECTION s)
{
    __atomic_store_n(&s->OwningThread, GetCurrentThreadId(), __ATOMIC_RELAXED);
    ++s->RecursionCount;
}

class EventObject final : public plat::win32::HandleObject {
public:
    EventObject(bool manualReset, bool signaled) : manualReset_(manualReset), signaled_(signaled) {}

    bool IsWaitable() const override { return true; }
    bool IsSignaled() const override { return signaled_; }
    void Acquire() override
    {
        // An auto-reset event goes back to unsignalled when a wait takes it; a manual-reset event
        // stays set until ResetEvent.
        if (!manualReset_)
            signaled_ = false;
    }
    void Set(bool on) { signaled_ = on; }

private:
    const bool manualReset_;
    bool signaled_;   // guarded by WaitMutex()
};

BOOL ChangeEvent(HANDLE event, bool on)
{
    auto object = plat::win32::LookupHandleAs<EventObject>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        // Changed under the wait mutex so that a waiter cannot test the state between its check
        // and its sleep.
        std::lock_guard lock(plat::win32::WaitMutex());
        object->Set(on);
    }
    // Only setting an event can satisfy a wait, so a reset wakes nobody.
    if (on)
        plat::win32::NotifyWaiters();
    return TRUE;
}

} // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    new (section->Lock) std::recursive_mutex();
    section->OwningThread = 0;
    section->RecursionCount = 0;
    section->Waiting = 0;
    section->Magic = kSectionMagic;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD)
{
    InitializeCriticalSection(section);
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section)
{
    CheckInitialised(section);
    // Fast path: a free lock, or one this thread already holds, is taken at once without touching
    // the shared waits.
    if (!LockOf(section).try_lock()) {
        SectionWaits& waits = TheSectionWaits();
        std::unique_lock lock(waits.mutex);
        // Counted before the retries inside Wait. This pairs with the fence in
        // LeaveCriticalSection: either the leave sees the waiter, or the waiter's try sees the
        // unlock.
        __atomic_add_fetch(&section->Waiting, 1, __ATOMIC_SEQ_CST);
        // The predicate retries the lock under waits.mutex. The condition is shared by all
        // sections, so a wake meant for another section only makes this try fail, and the thread
        // sleeps again.
        waits.left.Wait(lock, [&] { return LockOf(section).try_lock(); });
        __atomic_sub_fetch(&section->Waiting, 1, __ATOMIC_SEQ_CST);
    }
    TakeOwnership(section);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section)
{
    CheckInitialised(section);
    if (!LockOf(section).try_lock())
        return FALSE;
    TakeOwnership(section);
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    CheckInitialised(section);
    if (Owner(section) != GetCurrentThreadId() || section->RecursionCount <= 0)
        Misuse("LeaveCriticalSection by a thread that does not own the critical section");
    // Only the last leave clears the owner; the unlock below balances one enter of the recursive
    // mutex on every call.
    if (--section->RecursionCount == 0)
        __atomic_store_n(&section->OwningThread, 0, __ATOMIC_RELAXED);
    LockOf(section).unlock();
    // A waiter counts itself before it tries the lock: either it sees the
    // unlock or this sees it. Taking the waits' lock first lets one that is
    // between its try and its sleep get there.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&section->Waiting, __ATOMIC_SEQ_CST) > 0) {
        SectionWaits& waits = TheSectionWaits();
        { std::lock_guard lock(waits.mutex); }
        waits.left.NotifyAll();
    }
}

void DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    CheckInitialised(section);
    if (Owner(section) != 0)
        Misuse("DeleteCriticalSection of a critical section that is held");
    // Magic is cleared before the mutex is destroyed, so CheckInitialised catches any later use.
    section->Magic = 0;
    LockOf(section).~recursive_mutex();
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    if (name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return plat::win32::InsertHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE event) { return ChangeEvent(event, true); }

BOOL ResetEvent(HANDLE event) { return ChangeEvent(event, false); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<plat::win32::HandleObject>> objects;
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto object = plat::win32::LookupHandle(handles[i]);
        // Each object is held by a shared pointer for the whole wait, so it stays alive even if
        // its handle is closed meanwhile.
        if (!object || !object->IsWaitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (waitAll) {
            // Pairwise duplicate check; with at most 64 handles this stays small.
            for (DWORD j = 0; j < i; ++j) {
                if (handles[j] == handles[i]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
        objects.push_back(std::move(object));
    }

    namespace clock = plat::clock;
    // INFINITE maps to kForever; any other count becomes a deadline on plat::clock, so a wait in
    // virtual time ends without real delay.
    const clock::Ticks deadline =
        milliseconds == INFINITE ? clock::kForever : clock::DeadlineAfter(clock::Milliseconds(milliseconds));
    DWORD satisfied = 0;
    // Runs with the wait mutex held. Without waitAll the lowest signalled index wins: if handles A
    // and B are both set, satisfied is 0 and only A is acquired.
    const auto ready = [&] {
        if (waitAll) {
            for (const auto& o : objects) {
                if (!o->IsSignaled())
                    return false;
            }
            return true;
        }
        for (DWORD i = 0; i < count; ++i) {
            if (objects[i]->IsSignaled()) {
                satisfied = i;
                return true;
            }
        }
        return false;
    };

    std::unique_lock lock(plat::win32::WaitMutex());
    // WaitUntil re-tests ready on each notify; false means the deadline passed with ready still
    // false.
    if (!plat::win32::WaitCondition().WaitUntil(lock, deadline, ready))
        return WAIT_TIMEOUT;
    if (waitAll) {
        // All objects are acquired in the same locked step that saw them all signalled, so no
        // other waiter can take one in between.
        for (const auto& o : objects)
            o->Acquire();
        return WAIT_OBJECT_0;
    }
    objects[satisfied]->Acquire();
    return WAIT_OBJECT_0 + satisfied;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD GetTickCount()
{
    // Ticks are divided down to milliseconds and then cut to 32 bits, which is what makes the
    // count wrap.
    return static_cast<DWORD>(static_cast<uint64_t>(plat::clock::Now() / plat::clock::kTicksPerMillisecond));
}

void Sleep(DWORD milliseconds)
{
    if (milliseconds == 0) {
        // 0 only yields and never touches plat::clock, so no virtual time passes.
        std::this_thread::yield();
        return;
    }
    plat::clock::SleepUntil(milliseconds == INFINITE ? plat::clock::kForever
                                                      : plat::clock::DeadlineAfter(plat::clock::Milliseconds(milliseconds)));
}
