// Shared, copy-on-write buffers of plain elements: CCmByteBuffer (bytes, with
// typed reads and writes, hex text and UTF-16 text) and CCmCharBuffer (UTF-16
// code units, filled and drained by the stream decoders and encoders).
//
// A buffer is a pointer to a counted block; copies share the block until one
// of them writes. A block in lock state 1 or 2 is copied instead of shared,
// and one in state 2 cannot be released or replaced (CM_E_LOCKED).
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Quamber/Framework/CmException.h"
#include "Quamber/Framework/CmString.h"

#include <atomic>

// The block: header followed by length elements.
template <class T>
struct CCmBufferData {
    ULONG length;
    LONG lockState; // CmLockState
    std::atomic<LONG> refs;

    T* Elements() { return reinterpret_cast<T*>(this + 1); }
};

template <class T>
class CCmSimpleBuffer {
public:
    // Longest buffer: its block must stay below 0xFFFFFFF4 bytes of elements.
    static constexpr ULONG kMaxLength = (0xFFFFFFF4u - 1) / sizeof(T);

    CCmSimpleBuffer() = default;
    // A buffer of length elements, all zero.
    explicit CCmSimpleBuffer(ULONG length);
    CCmSimpleBuffer(const CCmSimpleBuffer& other);
    ~CCmSimpleBuffer();
    CCmSimpleBuffer& operator=(const CCmSimpleBuffer& other);

    ULONG GetLength() const { return m_data ? m_data->length : 0; }
    // The elements for reading; null for an empty buffer.
    const T* GetData() const { return m_data ? m_data->Elements() : nullptr; }
    // Element i; i >= length: CM_E_INDEX_OUT_OF_RANGE.
    T GetAt(ULONG index) const;

    // Replaces the contents by length elements from source (null with
    // length > 0: E_POINTER); length 0 empties.
    void Assign(const T* source, ULONG length);
    // Releases the block (lock state 2: CM_E_LOCKED).
    void Empty();
    // Changes the length keeping the leading elements; new elements are zero.
    void SetLength(ULONG length);
    // Unshares and returns the elements for writing; null for an empty buffer.
    T* GetWritableData();

    // For writers that fill the block in place: while the state is not 0 the
    // block is copied rather than shared. No effect on an empty buffer.
    void SetLockState(LONG state);
    LONG GetLockState() const { return m_data ? m_data->lockState : CM_LOCK_FREE; }

protected:
    using Data = CCmBufferData<T>;

    // A new block of length zeroed elements, count 0; none for length 0.
    static Data* AllocatePayload(ULONG length);
    static void ReleasePayload(Data* block);
    // Releases the current block (state 2: CM_E_LOCKED) and shares block.
    void SetPayload(Data* block);
    // A new block of newLength elements starting with copyLength from source.
    void AllocateCopy(const T* source, ULONG copyLength, ULONG newLength);
    // Grows to at least length (overflow-safe), then unshares.
    void PrepareWrite(uint64_t length);

    Data* m_data = nullptr;
};

extern template class CCmSimpleBuffer<BYTE>;
extern template class CCmSimpleBuffer<WCHAR>;

using CCmCharBuffer = CCmSimpleBuffer<WCHAR>;

class CCmByteBuffer : public CCmSimpleBuffer<BYTE> {
public:
    CCmByteBuffer() = default;
    explicit CCmByteBuffer(ULONG length) : CCmSimpleBuffer<BYTE>(length) {}

    // Reads; a value that reaches beyond the length throws E_INVALIDARG.
    // Big-endian: the byte at pos is the most significant; else little-endian.
    BYTE GetByte(ULONG pos) const;
    USHORT GetUInt16(ULONG pos, bool bigEndian) const;
    ULONG GetUInt32(ULONG pos, bool bigEndian) const;

    // Writes grow the buffer when it is shorter and unshare it first.
    void SetUInt16(USHORT value, ULONG pos, bool bigEndian);
    // Writes every byte of source at pos.
    void Write(CCmByteBuffer source, ULONG pos);
    // Each code unit as two bytes at pos + 2i.
    void SetUtf16Text(const CCmString& text, ULONG pos, bool bigEndian);
    void SetUtf16Text(const CCmString& text, bool bigEndian) { SetUtf16Text(text, 0, bigEndian); }

    // count code units from 2 x count bytes at pos; beyond the length:
    // E_INVALIDARG. The one-argument form reads the whole buffer.
    CCmString ToUtf16Text(ULONG pos, ULONG count, bool bigEndian) const;
    CCmString ToUtf16Text(bool bigEndian) const;

    // Two hex digits per byte.
    CCmString ToHexText(bool upperCase) const;
    // Replaces the contents with the bytes the text spells, two hex digits per
    // byte and nothing else; an odd length or any other character throws
    // CM_E_INVALID_HEX_TEXT and leaves the buffer as it was.
    void SetHexText(const CCmString& text);
    void SetHexText(LPCWSTR text);

private:
    // pos + size > length, computed without wrapping.
    bool OutOfRange(ULONG pos, uint64_t size) const;
};
