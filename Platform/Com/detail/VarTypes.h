// What the Automation code knows about each VARTYPE.
#pragma once

#include "Platform/Com/OleAuto.h"

#include <cstddef>

namespace plat::com::detail {

// A plain value type a VARIANT can hold by value (not EMPTY/NULL/VARIANT).
constexpr bool IsScalarType(VARTYPE vt)
{
    switch (vt) {
    case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_BSTR: case VT_DISPATCH:
    case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_I1: case VT_UI1: case VT_UI2:
    case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

// A type a SAFEARRAY can hold.
constexpr bool IsArrayElementType(VARTYPE vt) { return IsScalarType(vt) || vt == VT_VARIANT; }

// A VARTYPE a VARIANT may carry.
constexpr bool IsValidVariantType(VARTYPE vt)
{
    if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF))
        return false;
    const VARTYPE base = vt & VT_TYPEMASK;
    if (vt & VT_ARRAY)
        return IsArrayElementType(base);
    if (vt & VT_BYREF)
        return IsArrayElementType(base);
    return base == VT_EMPTY || base == VT_NULL || IsScalarType(base);
}

// Bytes of one element; 0 for types arrays cannot hold.
constexpr size_t ElementSize(VARTYPE vt)
{
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
    }
}

} // namespace plat::com::detail
