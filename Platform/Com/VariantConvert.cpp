// VariantChangeType: conversions between numbers, booleans and text in one
// fixed locale (decimal point '.', group separator ',').
#include "Platform/Base/Format.h"
#include "Platform/Com/OleAuto.h"
#include "Platform/Com/detail/VarTypes.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

using plat::com::detail::IsValidVariantType;

namespace {

using Int128 = __int128;
using UInt128 = unsigned __int128;

// A number read from a VARIANT: an integer (exact) or a real.
struct Number {
    bool real = false;
    Int128 integer = 0;
    double value = 0.0;
};

bool IsSignedType(VARTYPE vt) { return vt == VT_I1 || vt == VT_I2 || vt == VT_I4 || vt == VT_INT || vt == VT_I8; }
bool IsUnsignedType(VARTYPE vt) { return vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UINT || vt == VT_UI8; }
bool IsIntegerType(VARTYPE vt) { return IsSignedType(vt) || IsUnsignedType(vt); }
bool IsRealType(VARTYPE vt) { return vt == VT_R4 || vt == VT_R8; }
bool IsNumericType(VARTYPE vt) { return IsIntegerType(vt) || IsRealType(vt) || vt == VT_BOOL; }

Number ReadNumber(const VARIANT& v)
{
    Number n;
    switch (v.vt) {
    case VT_I1: n.integer = v.cVal; break;
    case VT_I2: n.integer = v.iVal; break;
    case VT_I4: n.integer = v.lVal; break;
    case VT_INT: n.integer = v.intVal; break;
    case VT_I8: n.integer = v.llVal; break;
    case VT_UI1: n.integer = v.bVal; break;
    case VT_UI2: n.integer = v.uiVal; break;
    case VT_UI4: n.integer = v.ulVal; break;
    case VT_UINT: n.integer = v.uintVal; break;
    case VT_UI8: n.integer = v.ullVal; break;
    case VT_BOOL: n.integer = v.boolVal ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_R4: n.real = true; n.value = v.fltVal; break;
    case VT_R8: n.real = true; n.value = v.dblVal; break;
    default: break;   // VT_EMPTY: 0
    }
    return n;
}

void IntegerRange(VARTYPE vt, Int128& lo, Int128& hi)
{
    switch (vt) {
    case VT_I1: lo = INT8_MIN; hi = INT8_MAX; break;
    case VT_I2: lo = INT16_MIN; hi = INT16_MAX; break;
    case VT_I4: case VT_INT: lo = INT32_MIN; hi = INT32_MAX; break;
    case VT_I8: lo = INT64_MIN; hi = INT64_MAX; break;
    case VT_UI1: lo = 0; hi = UINT8_MAX; break;
    case VT_UI2: lo = 0; hi = UINT16_MAX; break;
    case VT_UI4: case VT_UINT: lo = 0; hi = UINT32_MAX; break;
    default: lo = 0; hi = UINT64_MAX; break;   // VT_UI8
    }
}

HRESULT StoreInteger(Int128 value, VARTYPE vt, VARIANT& out)
{
    Int128 lo, hi;
    IntegerRange(vt, lo, hi);
    if (value < lo || value > hi)
        return DISP_E_OVERFLOW;
    out.vt = vt;
    switch (vt) {
    case VT_I1: out.cVal = static_cast<CHAR>(value); break;
    case VT_I2: out.iVal = static_cast<SHORT>(value); break;
    case VT_I4: out.lVal = static_cast<LONG>(value); break;
    case VT_INT: out.intVal = static_cast<INT>(value); break;
    case VT_I8: out.llVal = static_cast<LONGLONG>(value); break;
    case VT_UI1: out.bVal = static_cast<BYTE>(value); break;
    case VT_UI2: out.uiVal = static_cast<USHORT>(value); break;
    case VT_UI4: out.ulVal = static_cast<ULONG>(value); break;
    case VT_UINT: out.uintVal = static_cast<UINT>(value); break;
    default: out.ullVal = static_cast<ULONGLONG>(value); break;
    }
    return S_OK;
}

// Rounds half to even; NaN, infinities and values beyond 2^100 overflow.
HRESULT RealToInteger(double d, VARTYPE vt, VARIANT& out)
{
    if (!std::isfinite(d))
        return DISP_E_OVERFLOW;
    const double r = std::nearbyint(d);   // the default rounding mode: to nearest, ties to even
    if (std::fabs(r) > 0x1p100)
        return DISP_E_OVERFLOW;
    return StoreInteger(static_cast<Int128>(r), vt, out);
}

HRESULT StoreReal(double d, VARTYPE vt, VARIANT& out)
{
    if (vt == VT_R8) {
        out.vt = VT_R8;
        out.dblVal = d;
        return S_OK;
    }
    const float f = static_cast<float>(d);
    if (std::isfinite(d) && !std::isfinite(f))
        return DISP_E_OVERFLOW;
    out.vt = VT_R4;
    out.fltVal = f;
    return S_OK;
}

HRESULT StoreNumber(const Number& n, VARTYPE vt, VARIANT& out)
{
    if (vt == VT_BOOL) {
        const bool truth = n.real ? n.value != 0.0 : n.integer != 0;
        out.vt = VT_BOOL;
        out.boolVal = truth ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    if (IsRealType(vt))
        return StoreReal(n.real ? n.value : static_cast<double>(n.integer), vt, out);
    return n.real ? RealToInteger(n.value, vt, out) : StoreInteger(n.integer, vt, out);
}

// ---- text to number ----

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// A decimal number as written: sign, significant digits and a power of ten.
struct DecimalText {
    bool negative = false;
    std::string digits;       // no leading zeros; empty for zero
    int64_t exponent = 0;     // value = digits x 10^exponent
};

std::u16string_view Trim(std::u16string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool ParseDecimal(std::u16string_view text, DecimalText& out)
{
    std::u16string_view s = Trim(text);
    size_t i = 0;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
        out.negative = s[i] == u'-';
        ++i;
    }
    std::string digits;
    int64_t exponent = 0;
    bool anyDigit = false;
    for (; i < s.size(); ++i) {
        if (IsDigit(s[i])) {
            digits.push_back(static_cast<char>(s[i]));
            anyDigit = true;
        } else if (s[i] == u',' && anyDigit && i + 1 < s.size() && IsDigit(s[i + 1])) {
            continue;   // group separator between digits of the integer part
        } else {
            break;
        }
    }
    if (i < s.size() && s[i] == u'.') {
        for (++i; i < s.size() && IsDigit(s[i]); ++i) {
            digits.push_back(static_cast<char>(s[i]));
            --exponent;
            anyDigit = true;
        }
    }
    if (!anyDigit)
        return false;
    if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
            negativeExponent = s[i] == u'-';
            ++i;
        }
        if (i >= s.size() || !IsDigit(s[i]))
            return false;
        int64_t e = 0;
        for (; i < s.size() && IsDigit(s[i]); ++i)
            e = std::min<int64_t>(e * 10 + (s[i] - u'0'), 1'000'000);   // far beyond any range
        exponent += negativeExponent ? -e : e;
    }
    if (i != s.size())
        return false;
    const size_t firstNonZero = digits.find_first_not_of('0');
    if (firstNonZero == std::string::npos) {
        digits.clear();
        exponent = 0;
    } else {
        digits.erase(0, firstNonZero);
    }
    out.digits = std::move(digits);
    out.exponent = exponent;
    return true;
}

HRESULT DecimalToInteger(const DecimalText& d, VARTYPE vt, VARIANT& out)
{
    const int64_t n = static_cast<int64_t>(d.digits.size());
    const int64_t integerDigits = n + d.exponent;   // digits before the decimal point
    if (integerDigits > 38)
        return DISP_E_OVERFLOW;
    UInt128 magnitude = 0;
    for (int64_t k = 0; k < integerDigits; ++k)
        magnitude = magnitude * 10 + static_cast<unsigned>(k < n ? d.digits[static_cast<size_t>(k)] - '0' : 0);
    // Round half to even on the dropped fraction.
    if (integerDigits < n) {
        const int64_t first = std::max<int64_t>(integerDigits, 0);
        const int firstDropped = integerDigits >= 0 ? d.digits[static_cast<size_t>(first)] - '0' : 0;
        bool restNonZero = false;
        for (int64_t k = first + (integerDigits >= 0 ? 1 : 0); k < n && !restNonZero; ++k)
            restNonZero = d.digits[static_cast<size_t>(k)] != '0';
        if (integerDigits < 0)
            restNonZero = n > 0;   // the whole value is below 0.1
        const bool up = firstDropped > 5 || (firstDropped == 5 && (restNonZero || (magnitude & 1)));
        if (up)
            ++magnitude;
    }
    const Int128 value = d.negative ? -static_cast<Int128>(magnitude) : static_cast<Int128>(magnitude);
    return StoreInteger(value, vt, out);
}

HRESULT DecimalToReal(const DecimalText& d, VARTYPE vt, VARIANT& out)
{
    double value = 0.0;
    if (!d.digits.empty()) {
        const std::string text = d.digits + "e" + std::to_string(d.exponent);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc::result_out_of_range) {
            // Too large or too small for a double: which one the magnitude tells.
            if (static_cast<int64_t>(d.digits.size()) + d.exponent > 0)
                return DISP_E_OVERFLOW;
            value = 0.0;
        } else if (ec != std::errc()) {
            return DISP_E_TYPEMISMATCH;
        }
    }
    if (d.negative)
        value = -value;
    return StoreReal(value, vt, out);
}

bool EqualsNoCase(std::u16string_view s, std::u16string_view word)
{
    if (s.size() != word.size())
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c + 32);
        if (c != word[i])
            return false;
    }
    return true;
}

HRESULT TextToValue(const VARIANT& src, VARTYPE vt, VARIANT& out)
{
    const std::u16string_view text(src.bstrVal ? src.bstrVal : u"", SysStringLen(src.bstrVal));
    if (vt == VT_BOOL) {
        const std::u16string_view word = Trim(text);
        if (EqualsNoCase(word, u"true") || EqualsNoCase(word, u"false")) {
            out.vt = VT_BOOL;
            out.boolVal = EqualsNoCase(word, u"true") ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        }
    }
    DecimalText d;
    if (!ParseDecimal(text, d))
        return DISP_E_TYPEMISMATCH;
    if (vt == VT_BOOL) {
        out.vt = VT_BOOL;
        out.boolVal = d.digits.empty() ? VARIANT_FALSE : VARIANT_TRUE;
        return S_OK;
    }
    return IsRealType(vt) ? DecimalToReal(d, vt, out) : DecimalToInteger(d, vt, out);
}

// ---- number to text ----

std::u16string NumberText(const VARIANT& v, USHORT flags)
{
    switch (v.vt) {
    case VT_BOOL:
        if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
            return v.boolVal ? u"True" : u"False";
        return v.boolVal ? u"-1" : u"0";
    case VT_R4:
    case VT_R8: {
        const double d = v.vt == VT_R4 ? static_cast<double>(v.fltVal) : v.dblVal;
        if (d == 0.0)
            return u"0";   // also for -0
        return plat::Format(v.vt == VT_R4 ? u"%.7G" : u"%.15G", d).text;
    }
    case VT_EMPTY:
        return u"";
    default: {
        const Number n = ReadNumber(v);
        if (n.integer < 0)
            return plat::Format(u"%lld", static_cast<int64_t>(n.integer)).text;
        return plat::Format(u"%llu", static_cast<uint64_t>(n.integer)).text;
    }
    }
}

HRESULT ValueToText(const VARIANT& src, USHORT flags, VARIANT& out)
{
    const std::u16string text = NumberText(src, flags);
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!b)
        return E_OUTOFMEMORY;
    out.vt = VT_BSTR;
    out.bstrVal = b;
    return S_OK;
}

// ---- interfaces ----

HRESULT InterfaceToInterface(const VARIANT& src, VARTYPE vt, VARIANT& out)
{
    out.vt = vt;
    out.punkVal = nullptr;
    if (!src.punkVal)
        return S_OK;
    const HRESULT hr = src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown,
                                                   reinterpret_cast<void**>(&out.punkVal));
    if (FAILED(hr)) {
        out.vt = VT_EMPTY;
        out.punkVal = nullptr;
        return hr == E_NOINTERFACE ? DISP_E_TYPEMISMATCH : hr;
    }
    return S_OK;
}

// The value a VT_BYREF variant points to, as a borrowed by-value VARIANT.
bool Dereference(const VARIANT& src, VARIANT& value)
{
    VariantInit(&value);
    const VARTYPE base = src.vt & ~VT_BYREF;
    if (!src.byref)
        return false;
    if (base & VT_ARRAY) {
        value.vt = base;
        value.parray = *src.pparray;
        return true;
    }
    if (base == VT_VARIANT) {
        if ((src.pvarVal->vt & VT_BYREF) || !IsValidVariantType(src.pvarVal->vt))
            return false;
        value = *src.pvarVal;
        return true;
    }
    value.vt = base;
    std::memcpy(&value.llVal, src.byref, plat::com::detail::ElementSize(base));
    return true;
}

// Converts `src` (a by-value variant) into the empty `out`.
HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT& out)
{
    if (vt & VT_BYREF)
        return DISP_E_TYPEMISMATCH;
    if (src.vt == vt)
        return VariantCopy(&out, &src);
    if ((vt & VT_ARRAY) || (src.vt & VT_ARRAY))
        return DISP_E_TYPEMISMATCH;
    if (vt == VT_EMPTY)
        return src.vt == VT_NULL ? DISP_E_TYPEMISMATCH : S_OK;
    if (src.vt == VT_NULL || vt == VT_NULL || src.vt == VT_ERROR || vt == VT_ERROR)
        return DISP_E_TYPEMISMATCH;
    const bool srcInterface = src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH;
    const bool dstInterface = vt == VT_UNKNOWN || vt == VT_DISPATCH;
    if (srcInterface || dstInterface)
        return srcInterface && dstInterface ? InterfaceToInterface(src, vt, out) : DISP_E_TYPEMISMATCH;
    if (vt == VT_BSTR)
        return ValueToText(src, flags, out);
    if (src.vt == VT_BSTR)
        return TextToValue(src, vt, out);
    if (IsNumericType(vt) && (IsNumericType(src.vt) || src.vt == VT_EMPTY))
        return StoreNumber(ReadNumber(src), vt, out);
    return DISP_E_TYPEMISMATCH;
}

} // namespace

HRESULT VariantChangeTypeEx(VARIANTARG* dst, const VARIANTARG* src, LCID, USHORT flags, VARTYPE vt)
{
    if (!dst || !src)
        return E_INVALIDARG;
    if (!IsValidVariantType(src->vt) || !IsValidVariantType(vt))
        return DISP_E_BADVARTYPE;
    VARIANT value;
    if (src->vt & VT_BYREF) {
        if (!Dereference(*src, value))
            return DISP_E_TYPEMISMATCH;
    } else {
        value = *src;
    }
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = Convert(value, flags, vt, result);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    result.vt = vt;   // also marks VT_EMPTY for the clearing conversion
    // The result owns its values, so clearing dst (even when it is src) is safe.
    const HRESULT cleared = VariantClear(dst);
    if (FAILED(cleared)) {
        VariantClear(&result);
        return cleared;
    }
    *dst = result;
    return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* dst, const VARIANTARG* src, USHORT flags, VARTYPE vt)
{
    return VariantChangeTypeEx(dst, src, LOCALE_USER_DEFAULT, flags, vt);
}
