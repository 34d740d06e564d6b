// Encodings: conversion between the framework's UTF-16 text and the bytes of
// one character set, whole texts at once (Encode, Decode) or piece by piece
// through stream decoders and encoders (CmEncodingStream.h). Three kinds:
// Windows code pages, UTF-8 (65001) and UTF-16 (1200 little-endian, 1201
// big-endian, no byte-order mark).
//
// Every encoding lives in one process-wide registry keyed by code page,
// filled by the toolkit's initialisation (CmToolkit.h); GetEncoding looks one
// up. Strict conversions refuse text the character set cannot represent and
// bytes that are not valid in it; lenient ones replace them.
#pragma once

#include "Quamber/Framework/CmBuffer.h"
#include "Quamber/Framework/CmEncodingStream.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmStream.h"
#include "Quamber/Framework/CmString.h"

class CCmEncoding : public CCmObject {
public:
    USHORT GetCodePage() const { return static_cast<USHORT>(m_codePage); }

    // Every character the set lacks becomes the replacement, which must be
    // representable itself (else CM_E_REPLACEMENT_NOT_REPRESENTABLE, for a
    // text that is not empty).
    virtual CCmByteBuffer Encode(const CCmString& text, WCHAR replacement) = 0;
    virtual CCmByteBuffer Encode(const CCmString& text, bool strict) = 0;
    virtual CCmString Decode(const CCmByteBuffer& bytes, bool strict) = 0;
    virtual CCmRef<CCmEncodingDecoder> CreateDecoder(CCmRef<ICmStream> stream) = 0;
    virtual CCmRef<CCmEncodingEncoder> CreateEncoder(CCmRef<ICmStream> stream) = 0;

    // Stores the encoding under its code page, replacing an earlier one. No
    // registry (before initialisation, after termination) or no encoding:
    // E_POINTER.
    static void Register(CCmRef<CCmEncoding> encoding);
    // The encoding of a code page: CM_E_NO_CURRENT_ELEMENT when none is
    // registered; E_POINTER without a registry.
    static CCmRef<CCmEncoding> GetEncoding(UINT codePage);

protected:
    explicit CCmEncoding(USHORT codePage) : m_codePage(codePage) {}

private:
    ULONG m_codePage;
};

// A Windows code page through the system's conversion. Failures of the system
// are thrown as HRESULT_FROM_WIN32 of its error.
class CCmMultiByteEncoding : public CCmEncoding {
public:
    explicit CCmMultiByteEncoding(USHORT codePage) : CCmEncoding(codePage) {}

    CCmByteBuffer Encode(const CCmString& text, WCHAR replacement) override;
    // Strict: a character the page lacks throws E_INVALIDARG; lenient it
    // becomes the page's default character.
    CCmByteBuffer Encode(const CCmString& text, bool strict) override;
    CCmString Decode(const CCmByteBuffer& bytes, bool strict) override;
    CCmRef<CCmEncodingDecoder> CreateDecoder(CCmRef<ICmStream> stream) override;
    CCmRef<CCmEncodingEncoder> CreateEncoder(CCmRef<ICmStream> stream) override;
};

// UTF-8: encoding never fails (an unpaired surrogate becomes U+FFFD; the
// replacement and the strict flag are not used); strict decoding refuses
// invalid bytes.
class CCmUtf8Encoding : public CCmEncoding {
public:
    CCmUtf8Encoding() : CCmEncoding(65001) {}

    CCmByteBuffer Encode(const CCmString& text, WCHAR replacement) override;
    CCmByteBuffer Encode(const CCmString& text, bool strict) override;
    CCmString Decode(const CCmByteBuffer& bytes, bool strict) override;
    CCmRef<CCmEncodingDecoder> CreateDecoder(CCmRef<ICmStream> stream) override;
    CCmRef<CCmEncodingEncoder> CreateEncoder(CCmRef<ICmStream> stream) override;
};

class CCmUtf16Encoding : public CCmEncoding {
public:
    explicit CCmUtf16Encoding(bool bigEndian) : CCmEncoding(bigEndian ? 1201 : 1200), m_bigEndian(bigEndian) {}

    // Pairs are kept, every unpaired surrogate becomes the replacement.
    CCmByteBuffer Encode(const CCmString& text, WCHAR replacement) override;
    CCmByteBuffer Encode(const CCmString& text, bool strict) override;
    // An odd byte count: CM_E_RANGE_OUT_OF_RANGE.
    CCmString Decode(const CCmByteBuffer& bytes, bool strict) override;
    CCmRef<CCmEncodingDecoder> CreateDecoder(CCmRef<ICmStream> stream) override;
    CCmRef<CCmEncodingEncoder> CreateEncoder(CCmRef<ICmStream> stream) override;

    // Every high surrogate followed by a low one and every low one after a
    // high one, else CM_E_INVALID_UTF16_DATA.
    static void Validate(const CCmString& text);

private:
    bool m_bigEndian;
};

void CmEncodingRegistryInit();
void CmEncodingRegistryTerm();
// UTF-8, UTF-16 (1200, 1201) and the 34 code pages of the DTM.
void CmRegisterCodePageEncodings();
