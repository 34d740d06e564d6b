// The I/O manager's entry points for user-mode callers (the Win32 layer):
// opening a device by name, reads, writes and device controls with the
// I/O manager's access checks and buffering, cancel, and the two-phase close.
//
// A file object opened synchronous (FILE_SYNCHRONOUS_IO_NONALERT) serialises
// its requests as Windows does: each call waits for its request to end while
// holding the file object's lock, and the close of its last handle waits for
// that lock too. An asynchronous file object lets requests pend; their end is
// reported through the RequestSink.
#pragma once

#include "Platform/Kernel/Kernel.h"

#include <cstdint>
#include <string_view>

namespace plat::kernel::io {

// Called once when a request ends, in the thread that completes it (possibly
// a DPC at DISPATCH_LEVEL): it must not block.
struct RequestSink {
    void (*complete)(void* context, NTSTATUS status, ULONG_PTR information) = nullptr;
    void* context = nullptr;
};

// Opens `ntPath` ("\??\X", "\Device\X", ...), resolving links
// case-insensitively. The desired access (generic rights mapped to file
// rights) reaches the driver in its create request. On success the file
// object has one handle.
NTSTATUS OpenFile(std::u16string_view ntPath, ACCESS_MASK desiredAccess, ULONG shareAccess, ULONG createOptions,
                  PFILE_OBJECT* fileObject);
// Closes one handle. The last handle sends the cleanup request (also while
// requests pend); the close request follows when the last reference goes
// (pending requests hold one each).
void CloseHandle(PFILE_OBJECT fileObject);

// Starts a request. A synchronous file object waits for the end and returns
// the final status; an asynchronous one returns STATUS_PENDING while the
// request pends (the sink reports its end) or the final status. With a sink
// that has a completion routine, a request the driver let pend is always
// STATUS_PENDING, also when it ended before the routine returned (as the
// native calls report it to an overlapped caller). The sink is
// called exactly once in every case, also for a request refused before it
// reached the driver; *information is set when the request ended without
// pending. Access checks: read needs FILE_READ_DATA, write FILE_WRITE_DATA, a
// control code its access bits (STATUS_ACCESS_DENIED before the driver sees
// the request). A read or write carries the caller's 32-bit key to the driver,
// as the native read and write calls do.
NTSTATUS Read(PFILE_OBJECT fileObject, void* buffer, ULONG length, const LARGE_INTEGER* byteOffset,
              const RequestSink& sink, ULONG_PTR* information, ULONG key = 0);
NTSTATUS Write(PFILE_OBJECT fileObject, const void* buffer, ULONG length, const LARGE_INTEGER* byteOffset,
               const RequestSink& sink, ULONG_PTR* information, ULONG key = 0);
NTSTATUS DeviceControl(PFILE_OBJECT fileObject, ULONG ioControlCode, const void* inputBuffer, ULONG inputLength,
                       void* outputBuffer, ULONG outputLength, const RequestSink& sink, ULONG_PTR* information);

// Cancels the calling thread's pending requests on the file object.
void CancelThreadIo(PFILE_OBJECT fileObject);
// Cancels every pending request on the file object.
void CancelAllIo(PFILE_OBJECT fileObject);

// The calling thread, as CancelSynchronousRequests names it.
uintptr_t CurrentRequester();
// Cancels what the thread `requester` waits for in a call: an open (its
// create request) or a request on a synchronous file object, as
// CancelSynchronousIo does on Windows; the call then ends with the driver's
// status for the cancelled request. False when the thread waits for none.
bool CancelSynchronousRequests(uintptr_t requester);

// The event the file object sets when one of its requests ends.
PKEVENT FileEvent(PFILE_OBJECT fileObject);
bool IsSynchronous(PFILE_OBJECT fileObject);

} // namespace plat::kernel::io
