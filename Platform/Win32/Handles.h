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

#include <memory>
#include <mutex>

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
plat::clock::Condition& WaitCondition();
// Wakes every waiter to re-check its objects (each counts as running in
// virtual time until it has looked); call after changing a signal state
// (with or without WaitMutex() held).
void NotifyWaiters();

} // namespace plat::win32

// Closes a handle of any kind: FALSE with ERROR_INVALID_HANDLE when it is
// not open.
BOOL CloseHandle(HANDLE handle);
