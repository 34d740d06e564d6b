// CCmSafeArray: a SAFEARRAY in a small counted block shared by copies until
// one of them changes it. A block lent out by Lock (lock state 1, or 2 when
// exclusive) is copied rather than shared, and one in state 2 refuses to
// give up or replace its array (CM_E_LOCKED).
//
// Dimension indexes of this class count from the last dimension: index i is
// the system's dimension number (count - i), so index 0 of a one-dimensional
// array is its only dimension.
#pragma once

#include "Platform/Com/OleAuto.h"
#include "Quamber/Framework/CmString.h"

#include <atomic>

struct CCmSafeArrayData {
    SAFEARRAY* array; // owned; may be null
    LONG lockState;   // CmLockState
    std::atomic<LONG> refs;
};

class CCmSafeArray {
public:
    CCmSafeArray() noexcept = default;
    // Shares the other's array, or copies it when it is lent.
    CCmSafeArray(const CCmSafeArray& other);
    virtual ~CCmSafeArray();
    CCmSafeArray& operator=(const CCmSafeArray& other);

    // Takes the array without copying. Attaching the array already held does
    // nothing; otherwise an array held alone is destroyed.
    virtual void Attach(SAFEARRAY* array);
    // Hands the array to the caller (a shared one is copied first).
    virtual SAFEARRAY* Detach();
    // The array for reading and writing (unshared); null when none.
    virtual SAFEARRAY* GetSafeArray();
    // Lends the array until Unlock: exclusive (state 2) or not (state 1).
    virtual SAFEARRAY* Lock(bool exclusive);
    virtual void Unlock();

    // A one-dimensional array of count elements from lowerBound on.
    void Create(VARTYPE elementType, ULONG count, LONG lowerBound);
    // Destroys the held array and returns the place a COM call stores its
    // SAFEARRAY out-parameter into.
    SAFEARRAY** ClearForOutput();

    // 0 without an array.
    ULONG GetDimensionCount() const;
    // For dimension index i (see above); 0 without an array;
    // CM_E_DIMENSION_OUT_OF_RANGE for i at or above the dimension count.
    ULONG GetElementCount(ULONG dimension) const;
    LONG GetLowerBound(ULONG dimension) const;
    // VT_EMPTY without an array.
    VARTYPE GetVarType() const;

    // One element by an index per dimension, rightmost dimension first
    // (indices[0] varies fastest). The index count must equal the array's
    // dimension count (else CM_E_WRONG_DIMENSION_COUNT). Get copies out as
    // SafeArrayGetElement does, Put copies in.
    void GetElement(ULONG dimensionCount, const LONG* indices, void* value) const;
    void PutElement(ULONG dimensionCount, const LONG* indices, void* value);

    // Elements of a one-dimensional VT_BSTR or VT_UI1 array; another element
    // type throws CM_E_WRONG_TYPE.
    CCmString GetString(LONG index) const;
    void PutString(LONG index, const CCmString& value);
    BYTE GetByte(LONG index) const;
    void PutByte(LONG index, BYTE value);

private:
    static CCmSafeArrayData* NewBlock(SAFEARRAY* array);
    static void ReleaseBlock(CCmSafeArrayData* block) noexcept;
    // A copy of the array (null copies to null).
    static SAFEARRAY* CopyArray(SAFEARRAY* array);
    // Refuses (CM_E_LOCKED) while the held block is locked exclusively.
    void CheckReplaceable() const;
    void Install(CCmSafeArrayData* block);
    void Unshare();
    SAFEARRAY* Array() const { return m_data ? m_data->array : nullptr; }
    // The system's dimension number for index i, checked.
    UINT SystemDimension(ULONG dimension) const;
    void CheckElementType(VARTYPE expected) const;

    CCmSafeArrayData* m_data = nullptr;
};
