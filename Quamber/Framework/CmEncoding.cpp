#include "Quamber/Framework/CmEncoding.h"

#include "Platform/Win32/CodePage.h"
#include "Quamber/Framework/CmLock.h"
#include "Quamber/Framework/CmMap.h"
#include "Quamber/Framework/CmSystemError.h"

#include <climits>
#include <new>

namespace {

constexpr size_t kReplacementBytes = 10;

bool IsHighSurrogate(WCHAR unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(WCHAR unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

int Count(ULONG length)
{
    if (length > static_cast<ULONG>(INT_MAX))
        throw CCmCodeException(E_INVALIDARG);
    return static_cast<int>(length);
}

// Measures and converts text into a new buffer (lock state 1 while the
// system writes into it). usedDefault may be null.
CCmByteBuffer WideToBytes(UINT codePage, const CCmString& text, LPCSTR defaultChar, BOOL* usedDefault)
{
    const int length = Count(text.GetLength());
    const int size = WideCharToMultiByte(codePage, 0, text.c_str(), length, nullptr, 0, defaultChar, usedDefault);
    if (size <= 0)
        CmThrowLastError();
    CCmByteBuffer bytes(static_cast<ULONG>(size));
    bytes.SetLockState(CM_LOCK_LENT);
    const int written = WideCharToMultiByte(codePage, 0, text.c_str(), length,
                                            reinterpret_cast<LPSTR>(bytes.GetWritableData()), size, defaultChar,
                                            usedDefault);
    bytes.SetLockState(CM_LOCK_FREE);
    if (written <= 0)
        CmThrowLastError();
    return bytes;
}

CCmString BytesToWide(UINT codePage, const CCmByteBuffer& bytes, bool strict)
{
    if (bytes.GetLength() == 0)
        return CCmString();
    const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
    const auto* source = reinterpret_cast<LPCSTR>(bytes.GetData());
    const int length = Count(bytes.GetLength());
    const int count = MultiByteToWideChar(codePage, flags, source, length, nullptr, 0);
    if (count <= 0)
        CmThrowLastError();
    CCmString text;
    WCHAR* buffer = text.LockBuffer(static_cast<ULONG>(count), true);
    const int converted = MultiByteToWideChar(codePage, flags, source, length, buffer, count);
    if (converted <= 0) {
        const HRESULT hr = CmLastErrorResult();
        text.UnlockBuffer(0);
        throw CCmCodeException(hr);
    }
    text.UnlockBuffer(static_cast<ULONG>(converted));
    return text;
}

} // namespace

// ---- code pages ----

CCmByteBuffer CCmMultiByteEncoding::Encode(const CCmString& text, bool strict)
{
    if (text.IsEmpty())
        return CCmByteBuffer();
    BOOL usedDefault = FALSE;
    CCmByteBuffer bytes = WideToBytes(GetCodePage(), text, nullptr, strict ? &usedDefault : nullptr);
    if (strict && usedDefault)
        throw CCmCodeException(E_INVALIDARG);
    return bytes;
}

CCmByteBuffer CCmMultiByteEncoding::Encode(const CCmString& text, WCHAR replacement)
{
    if (text.IsEmpty())
        return CCmByteBuffer();
    char converted[kReplacementBytes + 1] = {};
    BOOL usedDefault = FALSE;
    if (WideCharToMultiByte(GetCodePage(), 0, &replacement, 1, converted, static_cast<int>(kReplacementBytes), nullptr,
                            &usedDefault) <= 0)
        CmThrowLastError();
    if (usedDefault)
        throw CCmCodeException(CM_E_REPLACEMENT_NOT_REPRESENTABLE);
    return WideToBytes(GetCodePage(), text, converted, nullptr);
}

CCmString CCmMultiByteEncoding::Decode(const CCmByteBuffer& bytes, bool strict)
{
    return BytesToWide(GetCodePage(), bytes, strict);
}

CCmRef<CCmEncodingDecoder> CCmMultiByteEncoding::CreateDecoder(CCmRef<ICmStream> stream)
{
    return CCmRef<CCmEncodingDecoder>(new CCmMultiByteEncodingDecoder(GetCodePage(), stream));
}

CCmRef<CCmEncodingEncoder> CCmMultiByteEncoding::CreateEncoder(CCmRef<ICmStream> stream)
{
    return CCmRef<CCmEncodingEncoder>(new CCmMultiByteEncodingEncoder(GetCodePage(), stream));
}

// ---- UTF-8 ----

CCmByteBuffer CCmUtf8Encoding::Encode(const CCmString& text, bool)
{
    if (text.IsEmpty())
        return CCmByteBuffer();
    return WideToBytes(CP_UTF8, text, nullptr, nullptr);
}

CCmByteBuffer CCmUtf8Encoding::Encode(const CCmString& text, WCHAR)
{
    return Encode(text, false);
}

CCmString CCmUtf8Encoding::Decode(const CCmByteBuffer& bytes, bool strict)
{
    return BytesToWide(CP_UTF8, bytes, strict);
}

CCmRef<CCmEncodingDecoder> CCmUtf8Encoding::CreateDecoder(CCmRef<ICmStream> stream)
{
    return CCmRef<CCmEncodingDecoder>(new CCmUtf8EncodingDecoder(stream));
}

CCmRef<CCmEncodingEncoder> CCmUtf8Encoding::CreateEncoder(CCmRef<ICmStream> stream)
{
    return CCmRef<CCmEncodingEncoder>(new CCmUtf8EncodingEncoder(stream));
}

// ---- UTF-16 ----

void CCmUtf16Encoding::Validate(const CCmString& text)
{
    const WCHAR* units = text.c_str();
    const ULONG length = text.GetLength();
    for (ULONG i = 0; i < length; ++i) {
        if (IsHighSurrogate(units[i])) {
            if (i + 1 == length || !IsLowSurrogate(units[i + 1]))
                throw CCmCodeException(CM_E_INVALID_UTF16_DATA);
            ++i;
        } else if (IsLowSurrogate(units[i])) {
            throw CCmCodeException(CM_E_INVALID_UTF16_DATA);
        }
    }
}

CCmByteBuffer CCmUtf16Encoding::Encode(const CCmString& text, bool strict)
{
    if (text.IsEmpty())
        return CCmByteBuffer();
    if (strict)
        Validate(text);
    CCmByteBuffer bytes;
    bytes.SetUtf16Text(text, m_bigEndian);
    return bytes;
}

CCmByteBuffer CCmUtf16Encoding::Encode(const CCmString& text, WCHAR replacement)
{
    if (text.IsEmpty())
        return CCmByteBuffer();
    const WCHAR* units = text.c_str();
    const ULONG length = text.GetLength();
    CCmString result;
    WCHAR* out = result.LockBuffer(length, true);
    ULONG written = 0;
    for (ULONG i = 0; i < length; ++i) {
        if (IsHighSurrogate(units[i]) && i + 1 < length && IsLowSurrogate(units[i + 1])) {
            out[written++] = units[i];
            out[written++] = units[++i];
        } else if (IsHighSurrogate(units[i]) || IsLowSurrogate(units[i])) {
            out[written++] = replacement;
        } else {
            out[written++] = units[i];
        }
    }
    result.UnlockBuffer(written);
    CCmByteBuffer bytes;
    bytes.SetUtf16Text(result, m_bigEndian);
    return bytes;
}

CCmString CCmUtf16Encoding::Decode(const CCmByteBuffer& bytes, bool strict)
{
    if (bytes.GetLength() == 0)
        return CCmString();
    if (bytes.GetLength() % 2 != 0)
        throw CCmCodeException(CM_E_RANGE_OUT_OF_RANGE);
    CCmString text = bytes.ToUtf16Text(m_bigEndian);
    if (strict)
        Validate(text);
    return text;
}

CCmRef<CCmEncodingDecoder> CCmUtf16Encoding::CreateDecoder(CCmRef<ICmStream> stream)
{
    return CCmRef<CCmEncodingDecoder>(new CCmUtf16EncodingDecoder(m_bigEndian, stream));
}

CCmRef<CCmEncodingEncoder> CCmUtf16Encoding::CreateEncoder(CCmRef<ICmStream> stream)
{
    return CCmRef<CCmEncodingEncoder>(new CCmUtf16EncodingEncoder(m_bigEndian, stream));
}

// ---- the registry ----

namespace {

using EncodingMap = CCmMap<USHORT, CCmRef<CCmEncoding>>;

CCmProcessLock& RegistryLock()
{
    static CCmProcessLock* lock = new CCmProcessLock;
    return *lock;
}

// Under RegistryLock(); null before initialisation and after termination.
EncodingMap* g_encodings = nullptr;

} // namespace

void CCmEncoding::Register(CCmRef<CCmEncoding> encoding)
{
    CCmProcessLockGuard guard(RegistryLock());
    if (!g_encodings || !encoding)
        throw CCmCodeException(E_POINTER);
    g_encodings->SetAt(encoding->GetCodePage(), encoding);
}

CCmRef<CCmEncoding> CCmEncoding::GetEncoding(UINT codePage)
{
    CCmRef<CCmEncoding> encoding;
    {
        CCmProcessLockGuard guard(RegistryLock());
        if (!g_encodings)
            throw CCmCodeException(E_POINTER);
        if (codePage > 0xFFFF || !g_encodings->Lookup(static_cast<USHORT>(codePage), encoding))
            throw CCmCodeException(CM_E_NO_CURRENT_ELEMENT);
    }
    return encoding;
}

void CmEncodingRegistryInit()
{
    CCmProcessLockGuard guard(RegistryLock());
    if (g_encodings)
        return;
    try {
        g_encodings = new EncodingMap(EncodingMap::kDefaultBucketCount);
    } catch (...) {
        // The registry stays absent; every later call reports E_POINTER.
    }
}

void CmEncodingRegistryTerm()
{
    CCmProcessLockGuard guard(RegistryLock());
    if (!g_encodings)
        return;
    try {
        g_encodings->RemoveAll();
    } catch (const CCmException&) {
        return;
    }
    delete g_encodings;
    g_encodings = nullptr;
}

void CmRegisterCodePageEncodings()
{
    static const USHORT kCodePages[] = {874,   932,   936,   949,   950,   1250,  1251,  1252,  1253,
                                        1254,  1255,  1256,  1257,  1258,  437,   720,   737,   775,
                                        850,   852,   855,   857,   858,   862,   866,   28591, 28592,
                                        28593, 28594, 28595, 28596, 28598, 28599, 28605};
    static_assert(sizeof(kCodePages) / sizeof(kCodePages[0]) == 34);
    CCmEncoding::Register(new CCmUtf8Encoding);
    CCmEncoding::Register(new CCmUtf16Encoding(false));
    CCmEncoding::Register(new CCmUtf16Encoding(true));
    for (USHORT codePage : kCodePages)
        CCmEncoding::Register(new CCmMultiByteEncoding(codePage));
}
