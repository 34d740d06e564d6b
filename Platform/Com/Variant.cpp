#include "Platform/Com/OleAuto.h"
#include "Platform/Com/detail/VarTypes.h"

#include <cstring>

using plat::com::detail::IsValidVariantType;

void VariantInit(VARIANTARG* v)
{
    if (v)
        std::memset(v, 0, sizeof(*v));   // vt = VT_EMPTY
}

HRESULT VariantClear(VARIANTARG* v)
{
    if (!v)
        return E_INVALIDARG;
    if (!IsValidVariantType(v->vt))
        return DISP_E_BADVARTYPE;
    if (v->vt & VT_ARRAY) {
        if (!(v->vt & VT_BYREF)) {
            const HRESULT hr = SafeArrayDestroy(v->parray);
            if (FAILED(hr))
                return hr;
        }
    } else if (!(v->vt & VT_BYREF)) {
        switch (v->vt) {
        case VT_BSTR:
            SysFreeString(v->bstrVal);
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (v->punkVal)
                v->punkVal->Release();
            break;
        default:
            break;
        }
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dst, const VARIANTARG* src)
{
    if (!dst || !src)
        return E_INVALIDARG;
    if (dst == src)
        return S_OK;
    if (!IsValidVariantType(src->vt))
        return DISP_E_BADVARTYPE;
    const HRESULT cleared = VariantClear(dst);
    if (FAILED(cleared))
        return cleared;

    VARIANT copy = *src;
    if (src->vt & VT_BYREF) {
        // The pointer is copied; what it points to stays the caller's.
    } else if (src->vt & VT_ARRAY) {
        const HRESULT hr = SafeArrayCopy(src->parray, &copy.parray);
        if (FAILED(hr))
            return hr;
    } else if (src->vt == VT_BSTR) {
        if (src->bstrVal) {
            copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src->bstrVal), SysStringByteLen(src->bstrVal));
            if (!copy.bstrVal)
                return E_OUTOFMEMORY;
        }
    } else if (src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) {
        if (src->punkVal)
            src->punkVal->AddRef();
    }
    *dst = copy;
    return S_OK;
}
