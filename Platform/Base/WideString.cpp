#include "Platform/Base/WideString.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

namespace {

const char16_t kEmpty[1] = {0};

const char16_t* OrEmpty(const char16_t* text) { return text ? text : kEmpty; }

int CompareUnits(char16_t a, char16_t b) { return static_cast<int>(a) - static_cast<int>(b); }

// ---- integer parsing shared by the four wcsto* forms ----
struct ParsedInteger {
    uint64_t magnitude = 0;
    bool negative = false;
    bool overflow = false;   // magnitude exceeded 64 bits
    bool ok = false;         // at least one digit
};

int DigitValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'z')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z')
        return c - u'A' + 10;
    return 99;
}

ParsedInteger ParseInteger(const char16_t* text, char16_t** end, int radix)
{
    ParsedInteger r;
    const char16_t* p = OrEmpty(text);
    if (end)
        *end = const_cast<char16_t*>(text);
    if (radix < 0 || radix == 1 || radix > 36) {
        errno = EINVAL;
        return r;
    }
    while (iswspace(*p))
        ++p;
    if (*p == u'+' || *p == u'-') {
        r.negative = *p == u'-';
        ++p;
    }
    const bool hexPrefix = p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && DigitValue(p[2]) < 16;
    if ((radix == 0 || radix == 16) && hexPrefix) {
        p += 2;
        radix = 16;
    } else if (radix == 0) {
        radix = p[0] == u'0' ? 8 : 10;
    }
    const uint64_t limit = std::numeric_limits<uint64_t>::max();
    for (int d; (d = DigitValue(*p)) < radix; ++p) {
        r.ok = true;
        if (r.magnitude > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(radix))
            r.overflow = true;
        else
            r.magnitude = r.magnitude * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    }
    if (r.ok && end)
        *end = const_cast<char16_t*>(p);
    return r;
}

template <class T>
T ToUnsigned(const ParsedInteger& r)
{
    const uint64_t max = std::numeric_limits<T>::max();
    if (!r.ok)
        return 0;
    if (r.overflow || r.magnitude > max) {
        errno = ERANGE;
        return static_cast<T>(max);
    }
    const T value = static_cast<T>(r.magnitude);
    return r.negative ? static_cast<T>(T(0) - value) : value;
}

template <class T>
T ToSigned(const ParsedInteger& r)
{
    const uint64_t max = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (!r.ok)
        return 0;
    if (r.negative) {
        if (r.overflow || r.magnitude > max + 1) {
            errno = ERANGE;
            return std::numeric_limits<T>::min();
        }
        return static_cast<T>(0 - r.magnitude);   // two's complement, also for min
    }
    if (r.overflow || r.magnitude > max) {
        errno = ERANGE;
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(r.magnitude);
}

// ---- UTF-8 ----
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one sequence at text[i]; advances i past it. An ill-formed sequence
// is consumed as its maximal well-formed prefix (at least one byte) and gives
// U+FFFD, the replacement practice Unicode recommends.
char32_t DecodeUtf8(std::string_view text, size_t& i, bool& valid)
{
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t b0 = byte(i++);
    if (b0 < 0x80)
        return b0;
    int extra;
    char32_t cp;
    uint8_t lo = 0x80, hi = 0xBF;   // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;   // no overlong forms
        if (b0 == 0xED)
            hi = 0x9F;   // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;   // nothing above U+10FFFF
    } else {
        valid = false;
        return 0xFFFD;
    }
    for (int k = 0; k < extra; ++k) {
        const uint8_t first = k == 0 ? lo : 0x80;
        const uint8_t last = k == 0 ? hi : 0xBF;
        if (i >= text.size() || byte(i) < first || byte(i) > last) {
            valid = false;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i++) & 0x3F);
    }
    return cp;
}

// ---- floating point ----
// Exponent digits beyond this change nothing (no text has this many digits).
constexpr long long kMaxExponent = 1'000'000'000'000'000;

} // namespace

int lstrlenW(LPCWSTR text) { return static_cast<int>(wcslen(text)); }

size_t wcslen(const char16_t* text)
{
    if (!text)
        return 0;
    return std::char_traits<char16_t>::length(text);
}

size_t wcsnlen(const char16_t* text, size_t maxCount)
{
    if (!text)
        return 0;
    size_t n = 0;
    while (n < maxCount && text[n])
        ++n;
    return n;
}

int wcscmp(const char16_t* a, const char16_t* b) { return wcsncmp(a, b, _TRUNCATE); }

int wcsncmp(const char16_t* a, const char16_t* b, size_t count)
{
    a = OrEmpty(a);
    b = OrEmpty(b);
    for (size_t i = 0; i < count; ++i) {
        if (a[i] != b[i] || !a[i])
            return CompareUnits(a[i], b[i]);
    }
    return 0;
}

int _wcsicmp(const char16_t* a, const char16_t* b) { return _wcsnicmp(a, b, _TRUNCATE); }

int _wcsnicmp(const char16_t* a, const char16_t* b, size_t count)
{
    a = OrEmpty(a);
    b = OrEmpty(b);
    for (size_t i = 0; i < count; ++i) {
        const char16_t la = plat::AsciiToLower(a[i]);
        const char16_t lb = plat::AsciiToLower(b[i]);
        if (la != lb || !la)
            return CompareUnits(la, lb);
    }
    return 0;
}

const char16_t* wcschr(const char16_t* text, char16_t c)
{
    if (!text)
        return nullptr;
    for (;; ++text) {
        if (*text == c)
            return text;
        if (!*text)
            return nullptr;
    }
}

char16_t* wcschr(char16_t* text, char16_t c)
{
    return const_cast<char16_t*>(wcschr(static_cast<const char16_t*>(text), c));
}

const char16_t* wcsrchr(const char16_t* text, char16_t c)
{
    if (!text)
        return nullptr;
    const char16_t* found = nullptr;
    for (;; ++text) {
        if (*text == c)
            found = text;
        if (!*text)
            return found;
    }
}

char16_t* wcsrchr(char16_t* text, char16_t c)
{
    return const_cast<char16_t*>(wcsrchr(static_cast<const char16_t*>(text), c));
}

const char16_t* wcsstr(const char16_t* text, const char16_t* needle)
{
    if (!text)
        return nullptr;
    const size_t n = wcslen(needle);
    if (n == 0)
        return text;
    for (; *text; ++text) {
        if (*text == needle[0] && wcsncmp(text, needle, n) == 0)
            return text;
    }
    return nullptr;
}

char16_t* wcsstr(char16_t* text, const char16_t* needle)
{
    return const_cast<char16_t*>(wcsstr(static_cast<const char16_t*>(text), needle));
}

const char16_t* wcspbrk(const char16_t* text, const char16_t* set)
{
    if (!text || !set)
        return nullptr;
    for (; *text; ++text) {
        if (wcschr(set, *text) != nullptr)
            return text;
    }
    return nullptr;
}

char16_t* wcspbrk(char16_t* text, const char16_t* set)
{
    return const_cast<char16_t*>(wcspbrk(static_cast<const char16_t*>(text), set));
}

int wcscpy_s(char16_t* dest, size_t destCount, const char16_t* src)
{
    return wcsncpy_s(dest, destCount, src, wcslen(src));
}

int wcsncpy_s(char16_t* dest, size_t destCount, const char16_t* src, size_t count)
{
    if (!dest || destCount == 0)
        return EINVAL;
    if (!src) {
        dest[0] = 0;
        return EINVAL;
    }
    const size_t n = wcsnlen(src, count);
    if (n < destCount) {
        std::char_traits<char16_t>::copy(dest, src, n);
        dest[n] = 0;
        return 0;
    }
    if (count == _TRUNCATE) {
        std::char_traits<char16_t>::copy(dest, src, destCount - 1);
        dest[destCount - 1] = 0;
        return STRUNCATE;
    }
    dest[0] = 0;
    return ERANGE;
}

char16_t* _wcslwr(char16_t* text)
{
    for (char16_t* p = text; p && *p; ++p)
        *p = plat::AsciiToLower(*p);
    return text;
}

char16_t* _wcsupr(char16_t* text)
{
    for (char16_t* p = text; p && *p; ++p)
        *p = plat::AsciiToUpper(*p);
    return text;
}

double wcstod(const char16_t* text, char16_t** end)
{
    const char16_t* p = OrEmpty(text);
    if (end)
        *end = const_cast<char16_t*>(text);
    while (iswspace(*p))
        ++p;
    const bool negative = *p == u'-';
    if (*p == u'+' || *p == u'-')
        ++p;

    // Mantissa digits without the point; remember where the point was.
    std::string digits;
    long long pointShift = 0;   // decimal exponent contributed by the point
    bool anyDigit = false;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        anyDigit = true;
        if (!digits.empty() || *p != u'0')
            digits += static_cast<char>(*p);
    }
    if (*p == u'.') {
        const char16_t* q = p + 1;
        for (; *q >= u'0' && *q <= u'9'; ++q) {
            anyDigit = true;
            if (!digits.empty() || *q != u'0')
                digits += static_cast<char>(*q);
            --pointShift;
        }
        if (anyDigit)
            p = q;
    }
    if (!anyDigit)
        return 0.0;

    long long exponent = 0;
    if (*p == u'e' || *p == u'E') {
        const char16_t* q = p + 1;
        const bool expNegative = *q == u'-';
        if (*q == u'+' || *q == u'-')
            ++q;
        if (*q >= u'0' && *q <= u'9') {
            for (; *q >= u'0' && *q <= u'9'; ++q) {
                if (exponent < kMaxExponent)
                    exponent = exponent * 10 + (*q - u'0');
            }
            if (expNegative)
                exponent = -exponent;
            p = q;
        }
    }
    if (end)
        *end = const_cast<char16_t*>(p);
    if (digits.empty())
        return negative ? -0.0 : 0.0;

    // digits x 10^scale; decide clear overflow and underflow here so the
    // exponent given to from_chars stays small.
    const long long scale = exponent + pointShift;
    const long long leadExponent = scale + static_cast<long long>(digits.size()) - 1;
    const double huge = negative ? -HUGE_VAL : HUGE_VAL;
    const double zero = negative ? -0.0 : 0.0;
    if (leadExponent > 400 || leadExponent < -400) {
        errno = ERANGE;
        return leadExponent > 0 ? huge : zero;
    }
    const std::string number = (negative ? "-" : "") + digits + "e" + std::to_string(scale);
    double value = 0.0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec == std::errc::result_out_of_range || value == 0.0 || std::isinf(value)) {
        errno = ERANGE;
        return leadExponent > 0 ? huge : zero;
    }
    return value;
}

LONG wcstol(const char16_t* text, char16_t** end, int radix)
{
    return ToSigned<int32_t>(ParseInteger(text, end, radix));
}

ULONG wcstoul(const char16_t* text, char16_t** end, int radix)
{
    return ToUnsigned<uint32_t>(ParseInteger(text, end, radix));
}

int64_t _wcstoi64(const char16_t* text, char16_t** end, int radix)
{
    return ToSigned<int64_t>(ParseInteger(text, end, radix));
}

uint64_t _wcstoui64(const char16_t* text, char16_t** end, int radix)
{
    return ToUnsigned<uint64_t>(ParseInteger(text, end, radix));
}

namespace plat {

int CompareNoCase(std::u16string_view a, std::u16string_view b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char16_t la = AsciiToLower(a[i]);
        const char16_t lb = AsciiToLower(b[i]);
        if (la != lb)
            return CompareUnits(la, lb);
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::u16string Utf8ToUtf16(std::string_view text, bool* valid)
{
    std::u16string out;
    out.reserve(text.size());
    bool ok = true;
    for (size_t i = 0; i < text.size();) {
        const char32_t cp = DecodeUtf8(text, i, ok);
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    if (valid)
        *valid = ok;
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text, bool* valid)
{
    std::string out;
    out.reserve(text.size());
    bool ok = true;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
            ok = false;
        }
        AppendUtf8(out, cp);
    }
    if (valid)
        *valid = ok;
    return out;
}

} // namespace plat
