#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Win32/FaultInjection.h"
#include "Platform/Win32/Threads.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Tls, FreshIndexIsNullAndGetClearsTheLastError)
{
    const DWORD index = TlsAlloc();
    ASSERT_NE(index, TLS_OUT_OF_INDEXES);
    SetLastError(ERROR_ACCESS_DENIED);   // a stale error from something earlier
    EXPECT_EQ(TlsGetValue(index), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    int value = 0;
    ASSERT_TRUE(TlsSetValue(index, &value));
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(TlsGetValue(index), &value);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(TlsFree(index));
}

TEST(Tls, FreedAndUnknownIndexes)
{
    const DWORD index = TlsAlloc();
    ASSERT_TRUE(TlsFree(index));
    for (DWORD bad : {index, kTlsIndexCount, TLS_OUT_OF_INDEXES}) {
        SetLastError(0);
        EXPECT_EQ(TlsGetValue(bad), nullptr) << bad;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(TlsSetValue(bad, nullptr));
        EXPECT_FALSE(TlsFree(bad));
    }
}

TEST(Tls, AReusedIndexStartsNullAgain)
{
    int value = 0;
    const DWORD first = TlsAlloc();
    ASSERT_TRUE(TlsSetValue(first, &value));
    ASSERT_TRUE(TlsFree(first));
    const DWORD second = TlsAlloc();
    ASSERT_EQ(second, first);   // the lowest free index comes back
    EXPECT_EQ(TlsGetValue(second), nullptr);
    TlsFree(second);
}

TEST(Tls, Exhaustion)
{
    std::vector<DWORD> taken;
    for (;;) {
        const DWORD index = TlsAlloc();
        if (index == TLS_OUT_OF_INDEXES)
            break;
        taken.push_back(index);
        ASSERT_LE(taken.size(), kTlsIndexCount);
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_GE(taken.size(), TLS_MINIMUM_AVAILABLE);
    for (DWORD index : taken)
        TlsFree(index);
}

TEST(Tls, FaultPoints)
{
    {
        plat::fault::ScopedFault fault(plat::fault::Point::TlsAlloc);
        EXPECT_EQ(TlsAlloc(), TLS_OUT_OF_INDEXES);
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    }
    const DWORD index = TlsAlloc();
    {
        plat::fault::ScopedFault fault(plat::fault::Point::TlsSetValue, 1, 0, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_FALSE(TlsSetValue(index, &fault));
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    }
    {
        plat::fault::ScopedFault fault(plat::fault::Point::TlsGetValue);
        EXPECT_EQ(TlsGetValue(index), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    {
        plat::fault::ScopedFault fault(plat::fault::Point::TlsFree);
        EXPECT_FALSE(TlsFree(index));
    }
    EXPECT_TRUE(TlsFree(index));
}

} // namespace
