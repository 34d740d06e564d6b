// Safe arrays of any element type and shape, then element puts and gets with
// any indices, copies, locks and data access: every index inside the bounds
// works and reads back what was put, every other one is DISP_E_BADINDEX.
//
// Input: type byte, dimension count byte, per dimension a 16-bit lower bound
// and an element count byte (0-15, so an array stays small); then steps (operation byte, one 16-bit index per
// dimension, a value dword).
#include "Platform/Com/OleAuto.h"
#include "Platform/Testing/FuzzTarget.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using plat::fuzz::Input;

const VARTYPE kTypes[] = {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT, VT_UINT, VT_I8,
                          VT_UI8, VT_R4, VT_R8, VT_BOOL, VT_ERROR, VT_BSTR, VT_VARIANT};

enum Op : uint8_t { kPutGet, kCopy, kLockAccess, kOps };

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

bool Inside(SAFEARRAY* psa, const std::vector<LONG>& indices)
{
    const UINT dims = SafeArrayGetDim(psa);
    for (UINT d = 1; d <= dims; ++d) {
        LONG lower = 0, upper = 0;
        Check(SafeArrayGetLBound(psa, d, &lower) == S_OK && SafeArrayGetUBound(psa, d, &upper) == S_OK);
        // indices[0] is the rightmost dimension.
        const LONG index = indices[dims - d];
        if (index < lower || index > upper)
            return false;
    }
    return true;
}

void PutAndGet(SAFEARRAY* psa, VARTYPE vt, const std::vector<LONG>& indices, uint32_t value)
{
    const bool inside = Inside(psa, indices);
    if (vt == VT_BSTR) {
        BSTR text = SysAllocStringLen(u"element", value % 8);
        const HRESULT put = SafeArrayPutElement(psa, indices.data(), text);
        Check(put == (inside ? S_OK : DISP_E_BADINDEX));
        BSTR back = nullptr;
        const HRESULT got = SafeArrayGetElement(psa, indices.data(), &back);
        Check(got == put && (!inside || SysStringLen(back) == value % 8));
        SysFreeString(back);
        SysFreeString(text);
        return;
    }
    if (vt == VT_VARIANT) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = static_cast<LONG>(value);
        const HRESULT put = SafeArrayPutElement(psa, indices.data(), &v);
        Check(put == (inside ? S_OK : DISP_E_BADINDEX));
        VARIANT back;
        VariantInit(&back);
        Check(SafeArrayGetElement(psa, indices.data(), &back) == put);
        Check(!inside || (back.vt == VT_I4 && back.lVal == static_cast<LONG>(value)));
        VariantClear(&back);
        return;
    }
    const UINT size = SafeArrayGetElemsize(psa);
    uint8_t in[8] = {}, out[8] = {};
    std::memcpy(in, &value, 4);
    const HRESULT put = SafeArrayPutElement(psa, indices.data(), in);
    Check(put == (inside ? S_OK : DISP_E_BADINDEX));
    Check(SafeArrayGetElement(psa, indices.data(), out) == put);
    Check(!inside || std::memcmp(in, out, size) == 0);
}

std::vector<uint8_t> Shape(uint8_t type, std::initializer_list<std::pair<uint16_t, uint8_t>> dims)
{
    std::vector<uint8_t> s{type, static_cast<uint8_t>(dims.size())};
    for (auto [lower, count] : dims) {
        s.push_back(static_cast<uint8_t>(lower));
        s.push_back(static_cast<uint8_t>(lower >> 8));
        s.push_back(count);
    }
    return s;
}

} // namespace

// Arrays as the DTM passes them: byte vectors, strings, variants, a matrix.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    auto withStep = [](std::vector<uint8_t> s, std::vector<uint8_t> step) {
        s.insert(s.end(), step.begin(), step.end());
        return s;
    };
    return {
        {"byte-vector", withStep(Shape(1, {{0, 16}}), {kPutGet, 3, 0, 0x41, 0, 0, 0})},
        {"bstr-vector", withStep(Shape(14, {{1, 4}}), {kPutGet, 5, 0, 7, 0, 0, 0})},
        {"variant-matrix", withStep(Shape(15, {{0, 3}, {0xFFFF, 2}}), {kPutGet, 0xFF, 0xFF, 2, 0, 9, 0, 0, 0, kCopy})},
        {"lock-and-access", withStep(Shape(8, {{0, 2}}), {kLockAccess})},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input input(data, size);
    const VARTYPE vt = kTypes[input.Byte() % std::size(kTypes)];
    const UINT dims = 1 + input.Byte() % 4;
    std::vector<SAFEARRAYBOUND> bounds(dims);
    for (SAFEARRAYBOUND& b : bounds) {
        b.lLbound = static_cast<int16_t>(input.Word());
        b.cElements = input.Byte() % 16;
    }
    SAFEARRAY* psa = SafeArrayCreate(vt, dims, bounds.data());
    Check(psa != nullptr);
    for (int steps = 0; !input.Empty() && steps < 64; ++steps) {
        const Op op = static_cast<Op>(input.Byte() % kOps);
        if (op == kPutGet) {
            std::vector<LONG> indices(dims);
            for (LONG& i : indices)
                i = static_cast<int16_t>(input.Word());
            PutAndGet(psa, vt, indices, input.Dword());
        } else if (op == kCopy) {
            SAFEARRAY* copy = nullptr;
            Check(SafeArrayCopy(psa, &copy) == S_OK && SafeArrayGetDim(copy) == dims);
            Check(SafeArrayDestroy(psa) == S_OK);
            psa = copy;
        } else {
            void* p = nullptr;
            Check(SafeArrayAccessData(psa, &p) == S_OK);
            Check(SafeArrayDestroy(psa) == DISP_E_ARRAYISLOCKED);
            Check(SafeArrayUnaccessData(psa) == S_OK);
            Check(SafeArrayUnlock(psa) == E_UNEXPECTED);
        }
    }
    Check(SafeArrayDestroy(psa) == S_OK);
    return 0;
}
