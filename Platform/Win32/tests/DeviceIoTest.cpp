// User-mode device I/O through the Win32 calls to the kernel tests' drivers:
// open rules and access checks, the last error of a failed request, pending
// reads completed by a DPC after an interrupt, cancel, two-phase close,
// synchronous handles, cancelling what a thread waits for, and time-outs in
// virtual time.
#include "Platform/Kernel/tests/Helpers.h"
#include "Platform/Win32/DeviceIo.h"
#include "Platform/Win32/Synch.h"
#include "Platform/Win32/Threads.h"

#include "Platform/Base/Clock.h"
#include "Platform/Base/LastError.h"

#include <thread>
#include <utility>

namespace {

using namespace testdriver;
using kerneltest::TestDriverFixture;

class DeviceIoTest : public TestDriverFixture {
protected:
    HANDLE Open(const char16_t* name, DWORD access, bool overlapped = false)
    {
        return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           overlapped ? FILE_FLAG_OVERLAPPED : FILE_ATTRIBUTE_NORMAL, nullptr);
    }
};

TEST_F(DeviceIoTest, OpenRulesNamesAndAccessChecks)
{
    HANDLE reader = Open(u"\\\\.\\TestQueue", GENERIC_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(u"\\\\.\\global\\testqueue", GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_BUSY) << "a second reader is refused with STATUS_DEVICE_BUSY";
    HANDLE writer = Open(u"\\\\.\\global\\testqueue", GENERIC_WRITE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(u"\\\\.\\NoSuchDevice", GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    DWORD n = 0;
    char data[4] = {};
    EXPECT_FALSE(WriteFile(reader, data, sizeof(data), &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeviceIoControl(reader, IOCTL_TEST_WRITE_ONLY, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeviceIoControl(writer, IOCTL_TEST_ECHO, data, 2, data, 2, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(DeviceIoControl(writer, IOCTL_TEST_WRITE_ONLY, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_TRUE(CloseHandle(reader));
    EXPECT_TRUE(CloseHandle(writer));
    EXPECT_FALSE(CloseHandle(writer));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceIoTest, TheLastErrorCarriesTheDriversStatus)
{
    HANDLE file = Open(u"\\\\.\\TestQueue", GENERIC_READ);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    struct Case {
        ULONG status;
        ULONG information;
        BOOL result;
        DWORD error;
        DWORD bytes;
    } cases[] = {
        {0xE0000103u, 0, FALSE, 0xE0000103u, 0},
        {0xE000000Au, 0, FALSE, 0xE000000Au, 0},
        {0x00000102u, 8, TRUE, 0, 8},
        {0xC0000120u, 0, FALSE, ERROR_OPERATION_ABORTED, 0},
        {0xC0000010u, 0, FALSE, ERROR_INVALID_FUNCTION, 0},
    };
    for (const Case& c : cases) {
        const ULONG request[2] = {c.status, c.information};
        char out[8];
        DWORD n = 99;
        SetLastError(0);
        EXPECT_EQ(DeviceIoControl(file, IOCTL_TEST_STATUS, const_cast<ULONG*>(request), sizeof(request), out,
                                  sizeof(out), &n, nullptr),
                  c.result)
            << std::hex << c.status;
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
        }
        EXPECT_EQ(n, c.bytes) << std::hex << c.status;
    }
    CloseHandle(file);
}

// A driver may complete a request on another thread before its routine
// returns STATUS_PENDING: an overlapped caller still sees it pending and
// takes its end from the overlapped structure; a synchronous one gets it.
TEST_F(DeviceIoTest, ARequestThatEndedBeforeItsRoutineReturnedPendingIsPending)
{
    const ULONG request[2] = {STATUS_SUCCESS, 6};
    char out[8];
    DWORD n = 0;

    HANDLE overlapped = Open(u"\\\\.\\TestQueue", GENERIC_READ, true);
    ASSERT_NE(overlapped, INVALID_HANDLE_VALUE);
    OVERLAPPED o{};
    EXPECT_FALSE(DeviceIoControl(overlapped, IOCTL_TEST_PENDING_DONE, const_cast<ULONG*>(request), sizeof(request),
                                 out, sizeof(out), &n, &o));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(HasOverlappedIoCompleted(&o));
    ASSERT_TRUE(GetOverlappedResult(overlapped, &o, &n, FALSE));
    EXPECT_EQ(n, 6u);
    CloseHandle(overlapped);

    HANDLE synchronous = Open(u"\\\\.\\TestQueue", GENERIC_READ);
    ASSERT_NE(synchronous, INVALID_HANDLE_VALUE);
    n = 0;
    EXPECT_TRUE(DeviceIoControl(synchronous, IOCTL_TEST_PENDING_DONE, const_cast<ULONG*>(request), sizeof(request),
                                out, sizeof(out), &n, nullptr));
    EXPECT_EQ(n, 6u);
    CloseHandle(synchronous);
}

TEST_F(DeviceIoTest, OverlappedReadIsCompletedByTheDpcAfterAnInterrupt)
{
    HANDLE file = Open(u"\\\\.\\TestQueue", GENERIC_READ | GENERIC_WRITE, true);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    OVERLAPPED read{};
    read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buffer[32] = {};
    EXPECT_FALSE(ReadFile(file, buffer, sizeof(buffer), nullptr, &read));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(file, &read, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    OVERLAPPED write{};
    ASSERT_TRUE(WriteFile(file, "from the board", 14, &n, &write)) << "the write ends at once";
    ASSERT_TRUE(GetOverlappedResult(file, &read, &n, TRUE));
    EXPECT_EQ(n, 14u);
    EXPECT_EQ(std::string(buffer, n), "from the board");
    EXPECT_TRUE(HasOverlappedIoCompleted(&read));
    EXPECT_EQ(WaitForSingleObject(read.hEvent, 0), WAIT_OBJECT_0);
    CloseHandle(read.hEvent);
    CloseHandle(file);
}

TEST_F(DeviceIoTest, CancelIoAndTheLastCloseEndPendingReads)
{
    HANDLE file = Open(u"\\\\.\\TestQueue", GENERIC_READ, true);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    OVERLAPPED first{};
    OVERLAPPED second{};
    char a[4];
    char b[4];
    EXPECT_FALSE(ReadFile(file, a, sizeof(a), nullptr, &first));
    EXPECT_FALSE(ReadFile(file, b, sizeof(b), nullptr, &second));
    ASSERT_TRUE(CancelIo(file));
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(file, &first, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(GetOverlappedResult(file, &second, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

    OVERLAPPED third{};
    third.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ReadFile(file, a, sizeof(a), nullptr, &third));
    EXPECT_TRUE(CloseHandle(file)) << "cleanup reaches the driver while the read pends";
    EXPECT_EQ(WaitForSingleObject(third.hEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(static_cast<NTSTATUS>(third.Internal), STATUS_CANCELLED);
    CloseHandle(third.hEvent);
}

TEST_F(DeviceIoTest, ASynchronousHandleSerialisesItsRequests)
{
    HANDLE file = Open(u"\\\\.\\TestQueue", GENERIC_READ | GENERIC_WRITE);
    HANDLE probe = Open(u"\\\\.\\TestQueue", GENERIC_WRITE);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_NE(probe, INVALID_HANDLE_VALUE);
    char buffer[8];
    DWORD readBytes = 0;
    plat::clock::Thread reader([&] { ReadFile(file, buffer, sizeof(buffer), &readBytes, nullptr); });
    ULONG counts[2] = {};
    DWORD n = 0;
    while (counts[0] == 0) {
        ASSERT_TRUE(DeviceIoControl(probe, IOCTL_TEST_QUEUED, nullptr, 0, counts, sizeof(counts), &n, nullptr));
        std::this_thread::yield();
    }
    // A second request on the same synchronous handle runs only after the read.
    ULONG seen[2] = {99, 99};
    plat::clock::Thread second([&] {
        DWORD secondBytes = 0;
        DeviceIoControl(file, IOCTL_TEST_QUEUED, nullptr, 0, seen, sizeof(seen), &secondBytes, nullptr);
    });
    ASSERT_TRUE(WriteFile(probe, "abc", 3, &n, nullptr));
    reader.join();
    second.join();
    EXPECT_EQ(readBytes, 3u);
    EXPECT_EQ(seen[0], 0u) << "it saw the queue after the read had left it";
    CloseHandle(file);
    CloseHandle(probe);
}

TEST_F(DeviceIoTest, ATwentyFiveSecondTimeOutElapsesInVirtualTime)
{
    HANDLE file = Open(u"\\\\.\\TestQueue", GENERIC_READ);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ULONG ms = 25000;
    DWORD n = 0;
    const int64_t start = plat::clock::Now();
    const auto realStart = std::chrono::steady_clock::now();
    EXPECT_TRUE(DeviceIoControl(file, IOCTL_TEST_WAIT, &ms, sizeof(ms), nullptr, 0, &n, nullptr))
        << "STATUS_TIMEOUT is a success status";
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Seconds(25));
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(10));
    CloseHandle(file);
}

// What a thread waits for in a call to the driver, ended from another thread:
// an open the driver holds, and a read on a synchronous handle.
struct WaitingCall {
    HANDLE handle = INVALID_HANDLE_VALUE;   // the open's result
    HANDLE file = nullptr;                  // the synchronous handle to read from
    char buffer[4] = {};
    BOOL ok = TRUE;
    DWORD error = 0;
};

DWORD OpenHeld(LPVOID argument)
{
    auto* call = static_cast<WaitingCall*>(argument);
    call->handle = CreateFileW(u"\\\\.\\TestQueue\\Held", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    call->ok = call->handle != INVALID_HANDLE_VALUE;
    call->error = GetLastError();
    return 0;
}

DWORD ReadQueued(LPVOID argument)
{
    auto* call = static_cast<WaitingCall*>(argument);
    DWORD n = 0;
    call->ok = ReadFile(call->file, call->buffer, sizeof(call->buffer), &n, nullptr);
    call->error = GetLastError();
    return 0;
}

TEST_F(DeviceIoTest, CancelSynchronousIoEndsTheOpenOrRequestAThreadWaitsFor)
{
    HANDLE probe = Open(u"\\\\.\\TestQueue", GENERIC_WRITE);
    ASSERT_NE(probe, INVALID_HANDLE_VALUE);
    auto queued = [&] {
        ULONG counts[2] = {};
        DWORD n = 0;
        EXPECT_TRUE(DeviceIoControl(probe, IOCTL_TEST_QUEUED, nullptr, 0, counts, sizeof(counts), &n, nullptr));
        return counts[0] + counts[1];
    };
    HANDLE reader = Open(u"\\\\.\\TestQueue", GENERIC_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    WaitingCall open;
    WaitingCall read;
    read.file = reader;
    for (auto [call, routine] : {std::pair{&open, &OpenHeld}, std::pair{&read, &ReadQueued}}) {
        HANDLE thread = CreateThread(nullptr, 0, routine, call, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        while (queued() == 0)
            ASSERT_EQ(WaitForSingleObject(thread, 1), WAIT_TIMEOUT) << "the call ended by itself";
        ASSERT_TRUE(CancelSynchronousIo(thread));
        ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_FALSE(call->ok);
        EXPECT_EQ(call->error, ERROR_OPERATION_ABORTED);
        EXPECT_EQ(queued(), 0u);
        // A thread that waits for nothing: nothing to cancel.
        EXPECT_FALSE(CancelSynchronousIo(thread));
        EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
        CloseHandle(thread);
    }
    EXPECT_EQ(open.handle, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CancelSynchronousIo(probe)) << "not a thread";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(reader);
    CloseHandle(probe);
}

TEST_F(DeviceIoTest, OnlyDeviceNamesOpen)
{
    EXPECT_EQ(Open(u"C:\\Firmware\\x.bin", GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(CreateFileW(u"\\\\.\\TestQueue", GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

} // namespace
