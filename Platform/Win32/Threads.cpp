#include "Platform/Win32/Threads.h"

#include "Platform/Base/Clock.h"
#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Win32/FaultInjection.h"
#include "Platform/Win32/Handles.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

namespace {

// Multiples of 4 like Windows' ids; never reused within a process.
std::atomic<DWORD> g_nextThreadId{0x100};

DWORD NewThreadId() { return g_nextThreadId.fetch_add(4, std::memory_order_relaxed); }

class ThreadObject final : public plat::win32::HandleObject {
public:
    explicit ThreadObject(DWORD suspendCount) : id(NewThreadId()), suspendCount(suspendCount) {}

    bool IsWaitable() const override { return true; }
    bool IsSignaled() const override { return ended; }

    const DWORD id;
    // Guarded by WaitMutex().
    DWORD suspendCount;
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
};

thread_local DWORD t_threadId = 0;
// The object of a thread started here, for a thread suspending itself.
thread_local ThreadObject* t_self = nullptr;
thread_local DWORD t_dosErrno = 0;

// Marks the thread ended unless it already is (terminated); wakes waiters.
void Finish(ThreadObject& thread, DWORD code)
{
    {
        std::lock_guard lock(plat::win32::WaitMutex());
        if (!thread.ended) {
            thread.ended = true;
            thread.exitCode = code;
        }
    }
    plat::win32::NotifyWaiters();
}

// discard: frees a parameter the layer allocated itself when the routine
// never runs (terminated before it began); null for the caller's parameters.
// starting: held from the creation of the thread until it takes part in
// virtual time (its creator may wait for what it does, or resume it before
// it has begun). It takes part from then to its end; a suspended thread
// waits for its resume as any waiter does, and the resume hands it its work.
void ThreadMain(std::shared_ptr<ThreadObject> self, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                void (*discard)(LPVOID), plat::clock::BusyToken starting)
{
    plat::clock::Participant takingPart("Win32 thread");
    starting.Release();
    t_threadId = self->id;
    t_self = self.get();
    {
        // A thread created suspended waits here until resumed (or terminated).
        std::unique_lock lock(plat::win32::WaitMutex());
        plat::win32::WaitCondition().Wait(lock, [&] { return self->suspendCount == 0 || self->ended; });
        if (self->ended) {
            if (discard)
                discard(parameter);
            return;
        }
    }
    const DWORD code = start(parameter);
    Finish(*self, code);
    t_self = nullptr;
}

std::shared_ptr<ThreadObject> LookupThread(HANDLE thread)
{
    auto object = plat::win32::LookupHandleAs<ThreadObject>(thread);
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

// Starts a thread; null with the error code in *error (0: none known).
HANDLE Start(LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags, DWORD* threadId, DWORD* error,
             void (*discard)(LPVOID) = nullptr)
{
    uint32_t injected = 0;
    if (plat::fault::ShouldFail(plat::fault::Point::ThreadStart, &injected)) {
        *error = injected;
        return nullptr;
    }
    auto object = std::make_shared<ThreadObject>((flags & CREATE_SUSPENDED) ? 1 : 0);
    HANDLE handle = plat::win32::InsertHandle(object);
    try {
        std::thread(ThreadMain, object, start, parameter, discard, plat::clock::BusyToken()).detach();
    } catch (const std::system_error&) {
        plat::win32::RemoveHandle(handle);
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    if (threadId)
        *threadId = object->id;
    return handle;
}

struct CrtStart {
    unsigned (*start)(void*);
    void* argument;
};

void DiscardCrtStart(LPVOID parameter)
{
    delete static_cast<CrtStart*>(parameter);
}

DWORD CrtThreadMain(LPVOID parameter)
{
    std::unique_ptr<CrtStart> s(static_cast<CrtStart*>(parameter));
    return s->start(s->argument);
}

} // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId)
{
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD error = 0;
    HANDLE handle = Start(start, parameter, creationFlags, threadId, &error);
    if (!handle)
        SetLastError(error);
    return handle;
}

uintptr_t _beginthreadex(void*, unsigned, unsigned (*start)(void*), void* argument, unsigned initFlag,
                         unsigned* threadId)
{
    if (!start) {
        errno = EINVAL;
        return 0;
    }
    auto* s = new (std::nothrow) CrtStart{start, argument};
    if (!s) {
        errno = EAGAIN;
        t_dosErrno = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    DWORD id = 0;
    DWORD error = 0;
    HANDLE handle = Start(CrtThreadMain, s, initFlag & CREATE_SUSPENDED, &id, &error, DiscardCrtStart);
    if (!handle) {
        delete s;
        errno = EAGAIN;
        if (error != 0)
            t_dosErrno = error;
        return 0;
    }
    if (threadId)
        *threadId = id;
    return reinterpret_cast<uintptr_t>(handle);
}

int _get_doserrno(DWORD* value)
{
    if (!value)
        return EINVAL;
    *value = t_dosErrno;
    return 0;
}

int _set_doserrno(DWORD value)
{
    t_dosErrno = value;
    return 0;
}

DWORD GetThreadId(HANDLE thread)
{
    auto object = LookupThread(thread);
    return object ? object->id : 0;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode)
{
    auto object = LookupThread(thread);
    if (!object)
        return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(plat::win32::WaitMutex());
    *exitCode = object->ended ? object->exitCode : STILL_ACTIVE;
    return TRUE;
}

DWORD SuspendThread(HANDLE thread)
{
    auto object = LookupThread(thread);
    if (!object)
        return static_cast<DWORD>(-1);
    std::unique_lock lock(plat::win32::WaitMutex());
    const DWORD previous = object->suspendCount;
    if (previous >= MAXIMUM_SUSPEND_COUNT) {
        SetLastError(ERROR_SIGNAL_REFUSED);
        return static_cast<DWORD>(-1);
    }
    ++object->suspendCount;
    if (object.get() == t_self)
        plat::win32::WaitCondition().Wait(lock, [&] { return object->suspendCount == 0 || object->ended; });
    return previous;
}

DWORD ResumeThread(HANDLE thread)
{
    auto object = LookupThread(thread);
    if (!object)
        return static_cast<DWORD>(-1);
    DWORD previous;
    {
        std::lock_guard lock(plat::win32::WaitMutex());
        previous = object->suspendCount;
        if (previous > 0)
            --object->suspendCount;
    }
    if (previous == 1)
        plat::win32::NotifyWaiters();
    return previous;
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode)
{
    auto object = LookupThread(thread);
    if (!object)
        return FALSE;
    Finish(*object, exitCode);
    return TRUE;
}

DWORD GetCurrentThreadId()
{
    if (t_threadId == 0)
        t_threadId = NewThreadId();
    return t_threadId;
}
