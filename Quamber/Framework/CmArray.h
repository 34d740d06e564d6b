// CCmArray<T>: the DTM's growable array. Copies share one counted payload
// until one of them changes (copy on write); every failure is a thrown
// CCmCodeException and leaves the array as it was when a new payload was
// being built.
//
// Elements are copied with T's copy construction and assignment, so strings
// share their blocks, references take their counts and records copy their
// members by the same rules. New elements are value-initialised (0 for plain
// values, T() for records).
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Quamber/Framework/CmException.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"

#include <atomic>
#include <new>

template <class T>
class CCmArray {
public:
    static constexpr ULONG kMaxCount = 0xFFFFFFFFu;

    CCmArray() = default;
    CCmArray(const CCmArray& other);
    ~CCmArray() { ReleasePayload(m_payload); }
    CCmArray& operator=(const CCmArray& other);

    ULONG GetCount() const { return m_payload ? m_payload->count : 0; }
    bool IsEmpty() const { return GetCount() == 0; }

    // index < 0 or >= count: CM_E_INDEX_OUT_OF_RANGE.
    const T& GetAt(LONG index) const;
    // As GetAt, for writing (the payload is unshared first).
    T& ElementAt(LONG index);
    // Unshares and returns the elements for writing; null without payload.
    T* PrepareForWrite();

    // The array becomes a copy of n elements.
    void Assign(const T* elements, ULONG n);
    // n copies of value before index (index == count appends); index > count:
    // CM_E_INDEX_OUT_OF_RANGE. value may be an element of this array.
    void InsertAt(ULONG index, const T& value, ULONG n = 1);
    // Copies of n consecutive elements before index; same rules.
    void InsertElementsAt(ULONG index, const T* elements, ULONG n);
    void Append(const T& value, ULONG n = 1) { InsertAt(GetCount(), value, n); }
    // index > count: CM_E_INDEX_OUT_OF_RANGE; index + n > count:
    // CM_E_RANGE_OUT_OF_RANGE.
    void RemoveAt(ULONG index, ULONG n = 1);
    void RemoveAll();
    void SetSize(ULONG n);

private:
    struct Payload {
        ULONG count;
        ULONG capacity;
        T* elements;
        LONG lockState; // CmLockState; arrays themselves never set it
        std::atomic<LONG> refs;
    };

    template <class U>
    friend struct CCmArrayTestAccess;

    static Payload* AllocatePayload(ULONG capacity);
    static void DestroyPayload(Payload* payload);
    static void ReleasePayload(Payload* payload);
    // Appends a copy of value to a payload being built (capacity permitting).
    static void AppendCopy(Payload* payload, const T& value);

    bool WritableInPlace(uint64_t n) const;
    ULONG GrowthCapacity(uint64_t needed) const;
    bool Aliases(const T* elements) const;
    void SetPayload(Payload* payload);
    // Installs a completely built payload; the old one in lock state 2
    // refuses (the new one is destroyed).
    void ReplacePayload(Payload* payload);
    // Builds a payload of the given capacity with fill(payload); a throwing
    // copy destroys what was built.
    template <class Fill>
    Payload* BuildPayload(ULONG capacity, Fill&& fill) const;
    void InsertInPlace(ULONG index, const T* source, bool repeat, ULONG n);

    Payload* m_payload = nullptr;
};

// ---- implementation ----

template <class T>
typename CCmArray<T>::Payload* CCmArray<T>::AllocatePayload(ULONG capacity)
{
    if (capacity == 0)
        return nullptr;
    T* elements = static_cast<T*>(CmAllocArray(capacity, sizeof(T)));
    Payload* payload = nullptr;
    try {
        payload = new (CmAlloc(sizeof(Payload))) Payload{0, capacity, elements, CM_LOCK_FREE, 0};
    } catch (...) {
        CmFree(elements);
        throw;
    }
    return payload;
}

template <class T>
void CCmArray<T>::DestroyPayload(Payload* payload)
{
    if (!payload)
        return;
    for (ULONG i = 0; i < payload->count; ++i)
        payload->elements[i].~T();
    CmFree(payload->elements);
    payload->~Payload();
    CmFree(payload);
}

template <class T>
void CCmArray<T>::ReleasePayload(Payload* payload)
{
    if (payload && payload->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        DestroyPayload(payload);
}

template <class T>
void CCmArray<T>::AppendCopy(Payload* payload, const T& value)
{
    new (&payload->elements[payload->count]) T(value);
    ++payload->count;
}

template <class T>
bool CCmArray<T>::WritableInPlace(uint64_t n) const
{
    if (!m_payload)
        return n == 0;
    return n <= m_payload->capacity && m_payload->refs.load(std::memory_order_acquire) == 1;
}

// The capacity of a new payload: the current one when that suffices (a
// shared payload is copied, not grown), else twice it when that suffices,
// else exactly what is needed.
template <class T>
ULONG CCmArray<T>::GrowthCapacity(uint64_t needed) const
{
    if (needed > kMaxCount)
        throw CCmCodeException(E_OUTOFMEMORY);
    if (needed == 0)
        return 0;
    const uint64_t current = m_payload ? m_payload->capacity : 0;
    if (needed <= current)
        return static_cast<ULONG>(current);
    const uint64_t twice = 2 * current;
    return static_cast<ULONG>(twice >= needed && twice <= kMaxCount ? twice : needed);
}

template <class T>
bool CCmArray<T>::Aliases(const T* elements) const
{
    return m_payload && elements >= m_payload->elements && elements < m_payload->elements + m_payload->capacity;
}

template <class T>
void CCmArray<T>::SetPayload(Payload* payload)
{
    if (payload == m_payload)
        return;
    if (m_payload && m_payload->lockState == CM_LOCK_EXCLUSIVE)
        throw CCmCodeException(CM_E_LOCKED);
    if (payload)
        payload->refs.fetch_add(1, std::memory_order_relaxed);
    Payload* old = m_payload;
    m_payload = payload;
    ReleasePayload(old);
}

template <class T>
void CCmArray<T>::ReplacePayload(Payload* payload)
{
    if (m_payload && m_payload->lockState == CM_LOCK_EXCLUSIVE) {
        DestroyPayload(payload);
        throw CCmCodeException(CM_E_LOCKED);
    }
    if (payload)
        payload->refs.store(1, std::memory_order_relaxed);
    Payload* old = m_payload;
    m_payload = payload;
    ReleasePayload(old);
}

template <class T>
template <class Fill>
typename CCmArray<T>::Payload* CCmArray<T>::BuildPayload(ULONG capacity, Fill&& fill) const
{
    Payload* payload = AllocatePayload(capacity);
    if (!payload)
        return nullptr;
    try {
        fill(payload);
    } catch (...) {
        DestroyPayload(payload);
        throw;
    }
    return payload;
}

template <class T>
CCmArray<T>::CCmArray(const CCmArray& other)
{
    Payload* source = other.m_payload;
    if (!source)
        return;
    if (source->lockState == CM_LOCK_FREE) {
        SetPayload(source);
        return;
    }
    ReplacePayload(BuildPayload(source->count, [&](Payload* p) {
        for (ULONG i = 0; i < source->count; ++i)
            AppendCopy(p, source->elements[i]);
    }));
}

template <class T>
CCmArray<T>& CCmArray<T>::operator=(const CCmArray& other)
{
    if (other.m_payload == m_payload)
        return *this;
    const bool locked = (m_payload && m_payload->lockState != CM_LOCK_FREE) ||
                        (other.m_payload && other.m_payload->lockState != CM_LOCK_FREE);
    if (locked)
        Assign(other.m_payload ? other.m_payload->elements : nullptr, other.GetCount());
    else
        SetPayload(other.m_payload);
    return *this;
}

template <class T>
const T& CCmArray<T>::GetAt(LONG index) const
{
    if (index < 0 || static_cast<ULONG>(index) >= GetCount())
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    return m_payload->elements[index];
}

template <class T>
T& CCmArray<T>::ElementAt(LONG index)
{
    if (index < 0 || static_cast<ULONG>(index) >= GetCount())
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    return PrepareForWrite()[index];
}

template <class T>
T* CCmArray<T>::PrepareForWrite()
{
    if (!m_payload)
        return nullptr;
    if (m_payload->refs.load(std::memory_order_acquire) > 1) {
        Payload* source = m_payload;
        ReplacePayload(BuildPayload(source->count, [&](Payload* p) {
            for (ULONG i = 0; i < source->count; ++i)
                AppendCopy(p, source->elements[i]);
        }));
    }
    return m_payload ? m_payload->elements : nullptr;
}

template <class T>
void CCmArray<T>::Assign(const T* elements, ULONG n)
{
    if (!elements && n > 0)
        throw CCmCodeException(E_POINTER);
    if (WritableInPlace(n) && !Aliases(elements)) {
        if (!m_payload)
            return;
        const ULONG count = m_payload->count;
        for (ULONG i = 0; i < n && i < count; ++i)
            m_payload->elements[i] = elements[i];
        while (m_payload->count > n) {
            --m_payload->count;
            m_payload->elements[m_payload->count].~T();
        }
        while (m_payload->count < n)
            AppendCopy(m_payload, elements[m_payload->count]);
        return;
    }
    ReplacePayload(BuildPayload(GrowthCapacity(n), [&](Payload* p) {
        for (ULONG i = 0; i < n; ++i)
            AppendCopy(p, elements[i]);
    }));
}

// Inserts n elements at index into an unshared payload with room for them:
// copies of source[0] when repeat, else of source[0..n).
template <class T>
void CCmArray<T>::InsertInPlace(ULONG index, const T* source, bool repeat, ULONG n)
{
    Payload* p = m_payload;
    const ULONG count = p->count;
    const ULONG newCount = count + n;
    T* e = p->elements;
    auto sourceAt = [&](ULONG k) -> const T& { return source[repeat ? 0 : k - index]; };
    // Slots beyond the old count are raw storage: construct them in order.
    for (ULONG k = count; k < newCount; ++k) {
        if (k >= index + n)
            new (&e[k]) T(e[k - n]);
        else
            new (&e[k]) T(sourceAt(k));
        ++p->count;
    }
    // Live slots: shift the tail up, last one first, then fill the gap.
    for (ULONG k = count; k-- > index + n;)
        e[k] = e[k - n];
    for (ULONG k = index; k < index + n && k < count; ++k)
        e[k] = sourceAt(k);
}

template <class T>
void CCmArray<T>::InsertAt(ULONG index, const T& value, ULONG n)
{
    const ULONG count = GetCount();
    if (index > count)
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    if (n == 0)
        return;
    const uint64_t needed = uint64_t(count) + n;
    if (WritableInPlace(needed)) {
        // The value may live in this array: copy it before anything moves.
        const T copy(value);
        InsertInPlace(index, &copy, true, n);
        return;
    }
    Payload* source = m_payload;
    ReplacePayload(BuildPayload(GrowthCapacity(needed), [&](Payload* p) {
        for (ULONG i = 0; i < index; ++i)
            AppendCopy(p, source->elements[i]);
        for (ULONG i = 0; i < n; ++i)
            AppendCopy(p, value);
        for (ULONG i = index; i < count; ++i)
            AppendCopy(p, source->elements[i]);
    }));
}

template <class T>
void CCmArray<T>::InsertElementsAt(ULONG index, const T* elements, ULONG n)
{
    const ULONG count = GetCount();
    if (index > count)
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    if (n == 0)
        return;
    if (!elements)
        throw CCmCodeException(E_POINTER);
    const uint64_t needed = uint64_t(count) + n;
    if (WritableInPlace(needed) && !Aliases(elements)) {
        InsertInPlace(index, elements, false, n);
        return;
    }
    Payload* source = m_payload;
    ReplacePayload(BuildPayload(GrowthCapacity(needed), [&](Payload* p) {
        for (ULONG i = 0; i < index; ++i)
            AppendCopy(p, source->elements[i]);
        for (ULONG i = 0; i < n; ++i)
            AppendCopy(p, elements[i]);
        for (ULONG i = index; i < count; ++i)
            AppendCopy(p, source->elements[i]);
    }));
}

template <class T>
void CCmArray<T>::RemoveAt(ULONG index, ULONG n)
{
    const ULONG count = GetCount();
    if (index > count)
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    if (n > count - index)
        throw CCmCodeException(CM_E_RANGE_OUT_OF_RANGE);
    if (n == 0)
        return;
    if (m_payload->refs.load(std::memory_order_acquire) == 1) {
        T* e = m_payload->elements;
        for (ULONG k = index; k + n < count; ++k)
            e[k] = e[k + n];
        while (m_payload->count > count - n) {
            --m_payload->count;
            e[m_payload->count].~T();
        }
        return;
    }
    Payload* source = m_payload;
    ReplacePayload(BuildPayload(GrowthCapacity(count - n), [&](Payload* p) {
        for (ULONG i = 0; i < count; ++i)
            if (i < index || i >= index + n)
                AppendCopy(p, source->elements[i]);
    }));
}

template <class T>
void CCmArray<T>::RemoveAll()
{
    if (!m_payload)
        return;
    SetPayload(nullptr);
}

template <class T>
void CCmArray<T>::SetSize(ULONG n)
{
    const ULONG count = GetCount();
    if (n == count)
        return;
    if (WritableInPlace(n)) {
        while (m_payload->count > n) {
            --m_payload->count;
            m_payload->elements[m_payload->count].~T();
        }
        while (m_payload->count < n) {
            new (&m_payload->elements[m_payload->count]) T();
            ++m_payload->count;
        }
        return;
    }
    Payload* source = m_payload;
    ReplacePayload(BuildPayload(GrowthCapacity(n), [&](Payload* p) {
        for (ULONG i = 0; i < n && i < count; ++i)
            AppendCopy(p, source->elements[i]);
        while (p->count < n) {
            new (&p->elements[p->count]) T();
            ++p->count;
        }
    }));
}
