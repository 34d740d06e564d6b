// UTF-16 versions of the runtime library's wide-character functions, under
// their Windows names. They take char16_t, so they overload (never clash with)
// glibc's wchar_t functions of the same name. Case folding is ASCII only, as
// in the "C" locale. Null text pointers count as the empty text.
// Number parsers set errno to ERANGE on overflow (EINVAL for a bad radix) and
// leave errno alone on success, like the C runtime.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---- length and comparison ----
// Length in code units; null gives 0.
int lstrlenW(LPCWSTR text);
// Length in code units; null gives 0.
size_t wcslen(const char16_t* text);
// Length in code units, reading at most maxCount units; null gives 0.
size_t wcsnlen(const char16_t* text, size_t maxCount);
// Ordinal comparison by unsigned code-unit value: <0, 0 or >0.
int wcscmp(const char16_t* a, const char16_t* b);
// wcscmp over at most count units.
int wcsncmp(const char16_t* a, const char16_t* b, size_t count);
// Case-insensitive: compares the ASCII-lower-cased forms, so '_' sorts before letters.
int _wcsicmp(const char16_t* a, const char16_t* b);
// _wcsicmp over at most count units.
int _wcsnicmp(const char16_t* a, const char16_t* b, size_t count);

// ---- search ----
// First occurrence of c (c == 0 finds the terminator); null if absent.
const char16_t* wcschr(const char16_t* text, char16_t c);
char16_t* wcschr(char16_t* text, char16_t c);
// Last occurrence of c (c == 0 finds the terminator); null if absent.
const char16_t* wcsrchr(const char16_t* text, char16_t c);
char16_t* wcsrchr(char16_t* text, char16_t c);
// First occurrence of needle (an empty needle gives text); null if absent.
const char16_t* wcsstr(const char16_t* text, const char16_t* needle);
char16_t* wcsstr(char16_t* text, const char16_t* needle);
// First character of text that is in set; null if none.
const char16_t* wcspbrk(const char16_t* text, const char16_t* set);
char16_t* wcspbrk(char16_t* text, const char16_t* set);

// ---- copying ----
// Passed as count to wcsncpy_s: copy what fits and report STRUNCATE.
inline constexpr size_t _TRUNCATE = static_cast<size_t>(-1);
inline constexpr int STRUNCATE = 80;
// Copies src with its terminator into dest[destCount]: 0, EINVAL (null/zero
// size; dest emptied when possible) or ERANGE (too long; dest emptied).
int wcscpy_s(char16_t* dest, size_t destCount, const char16_t* src);
// Copies at most count units of src and a terminator: 0, EINVAL, ERANGE, or
// STRUNCATE when count is _TRUNCATE and src was cut to fit.
int wcsncpy_s(char16_t* dest, size_t destCount, const char16_t* src, size_t count);

// ---- case and classification ----
// Lower-cases ASCII letters in place; returns text (null stays null).
char16_t* _wcslwr(char16_t* text);
// Upper-cases ASCII letters in place; returns text (null stays null).
char16_t* _wcsupr(char16_t* text);
// Non-zero for 0x09-0x0D and 0x20 only. U+0085, U+00A0 and U+3000 are not
// spaces here, so trimming and number parsing do not depend on locale. Taken
// only for a char16_t argument; an int or wint_t still reaches glibc's.
template <class C>
    requires std::same_as<C, char16_t>
constexpr int iswspace(C c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20;
}

// ---- numbers ----
// Decimal floating point: [blanks][sign]digits[.digits][(e|E)[sign]digits].
// inf, nan and hexadecimal forms are not accepted ("0x1p3" reads as 0, end at
// 'x'). Overflow gives +-HUGE_VAL and ERANGE; a non-zero text that rounds to
// zero gives 0 and ERANGE; subnormal results are returned without ERANGE.
// No digits: 0, *end = text.
double wcstod(const char16_t* text, char16_t** end);
// Integers: [blanks][+|-][0x|0X when radix is 16 or 0]digits. Radix 0 picks
// 16 for "0x", 8 for a leading "0", else 10; radix 2-36 otherwise, any other
// gives 0, EINVAL. Out of range saturates with ERANGE. The unsigned forms
// negate the value for a leading '-' ("-1" gives the maximum, no error).
// No digits: 0, *end = text.
LONG wcstol(const char16_t* text, char16_t** end, int radix);      // 32-bit
ULONG wcstoul(const char16_t* text, char16_t** end, int radix);    // 32-bit
int64_t _wcstoi64(const char16_t* text, char16_t** end, int radix);
uint64_t _wcstoui64(const char16_t* text, char16_t** end, int radix);

namespace plat {

// ASCII-only case mapping of one code unit.
constexpr char16_t AsciiToLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }
constexpr char16_t AsciiToUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

// _wcsicmp over two views (embedded NULs compare as characters): <0, 0 or >0.
int CompareNoCase(std::u16string_view a, std::u16string_view b);

// UTF-8 to UTF-16. Each ill-formed sequence becomes U+FFFD; *valid (when
// given) tells whether the input was well-formed.
std::u16string Utf8ToUtf16(std::string_view text, bool* valid = nullptr);
// UTF-16 to UTF-8. Each unpaired surrogate becomes U+FFFD; *valid as above.
std::string Utf16ToUtf8(std::u16string_view text, bool* valid = nullptr);

// The narrow "ANSI code page" of this system is UTF-8.
inline std::u16string AnsiToWide(std::string_view text, bool* valid = nullptr) { return Utf8ToUtf16(text, valid); }
inline std::string WideToAnsi(std::u16string_view text, bool* valid = nullptr) { return Utf16ToUtf8(text, valid); }

} // namespace plat
