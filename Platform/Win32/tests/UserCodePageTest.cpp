#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Win32/CodePage.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace {

// Converts all of `in`; on failure returns "" and the last error tells why.
std::u16string ToWide(UINT cp, DWORD flags, const std::string& in)
{
    const int n = MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (n <= 0)
        return {};
    std::u16string out(static_cast<size_t>(n), u'\0');
    EXPECT_EQ(MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), out.data(), n), n);
    return out;
}

std::string ToNarrow(UINT cp, const std::u16string& in, BOOL* usedDefault = nullptr, const char* defaultChar = nullptr)
{
    const int n = WideCharToMultiByte(cp, 0, in.data(), static_cast<int>(in.size()), nullptr, 0, defaultChar, usedDefault);
    if (n <= 0)
        return {};
    std::string out(static_cast<size_t>(n), '\0');
    EXPECT_EQ(WideCharToMultiByte(cp, 0, in.data(), static_cast<int>(in.size()), out.data(), n, defaultChar, usedDefault), n);
    return out;
}

std::string AllBytes()
{
    std::string bytes(256, '\0');
    for (int i = 0; i < 256; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<char>(i);
    return bytes;
}

TEST(CodePage1252, EveryByteRoundTripsStrictly)
{
    const std::string bytes = AllBytes();
    const std::u16string wide = ToWide(1252, MB_ERR_INVALID_CHARS, bytes);
    ASSERT_EQ(wide.size(), 256u);
    BOOL usedDefault = TRUE;
    EXPECT_EQ(ToNarrow(1252, wide, &usedDefault), bytes);
    EXPECT_FALSE(usedDefault);
}

TEST(CodePage1252, TheBytesWindowsLeavesUnassigned)
{
    const std::u16string wide = ToWide(1252, MB_ERR_INVALID_CHARS, "\x80\x81\x8D\x8F\x90\x9D\x9F");
    EXPECT_EQ(wide, (std::u16string{0x20AC, 0x0081, 0x008D, 0x008F, 0x0090, 0x009D, 0x0178}));
}

// Every byte the C library's CP1252 defines maps as there; it leaves out the
// five bytes that Windows maps to C1 controls.
TEST(CodePage1252, AgreesWithTheCLibraryWhereItDefinesTheByte)
{
    iconv_t cd = iconv_open("UTF-16LE", "CP1252");
    if (cd == reinterpret_cast<iconv_t>(-1))
        GTEST_SKIP() << "no CP1252 converter";
    int compared = 0;
    for (int b = 0; b < 256; ++b) {
        char in = static_cast<char>(b);
        char out[4];
        char* inPtr = &in;
        char* outPtr = out;
        size_t inLeft = 1, outLeft = sizeof(out);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1))
            continue;
        const char16_t expected = static_cast<char16_t>(static_cast<unsigned char>(out[0]) |
                                                        static_cast<unsigned char>(out[1]) << 8);
        EXPECT_EQ(ToWide(1252, 0, std::string(1, in)), std::u16string(1, expected)) << b;
        ++compared;
    }
    iconv_close(cd);
    EXPECT_GE(compared, 251);
}

TEST(CodePage1252, MissingCharactersBecomeTheDefault)
{
    BOOL usedDefault = FALSE;
    EXPECT_EQ(ToNarrow(1252, u"A\u0416B", &usedDefault), "A?B");
    EXPECT_TRUE(usedDefault);
    EXPECT_EQ(ToNarrow(1252, u"\u0416", &usedDefault, "*"), "*");
    EXPECT_EQ(ToNarrow(1252, u"\u0100", &usedDefault), "?");   // no best fit to 'A'
    EXPECT_TRUE(usedDefault);
    EXPECT_EQ(ToNarrow(1252, u"\u20AC", &usedDefault), "\x80");
    EXPECT_FALSE(usedDefault);
    EXPECT_EQ(ToNarrow(1252, u"\xD83D\xDE00", &usedDefault), "??");   // one per code unit
}

TEST(CodePage, AnsiCodePageIsFixed)
{
    EXPECT_EQ(GetACP(), 1252u);
    EXPECT_EQ(GetOEMCP(), 437u);
    EXPECT_EQ(ToWide(CP_ACP, 0, "\x80"), u"\u20AC");
    EXPECT_FALSE(IsDBCSLeadByte(0x81));
}

TEST(CodePage, CallingRules)
{
    // -1: up to and including the terminator.
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "ab", -1, nullptr, 0), 3);
    char16_t small[2];
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, small, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    char16_t buf[4];
    EXPECT_EQ(MultiByteToWideChar(1252, 0, nullptr, 3, buf, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 0, buf, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, nullptr, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", -2, buf, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    char out[2];
    EXPECT_EQ(WideCharToMultiByte(1252, 0, u"abc", 3, out, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(CodePage, Flags)
{
    char16_t buf[8];
    char out[8];
    struct Case {
        UINT cp;
        DWORD mbFlags;
    } mbCases[] = {{1252, MB_COMPOSITE}, {1252, MB_USEGLYPHCHARS}, {CP_UTF8, MB_PRECOMPOSED}, {1252, 0x100}};
    for (const Case& c : mbCases) {
        EXPECT_EQ(MultiByteToWideChar(c.cp, c.mbFlags, "a", 1, buf, 8), 0) << c.mbFlags;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    }
    EXPECT_EQ(MultiByteToWideChar(1252, MB_PRECOMPOSED, "a", 1, buf, 8), 1);
    EXPECT_EQ(WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, u"a", 1, out, 8, nullptr, nullptr), 1);
    for (DWORD flags : {WC_COMPOSITECHECK, WC_ERR_INVALID_CHARS, WC_DEFAULTCHAR}) {
        EXPECT_EQ(WideCharToMultiByte(1252, flags, u"a", 1, out, 8, nullptr, nullptr), 0) << flags;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    }
    BOOL used = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, 8, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, 8, "?", nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CodePage, PagesThatAreNotAvailable)
{
    char16_t buf[4];
    for (UINT cp : {720u, 12345u, CP_UTF7}) {
        EXPECT_FALSE(IsValidCodePage(cp)) << cp;
        EXPECT_EQ(MultiByteToWideChar(cp, 0, "a", 1, buf, 4), 0) << cp;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(IsValidCodePage(1252));
    EXPECT_TRUE(IsValidCodePage(CP_UTF8));
}

// ---- UTF-8 ----

TEST(Utf8, WellFormedText)
{
    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::u16string wide = ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, text);
    EXPECT_EQ(wide, (std::u16string{u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
    EXPECT_EQ(ToNarrow(CP_UTF8, wide), text);
}

struct BadUtf8 {
    const char* bytes;
    std::u16string lenient;   // each maximal ill-formed subpart is one U+FFFD
};

TEST(Utf8, IllFormedInput)
{
    const BadUtf8 cases[] = {
        {"\xFF", u"\uFFFD"},
        {"\xC0\x80", u"\uFFFD\uFFFD"},                 // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},       // an encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},   // above U+10FFFF
        {"\xE2\x82", u"\uFFFD"},                       // truncated at the end
        {"\xF0\x9F\x98", u"\uFFFD"},
        {"\xE2\x41\x42", u"\uFFFD" u"AB"},
        {"A\xC3(", u"A\uFFFD("},
        {"\x80", u"\uFFFD"},
    };
    for (const BadUtf8& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string bytes(c.bytes);
        EXPECT_EQ(ToWide(CP_UTF8, 0, bytes), c.lenient);
        char16_t buf[16];
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), buf, 16), 0);
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    }
}

TEST(Utf8, UnpairedSurrogates)
{
    for (const std::u16string& text : {std::u16string(u"a\xD800"), std::u16string(u"\xDC00" u"b"),
                                       std::u16string(u"\xD800\xD800")}) {
        const std::string out = ToNarrow(CP_UTF8, text);
        EXPECT_NE(out.find("\xEF\xBF\xBD"), std::string::npos);
        char buf[16];
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), buf,
                                      16, nullptr, nullptr),
                  0);
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    }
}

// ---- double-byte pages ----

TEST(CodePageDbcs, LeadBytes)
{
    struct Case {
        UINT cp;
        BYTE byte;
        BOOL lead;
    } cases[] = {
        {932, 0x41, FALSE}, {932, 0x80, FALSE}, {932, 0x81, TRUE}, {932, 0x9F, TRUE}, {932, 0xA0, FALSE},
        {932, 0xDF, FALSE}, {932, 0xE0, TRUE},  {932, 0xFC, TRUE}, {932, 0xFD, FALSE},
        {936, 0x80, FALSE}, {936, 0x81, TRUE},  {936, 0xFE, TRUE}, {936, 0xFF, FALSE},
        {949, 0x81, TRUE},  {950, 0xFE, TRUE},  {1252, 0x81, FALSE},
    };
    for (const Case& c : cases) {
        if (!IsValidCodePage(c.cp))
            continue;
        EXPECT_EQ(IsDBCSLeadByteEx(c.cp, c.byte), c.lead) << c.cp << " " << int(c.byte);
    }
    SetLastError(0);
    EXPECT_FALSE(IsDBCSLeadByteEx(CP_UTF8, 0xC3));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CodePageDbcs, ShiftJisCharactersNeverSplit)
{
    if (!IsValidCodePage(932))
        GTEST_SKIP() << "no CP932 converter";
    EXPECT_EQ(ToWide(932, MB_ERR_INVALID_CHARS, "A\x82\xA0"), u"A\u3042");
    EXPECT_EQ(ToNarrow(932, u"A\u3042"), "A\x82\xA0");
    // A lead byte at the end, or with a trail byte the page does not use.
    char16_t buf[8];
    EXPECT_EQ(MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, "A\x82", 2, buf, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(ToWide(932, 0, "A\x82"), u"A?");
    EXPECT_EQ(ToWide(932, 0, "\x82\x20" "B"), u"?B");
    BOOL used = FALSE;
    EXPECT_EQ(ToNarrow(932, u"\u0416\u00E9", &used, "*"), "\x84\x47*");   // Cyrillic is in 932, e-acute not
    EXPECT_TRUE(used);
}

TEST(CodePageSbcs, LibraryTablesDecodeByteByByte)
{
    if (!IsValidCodePage(1251))
        GTEST_SKIP() << "no CP1251 converter";
    EXPECT_EQ(ToWide(1251, 0, "\xC6"), u"\u0416");
    EXPECT_EQ(ToNarrow(1251, u"\u0416"), "\xC6");
    // A byte the page does not define: strict fails, lenient gives '?'.
    char16_t buf[2];
    EXPECT_EQ(MultiByteToWideChar(1251, MB_ERR_INVALID_CHARS, "\x98", 1, buf, 2), 0);
    EXPECT_EQ(ToWide(1251, 0, "\x98"), u"?");
    if (IsValidCodePage(1258)) {
        EXPECT_EQ(ToWide(1258, 0, "a\xCC").size(), 2u);   // a combining mark stays its own character
    }
}

} // namespace
