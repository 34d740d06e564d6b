// Synchronisation of user mode: critical sections, events, the wait
// functions and Sleep. Every time-out runs on plat::clock, so tests in
// virtual time see long waits end at once.
#pragma once

#include "Platform/Base/Status.h"
#include "Platform/Base/WinTypes.h"
#include "Platform/Win32/Handles.h"   // CloseHandle
#include "Platform/Win32/Win32Types.h"

#include <cstdint>
#include <mutex>

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080u;
inline constexpr DWORD WAIT_ABANDONED_0 = WAIT_ABANDONED;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
// WAIT_TIMEOUT (258) is in Platform/Base/Status.h.
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// ---- critical sections ----
// A re-entrant lock: the owning thread may enter again, and must leave once
// per enter. Entering one that was never initialised or was deleted, leaving
// one the thread does not own, or deleting one that is held stops the
// process with a message (these are undefined behaviour on Windows).
struct CRITICAL_SECTION {
    uint32_t Magic;
    DWORD OwningThread;   // thread id while held, else 0
    LONG RecursionCount;
    LONG Waiting;   // threads blocked in EnterCriticalSection
    alignas(std::recursive_mutex) unsigned char Lock[sizeof(std::recursive_mutex)];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
// The spin count has no meaning here; always TRUE.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION section);
// TRUE when entered (also when the thread already owns it).
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// ---- events ----
// Unnamed events only: a name gives null with ERROR_NOT_SUPPORTED. The
// security attributes are ignored.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
inline HANDLE CreateEvent(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    return CreateEventW(attributes, manualReset, initialState, name);
}
// FALSE with ERROR_INVALID_HANDLE for a handle that is not an event.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// ---- waits ----
// Thread and event handles. WAIT_OBJECT_0 (+ index), WAIT_TIMEOUT, or
// WAIT_FAILED with ERROR_INVALID_HANDLE (a handle that is not open or cannot
// be waited on) or ERROR_INVALID_PARAMETER (no handles, more than 64, the
// same handle twice with waitAll). 0 ms polls; INFINITE waits for ever. A
// satisfied wait resets an auto-reset event; with waitAll every object must
// be signalled at once.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Sleeps on plat::clock; 0 yields the processor.
void Sleep(DWORD milliseconds);

// Milliseconds on plat::clock since an arbitrary start, wrapping after about
// 49.7 days: compare two counts only by their unsigned difference.
DWORD GetTickCount();

// The Interlocked* operations are shared with the kernel layer:
// Platform/Win32/Interlocked.h.
