// Device I/O of user mode over the kernel layer: CreateFile on "\\.\X" and
// "\\.\global\X" names (resolved through \DosDevices without case), ReadFile,
// WriteFile and DeviceIoControl, synchronous or overlapped, with
// GetOverlappedResult, CancelIo, CancelSynchronousIo and the two-phase close of
// CloseHandle.
//
// A failure sets the thread's last error to the driver's status mapped the way
// Windows maps it (RtlNtStatusToDosError); a status with the customer bit
// (0x20000000) arrives unchanged. Success statuses (STATUS_TIMEOUT...) give
// TRUE with the byte count.
//
// A handle opened without FILE_FLAG_OVERLAPPED is synchronous: its requests
// are serialised, each call waits for its request, and closing it from
// another thread waits for the request in flight (as on Windows). CancelIo
// cancels the calling thread's requests on the handle. The file handle can be
// waited on: it is signalled when one of its requests ends.
#pragma once

#include "Platform/Base/Status.h"
#include "Platform/Base/WinTypes.h"
#include "Platform/Kernel/AccessRights.h"
#include "Platform/Win32/Handles.h"   // CloseHandle
#include "Platform/Win32/Win32Types.h"

#include "Include/IoControlCodes.h"

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

struct OVERLAPPED {
    ULONG_PTR Internal;       // the status while and after the request runs
    ULONG_PTR InternalHigh;   // the byte count at the end
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;            // set when the request ends (may be null)
};
using LPOVERLAPPED = OVERLAPPED*;

// TRUE once the request of the structure has ended.
BOOL HasOverlappedIoCompleted(const OVERLAPPED* overlapped);

// Devices only: other names fail with ERROR_PATH_NOT_FOUND. The disposition
// must be OPEN_EXISTING or OPEN_ALWAYS; the share mode reaches the driver.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
inline HANDLE CreateFile(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                         LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                         DWORD flagsAndAttributes, HANDLE templateFile)
{
    return CreateFileW(fileName, desiredAccess, shareMode, securityAttributes, creationDisposition,
                       flagsAndAttributes, templateFile);
}

// With an OVERLAPPED on an overlapped handle: FALSE with ERROR_IO_PENDING
// while the request pends; its end sets hEvent and fills Internal and
// InternalHigh.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);
// ERROR_IO_INCOMPLETE while the request pends and `wait` is FALSE; with
// `wait` it waits on hEvent, or on the file handle when hEvent is null.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
BOOL CancelIo(HANDLE file);
// Cancels what the thread waits for in a call to the driver: a CreateFileW
// (the driver's open) or a request on a synchronous handle; that call then
// fails with the driver's status for the cancelled request
// (ERROR_OPERATION_ABORTED for STATUS_CANCELLED). FALSE with ERROR_NOT_FOUND
// when the thread waits for none, ERROR_INVALID_HANDLE for a handle that is
// not a thread.
BOOL CancelSynchronousIo(HANDLE thread);
