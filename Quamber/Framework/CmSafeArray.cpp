#include "Quamber/Framework/CmSafeArray.h"

#include "Quamber/Framework/CmBstr.h"

namespace {

void ThrowIfFailed(HRESULT hr)
{
    if (FAILED(hr))
        throw CCmCodeException(hr);
}

} // namespace

CCmSafeArrayData* CCmSafeArray::NewBlock(SAFEARRAY* array)
{
    auto* block = new (CmAlloc(sizeof(CCmSafeArrayData))) CCmSafeArrayData{array, CM_LOCK_FREE, {}};
    block->refs.store(1, std::memory_order_relaxed);
    return block;
}

void CCmSafeArray::ReleaseBlock(CCmSafeArrayData* block) noexcept
{
    if (!block || block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    SafeArrayDestroy(block->array);
    block->~CCmSafeArrayData();
    CmFree(block);
}

SAFEARRAY* CCmSafeArray::CopyArray(SAFEARRAY* array)
{
    SAFEARRAY* copy = nullptr;
    if (array)
        ThrowIfFailed(SafeArrayCopy(array, &copy));
    return copy;
}

void CCmSafeArray::CheckReplaceable() const
{
    if (m_data && m_data->lockState == CM_LOCK_EXCLUSIVE)
        throw CCmCodeException(CM_E_LOCKED);
}

void CCmSafeArray::Install(CCmSafeArrayData* block)
{
    CCmSafeArrayData* old = m_data;
    m_data = block;
    ReleaseBlock(old);
}

CCmSafeArray::CCmSafeArray(const CCmSafeArray& other)
{
    *this = other;
}

CCmSafeArray::~CCmSafeArray()
{
    ReleaseBlock(m_data);
}

CCmSafeArray& CCmSafeArray::operator=(const CCmSafeArray& other)
{
    if (other.m_data == m_data)
        return *this;
    CheckReplaceable();
    if (other.m_data && other.m_data->lockState != CM_LOCK_FREE) {
        // A lent array may change under its borrower: take a copy.
        SAFEARRAY* copy = CopyArray(other.m_data->array);
        try {
            Install(NewBlock(copy));
        } catch (...) {
            SafeArrayDestroy(copy);
            throw;
        }
        return *this;
    }
    if (other.m_data)
        other.m_data->refs.fetch_add(1, std::memory_order_relaxed);
    Install(other.m_data);
    return *this;
}

void CCmSafeArray::Unshare()
{
    if (!m_data || m_data->refs.load(std::memory_order_acquire) == 1)
        return;
    SAFEARRAY* copy = CopyArray(m_data->array);
    try {
        Install(NewBlock(copy));
    } catch (...) {
        SafeArrayDestroy(copy);
        throw;
    }
}

void CCmSafeArray::Attach(SAFEARRAY* array)
{
    CheckReplaceable();
    // Attaching what is held already must not destroy it.
    if (array && array == Array())
        return;
    if (m_data && m_data->refs.load(std::memory_order_acquire) == 1) {
        ThrowIfFailed(SafeArrayDestroy(m_data->array));
        m_data->array = array;
        return;
    }
    Install(NewBlock(array));
}

void CCmSafeArray::Create(VARTYPE elementType, ULONG count, LONG lowerBound)
{
    SAFEARRAYBOUND bound{count, lowerBound};
    SAFEARRAY* array = SafeArrayCreate(elementType, 1, &bound);
    if (!array)
        throw CCmCodeException(E_OUTOFMEMORY);
    try {
        Attach(array);
    } catch (...) {
        SafeArrayDestroy(array);
        throw;
    }
}

SAFEARRAY* CCmSafeArray::Detach()
{
    CheckReplaceable();
    Unshare();
    if (!m_data)
        return nullptr;
    SAFEARRAY* array = m_data->array;
    m_data->array = nullptr;
    return array;
}

SAFEARRAY* CCmSafeArray::GetSafeArray()
{
    Unshare();
    return Array();
}

SAFEARRAY* CCmSafeArray::Lock(bool exclusive)
{
    Unshare();
    if (!m_data)
        Install(NewBlock(nullptr));
    m_data->lockState = exclusive ? CM_LOCK_EXCLUSIVE : CM_LOCK_LENT;
    return m_data->array;
}

void CCmSafeArray::Unlock()
{
    if (m_data)
        m_data->lockState = CM_LOCK_FREE;
}

SAFEARRAY** CCmSafeArray::ClearForOutput()
{
    CheckReplaceable();
    if (m_data && m_data->refs.load(std::memory_order_acquire) == 1) {
        ThrowIfFailed(SafeArrayDestroy(m_data->array));
        m_data->array = nullptr;
    } else {
        Install(NewBlock(nullptr));
    }
    return &m_data->array;
}

ULONG CCmSafeArray::GetDimensionCount() const
{
    return SafeArrayGetDim(Array());
}

UINT CCmSafeArray::SystemDimension(ULONG dimension) const
{
    const ULONG count = GetDimensionCount();
    if (dimension >= count)
        throw CCmCodeException(CM_E_DIMENSION_OUT_OF_RANGE);
    return count - dimension;
}

ULONG CCmSafeArray::GetElementCount(ULONG dimension) const
{
    if (!Array())
        return 0;
    const UINT number = SystemDimension(dimension);
    LONG lower = 0;
    LONG upper = 0;
    ThrowIfFailed(SafeArrayGetLBound(Array(), number, &lower));
    ThrowIfFailed(SafeArrayGetUBound(Array(), number, &upper));
    return static_cast<ULONG>(static_cast<int64_t>(upper) - lower + 1);
}

LONG CCmSafeArray::GetLowerBound(ULONG dimension) const
{
    if (!Array())
        return 0;
    LONG lower = 0;
    ThrowIfFailed(SafeArrayGetLBound(Array(), SystemDimension(dimension), &lower));
    return lower;
}

VARTYPE CCmSafeArray::GetVarType() const
{
    if (!Array())
        return VT_EMPTY;
    VARTYPE vt = VT_EMPTY;
    ThrowIfFailed(SafeArrayGetVartype(Array(), &vt));
    return vt;
}

// The system reads one index per dimension of the array, so a shorter index
// vector than the array's dimensions is refused as well as a longer one.
void CCmSafeArray::GetElement(ULONG dimensionCount, const LONG* indices, void* value) const
{
    if (dimensionCount == 0 || dimensionCount != GetDimensionCount())
        throw CCmCodeException(CM_E_WRONG_DIMENSION_COUNT);
    ThrowIfFailed(SafeArrayGetElement(Array(), indices, value));
}

void CCmSafeArray::PutElement(ULONG dimensionCount, const LONG* indices, void* value)
{
    if (dimensionCount == 0 || dimensionCount != GetDimensionCount())
        throw CCmCodeException(CM_E_WRONG_DIMENSION_COUNT);
    Unshare();
    ThrowIfFailed(SafeArrayPutElement(Array(), indices, value));
}

void CCmSafeArray::CheckElementType(VARTYPE expected) const
{
    if (GetVarType() != expected)
        throw CCmCodeException(CM_E_WRONG_TYPE);
}

CCmString CCmSafeArray::GetString(LONG index) const
{
    CheckElementType(VT_BSTR);
    CCmBstr holder;
    GetElement(1, &index, holder.ClearForOutput());
    return CCmString(holder);
}

void CCmSafeArray::PutString(LONG index, const CCmString& value)
{
    CheckElementType(VT_BSTR);
    const CCmBstr holder = value.ToBstr();
    PutElement(1, &index, holder.c_str());
}

BYTE CCmSafeArray::GetByte(LONG index) const
{
    CheckElementType(VT_UI1);
    BYTE value = 0;
    GetElement(1, &index, &value);
    return value;
}

void CCmSafeArray::PutByte(LONG index, BYTE value)
{
    CheckElementType(VT_UI1);
    PutElement(1, &index, &value);
}
