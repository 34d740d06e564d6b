// The process's handle table: one table for every kind of Win32 handle
// (threads, events, device files...), so that CloseHandle and the wait
// functions work on all of them.
//
// A kind of object joins by deriving from plat::win32::HandleObject and
// registering instances with InsertHandle. CloseHandle removes the handle and
// calls the object's OnHandleClosed; the object itself lives on while
// something else (a running thread, a pending request) still holds it.
// Waitable kinds override IsSignaled/Acquire; their state changes happen
// under WaitMutex() and end with NotifyWaiters().
#pragma once

#include "Platform/Base/WinTypes.h"

#include "Platform/Base/Clock.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace plat::win32 {

class HandleObject {
public:
    virtual ~HandleObject() = default;

    // Once per handle that is closed (an object may have several handles).
    virtual void OnHandleClosed() {}

    // Waiting. All three are called with WaitMutex() held.
    virtual bool IsWaitable() const { return false; }
    virtual bool IsSignaled() const { return false; }
    // A satisfied wait takes the signal (auto-reset events).
    virtual void Acquire() {}
};

// A new handle for the object (never null or INVALID_HANDLE_VALUE).
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
// The object, or null for a handle that is not open.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// Removes the handle; returns its object (null when it was not open).
std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle);

// The one lock and condition of every wait in the process.
std::mutex& WaitMutex();
std::condition_variable& WaitCondition();
// Wakes every waiter to re-check its objects; call after changing a signal
// state (with or without WaitMutex() held).
void NotifyWaiters();

// A thread in a wait on handles, for the time of the wait: every
// NotifyWaiters gives it a busy token that it keeps until it has looked at
// its objects and found nothing (Looked) or its wait has ended, so that
// virtual time does not jump while a thread with work is yet to be scheduled.
class HandleWaiter {
public:
    HandleWaiter();
    ~HandleWaiter();
    HandleWaiter(const HandleWaiter&) = delete;
    HandleWaiter& operator=(const HandleWaiter&) = delete;

    // Nothing for this thread after all: lets its token go.
    void Looked();
    // With the waiters' lock held (NotifyWaiters).
    void Wake();

private:
    std::optional<plat::clock::BusyToken> woken_;
};

} // namespace plat::win32

// Closes a handle of any kind: FALSE with ERROR_INVALID_HANDLE when it is
// not open.
BOOL CloseHandle(HANDLE handle);
