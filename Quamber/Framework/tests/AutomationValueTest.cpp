#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmGuid.h"
#include "Quamber/Framework/CmMap.h"
#include "Quamber/Framework/CmSafeArray.h"
#include "Quamber/Framework/CmVariant.h"

#include "FrameworkTestSupport.h"
#include "Platform/Com/ComObject.h"
#include "Platform/Win32/FaultInjection.h"

#include <gtest/gtest.h>

using cmtest::CodeOf;
using cmtest::Str;

namespace {

std::u16string Chars(BSTR b)
{
    return b ? std::u16string(b, SysStringLen(b)) : std::u16string();
}

class Dispatch final : public plat::com::ComObject<IDispatch> {
public:
    ULONG Count()
    {
        AddRef();
        return Release();
    }
};

} // namespace

// ---- GUID ----

TEST(GuidTest, ParsesWithAndWithoutBracesAndPrintsBothForms)
{
    const CCmGuid bare(u"12345678-9ABC-DEF0-1234-56789ABCDEF0");
    const CCmGuid braced(CCmString(u"{12345678-9abc-def0-1234-56789abcdef0}"));
    EXPECT_EQ(bare, braced);
    EXPECT_EQ(u"12345678-9ABC-DEF0-1234-56789ABCDEF0", Str(bare.ToString()));
    EXPECT_EQ(u"{12345678-9ABC-DEF0-1234-56789ABCDEF0}", Str(bare.ToString(true)));
    EXPECT_EQ(0x12345678u, bare.Get().Data1);
    EXPECT_EQ(0x12345678u ^ 0xDEF09ABCu ^ 0x78563412u ^ 0xF0DEBC9Au, bare.Hash());
}

TEST(GuidTest, BadTextFailsAsCLSIDFromStringDoes)
{
    for (LPCWSTR text : {static_cast<LPCWSTR>(nullptr), u"", u"{}", u"12345678-9ABC-DEF0-1234-56789ABCDEF",
                         u"{12345678-9ABC-DEF0-1234-56789ABCDEF0", u"12345678-9ABC-DEF0-1234-56789ABCDEFG"}) {
        EXPECT_EQ(CO_E_CLASSSTRING, CodeOf([&] { CCmGuid g(text); }));
    }
    CCmGuid kept(u"12345678-9ABC-DEF0-1234-56789ABCDEF0");
    EXPECT_EQ(CO_E_CLASSSTRING, CodeOf([&] { kept.Parse(CCmString(u"x")); }));
    EXPECT_EQ(CCmGuid(u"12345678-9ABC-DEF0-1234-56789ABCDEF0"), kept);
}

TEST(GuidTest, NewGuidsAreDistinctAndCreationFailuresAreThrown)
{
    EXPECT_EQ(CCmGuid(), CCmGuid(false));
    const CCmGuid a(true), b(true);
    EXPECT_NE(a, b);
    EXPECT_NE(CCmGuid(), a);
    plat::fault::ScopedFault fault(plat::fault::Point::CreateGuid, 1, 0, static_cast<uint32_t>(E_OUTOFMEMORY));
    EXPECT_EQ(E_OUTOFMEMORY, CodeOf([] { CCmGuid g(true); }));
}

TEST(GuidTest, ServesAsAMapKey)
{
    CCmMap<CCmGuid, int> map;
    const CCmGuid a(true), b(true);
    map.SetAt(a, 1);
    map.SetAt(b, 2);
    int value = 0;
    EXPECT_TRUE(map.Lookup(CCmGuid(a.ToString()), value));
    EXPECT_EQ(1, value);
}

// ---- BSTR ----

TEST(BstrTest, AnEmptyHolderIsNullButItsTextIsAValidEmptyBstr)
{
    CCmBstr empty;
    EXPECT_EQ(nullptr, static_cast<BSTR>(empty));
    ASSERT_NE(nullptr, empty.c_str());
    EXPECT_EQ(0u, SysStringLen(empty.c_str()));
    EXPECT_EQ(nullptr, static_cast<BSTR>(CCmBstr(CCmString())));
    CCmBstr b(CCmString(u"x"));
    b = static_cast<LPCWSTR>(nullptr);
    EXPECT_EQ(nullptr, static_cast<BSTR>(b));
}

TEST(BstrTest, DetachOfASharedHolderLeavesTheOtherIntact)
{
    CCmBstr a(CCmString(u"text"));
    CCmBstr b = a;
    EXPECT_EQ(static_cast<BSTR>(a), static_cast<BSTR>(b));
    BSTR taken = b.Detach();
    EXPECT_EQ(u"text", Chars(taken));
    EXPECT_NE(static_cast<BSTR>(a), taken);
    EXPECT_EQ(u"text", Chars(a));
    EXPECT_EQ(nullptr, static_cast<BSTR>(b));
    SysFreeString(taken);

    BSTR none = b.Detach();
    EXPECT_EQ(nullptr, none);
    BSTR allocated = b.Detach(true);
    ASSERT_NE(nullptr, allocated);
    EXPECT_EQ(0u, SysStringLen(allocated));
    SysFreeString(allocated);
}

TEST(BstrTest, ClearForOutputOfASharedHolderLeavesTheOtherIntact)
{
    CCmBstr a(CCmString(u"in"));
    CCmBstr b = a;
    BSTR* out = b.ClearForOutput();
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(nullptr, *out);
    *out = SysAllocString(u"out");
    EXPECT_EQ(u"out", Chars(b));
    EXPECT_EQ(u"in", Chars(a));
}

TEST(BstrTest, EmbeddedZerosSurviveSharingButNotConversionToAString)
{
    const OLECHAR chars[] = {u'a', 0, u'b'};
    CCmBstr a;
    a.Assign(chars, 3);
    CCmBstr b = a;
    BSTR copy = b.Detach();   // unshares
    EXPECT_EQ(3u, SysStringLen(copy));
    SysFreeString(copy);
    EXPECT_EQ(u"a", Str(CCmString(a)));

    const CCmString withZero(chars, 3);
    EXPECT_EQ(3u, withZero.ToBstr().GetLength());
    EXPECT_EQ(nullptr, static_cast<BSTR>(CCmString().ToBstr()));
    EXPECT_EQ(1u, CCmBstr(withZero).GetLength());
}

TEST(BstrTest, CompareNoCaseOrdersLikeWcsicmp)
{
    CCmBstr b(CCmString(u"Quamber"));
    EXPECT_EQ(0, b.CompareNoCase(u"QUAMBER"));
    EXPECT_EQ(-1, b.CompareNoCase(u"r"));
    EXPECT_EQ(1, b.CompareNoCase(u"A"));
    EXPECT_EQ(1, b.CompareNoCase(nullptr));
    EXPECT_EQ(0, CCmBstr().CompareNoCase(u""));
}

// ---- safe array ----

TEST(SafeArrayTest, DescribesAOneDimensionalArrayAndRefusesOtherDimensions)
{
    CCmSafeArray a;
    a.Create(VT_UI1, 5, 1);
    EXPECT_EQ(1u, a.GetDimensionCount());
    EXPECT_EQ(5u, a.GetElementCount(0));
    EXPECT_EQ(1, a.GetLowerBound(0));
    EXPECT_EQ(VT_UI1, a.GetVarType());
    EXPECT_EQ(CM_E_DIMENSION_OUT_OF_RANGE, CodeOf([&] { a.GetElementCount(1); }));
    EXPECT_EQ(CM_E_DIMENSION_OUT_OF_RANGE, CodeOf([&] { a.GetLowerBound(1); }));

    CCmSafeArray none;
    EXPECT_EQ(0u, none.GetDimensionCount());
    EXPECT_EQ(0u, none.GetElementCount(3));
    EXPECT_EQ(VT_EMPTY, none.GetVarType());

    CCmSafeArray empty;
    empty.Create(VT_BSTR, 0, 0);
    EXPECT_EQ(0u, empty.GetElementCount(0));
}

TEST(SafeArrayTest, TypedAccessChecksElementTypeAndIndex)
{
    CCmSafeArray bytes;
    bytes.Create(VT_UI1, 3, 0);
    bytes.PutByte(2, 0xA5);
    EXPECT_EQ(0xA5, bytes.GetByte(2));
    EXPECT_EQ(DISP_E_BADINDEX, CodeOf([&] { bytes.GetByte(3); }));
    EXPECT_EQ(CM_E_WRONG_TYPE, CodeOf([&] { bytes.GetString(0); }));

    CCmSafeArray strings;
    strings.Create(VT_BSTR, 2, 0);
    strings.PutString(1, CCmString(u"tag"));
    EXPECT_EQ(u"tag", Str(strings.GetString(1)));
    EXPECT_EQ(u"", Str(strings.GetString(0)));
    EXPECT_EQ(CM_E_WRONG_TYPE, CodeOf([&] { strings.GetByte(0); }));
    EXPECT_EQ(CM_E_WRONG_TYPE, CodeOf([] { CCmSafeArray().GetByte(0); }));
}

TEST(SafeArrayTest, DimensionIndexesCountFromTheLastDimension)
{
    const SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 10}};   // leftmost first
    CCmSafeArray a;
    a.Attach(SafeArrayCreate(VT_UI1, 2, bounds));
    EXPECT_EQ(3u, a.GetElementCount(0));
    EXPECT_EQ(10, a.GetLowerBound(0));
    EXPECT_EQ(2u, a.GetElementCount(1));
    // One index for a two-dimensional array would make the system read a
    // second one beyond it.
    EXPECT_EQ(CM_E_WRONG_DIMENSION_COUNT, CodeOf([&] { a.GetByte(10); }));
    BYTE value = 7;
    const LONG indices[2] = {11, 1};
    a.PutElement(2, indices, &value);
    BYTE read = 0;
    a.GetElement(2, indices, &read);
    EXPECT_EQ(7, read);
    EXPECT_EQ(CM_E_WRONG_DIMENSION_COUNT, CodeOf([&] { a.GetElement(0, indices, &read); }));
    EXPECT_EQ(CM_E_WRONG_DIMENSION_COUNT, CodeOf([&] { a.GetElement(3, indices, &read); }));
}

TEST(SafeArrayTest, CopiesShareUntilOneChanges)
{
    CCmSafeArray a;
    a.Create(VT_UI1, 2, 0);
    a.PutByte(0, 1);
    CCmSafeArray b = a;
    b.PutByte(0, 2);
    EXPECT_EQ(1, a.GetByte(0));
    EXPECT_EQ(2, b.GetByte(0));

    SAFEARRAY* handedOut = b.Detach();
    EXPECT_EQ(0u, b.GetDimensionCount());
    EXPECT_EQ(1, a.GetByte(0));
    SafeArrayDestroy(handedOut);
}

TEST(SafeArrayTest, AttachingTheArrayAlreadyHeldDoesNothing)
{
    CCmSafeArray a;
    a.Create(VT_BSTR, 1, 0);
    a.PutString(0, CCmString(u"kept"));
    a.Attach(a.GetSafeArray());
    EXPECT_EQ(u"kept", Str(a.GetString(0)));
}

TEST(SafeArrayTest, AnExclusivelyLockedArrayCannotBeReplacedAndALentOneIsCopied)
{
    CCmSafeArray a;
    a.Create(VT_UI1, 1, 0);
    SAFEARRAY* lent = a.Lock(true);
    ASSERT_NE(nullptr, lent);
    SAFEARRAY* other = SafeArrayCreateVector(VT_UI1, 0, 1);
    EXPECT_EQ(CM_E_LOCKED, CodeOf([&] { a.Attach(other); }));
    EXPECT_EQ(CM_E_LOCKED, CodeOf([&] { a.Detach(); }));
    EXPECT_EQ(CM_E_LOCKED, CodeOf([&] { a.ClearForOutput(); }));
    EXPECT_EQ(CM_E_LOCKED, CodeOf([&] { a = CCmSafeArray(); }));
    SafeArrayDestroy(other);

    CCmSafeArray copy = a;   // a lent array may change: copied, not shared
    BYTE one = 1;
    LONG index = 0;
    SafeArrayPutElement(lent, &index, &one);
    EXPECT_EQ(0, copy.GetByte(0));
    a.Unlock();
    a.Attach(nullptr);
    EXPECT_EQ(0u, a.GetDimensionCount());
}

TEST(SafeArrayTest, ClearForOutputTakesANewArray)
{
    CCmSafeArray a;
    a.Create(VT_UI1, 1, 0);
    CCmSafeArray shared = a;
    SAFEARRAY** out = a.ClearForOutput();
    EXPECT_EQ(nullptr, *out);
    *out = SafeArrayCreateVector(VT_BSTR, 0, 4);
    EXPECT_EQ(VT_BSTR, a.GetVarType());
    EXPECT_EQ(VT_UI1, shared.GetVarType());
}

// ---- variant ----

TEST(VariantTest, GettersCheckTheTypeExactlyUntilChangeType)
{
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_I2;
    source.iVal = -12;
    CCmVariant v;
    v.Assign(&source);
    EXPECT_EQ(VT_I2, v.GetType());
    EXPECT_EQ(CM_E_WRONG_TYPE, CodeOf([&] { v.GetLong(); }));
    v.ChangeType(VT_I4);
    EXPECT_EQ(-12, v.GetLong());
    EXPECT_EQ(CM_E_WRONG_TYPE, CodeOf([&] { v.GetULong(); }));
    EXPECT_EQ(CM_E_WRONG_TYPE, CodeOf([] { CCmVariant().GetString(); }));
}

TEST(VariantTest, ChangeTypeReturnsTheConversionsResults)
{
    struct Case {
        LPCWSTR text;
        VARTYPE type;
        HRESULT result;
    };
    const Case cases[] = {
        {u" 42 ", VT_I4, S_OK},
        {u"-1", VT_UI4, DISP_E_OVERFLOW},
        {u"4294967296", VT_UI4, DISP_E_OVERFLOW},
        {u"4294967295", VT_UI4, S_OK},
        {u"abc", VT_I4, DISP_E_TYPEMISMATCH},
        {u"", VT_I4, DISP_E_TYPEMISMATCH},
        {u"1.5E-07", VT_R8, S_OK},
    };
    for (const Case& c : cases) {
        CCmVariant v(CCmString(c.text));
        EXPECT_EQ(c.result, CodeOf([&] { v.ChangeType(c.type); }));
        EXPECT_EQ(c.result == S_OK ? c.type : static_cast<VARTYPE>(VT_BSTR), v.GetType());
    }
}

TEST(VariantTest, ChangeTypeOfASharedValueLeavesTheOtherCopy)
{
    CCmVariant a(CCmString(u"7"));
    CCmVariant b = a;
    b.ChangeType(VT_I4);
    EXPECT_EQ(7, b.GetLong());
    EXPECT_EQ(u"7", Str(a.GetString()));

    CCmVariant empty;
    empty.ChangeType(VT_EMPTY);
    EXPECT_EQ(VT_EMPTY, empty.GetType());
    empty.ChangeType(VT_I4);
    EXPECT_EQ(0, empty.GetLong());
}

TEST(VariantTest, SettersReplaceTheValue)
{
    CCmVariant v;
    EXPECT_EQ(VT_EMPTY, v.GetVariant()->vt);
    v.SetLong(-1);
    CCmVariant shared = v;
    v.SetULong(5);
    EXPECT_EQ(5u, v.GetULong());
    EXPECT_EQ(-1, shared.GetLong());
    v.SetDouble(2.5);
    EXPECT_EQ(2.5, v.GetDouble());
    v.SetString(CCmString());
    ASSERT_EQ(VT_BSTR, v.GetType());
    EXPECT_NE(nullptr, v.GetVariant()->bstrVal);
    EXPECT_EQ(u"", Str(v.GetString()));

    VARIANT* out = v.ClearForOutput();
    EXPECT_EQ(VT_EMPTY, out->vt);
    out->vt = VT_BSTR;
    out->bstrVal = nullptr;
    EXPECT_EQ(u"", Str(v.GetString()));
}

TEST(VariantTest, ADispatchValueHoldsItsOwnReference)
{
    auto* object = new Dispatch;   // count 1
    {
        CCmComPtr<IDispatch> ptr(object);
        CCmVariant v(ptr);
        EXPECT_EQ(VT_DISPATCH, v.GetType());
        EXPECT_EQ(3u, object->Count());
        CCmVariant copy = v;
        EXPECT_EQ(3u, object->Count());
    }
    EXPECT_EQ(1u, object->Count());
    object->Release();
}
