// glibc's wchar_t functions are deliberately in scope: ours must overload them.
#include <cwchar>
#include <cwctype>

#include "Platform/Base/WideString.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(WideStringTest, CoexistsWithGlibcWideFunctions)
{
    EXPECT_EQ(wcslen(L"four"), 4u);   // glibc, wchar_t
    EXPECT_EQ(wcslen(u"four"), 4u);   // ours, char16_t
    EXPECT_NE(iswspace(L' '), 0);
    EXPECT_NE(iswspace(u' '), 0);
    EXPECT_EQ(wcsstr(u"abc", u"c"), wcschr(u"abc", u'c'));
}

TEST(WideStringTest, Lengths)
{
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrlenW(u""), 0);
    EXPECT_EQ(lstrlenW(u"abc"), 3);
    EXPECT_EQ(wcslen(static_cast<const char16_t*>(nullptr)), 0u);
    EXPECT_EQ(wcsnlen(u"abcdef", 4), 4u);
    EXPECT_EQ(wcsnlen(u"ab", 4), 2u);
}

TEST(WideStringTest, CaseInsensitiveCompareFoldsAsciiToLower)
{
    struct Case {
        const char16_t* a;
        const char16_t* b;
        int sign;
    };
    const Case cases[] = {
        {u"Hello", u"hELLO", 0},
        {u"abc", u"abd", -1},
        {u"ab", u"abc", -1},
        {u"", u"", 0},
        {nullptr, u"", 0},   // null is the empty text
        // Lower-cased comparison: '_' (0x5F) and '[' (0x5B) sort before letters
        // even against upper-case ones, unlike an ordinal comparison.
        {u"A_", u"AB", -1},
        {u"_", u"a", -1},
        {u"[", u"A", -1},
        {u"Z", u"_", 1},
        // Only ASCII folds.
        {u"\u00C4", u"\u00E4", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sign(_wcsicmp(c.a, c.b)), c.sign) << testing::PrintToString(c.a ? std::u16string(c.a) : u"(null)");
        EXPECT_EQ(Sign(_wcsicmp(c.b, c.a)), -c.sign);
        EXPECT_EQ(Sign(plat::CompareNoCase(c.a ? c.a : u"", c.b)), c.sign);
    }
    EXPECT_EQ(Sign(wcscmp(u"[", u"A")), 1);   // ordinal: '[' after 'A'
    EXPECT_EQ(_wcsnicmp(u"ABCx", u"abcY", 3), 0);
    EXPECT_NE(_wcsnicmp(u"ABCx", u"abcY", 4), 0);
}

TEST(WideStringTest, CaseMappingIsAsciiOnly)
{
    char16_t text[] = u"AbC_z\u00C4\u00E4";
    EXPECT_EQ(_wcslwr(text), text);
    EXPECT_EQ(std::u16string(text), u"abc_z\u00C4\u00E4");
    _wcsupr(text);
    EXPECT_EQ(std::u16string(text), u"ABC_Z\u00C4\u00E4");
    EXPECT_EQ(_wcslwr(nullptr), nullptr);
}

TEST(WideStringTest, Search)
{
    const char16_t* s = u"a.b.c";
    EXPECT_EQ(wcschr(s, u'.'), s + 1);
    EXPECT_EQ(wcschr(s, u'x'), nullptr);
    EXPECT_EQ(wcschr(s, u'\0'), s + 5);
    EXPECT_EQ(wcsrchr(s, u'.'), s + 3);
    EXPECT_EQ(wcsrchr(s, u'x'), nullptr);
    EXPECT_EQ(wcsstr(s, u"b.c"), s + 2);
    EXPECT_EQ(wcsstr(s, u"c.d"), nullptr);
    EXPECT_EQ(wcsstr(s, u""), s);
    EXPECT_EQ(wcspbrk(s, u"cb"), s + 2);
    EXPECT_EQ(wcspbrk(s, u"xyz"), nullptr);
    EXPECT_EQ(wcspbrk(s, u""), nullptr);
    char16_t buffer[] = u"xyz";
    char16_t* hit = wcschr(buffer, u'y');   // non-const overload
    *hit = u'Y';
    EXPECT_EQ(std::u16string(buffer), u"xYz");
    const char16_t* overlap = u"aaab";
    EXPECT_EQ(wcsstr(overlap, u"aab"), overlap + 1);
}

TEST(WideStringTest, SafeCopy)
{
    char16_t dest[4];
    EXPECT_EQ(wcscpy_s(dest, 4, u"abc"), 0);
    EXPECT_EQ(std::u16string(dest), u"abc");
    EXPECT_EQ(wcscpy_s(dest, 4, u"abcd"), ERANGE);
    EXPECT_EQ(dest[0], 0);
    EXPECT_EQ(wcsncpy_s(dest, 4, u"abcdef", 2), 0);
    EXPECT_EQ(std::u16string(dest), u"ab");
    EXPECT_EQ(wcsncpy_s(dest, 4, u"abcdef", _TRUNCATE), STRUNCATE);
    EXPECT_EQ(std::u16string(dest), u"abc");
    EXPECT_EQ(wcscpy_s(dest, 4, nullptr), EINVAL);
    EXPECT_EQ(dest[0], 0);
    EXPECT_EQ(wcscpy_s(nullptr, 4, u"a"), EINVAL);
}

TEST(WideStringTest, SpaceIsTheAsciiSet)
{
    for (char16_t c = 0; c < 0x80; ++c) {
        const bool expected = (c >= 0x09 && c <= 0x0D) || c == 0x20;
        EXPECT_EQ(iswspace(c) != 0, expected) << int(c);
    }
}

struct IntegerCase {
    const char16_t* text;
    int radix;
    uint64_t value;
    size_t consumed;
    int error;   // errno afterwards (0: untouched)
};

TEST(WideStringTest, Wcstoul)
{
    const IntegerCase cases[] = {
        {u" f", 16, 15, 2, 0},
        {u"+f", 16, 15, 2, 0},
        {u"-1", 16, 0xFFFFFFFFu, 2, 0},
        {u"0x1A", 16, 26, 4, 0},
        {u"0X1a", 0, 26, 4, 0},
        {u"017", 0, 15, 3, 0},
        {u"019", 0, 1, 2, 0},   // octal stops at 9
        {u"0x", 16, 0, 1, 0},   // "0", the x is not part of the number
        {u"0xg", 0, 0, 1, 0},
        {u"4294967295", 10, 0xFFFFFFFFu, 10, 0},
        {u"4294967296", 10, 0xFFFFFFFFu, 10, ERANGE},
        {u"-4294967296", 10, 0xFFFFFFFFu, 11, ERANGE},
        {u"99999999999999999999999", 10, 0xFFFFFFFFu, 23, ERANGE},
        {u"z", 36, 35, 1, 0},
        {u"12ab", 10, 12, 2, 0},
        {u"\t\n 7 ", 10, 7, 4, 0},
        {u"", 10, 0, 0, 0},
        {u"  ", 10, 0, 0, 0},
        {u"-", 10, 0, 0, 0},
        {u"g", 16, 0, 0, 0},
        {u"1", 1, 0, 0, EINVAL},
        {u"1", 37, 0, 0, EINVAL},
    };
    for (const IntegerCase& c : cases) {
        errno = 0;
        char16_t* end = nullptr;
        EXPECT_EQ(wcstoul(c.text, &end, c.radix), c.value) << testing::PrintToString(std::u16string(c.text));
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << testing::PrintToString(std::u16string(c.text));
        EXPECT_EQ(errno, c.error) << testing::PrintToString(std::u16string(c.text));
    }
}

TEST(WideStringTest, WcstolAnd64BitForms)
{
    struct Case {
        const char16_t* text;
        int64_t l;   // wcstol
        int64_t i64;
        uint64_t u64;
        bool lRange, i64Range, u64Range;
    };
    constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
    constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
    const Case cases[] = {
        {u"2147483647", INT32_MAX, INT32_MAX, INT32_MAX, false, false, false},
        {u"2147483648", INT32_MAX, 2147483648LL, 2147483648ULL, true, false, false},
        {u"-2147483648", INT32_MIN, INT32_MIN, uint64_t(-2147483648LL), false, false, false},
        {u"-2147483649", INT32_MIN, -2147483649LL, uint64_t(-2147483649LL), true, false, false},
        {u"9223372036854775807", INT32_MAX, kMax64, uint64_t(kMax64), true, false, false},
        {u"9223372036854775808", INT32_MAX, kMax64, uint64_t(kMax64) + 1, true, true, false},
        {u"-9223372036854775808", INT32_MIN, kMin64, uint64_t(kMin64), true, false, false},
        {u"-9223372036854775809", INT32_MIN, kMin64, uint64_t(kMin64) - 1, true, true, false},
        {u"18446744073709551615", INT32_MAX, kMax64, kMaxU64, true, true, false},
        {u"18446744073709551616", INT32_MAX, kMax64, kMaxU64, true, true, true},
    };
    for (const Case& c : cases) {
        const std::string label = testing::PrintToString(std::u16string(c.text));
        errno = 0;
        EXPECT_EQ(wcstol(c.text, nullptr, 10), c.l) << label;
        EXPECT_EQ(errno == ERANGE, c.lRange) << label;
        errno = 0;
        EXPECT_EQ(_wcstoi64(c.text, nullptr, 10), c.i64) << label;
        EXPECT_EQ(errno == ERANGE, c.i64Range) << label;
        errno = 0;
        EXPECT_EQ(_wcstoui64(c.text, nullptr, 10), c.u64) << label;
        EXPECT_EQ(errno == ERANGE, c.u64Range) << label;
    }
    EXPECT_EQ(_wcstoui64(u"0xFFFFFFFFFFFFFFFF", nullptr, 16), kMaxU64);
}

TEST(WideStringTest, WcstodAcceptedAndRejectedForms)
{
    struct Case {
        const char16_t* text;
        double value;
        size_t consumed;
        bool range;
    };
    const double huge = HUGE_VAL;
    const Case cases[] = {
        {u"1.5", 1.5, 3, false},
        {u" -2.5e3 ", -2500.0, 7, false},
        {u"+.5", 0.5, 3, false},
        {u"5.", 5.0, 2, false},
        {u"1E-2", 0.01, 4, false},
        {u"1e", 1.0, 1, false},     // exponent without digits is not taken
        {u"1e+", 1.0, 1, false},
        {u"1,5", 1.0, 1, false},    // ',' is never a decimal point
        {u"007.250", 7.25, 7, false},
        {u"0.000000000000000000000000000001", 1e-30, 32, false},
        {u"123456789012345678901234567890", 123456789012345678901234567890.0, 30, false},
        {u"-0", -0.0, 2, false},
        // Rejected: no digits, so nothing is consumed.
        {u"inf", 0.0, 0, false},
        {u"-infinity", 0.0, 0, false},
        {u"nan", 0.0, 0, false},
        {u".", 0.0, 0, false},
        {u"+.e1", 0.0, 0, false},
        {u"", 0.0, 0, false},
        {u"  ", 0.0, 0, false},
        // Hexadecimal floats read as the leading "0".
        {u"0x1p3", 0.0, 1, false},
        // Range.
        {u"1e400", huge, 5, true},
        {u"-1e400", -huge, 6, true},
        {u"1e-400", 0.0, 6, true},
        {u"1e99999999999999999999", huge, 22, true},
        {u"1.7976931348623157e308", 1.7976931348623157e308, 22, false},
        // Subnormal results are values, not range errors.
        {u"4.9e-324", 4.9e-324, 8, false},
        {u"2.2250738585072014e-308", 2.2250738585072014e-308, 23, false},
    };
    for (const Case& c : cases) {
        const std::string label = testing::PrintToString(std::u16string(c.text));
        errno = 0;
        char16_t* end = nullptr;
        const double v = wcstod(c.text, &end);
        EXPECT_EQ(v, c.value) << label;
        EXPECT_EQ(std::signbit(v), std::signbit(c.value)) << label;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << label;
        EXPECT_EQ(errno == ERANGE, c.range) << label;
    }
}

TEST(WideStringTest, Utf8Conversion)
{
    struct Case {
        std::string utf8;
        std::u16string utf16;
        bool valid;
    };
    const Case cases[] = {
        {"plain", u"plain", true},
        {"Gr\xC3\xBC\xC3\x9F" "e", u"Gr\u00FC\u00DFe", true},
        {"\xE2\x82\xAC", u"\u20AC", true},
        {"\xF0\x9F\x98\x80", u"\U0001F600", true},
        {"", u"", true},
        {"a\xC3", u"a\uFFFD", false},                          // cut at the end
        {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD", false},       // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},       // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},   // above U+10FFFF
        {"a\xF0\x9F\x98z", u"a\uFFFDz", false},               // one mark per broken sequence
        {"\xFF", u"\uFFFD", false},
    };
    for (const Case& c : cases) {
        bool valid = !c.valid;
        EXPECT_EQ(plat::Utf8ToUtf16(c.utf8, &valid), c.utf16) << testing::PrintToString(c.utf8);
        EXPECT_EQ(valid, c.valid) << testing::PrintToString(c.utf8);
        if (c.valid) {
            EXPECT_EQ(plat::Utf16ToUtf8(c.utf16, &valid), c.utf8);
            EXPECT_TRUE(valid);
        }
    }
    bool valid = true;
    EXPECT_EQ(plat::Utf16ToUtf8(u"\xD800x", &valid), "\xEF\xBF\xBDx");   // unpaired surrogate
    EXPECT_FALSE(valid);
    EXPECT_EQ(plat::Utf16ToUtf8(std::u16string(1, u'\xDC00')), "\xEF\xBF\xBD");
    EXPECT_EQ(plat::WideToAnsi(u"\u00E9"), "\xC3\xA9");   // the ANSI code page is UTF-8
}

} // namespace
