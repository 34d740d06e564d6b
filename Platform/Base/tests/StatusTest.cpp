#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

TEST(StatusTest, HresultFromWin32)
{
    struct Case {
        DWORD in;
        HRESULT out;
    };
    const Case cases[] = {
        {0, 0},
        {ERROR_FILE_NOT_FOUND, HResult(0x80070002)},
        {ERROR_MORE_DATA, HResult(0x800700EA)},
        {0x80004005u, E_FAIL}, // already an HRESULT: unchanged
        {0x12345u, HResult(0x80072345)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HRESULT_FROM_WIN32(c.in), c.out) << c.in;
}

TEST(StatusTest, LastErrorIsPerThread)
{
    SetLastError(ERROR_ACCESS_DENIED);
    std::thread other([] {
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        SetLastError(ERROR_MORE_DATA);
    });
    other.join();
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(StatusTest, ErrnoMapping)
{
    EXPECT_EQ(plat::Win32ErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::Win32ErrorFromErrno(EACCES), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::Win32ErrorFromErrno(EEXIST), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(plat::Win32ErrorFromErrno(ENOMEM), ERROR_NOT_ENOUGH_MEMORY);
}
