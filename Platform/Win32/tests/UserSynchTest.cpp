/*
 * Checks critical sections and events from a single test thread. For critical sections it covers
 * reentry and the recursion count, and shows that misuse ends the process with a message. For
 * events it covers manual- and auto-reset behaviour, and the EventTest fixture derives from
 * plat::testing::VirtualTimeTest while time-outs are measured on plat::clock. It also covers
 * wait-any and wait-all over several events and the rejection of bad handles, counts and names.
 * Finally, a handle kind defined outside this layer is inserted into the shared handle table and
 * closed through CloseHandle.
 */
#include "Platform/Base/Clock.h"
#include "Platform/Base/LastError.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Win32/Handles.h"
#include "Platform/Win32/Synch.h"

#include <gtest/gtest.h>

namespace {

TEST(CriticalSection, ReentersOnTheOwningThread)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // The owner's TryEnter succeeds and counts as a third entry, hence a RecursionCount of 3. Each
    // entry needs its own Leave before OwningThread returns to 0.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    EXPECT_EQ(cs.RecursionCount, 3);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    EXPECT_EQ(cs.OwningThread, 0u);
    DeleteCriticalSection(&cs);
}

TEST(CriticalSectionDeathTest, MisuseStopsTheProcess)
{
    // The threadsafe style starts a fresh process for each death statement and runs the test from
    // its top to that statement, so the section is in the same state there as here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CRITICAL_SECTION cs{};
    // A zero-filled section that was never initialised makes Enter stop the process with this
    // message.
    EXPECT_DEATH(EnterCriticalSection(&cs), "before InitializeCriticalSection");
    InitializeCriticalSection(&cs);
    EXPECT_DEATH(LeaveCriticalSection(&cs), "does not own");
    EnterCriticalSection(&cs);
    // Deleting a section that is still held also ends the process, which is why the next lines
    // leave before deleting.
    EXPECT_DEATH(DeleteCriticalSection(&cs), "is held");
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
    EXPECT_DEATH(EnterCriticalSection(&cs), "after DeleteCriticalSection");
}

class EventTest : public plat::testing::VirtualTimeTest {};

TEST_F(EventTest, ManualResetStaysSignalled)
{
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    // A manual-reset event created unsignalled makes a zero time-out wait return WAIT_TIMEOUT at
    // once.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    // A wait does not reset a manual event, so an infinite wait returns at once as well.
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(e));
}

TEST_F(EventTest, AutoResetIsTakenByOneWait)
{
    HANDLE e = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    // The first wait takes the initially set auto event, so the second wait times out.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST_F(EventTest, TimeOutsRunOnTheClock)
{
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const auto start = plat::clock::Now();
    // The 60 s time-out is checked as elapsed time on plat::clock.
    EXPECT_EQ(WaitForSingleObject(e, 60000), WAIT_TIMEOUT);
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Seconds(60));
    const auto before = plat::clock::Now();
    const DWORD ticks = GetTickCount();
    Sleep(5000);
    EXPECT_GE(plat::clock::Now() - before, plat::clock::Seconds(5));
    // GetTickCount follows the same time: after Sleep(5000) it reads at least 5000 more.
    EXPECT_GE(GetTickCount() - ticks, 5000u);
    CloseHandle(e);
}

TEST_F(EventTest, WaitForMultiple)
{
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    HANDLE c = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    const HANDLE any[] = {a, b, c};
    EXPECT_EQ(WaitForMultipleObjects(3, any, FALSE, 0), WAIT_OBJECT_0 + 1);   // the lowest signalled
    EXPECT_EQ(WaitForMultipleObjects(3, any, FALSE, 0), WAIT_OBJECT_0 + 2);   // b was taken
    // A wait-all that times out takes nothing.
    EXPECT_EQ(WaitForMultipleObjects(3, any, TRUE, 1000), WAIT_TIMEOUT);       // a never set
    SetEvent(a);
    SetEvent(b);
    // With a and b set and c still set, wait-all returns WAIT_OBJECT_0 rather than the index of
    // any one handle.
    EXPECT_EQ(WaitForMultipleObjects(3, any, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);   // both auto events taken together
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);
    for (HANDLE h : any)
        CloseHandle(h);
}

TEST_F(EventTest, BadHandlesAndParameters)
{
    HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    const HANDLE twice[] = {e, e};
    // The same handle twice is refused for wait-all but allowed for wait-any, which returns index
    // 0.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
    // A count of 0, or one above MAXIMUM_WAIT_OBJECTS, makes the wait fail.
    EXPECT_EQ(WaitForMultipleObjects(0, twice, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many)
        h = e;
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, 0), WAIT_FAILED);
    EXPECT_TRUE(CloseHandle(e));
    // The second close of the same handle fails, and later waits and SetEvent on it fail as well.
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(e));
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// A handle kind of another layer joins the one table.
TEST(HandleTable, ForeignKindsCloseThroughCloseHandle)
{
    // Counts its closes through the int it points to, which outlives the handle.
    struct DeviceFile final : plat::win32::HandleObject {
        explicit DeviceFile(int* closes) : closes_(closes) {}
        void OnHandleClosed() override { ++*closes_; }
        int* closes_;
    };
    int closes = 0;
    // InsertHandle gives a value that is neither null nor INVALID_HANDLE_VALUE.
    HANDLE h = plat::win32::InsertHandle(std::make_shared<DeviceFile>(&closes));
    EXPECT_NE(h, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);   // not waitable
    EXPECT_TRUE(plat::win32::LookupHandleAs<DeviceFile>(h));
    // CloseHandle calls OnHandleClosed exactly once and removes the entry, so the later lookup
    // finds nothing.
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(plat::win32::LookupHandle(h));
}

} // namespace
