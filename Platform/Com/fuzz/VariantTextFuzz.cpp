// Text of any kind converts to a number, or fails with a mismatch or an
// overflow; a 64-bit result prints and reads back to the same value.
#include "Platform/Com/OleAuto.h"
#include "Platform/Testing/FuzzTarget.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Numbers as UTF-16 text.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    return {
        {"integer", BytesOf(u"12345")},
        {"negative", BytesOf(u"-9223372036854775808")},
        {"float", BytesOf(u"3.25e10")},
        {"spaces-and-sign", BytesOf(u"  +42 ")},
        {"boolean", BytesOf(u"True")},
        {"hex", BytesOf(u"&H7FFF")},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(data), static_cast<UINT>(size & ~size_t(1)));
    for (VARTYPE vt : {VT_I1, VT_UI1, VT_I4, VT_UI4, VT_I8, VT_UI8, VT_R4, VT_R8, VT_BOOL}) {
        VARIANT number;
        VariantInit(&number);
        const HRESULT hr = VariantChangeType(&number, &text, 0, vt);
        if (hr != S_OK && hr != DISP_E_TYPEMISMATCH && hr != DISP_E_OVERFLOW)
            std::abort();
        if (hr == S_OK && vt == VT_I8) {
            VARIANT back, again;
            VariantInit(&back);
            VariantInit(&again);
            if (VariantChangeType(&back, &number, 0, VT_BSTR) != S_OK ||
                VariantChangeType(&again, &back, 0, VT_I8) != S_OK || again.llVal != number.llVal)
                std::abort();
            VariantClear(&back);
        }
        VariantClear(&number);
    }
    VariantClear(&text);
    return 0;
}
