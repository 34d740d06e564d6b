// GUIDs: the 16-byte value, comparison, hashing and the braced text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" of StringFromGUID2 and
// CLSIDFromString. Parsing accepts lower-case hex digits as Windows does; the
// braces are required and nothing may follow the closing one. There are no
// ProgIDs.
#pragma once

#include "Platform/Base/Status.h"
#include "Platform/Base/WinTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const GUID&;
using REFCLSID = const GUID&;
using LPGUID = GUID*;
using LPIID = IID*;
using LPCLSID = CLSID*;

// Declares a GUID constant from its numbers, as the Windows headers do.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// Field-wise equality.
constexpr bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i])
            return false;
    }
    return true;
}
constexpr bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
constexpr bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

inline constexpr GUID GUID_NULL = {};
inline constexpr GUID IID_NULL = {};
inline constexpr GUID CLSID_NULL = {};

namespace plat {

// Characters of the braced text form, without the NUL.
inline constexpr size_t kGuidTextLength = 38;

namespace guid_detail {
template <class C>
constexpr int Hex(C c)
{
    if (c >= C('0') && c <= C('9'))
        return static_cast<int>(c - C('0'));
    if (c >= C('a') && c <= C('f'))
        return static_cast<int>(c - C('a')) + 10;
    if (c >= C('A') && c <= C('F'))
        return static_cast<int>(c - C('A')) + 10;
    return -1;
}

// Reads "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (exactly, no braces).
template <class C>
constexpr bool ParseBare(std::basic_string_view<C> s, GUID& out)
{
    if (s.size() != 36 || s[8] != C('-') || s[13] != C('-') || s[18] != C('-') || s[23] != C('-'))
        return false;
    size_t pos = 0;
    bool ok = true;
    const auto take = [&](int digits) {
        uint32_t v = 0;
        for (int i = 0; i < digits; ++i, ++pos) {
            if (pos == 8 || pos == 13 || pos == 18 || pos == 23)
                ++pos;   // the dashes, checked above
            const int h = Hex(s[pos]);
            ok = ok && h >= 0;
            v = (v << 4) | static_cast<uint32_t>(h < 0 ? 0 : h);
        }
        return v;
    };
    GUID g{};
    g.Data1 = take(8);
    g.Data2 = static_cast<uint16_t>(take(4));
    g.Data3 = static_cast<uint16_t>(take(4));
    for (auto& b : g.Data4)
        b = static_cast<uint8_t>(take(2));
    if (ok)
        out = g;
    return ok;
}
} // namespace guid_detail

// Parses the braced form; S_OK, or CO_E_CLASSSTRING with out unchanged.
constexpr HRESULT GuidFromString(std::u16string_view text, GUID& out)
{
    if (text.size() != kGuidTextLength || text.front() != u'{' || text.back() != u'}')
        return CO_E_CLASSSTRING;
    return guid_detail::ParseBare(text.substr(1, 36), out) ? S_OK : CO_E_CLASSSTRING;
}

// A GUID constant from text, braced or not, checked at compile time:
// constexpr GUID kId = plat::MakeGuid("12345678-9ABC-DEF0-1234-56789ABCDEF0");
template <size_t N>
consteval GUID MakeGuid(const char (&text)[N])
{
    std::string_view s(text, N - 1);
    if (!s.empty() && s.front() == '{' && s.back() == '}')
        s = s.substr(1, s.size() - 2);
    GUID g{};
    if (!guid_detail::ParseBare(s, g))
        throw "malformed GUID text";   // a compile-time error
    return g;
}

// The braced upper-case text form (38 characters).
std::u16string GuidToString(REFGUID guid);
// The XOR of the four 32-bit words (little-endian), the framework's map hash.
constexpr uint32_t GuidHash(REFGUID g)
{
    const auto word = [&](int i) {
        return static_cast<uint32_t>(g.Data4[i]) | static_cast<uint32_t>(g.Data4[i + 1]) << 8 |
               static_cast<uint32_t>(g.Data4[i + 2]) << 16 | static_cast<uint32_t>(g.Data4[i + 3]) << 24;
    };
    return g.Data1 ^ (static_cast<uint32_t>(g.Data2) | static_cast<uint32_t>(g.Data3) << 16) ^ word(0) ^ word(4);
}

} // namespace plat

template <>
struct std::hash<GUID> {
    size_t operator()(const GUID& g) const noexcept { return plat::GuidHash(g); }
};

// Writes the braced text and a NUL into buffer[cchMax]; returns 39, or 0 when
// the buffer is too small.
int StringFromGUID2(REFGUID guid, LPWSTR buffer, int cchMax);
// Braced text to CLSID: S_OK, or CO_E_CLASSSTRING (clsid unchanged); a null
// text gives CLSID_NULL; a null clsid gives E_INVALIDARG.
HRESULT CLSIDFromString(LPCWSTR text, CLSID* clsid);
// As CLSIDFromString, but malformed text gives E_INVALIDARG, as on Windows.
HRESULT IIDFromString(LPCWSTR text, IID* iid);
