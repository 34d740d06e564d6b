#include "Platform/Com/OleAuto.h"
#include "Platform/Win32/FaultInjection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

uint32_t Prefix(BSTR b)
{
    uint32_t count;
    std::memcpy(&count, reinterpret_cast<const char*>(b) - 4, sizeof(count));
    return count;
}

std::u16string Text(BSTR b) { return std::u16string(b, SysStringLen(b)); }

TEST(Bstr, NullAndEmptyStayDistinct)
{
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    BSTR empty = SysAllocString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(Prefix(empty), 0u);
    EXPECT_EQ(empty[0], u'\0');
    SysFreeString(empty);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST(Bstr, PrefixHoldsTheByteCountAndTextIsTerminated)
{
    BSTR b = SysAllocString(u"Quamber");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Prefix(b), 14u);
    EXPECT_EQ(SysStringLen(b), 7u);
    EXPECT_EQ(SysStringByteLen(b), 14u);
    EXPECT_EQ(b[7], u'\0');
    EXPECT_EQ(Text(b), u"Quamber");
    SysFreeString(b);
}

TEST(Bstr, AllocStringStopsAtTheFirstZeroButLenKeepsEmbeddedZeros)
{
    const char16_t text[] = {u'a', u'b', 0, u'c', u'd', 0};
    BSTR cut = SysAllocString(text);
    BSTR whole = SysAllocStringLen(text, 5);
    EXPECT_EQ(SysStringLen(cut), 2u);
    EXPECT_EQ(SysStringLen(whole), 5u);
    EXPECT_EQ(Text(whole), std::u16string(text, 5));
    EXPECT_EQ(whole[5], u'\0');
    SysFreeString(cut);
    SysFreeString(whole);
}

TEST(Bstr, AllocStringLenWithoutTextIsZeroFilled)
{
    BSTR b = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 4u);
    for (int i = 0; i <= 4; ++i)
        EXPECT_EQ(b[i], u'\0');
    SysFreeString(b);
}

TEST(Bstr, ByteLengthsKeepOddCountsAndAWholeTerminator)
{
    const char bytes[] = "\x41\x42\x43\x44\x45\x46\x47";
    for (UINT length : {0u, 1u, 2u, 3u, 5u, 7u}) {
        SCOPED_TRACE(length);
        BSTR b = SysAllocStringByteLen(bytes, length);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(SysStringByteLen(b), length);
        EXPECT_EQ(SysStringLen(b), length / 2);
        EXPECT_EQ(std::memcmp(b, bytes, length), 0);
        const char* raw = reinterpret_cast<const char*>(b);
        EXPECT_EQ(raw[length], '\0');
        EXPECT_EQ(b[(length + 1) / 2], u'\0');   // readable as terminated wide text
        SysFreeString(b);
    }
}

TEST(Bstr, ReAllocFromItsOwnTail)
{
    BSTR b = SysAllocString(u"hello");
    ASSERT_TRUE(SysReAllocString(&b, b + 2));
    EXPECT_EQ(Text(b), u"llo");
    ASSERT_TRUE(SysReAllocStringLen(&b, b, 2));
    EXPECT_EQ(Text(b), u"ll");
    SysFreeString(b);
}

TEST(Bstr, ReAllocLenWithoutTextKeepsTheHead)
{
    BSTR b = SysAllocString(u"hello");
    ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 3));
    EXPECT_EQ(Text(b), u"hel");
    ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 5));
    EXPECT_EQ(Text(b), std::u16string(u"hel\0\0", 5));
    ASSERT_TRUE(SysReAllocString(&b, nullptr));
    EXPECT_EQ(b, nullptr);
    EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

TEST(Bstr, ExhaustedMemoryGivesNullAndKeepsTheOldString)
{
    {
        plat::fault::ScopedFault fault(plat::fault::Point::Allocation);
        EXPECT_EQ(SysAllocString(u"x"), nullptr);
    }
    BSTR b = SysAllocString(u"keep");
    {
        plat::fault::ScopedFault fault(plat::fault::Point::Allocation);
        EXPECT_FALSE(SysReAllocString(&b, u"other"));
    }
    EXPECT_EQ(Text(b), u"keep");
    SysFreeString(b);
}

TEST(Bstr, LengthsBeyondTheByteCountAreRefused)
{
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x40000000u), nullptr);
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

} // namespace
