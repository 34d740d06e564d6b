// Threads and thread-local storage of user mode.
//
// A thread handle is signalled when the thread's routine returns and stays
// signalled; GetExitCodeThread gives STILL_ACTIVE until then.
//
// Linux cannot safely stop or kill one thread of a process, so:
// - TerminateThread(h, code) marks the thread ended with `code` (its handle
//   becomes signalled, GetExitCodeThread gives `code`) and abandons it: the
//   OS thread keeps running until its routine returns, and what it returns
//   is ignored. A thread created suspended that is terminated before it was
//   resumed never runs. Called by the thread on itself it returns TRUE; the
//   caller must then return from its routine.
// - SuspendThread/ResumeThread keep the suspend count (0..127). A thread
//   created with CREATE_SUSPENDED starts running only when the count drops
//   to 0, and a thread that suspends itself waits until it is resumed; a
//   thread suspended by another one goes on running (bookkeeping only).
#pragma once

#include "Platform/Base/Status.h"
#include "Platform/Base/WinTypes.h"
#include "Platform/Win32/Handles.h"   // CloseHandle
#include "Platform/Win32/Win32Types.h"

#include <cstdint>

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

inline constexpr DWORD CREATE_SUSPENDED = 0x00000004u;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD MAXIMUM_SUSPEND_COUNT = 127;
inline constexpr DWORD ERROR_SIGNAL_REFUSED = 156;

// A new thread running start(parameter). The stack size and security
// attributes are ignored. Null on failure with the last error set
// (fault point ThreadStart: the armed code becomes the last error).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);

// The runtime library's thread start: a thread handle as an integer, or 0
// with errno (EAGAIN, EINVAL) and the runtime's OS error value (see
// _get_doserrno) set; that value stays 0 when the failure has no OS error.
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* argument,
                         unsigned initFlag, unsigned* threadId);
// The calling thread's OS error value of the runtime library. 0 on success.
int _get_doserrno(DWORD* value);
int _set_doserrno(DWORD value);

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// The id of the thread of a thread handle; 0 (ERROR_INVALID_HANDLE) for another handle.
DWORD GetThreadId(HANDLE thread);
// The previous suspend count, or (DWORD)-1 with the last error set
// (ERROR_INVALID_HANDLE, ERROR_SIGNAL_REFUSED beyond 127 suspensions).
DWORD SuspendThread(HANDLE thread);
DWORD ResumeThread(HANDLE thread);
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
// A per-process number of the calling thread, never 0.
DWORD GetCurrentThreadId();

// ---- thread-local storage ----
inline constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFFu;
inline constexpr DWORD TLS_MINIMUM_AVAILABLE = 64;
// Indexes available to the process.
inline constexpr DWORD kTlsIndexCount = 1088;

// A new index whose value is null on every thread; TLS_OUT_OF_INDEXES with
// ERROR_NO_MORE_ITEMS when all are taken (fault point TlsAlloc).
DWORD TlsAlloc();
// FALSE with ERROR_INVALID_PARAMETER for an index that is not allocated.
BOOL TlsFree(DWORD index);
// The calling thread's value (null when it stored none). Success clears the
// last error, so a null value with a non-zero last error is a failure
// (ERROR_INVALID_PARAMETER for an index that is not allocated).
LPVOID TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, LPVOID value);
