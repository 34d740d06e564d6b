// The XDR data types of the supported subset and their value checks.
#include "Platform/Msxml/src/XdrSchema.h"
#include "Platform/Msxml/src/XmlLibrary.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace plat::msxml::detail {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An empty text counts as all hex.
bool AllHex(std::string_view text)
{
    for (char c : text) {
        if (!IsHexDigit(c))
            return false;
    }
    return true;
}

// [+|-]digits within [minimum, maximum] (maximum as magnitude).
bool IsInteger(std::string_view text, const XdrDatatype& type)
{
    bool negative = false;
    // The sign is stripped because from_chars into an unsigned type takes none; a second sign, as
    // in "+-5", then fails it.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return false;
    uint64_t magnitude = 0;
    // A magnitude beyond 64 bits makes from_chars report an error, so it is refused.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size())
        return false;
    if (negative) {
        if (type.kind == XdrDatatype::Kind::Unsigned)
            return magnitude == 0;
        // Computes the magnitude of minimum without overflowing int64: for i8, -(INT64_MIN + 1) is
        // INT64_MAX and adding 1 gives 2^63; for i1, -(-128 + 1) + 1 is 128.
        return magnitude <= static_cast<uint64_t>(-(type.minimum + 1)) + 1;
    }
    // maximum is the positive bound; e.g. i1 accepts up to 127, ui1 up to 255.
    return magnitude <= type.maximum;
}

// [+|-](digits[.digits]|.digits)[(e|E)[+|-]digits], finite.
bool IsNumber(std::string_view text, bool singlePrecision)
{
    // Without its sign the value is positive, so the range check below needs none; from_chars
    // would also refuse a leading '+'.
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
        text.remove_prefix(1);
    size_t i = 0;
    size_t digits = 0;
    // digits counts both sides of the point, so "5." and ".5" pass but "." alone fails.
    while (i < text.size() && IsDigit(text[i]))
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && IsDigit(text[i]))
            ++i, ++digits;
    }
    if (digits == 0)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        const size_t start = i;
        while (i < text.size() && IsDigit(text[i]))
            ++i;
        // An exponent marker needs at least one digit, so "1e" and "1e+" fail.
        if (i == start)
            return false;
    }
    // Anything left over, such as spaces, "inf" or "nan", fails.
    if (i != text.size())
        return false;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value outside double range, such as 1e999, fails here.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return false;
    // r4 also refuses magnitudes above the largest float, e.g. 1e39.
    return !singlePrecision || std::fabs(value) <= std::numeric_limits<float>::max();
}

// 8-4-4-4-12 hexadecimal digits, with or without braces.
bool IsUuid(std::string_view text)
{
    // Braces are stripped only as a pair and only at length 38.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Dashes at 8, 13, 18 and 23 split the 36 characters into groups of 8-4-4-4-12.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !IsHexDigit(text[i]))
            return false;
    }
    return true;
}

// minimum and maximum matter only for the Integer and Unsigned kinds.
struct NamedType {
    std::string_view name;
    XdrDatatype::Kind kind;
    int64_t minimum;
    uint64_t maximum;
    bool singlePrecision;
};

// Several names share a kind and range, e.g. int and i4. Lookup needs an exact, case-sensitive
// name.
constexpr NamedType kTypes[] = {
    {"string", XdrDatatype::Kind::String, 0, 0, false},
    {"boolean", XdrDatatype::Kind::Boolean, 0, 0, false},
    {"i1", XdrDatatype::Kind::Integer, INT8_MIN, INT8_MAX, false},
    {"i2", XdrDatatype::Kind::Integer, INT16_MIN, INT16_MAX, false},
    {"i4", XdrDatatype::Kind::Integer, INT32_MIN, INT32_MAX, false},
    {"int", XdrDatatype::Kind::Integer, INT32_MIN, INT32_MAX, false},
    {"i8", XdrDatatype::Kind::Integer, INT64_MIN, INT64_MAX, false},
    {"ui1", XdrDatatype::Kind::Unsigned, 0, UINT8_MAX, false},
    {"ui2", XdrDatatype::Kind::Unsigned, 0, UINT16_MAX, false},
    {"ui4", XdrDatatype::Kind::Unsigned, 0, UINT32_MAX, false},
    {"ui8", XdrDatatype::Kind::Unsigned, 0, UINT64_MAX, false},
    {"number", XdrDatatype::Kind::Number, 0, 0, false},
    {"r8", XdrDatatype::Kind::Number, 0, 0, false},
    {"float", XdrDatatype::Kind::Number, 0, 0, false},
    {"r4", XdrDatatype::Kind::Number, 0, 0, true},
    {"uuid", XdrDatatype::Kind::Uuid, 0, 0, false},
    {"bin.hex", XdrDatatype::Kind::BinHex, 0, 0, false},
    {"enumeration", XdrDatatype::Kind::Enumeration, 0, 0, false},
};

} // namespace

bool DatatypeByName(std::string_view name, XdrDatatype& type)
{
    for (const NamedType& known : kTypes) {
        if (known.name == name) {
            // Reset first so fields not in the table, such as enumeration values, start empty.
            type = XdrDatatype();
            type.kind = known.kind;
            type.name = known.name;
            type.minimum = known.minimum;
            type.maximum = known.maximum;
            type.singlePrecision = known.singlePrecision;
            return true;
        }
    }
    return false;
}

// String and enumeration values are compared as written; every other kind is first trimmed of XML
// white space.
bool IsValidValue(const XdrDatatype& type, std::string_view text)
{
    using Kind = XdrDatatype::Kind;
    switch (type.kind) {
    case Kind::String: return true;
    case Kind::Enumeration:
        for (const std::string& value : type.values) {
            if (value == text)
                return true;
        }
        return false;
    default: break;
    }
    text = TrimXmlSpace(text);
    switch (type.kind) {
    // Only "0" and "1" pass; "true" and "false" fail.
    case Kind::Boolean: return text == "0" || text == "1";
    case Kind::Integer:
    case Kind::Unsigned: return IsInteger(text, type);
    case Kind::Number: return IsNumber(text, type.singlePrecision);
    case Kind::Uuid: return IsUuid(text);
    // Two hex digits per byte, so an odd length fails and an empty text passes.
    case Kind::BinHex: return text.size() % 2 == 0 && AllHex(text);
    default: return false;
    }
}

} // namespace plat::msxml::detail
