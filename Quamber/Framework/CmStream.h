// Byte streams of the framework, all over the COM IStream:
//   ICmStream / CCmComStream - the framework's stream interface, which the
//     stream decoders and encoders read and write;
//   CCmMemoryStream - a stream over a copy of a byte buffer in global memory;
//   CcmnStream - the typed reader and writer of the DTM's stored state:
//     booleans (1 byte), 32-bit values and counted strings, little-endian,
//     without padding.
// Every failure is thrown as CCmCodeException: the IStream's own failing
// result, E_POINTER without a stream.
#pragma once

#include "Platform/Com/Stream.h"
#include "Quamber/Framework/CmBuffer.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"

class ICmStream : public virtual ICmRefCounted {
public:
    // Up to n bytes; fewer at the end of the stream (0 there).
    virtual ULONG Read(void* destination, ULONG n) = 0;
    // All n bytes, or CM_E_SHORT_WRITE.
    virtual void Write(const void* source, ULONG n) = 0;
    virtual void SeekFromStart(LONGLONG offset) = 0;
    virtual void SeekFromCurrent(LONGLONG offset) = 0;
    virtual void SeekFromEnd(LONGLONG offset) = 0;
    virtual ULONGLONG GetPosition() = 0;
    virtual void SetPosition(ULONGLONG position) = 0;
    // The size; the position is kept.
    virtual ULONGLONG GetSize() = 0;
};

class CCmComStream : public CCmObject, public ICmStream {
public:
    explicit CCmComStream(IStream* stream = nullptr) : m_stream(stream) {}

    // Holds the given stream (a new reference) instead of the previous one.
    void SetStream(IStream* stream) { m_stream = stream; }
    IStream* GetStream() const { return m_stream.Get(); }

    // n = 0 reads nothing and calls nothing.
    ULONG Read(void* destination, ULONG n) override;
    // n = 0 writes nothing and calls nothing.
    void Write(const void* source, ULONG n) override;
    void SeekFromStart(LONGLONG offset) override;
    void SeekFromCurrent(LONGLONG offset) override;
    void SeekFromEnd(LONGLONG offset) override;
    ULONGLONG GetPosition() override;
    void SetPosition(ULONGLONG position) override;
    ULONGLONG GetSize() override;

private:
    IStream* Stream() const;
    ULONGLONG Seek(LONGLONG offset, DWORD origin);

    CCmComPtr<IStream> m_stream;
};

class CCmMemoryStream : public CCmComStream {
public:
    CCmMemoryStream() = default;

    // The stream becomes a new memory stream holding a copy of the bytes,
    // positioned at 0.
    void Create(CCmByteBuffer bytes);
};

class CcmnStream : public CCmObject {
public:
    explicit CcmnStream(IStream* stream) : m_stream(stream) {}

    // Exactly n bytes, or E_FAIL (a truncated stored state).
    void Read(ULONG n, void* destination);
    // All n bytes, or E_FAIL; n = 0 does nothing.
    void Write(ULONG n, const void* source);

    // Any non-zero byte reads as true.
    bool ReadBool();
    void WriteBool(bool value);
    ULONG ReadULong();
    void WriteULong(ULONG value);

    // A byte count and that many bytes in the code page (stored states of
    // earlier layouts). A count the stream cannot hold fails with E_FAIL
    // before memory is taken for it.
    CCmString ReadString(UINT codePage);
    // A character count and that many UTF-16 code units.
    CCmString ReadWideString();
    void WriteWideString(CCmString text);

private:
    IStream* Stream() const;
    // Reads n bytes in pieces, so a count that promises more than the stream
    // holds fails at the stream's end instead of allocating it all.
    CCmByteBuffer ReadCounted(uint64_t n);

    CCmComPtr<IStream> m_stream;
};
