// Stream decoders and encoders: text read from or written to an ICmStream
// in one character set (a Windows code page, UTF-8, or UTF-16 in either byte
// order), piece by piece. A character is never split: bytes that do not yet
// form a whole character stay in the decoder until more arrive, and code
// units that do not yet form a whole character (a high surrogate waiting for
// its low one) stay in the encoder until the rest is written.
//
// What a decoder counts before converting is what the converter produces:
// strict, invalid data is refused (overlong and surrogate UTF-8 forms, bad
// trail bytes, unpaired surrogates); lenient, each invalid piece counts as
// the one replacement character the converter makes of it.
//
// Created by the encodings (CmEncoding.h): CCmEncoding::CreateDecoder and
// CreateEncoder.
#pragma once

#include "Quamber/Framework/CmBuffer.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmStream.h"
#include "Quamber/Framework/CmString.h"

// States of the next character.
inline constexpr ULONG CM_CHAR_END = 0;
inline constexpr ULONG CM_CHAR_COMPLETE = 1;
inline constexpr ULONG CM_CHAR_INCOMPLETE = 2;
inline constexpr ULONG CM_CHAR_INVALID = 3;

class CCmEncodingDecoder : public CCmObject {
public:
    // A count meaning "every character up to the end of the stream".
    static constexpr ULONG kAll = 0xFFFFFFFFu;

    // Strict: invalid data is an error (the kind's invalid-data code) once the
    // characters before it have been delivered.
    void SetStrict(bool strict) { m_strict = strict; }

    // Reads up to count characters and stores them from offset on (the
    // destination grows to offset + characters read when it is shorter; a
    // string's text after the offset is replaced). Returns the characters
    // read, fewer than count only at the end of the stream or before invalid
    // data; a surrogate pair is never split, so the last character may make it
    // one unit more. A string offset beyond its length:
    // CM_E_INDEX_OUT_OF_RANGE.
    ULONG ReadChars(CCmCharBuffer& destination, ULONG count, ULONG offset);
    ULONG ReadChars(CCmCharBuffer& destination, ULONG offset) { return ReadChars(destination, kAll, offset); }
    CCmCharBuffer ReadChars(ULONG count = kAll);
    ULONG ReadString(CCmString& destination, ULONG count, ULONG offset);
    ULONG ReadString(CCmString& destination, ULONG offset) { return ReadString(destination, kAll, offset); }
    CCmString ReadString(ULONG count = kAll);

protected:
    explicit CCmEncodingDecoder(CCmRef<ICmStream> stream) : m_stream(stream) {}

    // The state of the character at offset (from the read position); its
    // bytes in length and its UTF-16 units in units.
    virtual ULONG Analyse(ULONG offset, bool strict, ULONG& length, ULONG& units) = 0;
    // Bytes to read for w characters wanted.
    virtual ULONG BytesFor(ULONG wanted) const = 0;
    virtual HRESULT InvalidDataCode() const = 0;
    // Converts bytes that form exactly n characters (as counted) into out.
    virtual void Convert(const BYTE* bytes, ULONG byteCount, WCHAR* out, ULONG n, LPCWSTR method) = 0;

    // The bytes not yet converted, and how many there are.
    const BYTE* Available() const { return m_bytes.GetData() + m_readPosition; }
    ULONG AvailableCount() const { return m_available; }
    // CM_E_INDEX_OUT_OF_RANGE for an offset beyond the bytes held.
    void CheckOffset(ULONG offset) const;

public:
    // Where read characters go (a character buffer or a string).
    class Destination;

private:
    ULONG Read(Destination& destination, ULONG count, ULONG offset, LPCWSTR method);
    void Reserve(ULONG bytes);
    void Fill(ULONG bytes);
    void Consume(ULONG bytes);
    ULONG NextState(ULONG offset);
    bool FillMore(ULONG wanted);
    // UTF-16 units of the complete characters available (at most maximum,
    // or one more for a final surrogate pair) and their bytes.
    ULONG CountComplete(ULONG maximum, ULONG& bytes);

    bool m_strict = false;
    CCmRef<ICmStream> m_stream;
    ULONG m_state = CM_CHAR_END;
    CCmByteBuffer m_bytes;
    ULONG m_readPosition = 0;
    ULONG m_available = 0;
};

class CCmMultiByteEncodingDecoder : public CCmEncodingDecoder {
public:
    CCmMultiByteEncodingDecoder(USHORT codePage, CCmRef<ICmStream> stream)
        : CCmEncodingDecoder(stream), m_codePage(codePage)
    {
    }

protected:
    ULONG Analyse(ULONG offset, bool strict, ULONG& length, ULONG& units) override;
    ULONG BytesFor(ULONG wanted) const override;
    HRESULT InvalidDataCode() const override { return CM_E_INVALID_MULTIBYTE_DATA; }
    void Convert(const BYTE* bytes, ULONG byteCount, WCHAR* out, ULONG n, LPCWSTR method) override;

private:
    USHORT m_codePage;
};

class CCmUtf8EncodingDecoder : public CCmEncodingDecoder {
public:
    explicit CCmUtf8EncodingDecoder(CCmRef<ICmStream> stream) : CCmEncodingDecoder(stream) {}

protected:
    ULONG Analyse(ULONG offset, bool strict, ULONG& length, ULONG& units) override;
    ULONG BytesFor(ULONG wanted) const override;
    HRESULT InvalidDataCode() const override { return CM_E_INVALID_UTF8_DATA; }
    void Convert(const BYTE* bytes, ULONG byteCount, WCHAR* out, ULONG n, LPCWSTR method) override;
};

class CCmUtf16EncodingDecoder : public CCmEncodingDecoder {
public:
    CCmUtf16EncodingDecoder(bool bigEndian, CCmRef<ICmStream> stream)
        : CCmEncodingDecoder(stream), m_bigEndian(bigEndian)
    {
    }

protected:
    ULONG Analyse(ULONG offset, bool strict, ULONG& length, ULONG& units) override;
    ULONG BytesFor(ULONG wanted) const override;
    HRESULT InvalidDataCode() const override { return CM_E_INVALID_UTF16_DATA; }
    void Convert(const BYTE* bytes, ULONG byteCount, WCHAR* out, ULONG n, LPCWSTR method) override;

private:
    WCHAR UnitAt(ULONG offset) const;

    bool m_bigEndian;
};

class CCmEncodingEncoder : public CCmObject {
public:
    // Strict: text that is invalid UTF-16 (an unpaired surrogate) is refused
    // with the kind's invalid-data code; it stays pending, everything before
    // it is written. Not strict: an unpaired surrogate is written as the
    // converter writes it (UTF-16 passes it through, the others substitute).
    void SetStrict(bool strict) { m_strict = strict; }

    // start beyond the length: CM_E_INDEX_OUT_OF_RANGE; start + count beyond
    // it: CM_E_RANGE_OUT_OF_RANGE.
    void Write(CCmCharBuffer units, ULONG start, ULONG count);
    void Write(CCmCharBuffer units);
    void Write(CCmString text, ULONG start, ULONG count);
    void Write(CCmString text);
    void Write(const WCHAR* units, ULONG count);

    // Writes every complete character pending; returns its units.
    ULONG Flush();

    // Units still pending (an incomplete or refused character and the rest).
    ULONG GetPendingCount() const { return m_pending; }

protected:
    explicit CCmEncodingEncoder(CCmRef<ICmStream> stream) : m_stream(stream) {}

    virtual HRESULT InvalidDataCode() const = 0;
    // Converts n units and writes them to the stream.
    virtual void Emit(const WCHAR* units, ULONG n) = 0;

    ICmStream& Stream() const;

private:
    ULONG CountComplete();
    ULONG Analyse(ULONG offset, bool strict, ULONG& units);
    ULONG NextState(ULONG offset) { ULONG u = 0; return Analyse(offset, true, u); }
    void Consume(ULONG units);
    void Append(const WCHAR* units, ULONG count);

    bool m_strict = false;
    CCmRef<ICmStream> m_stream;
    ULONG m_state = CM_CHAR_END;
    CCmCharBuffer m_units;
    ULONG m_position = 0;
    ULONG m_pending = 0;
};

class CCmMultiByteEncodingEncoder : public CCmEncodingEncoder {
public:
    CCmMultiByteEncodingEncoder(USHORT codePage, CCmRef<ICmStream> stream)
        : CCmEncodingEncoder(stream), m_codePage(codePage)
    {
    }

protected:
    HRESULT InvalidDataCode() const override { return CM_E_INVALID_MULTIBYTE_DATA; }
    void Emit(const WCHAR* units, ULONG n) override;

private:
    USHORT m_codePage;
};

class CCmUtf8EncodingEncoder : public CCmEncodingEncoder {
public:
    explicit CCmUtf8EncodingEncoder(CCmRef<ICmStream> stream) : CCmEncodingEncoder(stream) {}

protected:
    HRESULT InvalidDataCode() const override { return CM_E_INVALID_UTF8_DATA; }
    void Emit(const WCHAR* units, ULONG n) override;
};

class CCmUtf16EncodingEncoder : public CCmEncodingEncoder {
public:
    CCmUtf16EncodingEncoder(bool bigEndian, CCmRef<ICmStream> stream)
        : CCmEncodingEncoder(stream), m_bigEndian(bigEndian)
    {
    }

protected:
    HRESULT InvalidDataCode() const override { return CM_E_INVALID_UTF16_DATA; }
    void Emit(const WCHAR* units, ULONG n) override;

private:
    bool m_bigEndian;
};
