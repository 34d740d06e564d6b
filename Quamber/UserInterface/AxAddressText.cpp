/*
 * Parses decimal text and writes and reads station addresses in "key=number" form. ReadDecimal
 * accepts leading blanks, an optional sign and digits, with nothing after them, and saturates
 * large values. The unsigned, signed and drop-address parsers build on it, each with its own rule
 * for negative or too-large values.
 */
#include "Quamber/UserInterface/AxAddressText.h"

#include <cstdint>
#include <string>

namespace {

// The same six characters that isspace treats as blanks in the C locale.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

// Sign and magnitude of a decimal number with nothing left over.
struct Decimal {
    bool negative = false;
    uint64_t magnitude = 0;   // saturates above 32 bits
};

// Example: " -12" gives negative 12, while "12 ", "+" and "" all fail, because no trailing
// characters are allowed and at least one digit is required.
std::optional<Decimal> ReadDecimal(const std::u16string& text)
{
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    Decimal d;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        d.negative = text[i] == u'-';
        ++i;
    }
    const size_t first = i;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        d.magnitude = d.magnitude * 10 + static_cast<uint64_t>(text[i] - u'0');
        // Clamping to 2^32 after each digit keeps the value from overflowing, and the value stays
        // above the 32-bit range however many digits follow.
        if (d.magnitude > 0xFFFFFFFFull)
            d.magnitude = 0x100000000ull;
    }
    if (i == first || i != text.size())
        return std::nullopt;
    return d;
}

} // namespace

CCmString AxTrimBlanks(const CCmString& text)
{
    const std::u16string s = text.c_str();
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && IsBlank(s[begin]))
        ++begin;
    while (end > begin && IsBlank(s[end - 1]))
        --end;
    return CCmString(s.substr(begin, end - begin).c_str());
}

std::optional<ULONG> AxParseUnsigned(const CCmString& text)
{
    const std::optional<Decimal> d = ReadDecimal(text.c_str());
    if (!d)
        return std::nullopt;
    if (d->magnitude > 0xFFFFFFFFull)
        return 0xFFFFFFFFul;
    const auto value = static_cast<ULONG>(d->magnitude);
    // A negative value wraps modulo 2^32, so "-1" gives 0xFFFFFFFF and "-0" gives 0.
    return d->negative ? static_cast<ULONG>(0u - value) : value;
}

std::optional<LONG> AxParseSigned(const CCmString& text)
{
    const std::optional<Decimal> d = ReadDecimal(text.c_str());
    if (!d)
        return std::nullopt;
    const int64_t value = d->negative ? -static_cast<int64_t>(d->magnitude) : static_cast<int64_t>(d->magnitude);
    // A saturated magnitude of 2^32 still lies beyond both limits, so "-99999999999" clamps to
    // INT32_MIN.
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<LONG>(value);
}

std::optional<ULONG> AxParseDropAddress(const CCmString& text, const char16_t* key, TaxDropMinus minus)
{
    std::u16string line = text.c_str();
    // Only the first line counts; with a CR-LF ending the '\r' stays after the number, and
    // ReadDecimal then rejects it.
    if (const size_t feed = line.find(u'\n'); feed != std::u16string::npos)
        line.resize(feed);
    const size_t equals = line.find(u'=');
    // The whole text before the first '=' must equal key, so with key "a", the text "ab=3" fails.
    if (equals == std::u16string::npos || line.compare(0, equals, key) != 0)
        return std::nullopt;
    const std::u16string number = line.substr(equals + 1);
    if (number.empty())
        return std::nullopt;
    // In this mode any negative number fails, while "-0" still passes as 0.
    if (minus == TaxDropMinus::OutOfRange) {
        const std::optional<Decimal> d = ReadDecimal(number);
        if (d && d->negative && d->magnitude != 0)
            return std::nullopt;
    }
    const std::optional<ULONG> address = AxParseUnsigned(CCmString(number.c_str()));
    if (!address || *address > kAxMaxStationAddress)
        return std::nullopt;
    return address;
}

CCmString AxDropAddressText(const char16_t* key, ULONG address)
{
    CCmString text;
    // Gives, for example, "key=5" for address 5, the form AxParseDropAddress reads back.
    text.Format(u"%s=%u", CCmString(key), address);
    return text;
}
