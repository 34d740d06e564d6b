/*
 * Implements the SAFEARRAY functions on two heap blocks. One block holds the descriptor, behind an
 * 8-byte prefix that stores the VARTYPE; the other holds the element data. Create validates the
 * input and lays out both blocks, storing the bounds rightmost first. Dimension numbers passed to
 * the API count from the leftmost dimension, starting at 1. ElementAt uses the stored order, so
 * indices[0] pairs with the rightmost bound. Get and Put take a lock around each element copy, and
 * Destroy refuses an array that is locked. BSTR, interface and VARIANT elements own what they
 * hold, which is released on overwrite and on destroy.
 */
#include "Platform/Com/OleAuto.h"
#include "Platform/Com/detail/ComAlloc.h"
#include "Platform/Com/detail/VarTypes.h"

#include <cstddef>
#include <cstring>

using plat::com::detail::ElementSize;
using plat::com::detail::IsArrayElementType;

namespace {

// The element type is kept in the 4 bytes before the descriptor; the prefix
// is 8 bytes so the descriptor keeps the heap's alignment.
constexpr size_t kPrefix = 8;
// Largest data block an array may have.
constexpr uint64_t kMaxDataBytes = 0x80000000u;
// Lock count ceiling; a further lock fails with E_UNEXPECTED.
constexpr ULONG kMaxLocks = 0xFFFF;

// The trailing bound array has cDims entries, allocated by Create.
SAFEARRAYBOUND* Bounds(SAFEARRAY* psa) { return psa->rgsabound; }

// One lock more (up) or less; E_UNEXPECTED at the count's end. Lock counts
// change atomically: any thread may lock an array.
HRESULT StepLocks(SAFEARRAY* psa, bool up)
{
    if (!psa)
        return E_INVALIDARG;
    // compare_exchange refreshes locks with the current count when it fails, including spurious
    // failures of the weak form, so the limit check runs again on the fresh value.
    ULONG locks = __atomic_load_n(&psa->cLocks, __ATOMIC_RELAXED);
    do {
        if (up ? locks >= kMaxLocks : locks == 0)
            return E_UNEXPECTED;
    } while (!__atomic_compare_exchange_n(&psa->cLocks, &locks, up ? locks + 1 : locks - 1, true, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED));
    return S_OK;
}

// The VARTYPE sits in the 4 bytes just before the descriptor. It is valid only for descriptors
// laid out by Create, and TypeOf reads it only when FADF_HAVEVARTYPE is set.
VARTYPE& StoredType(SAFEARRAY* psa)
{
    return *reinterpret_cast<VARTYPE*>(reinterpret_cast<char*>(psa) - sizeof(uint32_t));
}

// Always sets FADF_HAVEVARTYPE, and adds an ownership flag only for element types that hold a
// reference.
USHORT FeaturesFor(VARTYPE vt)
{
    USHORT features = FADF_HAVEVARTYPE;
    switch (vt) {
    case VT_BSTR: features |= FADF_BSTR; break;
    case VT_UNKNOWN: features |= FADF_UNKNOWN; break;
    case VT_DISPATCH: features |= FADF_DISPATCH; break;
    case VT_VARIANT: features |= FADF_VARIANT; break;
    default: break;
    }
    return features;
}

// The product of all dimension sizes: 1 when cDims is 0, and 0 when any dimension is empty.
uint64_t ElementCount(SAFEARRAY* psa)
{
    uint64_t count = 1;
    for (USHORT i = 0; i < psa->cDims; ++i)
        count *= Bounds(psa)[i].cElements;
    return count;
}

// The stored type comes first, then the feature flags. VT_EMPTY means neither says anything, which
// SafeArrayGetVartype reports as DISP_E_BADVARTYPE.
VARTYPE TypeOf(SAFEARRAY* psa)
{
    if (psa->fFeatures & FADF_HAVEVARTYPE)
        return StoredType(psa);
    if (psa->fFeatures & FADF_BSTR)
        return VT_BSTR;
    if (psa->fFeatures & FADF_UNKNOWN)
        return VT_UNKNOWN;
    if (psa->fFeatures & FADF_DISPATCH)
        return VT_DISPATCH;
    if (psa->fFeatures & FADF_VARIANT)
        return VT_VARIANT;
    return VT_EMPTY;
}

// Nulls each owning slot after releasing it, so clearing the same slot twice does nothing more.
// Other types are left untouched.
void ClearElement(VARTYPE vt, void* element)
{
    switch (vt) {
    case VT_BSTR: {
        BSTR* b = static_cast<BSTR*>(element);
        SysFreeString(*b);
        *b = nullptr;
        break;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        IUnknown** p = static_cast<IUnknown**>(element);
        if (*p)
            (*p)->Release();
        *p = nullptr;
        break;
    }
    case VT_VARIANT:
        VariantClear(static_cast<VARIANT*>(element));
        break;
    default:
        break;
    }
}

// Copies one element from `from` into the cleared slot `to`.
HRESULT CopyElement(VARTYPE vt, const void* from, void* to, size_t size)
{
    switch (vt) {
    case VT_BSTR: {
        BSTR source = *static_cast<const BSTR*>(from);
        BSTR copy = nullptr;
        if (source) {
            // The copy is made by byte length, so embedded nulls and odd byte counts survive; a
            // null BSTR stays null.
            copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(source), SysStringByteLen(source));
            if (!copy)
                return E_OUTOFMEMORY;
        }
        *static_cast<BSTR*>(to) = copy;
        return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        IUnknown* p = *static_cast<IUnknown* const*>(from);
        if (p)
            p->AddRef();
        *static_cast<IUnknown**>(to) = p;
        return S_OK;
    }
    case VT_VARIANT:
        // VariantCopy clears its destination first, so the raw slot must be initialised before the
        // copy.
        VariantInit(static_cast<VARIANT*>(to));
        return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
    default:
        std::memcpy(to, from, size);
        return S_OK;
    }
}

// Only owning types need work per element; for others the data block is simply freed.
void DestroyElements(SAFEARRAY* psa)
{
    const VARTYPE vt = TypeOf(psa);
    if (vt != VT_BSTR && vt != VT_UNKNOWN && vt != VT_DISPATCH && vt != VT_VARIANT)
        return;
    const uint64_t count = ElementCount(psa);
    char* data = static_cast<char*>(psa->pvData);
    for (uint64_t i = 0; i < count; ++i)
        ClearElement(vt, data + i * psa->cbElements);
}

void FreeArray(SAFEARRAY* psa)
{
    // The descriptor block starts kPrefix bytes before psa.
    plat::com::detail::Free(psa->pvData);
    plat::com::detail::Free(reinterpret_cast<char*>(psa) - kPrefix);
}

// The element's address, or null when an index lies outside its bounds.
void* ElementAt(SAFEARRAY* psa, const LONG* indices)
{
    uint64_t offset = 0;
    uint64_t stride = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) {
        const SAFEARRAYBOUND& b = Bounds(psa)[i];
        // The arithmetic is 64-bit so the subtraction cannot overflow; for example, lLbound -2 and
        // index 1 give rel 3.
        const int64_t rel = int64_t(indices[i]) - b.lLbound;
        if (rel < 0 || rel >= int64_t(b.cElements))
            return nullptr;
        // The first stored dimension has stride 1. With stored sizes 3 and 4, indices (i0, i1) map
        // to element i0 + 3 * i1.
        offset += uint64_t(rel) * stride;
        stride *= b.cElements;
    }
    return static_cast<char*>(psa->pvData) + offset * psa->cbElements;
}

// Validates and lays out a new array; bounds are given leftmost first.
SAFEARRAY* Create(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* bounds)
{
    // cDims must fit the descriptor's USHORT field.
    if (!IsArrayElementType(vt) || cDims == 0 || cDims > 0xFFFF || !bounds)
        return nullptr;
    const size_t size = ElementSize(vt);
    uint64_t total = size;
    for (UINT i = 0; i < cDims; ++i) {
        // The upper bound must fit in a LONG; lLbound 0x7FFFFFFF with 2 elements would give 2^31
        // and is rejected.
        if (int64_t(bounds[i].lLbound) + int64_t(bounds[i].cElements) - 1 > INT32_MAX)
            return nullptr;
        // total is at most 2^31 before each multiply and cElements is a 32-bit value, so the
        // product fits in 64 bits before it is checked.
        total *= bounds[i].cElements;
        if (total > kMaxDataBytes)
            return nullptr;
    }
    const size_t descriptorSize = kPrefix + offsetof(SAFEARRAY, rgsabound) + size_t(cDims) * sizeof(SAFEARRAYBOUND);
    char* block = static_cast<char*>(plat::com::detail::AllocateZeroed(descriptorSize));
    if (!block)
        return nullptr;
    SAFEARRAY* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
    // Zeroed data means new BSTR and interface slots start null and VARIANT slots start as
    // VT_EMPTY.
    psa->pvData = plat::com::detail::AllocateZeroed(static_cast<size_t>(total));
    if (!psa->pvData) {
        plat::com::detail::Free(block);
        return nullptr;
    }
    psa->cDims = static_cast<USHORT>(cDims);
    psa->fFeatures = FeaturesFor(vt);
    psa->cbElements = static_cast<ULONG>(size);
    psa->cLocks = 0;
    StoredType(psa) = vt;
    for (UINT i = 0; i < cDims; ++i)
        Bounds(psa)[cDims - 1 - i] = bounds[i];   // stored rightmost first
    return psa;
}

} // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* bounds)
{
    return Create(vt, cDims, bounds);
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements)
{
    // SAFEARRAYBOUND lists cElements before lLbound.
    const SAFEARRAYBOUND bound{elements, lowerBound};
    return Create(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa)
{
    if (!psa)
        return S_OK;
    // A locked array is left whole and nothing is freed.
    if (__atomic_load_n(&psa->cLocks, __ATOMIC_ACQUIRE) != 0)
        return DISP_E_ARRAYISLOCKED;
    DestroyElements(psa);
    FreeArray(psa);
    return S_OK;
}

// A null array reports 0.
UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* lowerBound)
{
    if (!psa || !lowerBound)
        return E_INVALIDARG;
    if (dim < 1 || dim > psa->cDims)
        return DISP_E_BADINDEX;
    *lowerBound = Bounds(psa)[psa->cDims - dim].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* upperBound)
{
    if (!psa || !upperBound)
        return E_INVALIDARG;
    if (dim < 1 || dim > psa->cDims)
        return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = Bounds(psa)[psa->cDims - dim];
    *upperBound = static_cast<LONG>(int64_t(b.lLbound) + int64_t(b.cElements) - 1);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt)
{
    if (!psa || !vt)
        return E_INVALIDARG;
    const VARTYPE type = TypeOf(psa);
    if (type == VT_EMPTY)
        return DISP_E_BADVARTYPE;
    *vt = type;
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa)
{
    return StepLocks(psa, true);
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa)
{
    return StepLocks(psa, false);
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data)
{
    if (!psa || !data)
        return E_INVALIDARG;
    const HRESULT hr = SafeArrayLock(psa);
    *data = SUCCEEDED(hr) ? psa->pvData : nullptr;
    return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

// The index is checked before locking. The caller receives its own copy: a new BSTR, an AddRef'd
// interface or a VariantCopy, with pv taken as an uninitialised slot.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* indices, void* pv)
{
    if (!psa || !indices || !pv)
        return E_INVALIDARG;
    void* element = ElementAt(psa, indices);
    if (!element)
        return DISP_E_BADINDEX;
    HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr))
        return hr;
    hr = CopyElement(TypeOf(psa), element, pv, psa->cbElements);
    SafeArrayUnlock(psa);
    return hr;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* indices, void* pv)
{
    if (!psa || !indices)
        return E_INVALIDARG;
    const VARTYPE vt = TypeOf(psa);
    // For these types pv is the value itself rather than a pointer to it, so a null pv stores a
    // null element.
    const bool pointerValue = vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH;
    if (!pv && !pointerValue)
        return E_INVALIDARG;
    void* element = ElementAt(psa, indices);
    if (!element)
        return DISP_E_BADINDEX;
    HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr))
        return hr;
    // Build the new value first, so a failure leaves the element as it was.
    alignas(VARIANT) unsigned char fresh[sizeof(VARIANT)] = {};
    // Taking the address of pv gives CopyElement the same slot shape as an element holding a
    // pointer.
    const void* source = pointerValue ? static_cast<const void*>(&pv) : pv;
    hr = CopyElement(vt, source, fresh, psa->cbElements);
    if (SUCCEEDED(hr)) {
        ClearElement(vt, element);
        // The bytes are moved without another copy, so fresh's reference passes to the element.
        std::memcpy(element, fresh, psa->cbElements);
    }
    SafeArrayUnlock(psa);
    return hr;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** copy)
{
    if (!copy)
        return E_INVALIDARG;
    *copy = nullptr;
    // A null source gives S_OK with a null copy.
    if (!psa)
        return S_OK;
    const VARTYPE vt = TypeOf(psa);
    // The element type must be supported and its size must match cbElements.
    if (!IsArrayElementType(vt) || ElementSize(vt) != psa->cbElements)
        return DISP_E_BADVARTYPE;
    // Create takes the bounds leftmost first; they are stored the other way.
    SAFEARRAYBOUND* bounds = static_cast<SAFEARRAYBOUND*>(
        plat::com::detail::Allocate(size_t(psa->cDims) * sizeof(SAFEARRAYBOUND)));
    if (!bounds)
        return E_OUTOFMEMORY;
    for (USHORT i = 0; i < psa->cDims; ++i)
        bounds[i] = Bounds(psa)[psa->cDims - 1 - i];
    SAFEARRAY* result = Create(vt, psa->cDims, bounds);
    plat::com::detail::Free(bounds);
    // Any failure of Create is reported as E_OUTOFMEMORY.
    if (!result)
        return E_OUTOFMEMORY;
    const uint64_t count = ElementCount(psa);
    const char* from = static_cast<const char*>(psa->pvData);
    char* to = static_cast<char*>(result->pvData);
    // Each element is copied deeply through CopyElement, in the source's stored layout, which the
    // reversed bounds reproduce.
    for (uint64_t i = 0; i < count; ++i) {
        const HRESULT hr = CopyElement(vt, from + i * psa->cbElements, to + i * psa->cbElements, psa->cbElements);
        if (FAILED(hr)) {
            SafeArrayDestroy(result);   // the elements copied so far, the rest are zero
            return hr;
        }
    }
    *copy = result;
    return S_OK;
}
