#include "Platform/Base/Format.h"

#include "Platform/Base/Status.h"
#include "Platform/Base/WideString.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <limits>

namespace {

using plat::FormatError;

// Runs one case through every path (string, measuring, buffer of exact size,
// buffer one short) and checks they agree with the expected text and error.
template <class CharT, class... A>
void Expect(std::basic_string_view<CharT> expected, FormatError error, plat::BasicFormatString<CharT> format,
            const A&... args)
{
    SCOPED_TRACE(testing::PrintToString(std::basic_string<CharT>(format.view())));
    const auto list = plat::MakeFormatArgs(args...);
    const auto result = plat::FormatV(format, list);
    EXPECT_EQ(result.text, expected);
    EXPECT_EQ(result.error, error);
    const plat::FormatCount measured = plat::MeasureV(format, list);
    EXPECT_EQ(measured.length, expected.size());
    EXPECT_EQ(measured.error, error);

    std::basic_string<CharT> buffer(expected.size() + 1, CharT('#'));
    EXPECT_EQ(plat::FormatToBufferV(buffer.data(), buffer.size(), format, list).length, expected.size());
    EXPECT_EQ(buffer, std::basic_string<CharT>(expected) + CharT(0));
    if (!expected.empty()) {
        buffer.assign(expected.size() + 1, CharT('#'));
        plat::FormatToBufferV(buffer.data(), expected.size(), format, list);
        EXPECT_EQ(buffer.substr(0, expected.size()), std::basic_string<CharT>(expected.substr(0, expected.size() - 1)) + CharT(0));
        EXPECT_EQ(buffer.back(), CharT('#'));   // nothing beyond the capacity
    }
}

template <class... A>
void ExpectWide(std::u16string_view expected, plat::WideFormat format, const A&... args)
{
    Expect<char16_t>(expected, FormatError::None, format, args...);
}

template <class... A>
void ExpectWideError(std::u16string_view expected, FormatError error, plat::WideFormat format, const A&... args)
{
    Expect<char16_t>(expected, error, format, args...);
}

enum class Colour : uint8_t { Red = 7 };

TEST(FormatTest, Integers)
{
    ExpectWide(u"-5 42 4294967295", u"%d %i %u", -5, 42, -1);
    ExpectWide(u"ff FF 10 010 0xff 0X1F 0", u"%x %X %o %#o %#x %#X %#x", 255, 255, 8, 8, 255, 31, 0);
    // l is 32-bit, as on Windows.
    ExpectWide(u"00001234", u"%08lx", 0x1234u);
    ExpectWide(u"80004005", u"%08lx", E_FAIL);
    ExpectWide(u"ffffffff -1 4294967295", u"%lx %ld %lu", int64_t(-1), 0xFFFFFFFFu, -1);
    ExpectWide(u"000012345 0A 00A", u"%09ld %02X %3.3X", 12345, 10, 10);
    // 64-bit forms.
    ExpectWide(u"123456789abcdef0", u"%I64x", 0x123456789ABCDEF0ull);
    ExpectWide(u"-9223372036854775808 18446744073709551615", u"%I64d %llu", INT64_MIN, UINT64_MAX);
    ExpectWide(u"-1 ffffffff", u"%I32d %I32x", 0xFFFFFFFFu, -1);
    ExpectWide(u"ffffffffffffffff", u"%Ix", size_t(-1));
    // Narrower lengths truncate as Windows does.
    ExpectWide(u"-1 4464 ff", u"%hd %hu %hhx", 65535, 70000, 0x1FF);
    // Width, precision and flags.
    ExpectWide(u"[   42][42   ][-0042][+5][ 5][007][][  007][  007]", u"[%5d][%-5d][%05d][%+d][% d][%.3d][%.0d][%5.3d][%05.3d]",
               42, 42, -42, 5, 5, 7, 0, 7, 7);
    ExpectWide(u"[-2147483648][0x00ff][    0xff]", u"[%d][%#06x][%#8x]", INT32_MIN, 255, 255);
    ExpectWide(u"1 7 65 1", u"%d %d %d %u", true, Colour::Red, 'A', char16_t(1));
}

TEST(FormatTest, Characters)
{
    ExpectWide(u"\u00C4|  A|B|A ", u"%c|%3c|%C|%-2c", u'\u00C4', 'A', 'B', u'A');
    ExpectWide(u"\uFFFD", u"%hc", char(0xE9));   // a lone high byte is not UTF-8
    ExpectWide(u"x", u"%lc", u'x');
}

TEST(FormatTest, Strings)
{
    const std::u16string owned = u"owned";
    const std::u16string_view view = std::u16string_view(u"viewed!").substr(0, 6);
    ExpectWide(u"wide owned viewed", u"%s %s %s", u"wide", owned, view);
    ExpectWide(u"[ab   ][   ab][ab][abcdef]", u"[%-5s][%5s][%.2s][%.*s]", u"ab", u"ab", u"abcdef", -1, u"abcdef");
    ExpectWide(u"[ab   ]", u"[%-*s]", 5, u"ab");
    ExpectWide(u"[ab   ]", u"[%*s]", -5, u"ab");   // negative width: left-aligned
    ExpectWide(u"narrow Gr\u00FC\u00DFe x w", u"%S %S %hs %ws", "narrow", std::string("Gr\xC3\xBC\xC3\x9F" "e"), "x", u"w");
    ExpectWide(u"(null) (null) (n", u"%s %S %.2s", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr),
               nullptr);
    // Precision never reads past what it allows: the buffer has no terminator.
    const char16_t unterminated[3] = {u'a', u'b', u'c'};
    ExpectWide(u"ab", u"%.2s", static_cast<const char16_t*>(unterminated));
    ExpectWide(u"abc", u"%s", unterminated);   // an array argument stops at its end
}

TEST(FormatTest, Pointers)
{
    ExpectWide(u"0000000000001234", u"%p", reinterpret_cast<void*>(0x1234));
    ExpectWide(u"0000000000000000|    00000000DEADBEEF|00000000000000FF  |", u"%p|%20p|%-18p|", nullptr,
               reinterpret_cast<const int*>(0xDEADBEEF), uintptr_t(0xFF));
    const uint8_t bytes[4] = {};
    EXPECT_EQ(plat::Format(u"%p", bytes).text, plat::Format(u"%p", static_cast<const void*>(bytes)).text);
}

TEST(FormatTest, FloatingPoint)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ExpectWide(u"  3.14|1.500000|1.500000|    13|   0.3|0.3333|0.33333", u"%6.2f|%f|%f|%6.0f|%6.1f|%6.4f|%6.5f",
               3.14159, 1.5, 1.5f, 12.7, 0.26, 1.0 / 3, 1.0 / 3);
    ExpectWide(u"+2.0|-0003.14|3.|-0.000000|100000000000000000000.0", u"%+.1f|%08.2f|%#.0f|%f|%.1f", 2.0, -3.14159,
               3.0, -0.0, 1e20);
    ExpectWide(u"1.234568e+04|1.200000E-04|0.00e+00|1.e+00", u"%e|%E|%.2e|%#.0e", 12345.678, 0.00012, 0.0, 1.0);
    ExpectWide(u"0.0001|1e-05|123456|1.23457e+06|100|1E-10|1.00000|0|1e+100", u"%g|%g|%g|%g|%g|%G|%#g|%g|%g", 0.0001,
               0.00001, 123456.0, 1234567.0, 100.0, 1e-10, 1.0, 0.0, 1e100);
    ExpectWide(u"inf|-INF|nan|  inf", u"%f|%F|%f|%05f", inf, -inf, nan, inf);
}

TEST(FormatTest, DecimalPointIgnoresLocale)
{
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        std::setlocale(LC_NUMERIC, "C.UTF-8");
    ExpectWide(u"1.50", u"%.2f", 1.5);
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(FormatTest, PositionalArguments)
{
    ExpectWide(u"b a", u"%2$s %1$s", u"a", u"b");
    ExpectWide(u"10 times 10 is 100", u"%1$d times %1$d is %2$d", 10, 100);
    ExpectWide(u"   ab|ab   |", u"%1$*2$s|%3$-*2$s|", u"ab", 5, u"ab");
    ExpectWide(u"100% 1", u"100%% %1$d", 1);
}

TEST(FormatTest, FaultyDirectivesGiveMarkersAndAnError)
{
    // Arguments of the wrong kind.
    ExpectWideError(u"<?%d?>", FormatError::TypeMismatch, u"%d", u"text");
    ExpectWideError(u"[<?%s?>]", FormatError::TypeMismatch, u"[%s]", 42);   // would crash on Windows
    ExpectWideError(u"<?%s?>", FormatError::TypeMismatch, u"%s", "narrow");
    ExpectWideError(u"<?%S?>", FormatError::TypeMismatch, u"%S", u"wide");
    ExpectWideError(u"<?%f?>", FormatError::TypeMismatch, u"%f", 1);
    ExpectWideError(u"<?%d?>", FormatError::TypeMismatch, u"%d", 1.5);
    ExpectWideError(u"<?%c?>", FormatError::TypeMismatch, u"%c", u"c");
    ExpectWideError(u"<?%p?>", FormatError::TypeMismatch, u"%p", 1.0);
    ExpectWideError(u"<?%*d?>", FormatError::TypeMismatch, u"%*d", u"x", 5);
    // A mismatch still uses up its argument, so the rest stays aligned.
    ExpectWideError(u"<?%d?> 7", FormatError::TypeMismatch, u"%d %d", u"x", 7);
    // Missing arguments.
    ExpectWideError(u"a1b<?%d?>c", FormatError::MissingArgument, u"a%db%dc", 1);
    ExpectWideError(u"<?%3$d?>", FormatError::MissingArgument, u"%3$d", 1, 2);
    ExpectWideError(u"<?%-*s?>", FormatError::MissingArgument, u"%-*s", 5);
    // Positional and plain directives mixed.
    ExpectWideError(u"a <?%s?>", FormatError::MixedPositional, u"%1$s %s", u"a");
    ExpectWideError(u"a <?%1$s?>", FormatError::MixedPositional, u"%s %1$s", u"a");
    ExpectWideError(u"<?%1$*s?>", FormatError::MixedPositional, u"%1$*s", u"a", 3);
    // Malformed directives.
    ExpectWideError(u"<?%y?>!", FormatError::BadDirective, u"%y!", 1);
    ExpectWideError(u"abc<?%?>", FormatError::BadDirective, u"abc%");
    ExpectWideError(u"<?%5l?>", FormatError::BadDirective, u"%5l", 1);
    ExpectWideError(u"<?%0$d?>", FormatError::BadDirective, u"%0$d", 1);
    ExpectWideError(u"<?%99999d?>", FormatError::BadDirective, u"%99999d", 1);
    ExpectWideError(u"<?%.*d?>", FormatError::BadDirective, u"%.*d", 100000, 1);
    ExpectWideError(u"<?%n?>", FormatError::BadDirective, u"%n", 1);
    // The first fault is the one reported.
    ExpectWideError(u"<?%q?><?%d?>", FormatError::BadDirective, u"%q%d");
}

TEST(FormatTest, NarrowFormatSharesTheEngine)
{
    Expect<char>("code=00001234 [ab   ]", FormatError::None, "code=%08lx [%-5s]", 0x1234u, "ab");
    Expect<char>("wide|W|\xC3\xA9|3.50", FormatError::None, "%ws|%S|%C|%.2f", u"wide", u"W", u'\u00E9', 3.5);
    Expect<char>("<?%s?>", FormatError::TypeMismatch, "%s", u"wide");
    Expect<char>("\xEF\xBF\xBD", FormatError::None, "%S", u"\xD800");   // unpaired surrogate
}

TEST(FormatTest, NullFormatIsEmpty)
{
    const auto result = plat::Format(static_cast<const char16_t*>(nullptr), 1);
    EXPECT_TRUE(result.ok());
    EXPECT_TRUE(result.text.empty());
}

TEST(FormatTest, ZeroCapacityBufferWritesNothing)
{
    const plat::FormatCount count = plat::FormatToBufferV(static_cast<char16_t*>(nullptr), 0, u"%d", plat::MakeFormatArgs(123));
    EXPECT_EQ(count.length, 3u);
    EXPECT_TRUE(count.ok());
}

} // namespace
