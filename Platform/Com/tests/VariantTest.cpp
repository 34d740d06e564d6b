#include "Platform/Com/EnumVariant.h"
#include "Platform/Com/OleAuto.h"
#include "Platform/Com/Stream.h"
#include "Platform/Com/tests/Tracked.h"
#include "Platform/Testing/TestNames.h"
#include "Platform/Win32/FaultInjection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

std::u16string Text(BSTR b) { return std::u16string(b ? b : u"", SysStringLen(b)); }

// A VARIANT that clears itself.
struct Var : VARIANT {
    Var() { VariantInit(this); }
    ~Var() { VariantClear(this); }
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
};

void SetText(VARIANT& v, std::u16string_view text)
{
    VariantClear(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// ---- clear and copy ----

TEST(Variant, ClearFreesTheValueAndReleasesInterfaces)
{
    bool destroyed = false;
    auto* object = new Tracked(&destroyed);
    Var v;
    v.vt = VT_DISPATCH;
    v.pdispVal = object;   // the variant takes the creator's reference
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(v.vt, VT_EMPTY);

    SetText(v, u"freed by clear");   // a leak here would fail the sanitizer run
    EXPECT_EQ(VariantClear(&v), S_OK);

    v.vt = VT_ARRAY | VT_BSTR;
    v.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
    EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(Variant, ClearRefusesUnknownTypesAndLockedArrays)
{
    Var v;
    v.vt = 0x0077;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    v.vt = VT_VARIANT;   // only valid as an array or byref element
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    v.vt = VT_EMPTY;

    v.vt = VT_ARRAY | VT_I4;
    v.parray = SafeArrayCreateVector(VT_I4, 0, 1);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(v.parray, &data), S_OK);
    EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);   // unchanged
    SafeArrayUnaccessData(v.parray);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(Variant, CopyIsDeep)
{
    const char16_t text[] = {u'a', 0, u'b'};
    Var src, dst;
    SetText(src, std::u16string_view(text, 3));
    ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
    EXPECT_NE(dst.bstrVal, src.bstrVal);
    EXPECT_EQ(Text(dst.bstrVal), std::u16string(text, 3));   // the whole length, zero included

    auto* object = new Tracked;
    Var a, b;
    a.vt = VT_UNKNOWN;
    a.punkVal = object;
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_EQ(object->Count(), 2u);

    Var arr, arrCopy;
    arr.vt = VT_ARRAY | VT_I4;
    arr.parray = SafeArrayCreateVector(VT_I4, 0, 1);
    ASSERT_EQ(VariantCopy(&arrCopy, &arr), S_OK);
    EXPECT_NE(arrCopy.parray, arr.parray);

    EXPECT_EQ(VariantCopy(&src, &src), S_OK);
    EXPECT_EQ(Text(src.bstrVal), std::u16string(text, 3));
}

TEST(Variant, CopyFailureLeavesTheTargetEmpty)
{
    Var src, dst;
    SetText(src, u"source");
    SetText(dst, u"old");
    plat::fault::ScopedFault fault(plat::fault::Point::Allocation);
    EXPECT_EQ(VariantCopy(&dst, &src), E_OUTOFMEMORY);
    EXPECT_EQ(dst.vt, VT_EMPTY);
}

// ---- VariantChangeType ----

using Setter = std::function<void(VARIANT&)>;

Setter I2(SHORT x) { return [x](VARIANT& v) { v.vt = VT_I2; v.iVal = x; }; }
Setter I4(LONG x) { return [x](VARIANT& v) { v.vt = VT_I4; v.lVal = x; }; }
Setter UI4(ULONG x) { return [x](VARIANT& v) { v.vt = VT_UI4; v.ulVal = x; }; }
Setter I8(LONGLONG x) { return [x](VARIANT& v) { v.vt = VT_I8; v.llVal = x; }; }
Setter UI8(ULONGLONG x) { return [x](VARIANT& v) { v.vt = VT_UI8; v.ullVal = x; }; }
Setter R4(float x) { return [x](VARIANT& v) { v.vt = VT_R4; v.fltVal = x; }; }
Setter R8(double x) { return [x](VARIANT& v) { v.vt = VT_R8; v.dblVal = x; }; }
Setter Bool(bool x) { return [x](VARIANT& v) { v.vt = VT_BOOL; v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; }; }
Setter Str(std::u16string text) { return [text](VARIANT& v) { SetText(v, text); }; }
Setter Typed(VARTYPE vt) { return [vt](VARIANT& v) { v.vt = vt; v.llVal = 0; }; }

// A converted value as text for comparison: strings quoted, booleans and
// empty by name, numbers through the (separately tested) number-to-text path.
std::u16string Show(const VARIANT& v)
{
    if (v.vt == VT_BSTR)
        return u"\"" + Text(v.bstrVal) + u"\"";
    if (v.vt == VT_BOOL)
        return v.boolVal == VARIANT_TRUE ? u"true" : v.boolVal == VARIANT_FALSE ? u"false" : u"bad bool";
    if (v.vt == VT_EMPTY)
        return u"empty";
    Var copy;
    if (VariantCopy(&copy, &v) != S_OK || VariantChangeType(&copy, &copy, 0, VT_BSTR) != S_OK)
        return u"?";
    return Text(copy.bstrVal);
}

struct ConvertCase {
    const char* name;
    Setter from;
    VARTYPE to;
    HRESULT hr;
    std::u16string expected;   // Show() of the result when hr is S_OK
};

void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.name; }

class ChangeType : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ChangeType, Converts)
{
    const ConvertCase& c = GetParam();
    Var src, dst;
    c.from(src);
    ASSERT_EQ(VariantChangeType(&dst, &src, 0, c.to), c.hr);
    if (c.hr == S_OK) {
        EXPECT_EQ(dst.vt, c.to);
        EXPECT_EQ(Show(dst), c.expected);
    } else {
        EXPECT_EQ(dst.vt, VT_EMPTY);
    }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Numbers, ChangeType,
    ::testing::Values(
        ConvertCase{"I2ToI4", I2(-5), VT_I4, S_OK, u"-5"},
        ConvertCase{"I4ToUI1Max", I4(255), VT_UI1, S_OK, u"255"},
        ConvertCase{"I4ToUI1Over", I4(256), VT_UI1, DISP_E_OVERFLOW, u""},
        ConvertCase{"I4ToUI1Negative", I4(-1), VT_UI1, DISP_E_OVERFLOW, u""},
        ConvertCase{"UI4ToI4Over", UI4(0x80000000u), VT_I4, DISP_E_OVERFLOW, u""},
        ConvertCase{"I8ToUI8Negative", I8(-1), VT_UI8, DISP_E_OVERFLOW, u""},
        ConvertCase{"UI8MaxToI8", UI8(UINT64_MAX), VT_I8, DISP_E_OVERFLOW, u""},
        ConvertCase{"R8HalfToEvenDown", R8(2.5), VT_I4, S_OK, u"2"},
        ConvertCase{"R8HalfToEvenUp", R8(-3.5), VT_I4, S_OK, u"-4"},
        ConvertCase{"R8JustBelowI4Max", R8(2147483647.4), VT_I4, S_OK, u"2147483647"},
        ConvertCase{"R8RoundsBeyondI4", R8(2147483647.5), VT_I4, DISP_E_OVERFLOW, u""},
        ConvertCase{"R8NaNToI4", R8(kNaN), VT_I4, DISP_E_OVERFLOW, u""},
        ConvertCase{"R8InfToI8", R8(kInf), VT_I8, DISP_E_OVERFLOW, u""},
        ConvertCase{"R8ToR4Over", R8(1e39), VT_R4, DISP_E_OVERFLOW, u""},
        ConvertCase{"R8ToR4", R8(1.5), VT_R4, S_OK, u"1.5"},
        ConvertCase{"I4ToR8", I4(-7), VT_R8, S_OK, u"-7"},
        ConvertCase{"BoolToI4", Bool(true), VT_I4, S_OK, u"-1"},
        ConvertCase{"TrueToUnsigned", Bool(true), VT_UI1, DISP_E_OVERFLOW, u""},
        ConvertCase{"FalseToUnsigned", Bool(false), VT_UI4, S_OK, u"0"},
        ConvertCase{"NumberToBool", I4(5), VT_BOOL, S_OK, u"true"},
        ConvertCase{"ZeroToBool", R8(0.0), VT_BOOL, S_OK, u"false"},
        ConvertCase{"EmptyToI4", Typed(VT_EMPTY), VT_I4, S_OK, u"0"},
        ConvertCase{"EmptyToText", Typed(VT_EMPTY), VT_BSTR, S_OK, u"\"\""},
        ConvertCase{"ToEmpty", I4(3), VT_EMPTY, S_OK, u"empty"},
        ConvertCase{"NullToI4", Typed(VT_NULL), VT_I4, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"ErrorToI4", Typed(VT_ERROR), VT_I4, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"BadSourceType", Typed(0x0077), VT_I4, DISP_E_BADVARTYPE, u""},
        ConvertCase{"BadTargetType", I4(1), 0x0077, DISP_E_BADVARTYPE, u""},
        ConvertCase{"VariantTarget", I4(1), VT_VARIANT, DISP_E_BADVARTYPE, u""},
        ConvertCase{"ByrefTarget", I4(1), VT_I4 | VT_BYREF, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"ArrayTarget", I4(1), VT_I4 | VT_ARRAY, DISP_E_TYPEMISMATCH, u""}),
    plat::testing::CaseName());

INSTANTIATE_TEST_SUITE_P(
    TextToNumber, ChangeType,
    ::testing::Values(
        ConvertCase{"Plain", Str(u"123"), VT_I4, S_OK, u"123"},
        ConvertCase{"BlanksAndSign", Str(u" \t-42 "), VT_I4, S_OK, u"-42"},
        ConvertCase{"PlusSign", Str(u"+7"), VT_I4, S_OK, u"7"},
        ConvertCase{"Groups", Str(u"1,234,567"), VT_I4, S_OK, u"1234567"},
        ConvertCase{"HalfToEven", Str(u"2.5"), VT_I4, S_OK, u"2"},
        ConvertCase{"HalfToEvenUp", Str(u"3.5"), VT_I4, S_OK, u"4"},
        ConvertCase{"NegativeHalf", Str(u"-2.5"), VT_I4, S_OK, u"-2"},
        ConvertCase{"AboveHalf", Str(u"2.5000001"), VT_I4, S_OK, u"3"},
        ConvertCase{"SmallFraction", Str(u"0.05"), VT_I4, S_OK, u"0"},
        ConvertCase{"Exponent", Str(u"1E3"), VT_I4, S_OK, u"1000"},
        ConvertCase{"FractionAndExponent", Str(u"1.5e1"), VT_I4, S_OK, u"15"},
        ConvertCase{"NegativeExponent", Str(u"12e-1"), VT_I4, S_OK, u"1"},
        ConvertCase{"HugeExponentOfZero", Str(u"0e99999999999"), VT_I4, S_OK, u"0"},
        ConvertCase{"I4Max", Str(u"2147483647"), VT_I4, S_OK, u"2147483647"},
        ConvertCase{"I4Over", Str(u"2147483648"), VT_I4, DISP_E_OVERFLOW, u""},
        ConvertCase{"I4Min", Str(u"-2147483648"), VT_I4, S_OK, u"-2147483648"},
        ConvertCase{"I4Under", Str(u"-2147483649"), VT_I4, DISP_E_OVERFLOW, u""},
        ConvertCase{"UI4Max", Str(u"4294967295"), VT_UI4, S_OK, u"4294967295"},
        ConvertCase{"UI4Over", Str(u"4294967296"), VT_UI4, DISP_E_OVERFLOW, u""},
        ConvertCase{"UI4Negative", Str(u"-1"), VT_UI4, DISP_E_OVERFLOW, u""},
        ConvertCase{"UI4SmallNegativeRoundsToZero", Str(u"-0.4"), VT_UI4, S_OK, u"0"},
        ConvertCase{"ManyDigits", Str(u"123456789012345678901234567890123456789012"), VT_I8, DISP_E_OVERFLOW, u""},
        ConvertCase{"Empty", Str(u""), VT_I4, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"Blanks", Str(u"   "), VT_I4, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"Letters", Str(u"abc"), VT_I4, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"TrailingLetters", Str(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"Hex", Str(u"&HFF"), VT_I4, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"Parentheses", Str(u"(5)"), VT_I4, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"Currency", Str(u"$5"), VT_I4, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"TrailingGroup", Str(u"1,"), VT_I4, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"LeadingGroup", Str(u",1"), VT_I4, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"PointOnly", Str(u"."), VT_I4, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"ExponentWithoutDigits", Str(u"1e"), VT_I4, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"ExponentOnly", Str(u"e5"), VT_I4, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"InnerBlank", Str(u"1 2"), VT_I4, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"EmbeddedZero", Str(std::u16string(u"12\0", 3)), VT_I4, DISP_E_TYPEMISMATCH, u""},
        ConvertCase{"ToR8", Str(u"-1.25"), VT_R8, S_OK, u"-1.25"},
        ConvertCase{"LeadingPoint", Str(u".5"), VT_R8, S_OK, u"0.5"},
        ConvertCase{"R8Over", Str(u"1e400"), VT_R8, DISP_E_OVERFLOW, u""},
        ConvertCase{"R8Underflow", Str(u"1e-400"), VT_R8, S_OK, u"0"},
        ConvertCase{"R4Over", Str(u"1e39"), VT_R4, DISP_E_OVERFLOW, u""},
        ConvertCase{"WordTrue", Str(u" true "), VT_BOOL, S_OK, u"true"},
        ConvertCase{"WordFalse", Str(u"FALSE"), VT_BOOL, S_OK, u"false"},
        ConvertCase{"NumberTrue", Str(u"2"), VT_BOOL, S_OK, u"true"},
        ConvertCase{"NumberFalse", Str(u"0"), VT_BOOL, S_OK, u"false"},
        ConvertCase{"OtherWord", Str(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, u""}),
    plat::testing::CaseName());

INSTANTIATE_TEST_SUITE_P(
    NumberToText, ChangeType,
    ::testing::Values(
        ConvertCase{"Negative", I4(-5), VT_BSTR, S_OK, u"\"-5\""},
        ConvertCase{"UI8Max", UI8(UINT64_MAX), VT_BSTR, S_OK, u"\"18446744073709551615\""},
        ConvertCase{"I8Min", I8(INT64_MIN), VT_BSTR, S_OK, u"\"-9223372036854775808\""},
        ConvertCase{"Tenth", R8(0.1), VT_BSTR, S_OK, u"\"0.1\""},
        ConvertCase{"Whole", R8(100.0), VT_BSTR, S_OK, u"\"100\""},
        ConvertCase{"Third", R8(1.0 / 3), VT_BSTR, S_OK, u"\"0.333333333333333\""},
        ConvertCase{"Large", R8(1e21), VT_BSTR, S_OK, u"\"1E+21\""},
        ConvertCase{"Small", R8(1.5e-7), VT_BSTR, S_OK, u"\"1.5E-07\""},
        ConvertCase{"FifteenDigits", R8(123456789012345678.0), VT_BSTR, S_OK, u"\"1.23456789012346E+17\""},
        ConvertCase{"NegativeZero", R8(-0.0), VT_BSTR, S_OK, u"\"0\""},
        ConvertCase{"FloatTenth", R4(0.1f), VT_BSTR, S_OK, u"\"0.1\""},
        ConvertCase{"BoolTrue", Bool(true), VT_BSTR, S_OK, u"\"-1\""},
        ConvertCase{"BoolFalse", Bool(false), VT_BSTR, S_OK, u"\"0\""}),
    plat::testing::CaseName());

TEST(VariantChangeType, AlphaBoolGivesWords)
{
    Var src, dst;
    Bool(true)(src);
    ASSERT_EQ(VariantChangeType(&dst, &src, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_EQ(Text(dst.bstrVal), u"True");
    Bool(false)(src);
    ASSERT_EQ(VariantChangeTypeEx(&dst, &src, LOCALE_USER_DEFAULT, VARIANT_LOCALBOOL, VT_BSTR), S_OK);
    EXPECT_EQ(Text(dst.bstrVal), u"False");
}

TEST(VariantChangeType, InPlaceReplacesTheValue)
{
    Var v;
    SetText(v, u"42");   // the BSTR must be freed by the conversion
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 42);
}

TEST(VariantChangeType, FailureLeavesTheTargetAsItWas)
{
    Var src, dst;
    SetText(src, u"abc");
    SetText(dst, u"keep");
    EXPECT_EQ(VariantChangeType(&dst, &src, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(dst.vt, VT_BSTR);
    EXPECT_EQ(Text(dst.bstrVal), u"keep");
    EXPECT_EQ(VariantChangeType(nullptr, &src, 0, VT_I4), E_INVALIDARG);
}

TEST(VariantChangeType, ByrefSourceIsRead)
{
    LONG value = 7;
    Var src, dst;
    src.vt = VT_I4 | VT_BYREF;
    src.plVal = &value;
    ASSERT_EQ(VariantChangeType(&dst, &src, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Text(dst.bstrVal), u"7");
    EXPECT_EQ(value, 7);
}

TEST(VariantChangeType, InterfacesConvertByQueryInterfaceOnly)
{
    auto* object = new Tracked;
    Var unk, disp;
    unk.vt = VT_UNKNOWN;
    unk.punkVal = static_cast<IUnknown*>(object);
    ASSERT_EQ(VariantChangeType(&disp, &unk, 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(disp.pdispVal), static_cast<IUnknown*>(object));
    EXPECT_EQ(object->Count(), 2u);
    Var number;
    EXPECT_EQ(VariantChangeType(&number, &unk, 0, VT_I4), DISP_E_TYPEMISMATCH);

    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    Var streamVar, noDispatch;
    streamVar.vt = VT_UNKNOWN;
    streamVar.punkVal = stream;
    EXPECT_EQ(VariantChangeType(&noDispatch, &streamVar, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
}

TEST(VariantChangeType, ExhaustedMemoryWhileFormatting)
{
    Var src, dst;
    I4(12)(src);
    plat::fault::ScopedFault fault(plat::fault::Point::Allocation);
    EXPECT_EQ(VariantChangeType(&dst, &src, 0, VT_BSTR), E_OUTOFMEMORY);
    EXPECT_EQ(dst.vt, VT_EMPTY);
}

} // namespace

// ---- the snapshot enumerator ----

TEST(VariantEnum, HandsOutCopiesThatOutliveItAndClonesKeepThePosition)
{
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"first");
    VARIANT number;
    VariantInit(&number);
    number.vt = VT_I4;
    number.lVal = 2;
    IEnumVARIANT* items = plat::com::VariantEnum::Create({text, number});
    ASSERT_NE(items, nullptr);
    VariantClear(&text);   // the enumerator keeps its own copy

    VARIANT out[3];
    for (VARIANT& v : out)
        VariantInit(&v);
    ULONG fetched = 0;
    EXPECT_EQ(items->Next(1, out, &fetched), S_OK);
    ASSERT_EQ(out[0].vt, VT_BSTR);
    EXPECT_EQ(std::u16string(out[0].bstrVal), u"first");

    IEnumVARIANT* clone = nullptr;
    ASSERT_EQ(items->Clone(&clone), S_OK);
    items->Release();
    EXPECT_EQ(clone->Next(3, out + 1, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(out[1].lVal, 2);
    EXPECT_EQ(clone->Skip(1), S_FALSE);
    EXPECT_EQ(clone->Reset(), S_OK);
    EXPECT_EQ(clone->Skip(2), S_OK);
    EXPECT_EQ(clone->Next(2, out + 2, nullptr), E_POINTER);
    clone->Release();
    for (VARIANT& v : out)
        VariantClear(&v);
}

TEST(VariantEnum, AFailingCopyGivesUpWhatTheCallHandedOut)
{
    VARIANT number;
    VariantInit(&number);
    number.vt = VT_I4;
    number.lVal = 7;
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"second");

    {
        plat::fault::ScopedFault fault(plat::fault::Point::Allocation);
        EXPECT_EQ(plat::com::VariantEnum::Create({number, text}), nullptr);
    }
    IEnumVARIANT* items = plat::com::VariantEnum::Create({number, text});
    ASSERT_NE(items, nullptr);
    VARIANT out[2];
    out[0].vt = VT_I4;
    out[0].lVal = 0;
    ULONG fetched = 99;
    {
        plat::fault::ScopedFault fault(plat::fault::Point::Allocation);
        EXPECT_EQ(items->Next(2, out, &fetched), E_OUTOFMEMORY);
    }
    EXPECT_EQ(out[0].vt, VT_EMPTY);
    EXPECT_EQ(fetched, 99u);
    items->Release();
    VariantClear(&text);
}
