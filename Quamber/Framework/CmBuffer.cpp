#include "Quamber/Framework/CmBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

// ---- generic buffer ----

template <class T>
typename CCmSimpleBuffer<T>::Data* CCmSimpleBuffer<T>::AllocatePayload(ULONG length)
{
    if (length == 0)
        return nullptr;
    if (length > kMaxLength)
        throw CCmCodeException(E_OUTOFMEMORY);
    void* memory = CmAlloc(sizeof(Data) + size_t(length) * sizeof(T));
    Data* block = new (memory) Data{length, CM_LOCK_FREE, 0};
    std::memset(block->Elements(), 0, size_t(length) * sizeof(T));
    return block;
}

template <class T>
void CCmSimpleBuffer<T>::ReleasePayload(Data* block)
{
    if (block && block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        block->~Data();
        CmFree(block);
    }
}

template <class T>
void CCmSimpleBuffer<T>::SetPayload(Data* block)
{
    if (block == m_data)
        return;
    if (m_data && m_data->lockState == CM_LOCK_EXCLUSIVE)
        throw CCmCodeException(CM_E_LOCKED);
    if (block)
        block->refs.fetch_add(1, std::memory_order_relaxed);
    Data* old = m_data;
    m_data = block;
    ReleasePayload(old);
}

template <class T>
void CCmSimpleBuffer<T>::AllocateCopy(const T* source, ULONG copyLength, ULONG newLength)
{
    Data* block = AllocatePayload(newLength);
    if (copyLength != 0)
        std::memcpy(block->Elements(), source, size_t(copyLength) * sizeof(T));
    try {
        SetPayload(block);
    } catch (...) {
        if (block) {
            block->~Data();
            CmFree(block);
        }
        throw;
    }
}

template <class T>
CCmSimpleBuffer<T>::CCmSimpleBuffer(ULONG length)
{
    SetPayload(AllocatePayload(length));
}

template <class T>
CCmSimpleBuffer<T>::CCmSimpleBuffer(const CCmSimpleBuffer& other)
{
    *this = other;
}

template <class T>
CCmSimpleBuffer<T>::~CCmSimpleBuffer()
{
    ReleasePayload(m_data);
}

template <class T>
CCmSimpleBuffer<T>& CCmSimpleBuffer<T>::operator=(const CCmSimpleBuffer& other)
{
    if (other.m_data == m_data)
        return *this;
    const bool locked = (m_data && m_data->lockState != CM_LOCK_FREE) ||
                        (other.m_data && other.m_data->lockState != CM_LOCK_FREE);
    if (!locked)
        SetPayload(other.m_data);
    else if (!other.m_data)
        Empty();
    else
        AllocateCopy(other.m_data->Elements(), other.m_data->length, other.m_data->length);
    return *this;
}

template <class T>
T CCmSimpleBuffer<T>::GetAt(ULONG index) const
{
    if (!m_data || index >= m_data->length)
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    return m_data->Elements()[index];
}

template <class T>
void CCmSimpleBuffer<T>::Assign(const T* source, ULONG length)
{
    if (!source && length > 0)
        throw CCmCodeException(E_POINTER);
    if (length == 0) {
        Empty();
        return;
    }
    if (m_data && m_data->length == length && m_data->refs.load(std::memory_order_acquire) == 1) {
        std::memmove(m_data->Elements(), source, size_t(length) * sizeof(T));
        return;
    }
    AllocateCopy(source, length, length);
}

template <class T>
void CCmSimpleBuffer<T>::Empty()
{
    SetPayload(nullptr);
}

template <class T>
void CCmSimpleBuffer<T>::SetLength(ULONG length)
{
    const ULONG current = GetLength();
    if (length == current)
        return;
    AllocateCopy(GetData(), std::min(length, current), length);
}

template <class T>
T* CCmSimpleBuffer<T>::GetWritableData()
{
    if (!m_data)
        return nullptr;
    if (m_data->refs.load(std::memory_order_acquire) > 1)
        AllocateCopy(m_data->Elements(), m_data->length, m_data->length);
    return m_data->Elements();
}

template <class T>
void CCmSimpleBuffer<T>::SetLockState(LONG state)
{
    if (!m_data)
        return;
    if (state != CM_LOCK_FREE)
        GetWritableData();
    m_data->lockState = state;
}

template <class T>
void CCmSimpleBuffer<T>::PrepareWrite(uint64_t length)
{
    if (length > kMaxLength)
        throw CCmCodeException(E_OUTOFMEMORY);
    if (GetLength() < length)
        SetLength(static_cast<ULONG>(length));
    GetWritableData();
}

template class CCmSimpleBuffer<BYTE>;
template class CCmSimpleBuffer<WCHAR>;

// ---- byte buffer ----

namespace {

constexpr char16_t kHexUpper[] = u"0123456789ABCDEF";
constexpr char16_t kHexLower[] = u"0123456789abcdef";

int HexDigit(WCHAR ch)
{
    if (ch >= u'0' && ch <= u'9')
        return ch - u'0';
    if (ch >= u'a' && ch <= u'f')
        return ch - u'a' + 10;
    if (ch >= u'A' && ch <= u'F')
        return ch - u'A' + 10;
    return -1;
}

void PutUnit(BYTE* at, WCHAR unit, bool bigEndian)
{
    at[bigEndian ? 0 : 1] = static_cast<BYTE>(unit >> 8);
    at[bigEndian ? 1 : 0] = static_cast<BYTE>(unit & 0xFF);
}

} // namespace

bool CCmByteBuffer::OutOfRange(ULONG pos, uint64_t size) const
{
    const ULONG length = GetLength();
    return pos > length || size > length - pos;
}

BYTE CCmByteBuffer::GetByte(ULONG pos) const
{
    if (OutOfRange(pos, 1))
        throw CCmCodeException(E_INVALIDARG);
    return GetData()[pos];
}

USHORT CCmByteBuffer::GetUInt16(ULONG pos, bool bigEndian) const
{
    if (OutOfRange(pos, 2))
        throw CCmCodeException(E_INVALIDARG);
    const BYTE* b = GetData() + pos;
    return bigEndian ? static_cast<USHORT>((b[0] << 8) | b[1]) : static_cast<USHORT>((b[1] << 8) | b[0]);
}

ULONG CCmByteBuffer::GetUInt32(ULONG pos, bool bigEndian) const
{
    if (OutOfRange(pos, 4))
        throw CCmCodeException(E_INVALIDARG);
    const BYTE* b = GetData() + pos;
    ULONG value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | b[bigEndian ? i : 3 - i];
    return value;
}

void CCmByteBuffer::SetUInt16(USHORT value, ULONG pos, bool bigEndian)
{
    PrepareWrite(uint64_t(pos) + 2);
    PutUnit(m_data->Elements() + pos, value, bigEndian);
}

void CCmByteBuffer::Write(CCmByteBuffer source, ULONG pos)
{
    const ULONG n = source.GetLength();
    PrepareWrite(uint64_t(pos) + n);
    if (n != 0)
        std::memmove(m_data->Elements() + pos, source.GetData(), n);
}

void CCmByteBuffer::SetUtf16Text(const CCmString& text, ULONG pos, bool bigEndian)
{
    const ULONG n = text.GetLength();
    PrepareWrite(uint64_t(pos) + 2 * uint64_t(n));
    if (n == 0)
        return;
    BYTE* at = m_data->Elements() + pos;
    const WCHAR* units = text.c_str();
    for (ULONG i = 0; i < n; ++i)
        PutUnit(at + 2 * size_t(i), units[i], bigEndian);
}

CCmString CCmByteBuffer::ToUtf16Text(ULONG pos, ULONG count, bool bigEndian) const
{
    if (OutOfRange(pos, 2 * uint64_t(count)))
        throw CCmCodeException(E_INVALIDARG);
    CCmString text;
    if (count == 0)
        return text;
    WCHAR* units = text.LockBuffer(count, false);
    const BYTE* b = GetData() + pos;
    for (ULONG i = 0; i < count; ++i, b += 2)
        units[i] = bigEndian ? static_cast<WCHAR>((b[0] << 8) | b[1]) : static_cast<WCHAR>((b[1] << 8) | b[0]);
    text.UnlockBuffer(count);
    return text;
}

CCmString CCmByteBuffer::ToUtf16Text(bool bigEndian) const
{
    return ToUtf16Text(0, GetLength() / 2, bigEndian);
}

CCmString CCmByteBuffer::ToHexText(bool upperCase) const
{
    const ULONG n = GetLength();
    CCmString text;
    if (n == 0)
        return text;
    if (uint64_t(n) * 2 > CCmString::kMaxLength)
        throw CCmCodeException(E_OUTOFMEMORY);
    const char16_t* digits = upperCase ? kHexUpper : kHexLower;
    WCHAR* out = text.LockBuffer(2 * n, false);
    const BYTE* b = GetData();
    for (ULONG i = 0; i < n; ++i) {
        out[2 * size_t(i)] = digits[b[i] >> 4];
        out[2 * size_t(i) + 1] = digits[b[i] & 0x0F];
    }
    text.UnlockBuffer(2 * n);
    return text;
}

void CCmByteBuffer::SetHexText(const CCmString& text)
{
    const ULONG n = text.GetLength();
    if (n % 2 != 0)
        throw CCmCodeException(CM_E_INVALID_HEX_TEXT);
    if (n == 0) {
        Empty();
        return;
    }
    // Parse into a block of its own so a bad pair changes nothing.
    Data* block = AllocatePayload(n / 2);
    const WCHAR* chars = text.c_str();
    for (ULONG k = 0; k < n / 2; ++k) {
        const int high = HexDigit(chars[2 * size_t(k)]);
        const int low = HexDigit(chars[2 * size_t(k) + 1]);
        if (high < 0 || low < 0) {
            block->~Data();
            CmFree(block);
            throw CCmCodeException(CM_E_INVALID_HEX_TEXT);
        }
        block->Elements()[k] = static_cast<BYTE>((high << 4) | low);
    }
    try {
        SetPayload(block);
    } catch (...) {
        block->~Data();
        CmFree(block);
        throw;
    }
}

void CCmByteBuffer::SetHexText(LPCWSTR text)
{
    SetHexText(CCmString(text));
}
