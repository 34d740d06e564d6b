// Automation values: BSTR, VARIANT and SAFEARRAY with the calls that create,
// copy, convert and free them.
//
// BSTR: a pointer to UTF-16 text preceded by a 4-byte byte count and followed
// by a zero character. Embedded zero characters are legal; null and "" both
// mean the empty text to Automation but stay distinct values.
//
// VARIANT: 16 bytes, a VARTYPE and a value. The types known here are listed
// below; any other VARTYPE is refused with DISP_E_BADVARTYPE (there is no
// DATE, CY, DECIMAL or record support).
//
// Conversions (VariantChangeType/Ex) use one fixed locale, whatever LCID is
// passed: decimal point '.', group separator ',', no currency symbol. See
// VariantChangeType below for the accepted text forms.
#pragma once

#include "Platform/Com/ComBase.h"
#include "Platform/Win32/Locale.h"   // LOCALE_* ids

// ---- BSTR ----
using BSTR = OLECHAR*;

// Text up to its first zero character; null gives null.
BSTR SysAllocString(const OLECHAR* text);
// `length` characters copied from text (null: zero-filled) and a terminator.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// `length` bytes copied from bytes (null: zero-filled) and a zero character.
// An odd length is kept: SysStringByteLen gives it back, SysStringLen gives
// length / 2.
BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length);
// Replace *target with a new string; text may point into *target. FALSE when
// memory is exhausted (*target unchanged). A null text gives a null BSTR.
INT SysReAllocString(BSTR* target, const OLECHAR* text);
// As above with `length` characters; a null text keeps the first characters
// of the old string (the rest zero-filled).
INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length);
// Null is a no-op.
void SysFreeString(BSTR text);
// Characters (byte count / 2); null gives 0.
UINT SysStringLen(BSTR text);
// Bytes; null gives 0.
UINT SysStringByteLen(BSTR text);

// ---- VARTYPE ----
using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,   // only as VT_ARRAY or VT_BYREF element
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAY;
struct VARIANT;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        float* pfltVal;
        double* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        PVOID byref;
    };
};
static_assert(sizeof(VARIANT) == 16);
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

// Sets VT_EMPTY (the value bytes are zeroed).
void VariantInit(VARIANTARG* v);
// Frees what the value owns (BSTR, interface reference, array; nothing for
// VT_BYREF) and sets VT_EMPTY. E_INVALIDARG for null, DISP_E_BADVARTYPE for
// an unknown type, DISP_E_ARRAYISLOCKED for a locked array (v unchanged).
HRESULT VariantClear(VARIANTARG* v);
// Clears dst, then copies src deeply: BSTR with its byte length, AddRef on
// interfaces, SafeArrayCopy; VT_BYREF values copy the pointer. dst == src
// does nothing. On failure dst is left VT_EMPTY.
HRESULT VariantCopy(VARIANTARG* dst, const VARIANTARG* src);

// VariantChangeType flags.
inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;
inline constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
inline constexpr USHORT VARIANT_LOCALBOOL = 0x10;


// Converts src to `vt` into dst; dst may be src (in-place). On failure dst is
// unchanged. Results:
//   S_OK;
//   DISP_E_OVERFLOW      the value does not fit the target (also NaN or an
//                        infinity to an integer);
//   DISP_E_TYPEMISMATCH  no conversion between the types (VT_NULL, VT_ERROR,
//                        interfaces to values, arrays, byref targets), or text
//                        that is not a number;
//   DISP_E_BADVARTYPE    an unknown type on either side;
//   E_OUTOFMEMORY, E_INVALIDARG (null pointers).
// Numbers convert among themselves with a range check; fractions going to an
// integer are rounded half to even. VT_BOOL is VARIANT_TRUE (-1) or 0 as a
// number (so true does not fit an unsigned type); any non-zero number is
// true. VT_EMPTY converts to 0, false or the empty BSTR; converting to
// VT_EMPTY clears. VT_UNKNOWN <-> VT_DISPATCH go through QueryInterface.
//
// Text to a number: [blanks][+|-]digits[,digits...][.digits][(E|e)[+|-]digits][blanks],
// where blanks are spaces and tabs, ',' groups digits of the integer part,
// and at least one digit comes before the exponent. "&H", "&O", currency
// symbols and parentheses are not accepted (DISP_E_TYPEMISMATCH).
// Text to VT_BOOL also takes "True" and "False" in any case.
// A number to text: integers in decimal; VT_R8 with up to 15 significant
// digits and VT_R4 with up to 7 ("%G": "0.1", "1E+21", "1.5E-07");
// VT_BOOL as "-1"/"0", or "True"/"False" with VARIANT_ALPHABOOL or
// VARIANT_LOCALBOOL.
HRESULT VariantChangeType(VARIANTARG* dst, const VARIANTARG* src, USHORT flags, VARTYPE vt);
// The same; the locale is ignored (the fixed one above applies).
HRESULT VariantChangeTypeEx(VARIANTARG* dst, const VARIANTARG* src, LCID lcid, USHORT flags, VARTYPE vt);

// ---- SAFEARRAY ----
struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};
static_assert(sizeof(SAFEARRAYBOUND) == 8);

// rgsabound holds cDims entries stored rightmost dimension first: dimension
// number n (1 = leftmost) is rgsabound[cDims - n].
struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

inline constexpr USHORT FADF_AUTO = 0x0001;
inline constexpr USHORT FADF_STATIC = 0x0002;
inline constexpr USHORT FADF_EMBEDDED = 0x0004;
inline constexpr USHORT FADF_FIXEDSIZE = 0x0010;
inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;

// Element types: VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT, VT_UINT,
// VT_I8, VT_UI8, VT_R4, VT_R8, VT_BOOL, VT_ERROR, VT_BSTR, VT_UNKNOWN,
// VT_DISPATCH, VT_VARIANT. `bounds` lists the dimensions leftmost first; a
// dimension may have 0 elements. Elements start zeroed (null, 0, VT_EMPTY).
// Null for a bad type, no dimensions, an upper bound beyond LONG, more than
// 2^31 bytes of data, or exhausted memory.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
// Frees the elements (BSTRs, interface references, variants) and the array.
// Null is S_OK; DISP_E_ARRAYISLOCKED while locked.
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
// Number of dimensions; 0 for null.
UINT SafeArrayGetDim(SAFEARRAY* psa);
// Bytes per element; 0 for null.
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
// Bounds of dimension `dim` (1 = leftmost): E_INVALIDARG for null pointers,
// DISP_E_BADINDEX for a dimension outside 1..cDims. An empty dimension has
// upper bound = lower bound - 1.
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* lowerBound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* upperBound);
// The element type; E_INVALIDARG for null pointers.
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);
// Lock counting: data stays at its address while locked, and a locked array
// cannot be destroyed. Unlock of an unlocked array is E_UNEXPECTED, as is a
// lock beyond 65535.
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
// One element. `indices` holds one index per dimension, rightmost dimension
// first (indices[0] varies fastest in memory). DISP_E_BADINDEX when an index
// lies outside its bounds. Get copies out (a new BSTR into *(BSTR*)pv, an
// AddRef'd pointer, VariantCopy into the VARIANT at pv); Put copies in (pv is
// the BSTR itself, the interface pointer itself, or a VARIANT*) and frees the
// element's old value.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* indices, void* pv);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* indices, void* pv);
// A deep copy with the same type and bounds; null copies to null.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** copy);

// An enumerator of Automation values (a collection's _NewEnum). Next hands
// out copies (VariantCopy) the caller clears.
struct IEnumVARIANT : IUnknown {
    PB_COM_INTERFACE(IEnumVARIANT, IUnknown, 0x00020404, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
    virtual HRESULT Next(ULONG count, VARIANT* values, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumVARIANT** clone) = 0;
};
inline constexpr const IID& IID_IEnumVARIANT = IEnumVARIANT::Iid;
