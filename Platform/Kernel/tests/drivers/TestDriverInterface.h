// What the kernel tests share with their two test drivers: device names,
// control codes, the simulated board the test driver serves and the device
// interface the lower driver publishes.
#pragma once

#include "Include/IoControlCodes.h"
#include "Platform/Base/Guid.h"
#include "Platform/Base/WinTypes.h"

namespace testdriver {

// ---- The simulated board of the test driver ----
inline constexpr uint64_t kBoardPhysical = 0xFE000000ull;
inline constexpr size_t kBoardSize = 0x1000;
inline constexpr ULONG kBoardVector = 5;
inline constexpr size_t kDoorbell = 0x00;   // driver writes the length of the data it placed
inline constexpr size_t kCause = 0x04;      // board: why it interrupts (0 = not this board)
inline constexpr size_t kAck = 0x08;        // driver writes the causes it has taken
inline constexpr size_t kDataLength = 0x0C; // board: bytes waiting at kData
inline constexpr size_t kData = 0x100;
inline constexpr size_t kDataSize = 0x100;
inline constexpr ULONG kCauseData = 0x1;    // data waits at kData
inline constexpr ULONG kCauseHold = 0x2;    // release a request held in the driver

// ---- Devices ----
inline constexpr const char16_t* kQueueDevice = u"\\Device\\TestQueue";
inline constexpr const char16_t* kQueueLink = u"\\DosDevices\\TestQueue";
// An open of this name below the queue device pends in the driver (counted
// as held by IOCTL_TEST_QUEUED) until it is cancelled.
inline constexpr const char16_t* kHeldOpenName = u"\\Held";
inline constexpr const char16_t* kControlDevice = u"\\Device\\TestControl";
inline constexpr const char16_t* kControlLink = u"\\DosDevices\\TestControl";
inline constexpr const char16_t* kLowerDevice = u"\\Device\\TestLower";
inline constexpr const char16_t* kLowerLink = u"\\DosDevices\\TestLower";

inline constexpr GUID kLowerInterface = {0x6f1c2a10, 0x3b4d, 0x4e5f, {0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7}};

// ---- Control codes of the queue device ----
inline constexpr ULONG kDeviceType = 0x8000;
inline constexpr ULONG Code(ULONG function, ULONG method, ULONG access)
{
    return CTL_CODE(kDeviceType, function, method, access);
}
// Waits inside the routine (holding the remove lock) until the board raises kCauseHold.
inline constexpr ULONG IOCTL_TEST_HOLD = Code(0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Output: the input bytes reversed; needs read access.
inline constexpr ULONG IOCTL_TEST_ECHO = Code(0x801, METHOD_BUFFERED, FILE_READ_ACCESS);
// Needs write access; does nothing.
inline constexpr ULONG IOCTL_TEST_WRITE_ONLY = Code(0x802, METHOD_BUFFERED, FILE_WRITE_ACCESS);
// Input {ULONG status, ULONG information}: completes with them.
inline constexpr ULONG IOCTL_TEST_STATUS = Code(0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Input: one fill byte; fills the whole output through its MDL.
inline constexpr ULONG IOCTL_TEST_OUT_DIRECT = Code(0x804, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// Copies the input to the output through the caller's own buffers.
inline constexpr ULONG IOCTL_TEST_NEITHER = Code(0x805, METHOD_NEITHER, FILE_ANY_ACCESS);
// Input ULONG x: an asynchronous internal request to the lower driver that
// pends there; output ULONG x + 0x2000 from the lower driver.
inline constexpr ULONG IOCTL_TEST_FORWARD_ASYNC = Code(0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Input ULONG x: a synchronous internal request to the lower driver; output x + 0x1000.
inline constexpr ULONG IOCTL_TEST_FORWARD_SYNC = Code(0x807, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Queues a DPC that takes a kernel mutex (the kernel stops).
inline constexpr ULONG IOCTL_TEST_MUTEX_IN_DPC = Code(0x808, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Allocates pool it never frees.
inline constexpr ULONG IOCTL_TEST_LEAK = Code(0x809, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Input ULONG ms: waits that long for an event nobody sets; completes with the wait's status.
inline constexpr ULONG IOCTL_TEST_WAIT = Code(0x80A, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Output ULONG: the access the handle's create request carried.
inline constexpr ULONG IOCTL_TEST_GET_ACCESS = Code(0x80B, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Output ULONG[2]: the reads queued now and the requests held inside the driver.
inline constexpr ULONG IOCTL_TEST_QUEUED = Code(0x80C, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Input {ULONG status, ULONG information}: marks the request pending,
// completes it with them and returns STATUS_PENDING (a completion that won
// the race against the routine's return).
inline constexpr ULONG IOCTL_TEST_PENDING_DONE = Code(0x80D, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Input UnloadSafeForward: an internal request to the lower driver that a
// worker thread completes, with an unload-safe completion routine on the
// queue device. The routine completes this request, sets `entered`, waits
// for `release` and only then returns.
inline constexpr ULONG IOCTL_TEST_FORWARD_UNLOAD_SAFE = Code(0x80E, METHOD_BUFFERED, FILE_ANY_ACCESS);
struct UnloadSafeForward {
    PKEVENT entered;
    PKEVENT release;
};
// Input ULONG ms: the driver's next unload routine takes that long to return
// (it waits 100 ms at a time).
inline constexpr ULONG IOCTL_TEST_SLOW_UNLOAD = Code(0x80F, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Control device: deletes the queue device the way board removal does
// (waits for requests inside its routines first).
inline constexpr ULONG IOCTL_TEST_DELETE_QUEUE = Code(0x820, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Lower driver, internal device controls (kernel callers only).
inline constexpr ULONG IOCTL_LOWER_QUERY = Code(0x840, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_LOWER_PEND = Code(0x841, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Completed from a work item at PASSIVE_LEVEL: output x + 0x3000.
inline constexpr ULONG IOCTL_LOWER_PASSIVE = Code(0x843, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Lower driver, device control: input BOOLEAN: enable or disable its interface.
inline constexpr ULONG IOCTL_LOWER_SET_INTERFACE = Code(0x842, METHOD_BUFFERED, FILE_ANY_ACCESS);

} // namespace testdriver
