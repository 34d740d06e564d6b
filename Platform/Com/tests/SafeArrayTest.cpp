#include "Platform/Com/OleAuto.h"
#include "Platform/Com/tests/Tracked.h"
#include "Platform/Win32/FaultInjection.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string Text(BSTR b) { return std::u16string(b ? b : u"", SysStringLen(b)); }

struct ArrayDeleter {
    void operator()(SAFEARRAY* psa) const { SafeArrayDestroy(psa); }
};
using Array = std::unique_ptr<SAFEARRAY, ArrayDeleter>;

TEST(SafeArray, VectorBoundsAndType)
{
    Array a(SafeArrayCreateVector(VT_UI1, 1, 5));
    ASSERT_TRUE(a);
    EXPECT_EQ(SafeArrayGetDim(a.get()), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(a.get()), 1u);
    LONG lower = 0, upper = 0;
    EXPECT_EQ(SafeArrayGetLBound(a.get(), 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(a.get(), 1, &upper), S_OK);
    EXPECT_EQ(lower, 1);
    EXPECT_EQ(upper, 5);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(a.get(), &vt), S_OK);
    EXPECT_EQ(vt, VT_UI1);
}

TEST(SafeArray, DimensionNumbersOutsideTheArray)
{
    Array a(SafeArrayCreateVector(VT_I4, 0, 3));
    LONG bound = 0;
    for (UINT dim : {0u, 2u, 100u}) {
        EXPECT_EQ(SafeArrayGetLBound(a.get(), dim, &bound), DISP_E_BADINDEX) << dim;
        EXPECT_EQ(SafeArrayGetUBound(a.get(), dim, &bound), DISP_E_BADINDEX) << dim;
    }
    EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &bound), E_INVALIDARG);
    EXPECT_EQ(SafeArrayGetUBound(a.get(), 1, nullptr), E_INVALIDARG);
    EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
}

TEST(SafeArray, TwoDimensionsRightmostIndexFirst)
{
    const SAFEARRAYBOUND bounds[2] = {{3, 0}, {4, 10}};   // leftmost first
    Array a(SafeArrayCreate(VT_I4, 2, bounds));
    ASSERT_TRUE(a);
    LONG lower = 0, upper = 0;
    SafeArrayGetLBound(a.get(), 1, &lower);
    SafeArrayGetUBound(a.get(), 1, &upper);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 2);
    SafeArrayGetLBound(a.get(), 2, &lower);
    SafeArrayGetUBound(a.get(), 2, &upper);
    EXPECT_EQ(lower, 10);
    EXPECT_EQ(upper, 13);
    EXPECT_EQ(a->rgsabound[0].cElements, 4u);   // stored rightmost first
    EXPECT_EQ(a->rgsabound[0].lLbound, 10);

    LONG value = 77;
    const LONG at[2] = {11, 2};   // dimension 2 index, then dimension 1 index
    ASSERT_EQ(SafeArrayPutElement(a.get(), at, &value), S_OK);
    LONG* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(a.get(), reinterpret_cast<void**>(&data)), S_OK);
    EXPECT_EQ(data[(11 - 10) + 4 * 2], 77);   // indices[0] varies fastest
    SafeArrayUnaccessData(a.get());

    const LONG swapped[2] = {2, 11};
    EXPECT_EQ(SafeArrayGetElement(a.get(), swapped, &value), DISP_E_BADINDEX);
}

TEST(SafeArray, IndexesOutsideTheBounds)
{
    Array a(SafeArrayCreateVector(VT_I4, -2, 3));   // -2..0
    LONG value = 5;
    for (LONG index : {-3L, 1L, 1000L}) {
        EXPECT_EQ(SafeArrayPutElement(a.get(), &index, &value), DISP_E_BADINDEX) << index;
        EXPECT_EQ(SafeArrayGetElement(a.get(), &index, &value), DISP_E_BADINDEX) << index;
    }
    for (LONG index : {-2L, 0L}) {
        EXPECT_EQ(SafeArrayPutElement(a.get(), &index, &value), S_OK) << index;
        LONG back = 0;
        EXPECT_EQ(SafeArrayGetElement(a.get(), &index, &back), S_OK);
        EXPECT_EQ(back, 5);
    }
}

TEST(SafeArray, ZeroElementsAreAllowed)
{
    Array a(SafeArrayCreateVector(VT_BSTR, 0, 0));
    ASSERT_TRUE(a);
    LONG upper = 0;
    EXPECT_EQ(SafeArrayGetUBound(a.get(), 1, &upper), S_OK);
    EXPECT_EQ(upper, -1);
    LONG index = 0;
    BSTR out = nullptr;
    EXPECT_EQ(SafeArrayGetElement(a.get(), &index, &out), DISP_E_BADINDEX);
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(a.get(), &copy), S_OK);
    SafeArrayDestroy(copy);
}

TEST(SafeArray, StringElementsAreCopiedInAndOut)
{
    Array a(SafeArrayCreateVector(VT_BSTR, 0, 2));
    BSTR text = SysAllocString(u"first");
    LONG index = 0;
    ASSERT_EQ(SafeArrayPutElement(a.get(), &index, text), S_OK);
    SysFreeString(text);   // the array holds its own copy
    BSTR replacement = SysAllocString(u"second");
    ASSERT_EQ(SafeArrayPutElement(a.get(), &index, replacement), S_OK);   // frees "first"
    SysFreeString(replacement);
    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(a.get(), &index, &out), S_OK);
    EXPECT_EQ(Text(out), u"second");
    SysFreeString(out);
    index = 1;
    ASSERT_EQ(SafeArrayGetElement(a.get(), &index, &out), S_OK);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(SafeArrayPutElement(a.get(), &index, nullptr), S_OK);
}

TEST(SafeArray, InterfaceElementsAreCountedAndReleased)
{
    bool destroyed = false;
    auto* object = new Tracked(&destroyed);
    {
        Array a(SafeArrayCreateVector(VT_DISPATCH, 0, 1));
        LONG index = 0;
        ASSERT_EQ(SafeArrayPutElement(a.get(), &index, static_cast<IDispatch*>(object)), S_OK);
        EXPECT_EQ(object->Count(), 2u);
        IDispatch* out = nullptr;
        ASSERT_EQ(SafeArrayGetElement(a.get(), &index, &out), S_OK);
        EXPECT_EQ(object->Count(), 3u);
        out->Release();
        object->Release();
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
}

TEST(SafeArray, VariantElements)
{
    Array a(SafeArrayCreateVector(VT_VARIANT, 0, 1));
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"in a variant");
    LONG index = 0;
    ASSERT_EQ(SafeArrayPutElement(a.get(), &index, &v), S_OK);
    VariantClear(&v);
    VARIANT out;
    ASSERT_EQ(SafeArrayGetElement(a.get(), &index, &out), S_OK);
    EXPECT_EQ(out.vt, VT_BSTR);
    EXPECT_EQ(Text(out.bstrVal), u"in a variant");
    VariantClear(&out);
}

TEST(SafeArray, LockCountingAndDestroy)
{
    SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 0, 2);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(a, &data), S_OK);
    ASSERT_EQ(SafeArrayLock(a), S_OK);
    EXPECT_EQ(a->cLocks, 2u);
    EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnlock(a), S_OK);
    EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(a), S_OK);
    EXPECT_EQ(SafeArrayUnlock(a), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, CopyIsDeep)
{
    Array a(SafeArrayCreateVector(VT_BSTR, 5, 2));
    BSTR text = SysAllocString(u"original");
    LONG index = 6;
    SafeArrayPutElement(a.get(), &index, text);
    SysFreeString(text);
    SAFEARRAY* raw = nullptr;
    ASSERT_EQ(SafeArrayCopy(a.get(), &raw), S_OK);
    Array copy(raw);
    LONG lower = 0;
    SafeArrayGetLBound(copy.get(), 1, &lower);
    EXPECT_EQ(lower, 5);
    BSTR changed = SysAllocString(u"changed");
    SafeArrayPutElement(copy.get(), &index, changed);
    SysFreeString(changed);
    BSTR out = nullptr;
    SafeArrayGetElement(a.get(), &index, &out);
    EXPECT_EQ(Text(out), u"original");
    SysFreeString(out);

    SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(1);
    EXPECT_EQ(SafeArrayCopy(nullptr, &none), S_OK);
    EXPECT_EQ(none, nullptr);
}

TEST(SafeArray, CreationIsRefused)
{
    const SAFEARRAYBOUND one{1, 0};
    EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, &one), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_NULL, 1, &one), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &one), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_I4, INT32_MAX, 2), nullptr);   // upper bound beyond LONG
    EXPECT_EQ(SafeArrayCreateVector(VT_R8, 0, 0x20000000u), nullptr);   // 4 GB of data
    const SAFEARRAYBOUND wide[2] = {{0x10000, 0}, {0x10000, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_I4, 2, wide), nullptr);
    plat::fault::ScopedFault fault(plat::fault::Point::Allocation, 1, 1);   // the data block
    EXPECT_EQ(SafeArrayCreateVector(VT_I4, 0, 4), nullptr);
}

TEST(SafeArray, FailedCopyLeavesNothingBehind)
{
    Array a(SafeArrayCreateVector(VT_BSTR, 0, 3));
    for (LONG i = 0; i < 3; ++i) {
        BSTR text = SysAllocString(u"element");
        SafeArrayPutElement(a.get(), &i, text);
        SysFreeString(text);
    }
    SAFEARRAY* copy = reinterpret_cast<SAFEARRAY*>(1);
    // Descriptor, bounds scratch and data succeed; the third string fails.
    plat::fault::ScopedFault fault(plat::fault::Point::Allocation, 1, 5);
    EXPECT_EQ(SafeArrayCopy(a.get(), &copy), E_OUTOFMEMORY);
    EXPECT_EQ(copy, nullptr);
}

} // namespace
