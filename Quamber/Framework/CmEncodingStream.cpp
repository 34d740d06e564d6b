#include "Quamber/Framework/CmEncodingStream.h"

#include "Platform/Win32/CodePage.h"
#include "Quamber/Framework/CmSystemError.h"
#include "Quamber/Framework/CmTrace.h"

#include <cstring>

namespace {

constexpr ULONG kMaxRead = 1024;

bool IsHighSurrogate(WCHAR unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(WCHAR unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

LPCSTR Chars(const BYTE* bytes)
{
    return reinterpret_cast<LPCSTR>(bytes);
}

// The system's conversion of bytes that were counted as n characters; the
// two must agree, or the counting and the converter disagree about the data.
void ConvertMultiByte(UINT codePage, LPCWSTR className, const BYTE* bytes, ULONG byteCount, WCHAR* out, ULONG n,
                      LPCWSTR method)
{
    const int count = MultiByteToWideChar(codePage, 0, Chars(bytes), static_cast<int>(byteCount), nullptr, 0);
    if (count <= 0)
        CmThrowLastError();
    if (static_cast<ULONG>(count) != n) {
        TraceMessage(CM_TRACE_WARN, u"EN", className, method,
                     u"Converted char count differs from predetermined char count (%d != %u)", count, n);
        throw CCmCodeException(E_UNEXPECTED);
    }
    if (MultiByteToWideChar(codePage, 0, Chars(bytes), static_cast<int>(byteCount), out, static_cast<int>(n)) <= 0)
        CmThrowLastError();
}

} // namespace

// ---- decoder destinations ----

class CCmEncodingDecoder::Destination {
public:
    virtual ~Destination() = default;
    // Room for characters offset .. offset + n; where character offset goes.
    virtual WCHAR* Prepare(ULONG offset, ULONG n) = 0;
    virtual void Commit(ULONG offset, ULONG n) = 0;
    // The conversion failed: the destination keeps its length.
    virtual void Abandon() = 0;
};

namespace {

class StringDestination final : public CCmEncodingDecoder::Destination {
public:
    explicit StringDestination(CCmString& text) : m_text(text) {}
    WCHAR* Prepare(ULONG offset, ULONG n) override
    {
        m_previous = m_text.GetLength();
        return m_text.LockBuffer(offset + n, false) + offset;
    }
    void Commit(ULONG offset, ULONG n) override { m_text.UnlockBuffer(offset + n); }
    void Abandon() override { m_text.UnlockBuffer(m_previous); }

private:
    CCmString& m_text;
    ULONG m_previous = 0;
};

class BufferDestination final : public CCmEncodingDecoder::Destination {
public:
    explicit BufferDestination(CCmCharBuffer& buffer) : m_buffer(buffer) {}
    WCHAR* Prepare(ULONG offset, ULONG n) override
    {
        m_previous = m_buffer.GetLength();
        if (m_previous < offset + n)
            m_buffer.SetLength(offset + n);
        return m_buffer.GetWritableData() + offset;
    }
    void Commit(ULONG, ULONG) override {}
    void Abandon() override { m_buffer.SetLength(m_previous); }

private:
    CCmCharBuffer& m_buffer;
    ULONG m_previous = 0;
};

uint64_t EndOf(ULONG offset, ULONG count)
{
    return static_cast<uint64_t>(offset) + count;
}

} // namespace

// ---- decoder ----

ULONG CCmEncodingDecoder::ReadChars(CCmCharBuffer& destination, ULONG count, ULONG offset)
{
    BufferDestination target(destination);
    return Read(target, count, offset, u"ReadChars");
}

CCmCharBuffer CCmEncodingDecoder::ReadChars(ULONG count)
{
    CCmCharBuffer result;
    ReadChars(result, count, 0);
    return result;
}

ULONG CCmEncodingDecoder::ReadString(CCmString& destination, ULONG count, ULONG offset)
{
    // Characters between the end of the text and the offset would be undefined.
    if (offset > destination.GetLength())
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    StringDestination target(destination);
    return Read(target, count, offset, u"ReadString");
}

CCmString CCmEncodingDecoder::ReadString(ULONG count)
{
    CCmString result;
    ReadString(result, count, 0);
    return result;
}

ULONG CCmEncodingDecoder::Read(Destination& destination, ULONG count, ULONG offset, LPCWSTR method)
{
    ULONG read = 0;
    while (read < count) {
        if (m_strict && m_state == CM_CHAR_INVALID) {
            if (read != 0)
                return read;
            throw CCmCodeException(InvalidDataCode());
        }
        ULONG bytes = 0;
        const ULONG units = CountComplete(count - read, bytes);
        if (units == 0) {
            if (!FillMore(count - read))
                return read;
            continue;
        }
        WCHAR* out = destination.Prepare(offset, units);
        try {
            Convert(Available(), bytes, out, units, method);
        } catch (...) {
            destination.Abandon();
            throw;
        }
        destination.Commit(offset, units);
        offset += units;
        read += units;
        Consume(bytes);
    }
    return read;
}

void CCmEncodingDecoder::CheckOffset(ULONG offset) const
{
    if (offset > m_available)
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
}

void CCmEncodingDecoder::Reserve(ULONG bytes)
{
    const ULONG length = m_bytes.GetLength();
    if (bytes == 0 || EndOf(m_readPosition, m_available) + bytes <= length)
        return;
    if (EndOf(m_available, bytes) <= length) {
        BYTE* data = m_bytes.GetWritableData();
        std::memmove(data, data + m_readPosition, m_available);
    } else {
        CCmByteBuffer fresh(m_available + bytes);
        if (m_available != 0)
            std::memcpy(fresh.GetWritableData(), Available(), m_available);
        m_bytes = fresh;
    }
    m_readPosition = 0;
}

void CCmEncodingDecoder::Fill(ULONG bytes)
{
    if (EndOf(m_readPosition, m_available) + bytes > m_bytes.GetLength())
        throw CCmCodeException(E_UNEXPECTED);
    m_available += bytes;
    if (m_state == CM_CHAR_END || m_state == CM_CHAR_INCOMPLETE)
        m_state = NextState(0);
}

void CCmEncodingDecoder::Consume(ULONG bytes)
{
    if (bytes > m_available)
        throw CCmCodeException(E_UNEXPECTED);
    m_readPosition += bytes;
    m_available -= bytes;
    m_state = NextState(0);
}

// The state is judged strictly even for a lenient decoder; only a strict one
// acts on an invalid state.
ULONG CCmEncodingDecoder::NextState(ULONG offset)
{
    ULONG length = 0;
    ULONG units = 0;
    return Analyse(offset, true, length, units);
}

bool CCmEncodingDecoder::FillMore(ULONG wanted)
{
    const ULONG bytes = BytesFor(wanted);
    Reserve(bytes);
    if (!m_stream)
        throw CCmCodeException(E_POINTER);
    BYTE* data = m_bytes.GetWritableData();
    const ULONG got = m_stream->Read(data + m_readPosition + m_available, bytes);
    if (got == 0)
        return false;
    Fill(got);
    return true;
}

ULONG CCmEncodingDecoder::CountComplete(ULONG maximum, ULONG& bytes)
{
    ULONG offset = 0;
    ULONG counted = 0;
    while (counted < maximum && offset < m_available) {
        ULONG length = 0;
        ULONG units = 0;
        if (Analyse(offset, m_strict, length, units) != CM_CHAR_COMPLETE)
            break;
        counted += units;
        offset += length;
    }
    bytes = offset;
    return counted;
}

// ---- code-page decoder ----

ULONG CCmMultiByteEncodingDecoder::Analyse(ULONG offset, bool strict, ULONG& length, ULONG& units)
{
    CheckOffset(offset);
    if (offset == AvailableCount())
        return CM_CHAR_END;
    const BYTE* p = Available() + offset;
    length = 1;
    units = 1;
    if (IsDBCSLeadByteEx(m_codePage, p[0])) {
        length = 2;
        if (AvailableCount() - offset < 2)
            return CM_CHAR_INCOMPLETE;
    }
    if (strict && MultiByteToWideChar(m_codePage, MB_ERR_INVALID_CHARS, Chars(p), static_cast<int>(length), nullptr, 0) <= 0)
        return CM_CHAR_INVALID;
    return CM_CHAR_COMPLETE;
}

ULONG CCmMultiByteEncodingDecoder::BytesFor(ULONG wanted) const
{
    return wanted >= kMaxRead / 2 ? kMaxRead : 2 * wanted;
}

void CCmMultiByteEncodingDecoder::Convert(const BYTE* bytes, ULONG byteCount, WCHAR* out, ULONG n, LPCWSTR method)
{
    ConvertMultiByte(m_codePage, u"MBD", bytes, byteCount, out, n, method);
}

// ---- UTF-8 decoder ----

// The same judgement as the converter's: a well-formed sequence is one
// character (two units from four bytes); otherwise the maximal part of a
// sequence that could still have been well-formed is one replacement
// character, or invalid when strict.
ULONG CCmUtf8EncodingDecoder::Analyse(ULONG offset, bool strict, ULONG& length, ULONG& units)
{
    CheckOffset(offset);
    if (offset == AvailableCount())
        return CM_CHAR_END;
    const BYTE* p = Available() + offset;
    const ULONG rest = AvailableCount() - offset;
    const BYTE lead = p[0];
    length = 1;
    units = 1;
    if (lead < 0x80)
        return CM_CHAR_COMPLETE;
    ULONG need = 0;
    BYTE low = 0x80;
    BYTE high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0)
            low = 0xA0;   // no overlong forms
        else if (lead == 0xED)
            high = 0x9F;   // no encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;   // nothing above U+10FFFF
    }
    if (need == 0)
        return strict ? CM_CHAR_INVALID : CM_CHAR_COMPLETE;
    for (ULONG k = 1; k < need; ++k) {
        if (k >= rest)
            return CM_CHAR_INCOMPLETE;
        const BYTE min = k == 1 ? low : 0x80;
        const BYTE max = k == 1 ? high : 0xBF;
        if (p[k] < min || p[k] > max) {
            if (strict)
                return CM_CHAR_INVALID;
            length = k;
            return CM_CHAR_COMPLETE;
        }
    }
    length = need;
    units = need == 4 ? 2 : 1;
    return CM_CHAR_COMPLETE;
}

ULONG CCmUtf8EncodingDecoder::BytesFor(ULONG wanted) const
{
    return wanted >= kMaxRead / 4 ? kMaxRead : 4 * wanted;
}

void CCmUtf8EncodingDecoder::Convert(const BYTE* bytes, ULONG byteCount, WCHAR* out, ULONG n, LPCWSTR method)
{
    ConvertMultiByte(CP_UTF8, u"UTF8D", bytes, byteCount, out, n, method);
}

// ---- UTF-16 decoder ----

WCHAR CCmUtf16EncodingDecoder::UnitAt(ULONG offset) const
{
    const BYTE* p = Available() + offset;
    return m_bigEndian ? static_cast<WCHAR>(p[0] << 8 | p[1]) : static_cast<WCHAR>(p[1] << 8 | p[0]);
}

ULONG CCmUtf16EncodingDecoder::Analyse(ULONG offset, bool strict, ULONG& length, ULONG& units)
{
    CheckOffset(offset);
    if (offset == AvailableCount())
        return CM_CHAR_END;
    if (offset + 1 == AvailableCount())
        return CM_CHAR_INCOMPLETE;
    const WCHAR unit = UnitAt(offset);
    if (IsHighSurrogate(unit)) {
        length = 4;
        units = 2;
        if (offset + 3 >= AvailableCount())
            return CM_CHAR_INCOMPLETE;
        if (strict && !IsLowSurrogate(UnitAt(offset + 2)))
            return CM_CHAR_INVALID;
        return CM_CHAR_COMPLETE;
    }
    if (IsLowSurrogate(unit) && strict)
        return CM_CHAR_INVALID;
    length = 2;
    units = 1;
    return CM_CHAR_COMPLETE;
}

ULONG CCmUtf16EncodingDecoder::BytesFor(ULONG wanted) const
{
    return wanted >= kMaxRead / 2 ? kMaxRead : 2 * wanted;
}

void CCmUtf16EncodingDecoder::Convert(const BYTE* bytes, ULONG byteCount, WCHAR* out, ULONG n, LPCWSTR)
{
    if (byteCount != 2 * n)
        throw CCmCodeException(E_UNEXPECTED);
    for (ULONG i = 0; i < n; ++i) {
        const BYTE* p = bytes + 2 * i;
        out[i] = m_bigEndian ? static_cast<WCHAR>(p[0] << 8 | p[1]) : static_cast<WCHAR>(p[1] << 8 | p[0]);
    }
}

// ---- encoder ----

ICmStream& CCmEncodingEncoder::Stream() const
{
    if (!m_stream)
        throw CCmCodeException(E_POINTER);
    return *m_stream;
}

void CCmEncodingEncoder::Write(CCmCharBuffer units, ULONG start, ULONG count)
{
    const ULONG length = units.GetLength();
    if (start > length)
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    if (count > length - start)
        throw CCmCodeException(CM_E_RANGE_OUT_OF_RANGE);
    Write(units.GetData() ? units.GetData() + start : nullptr, count);
}

void CCmEncodingEncoder::Write(CCmCharBuffer units)
{
    Write(units, 0, units.GetLength());
}

void CCmEncodingEncoder::Write(CCmString text, ULONG start, ULONG count)
{
    const ULONG length = text.GetLength();
    if (start > length)
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    if (count > length - start)
        throw CCmCodeException(CM_E_RANGE_OUT_OF_RANGE);
    Write(text.c_str() + start, count);
}

void CCmEncodingEncoder::Write(CCmString text)
{
    Write(text, 0, text.GetLength());
}

void CCmEncodingEncoder::Write(const WCHAR* units, ULONG count)
{
    if (count == 0)
        return;
    if (!units)
        throw CCmCodeException(E_POINTER);
    Append(units, count);
    Flush();
    if (m_strict && m_state == CM_CHAR_INVALID)
        throw CCmCodeException(InvalidDataCode());
}

void CCmEncodingEncoder::Append(const WCHAR* units, ULONG count)
{
    const ULONG length = m_units.GetLength();
    const size_t bytes = static_cast<size_t>(count) * sizeof(WCHAR);
    if (EndOf(m_position, m_pending) + count <= length) {
        std::memcpy(m_units.GetWritableData() + m_position + m_pending, units, bytes);
    } else if (EndOf(m_pending, count) <= length) {
        WCHAR* data = m_units.GetWritableData();
        std::memmove(data, data + m_position, m_pending * sizeof(WCHAR));
        std::memcpy(data + m_pending, units, bytes);
        m_position = 0;
    } else {
        if (EndOf(m_pending, count) > CCmCharBuffer::kMaxLength)
            throw CCmCodeException(E_OUTOFMEMORY);
        CCmCharBuffer fresh(m_pending + count);
        WCHAR* data = fresh.GetWritableData();
        if (m_pending != 0)
            std::memcpy(data, m_units.GetData() + m_position, m_pending * sizeof(WCHAR));
        std::memcpy(data + m_pending, units, bytes);
        m_units = fresh;
        m_position = 0;
    }
    m_pending += count;
}

// Writes and consumes what is complete, so a second Flush writes nothing
// again.
ULONG CCmEncodingEncoder::Flush()
{
    const ULONG n = CountComplete();
    if (n == 0)
        return 0;
    Emit(m_units.GetData() + m_position, n);
    Consume(n);
    return n;
}

ULONG CCmEncodingEncoder::CountComplete()
{
    ULONG offset = 0;
    while (offset < m_pending) {
        ULONG units = 0;
        if (Analyse(offset, m_strict, units) != CM_CHAR_COMPLETE)
            break;
        offset += units;
    }
    return offset;
}

// A high surrogate that is the last pending unit waits for its low one. An
// unpaired surrogate is invalid when strict; otherwise it goes alone to the
// converter, so that text after it is not held back for ever.
ULONG CCmEncodingEncoder::Analyse(ULONG offset, bool strict, ULONG& units)
{
    if (offset == m_pending)
        return CM_CHAR_END;
    if (EndOf(m_position, offset) >= m_units.GetLength())
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    const WCHAR* data = m_units.GetData() + m_position;
    const WCHAR unit = data[offset];
    units = 1;
    if (IsHighSurrogate(unit)) {
        if (offset + 1 == m_pending)
            return CM_CHAR_INCOMPLETE;
        if (IsLowSurrogate(data[offset + 1])) {
            units = 2;
            return CM_CHAR_COMPLETE;
        }
        return strict ? CM_CHAR_INVALID : CM_CHAR_COMPLETE;
    }
    if (IsLowSurrogate(unit) && strict)
        return CM_CHAR_INVALID;
    return CM_CHAR_COMPLETE;
}

void CCmEncodingEncoder::Consume(ULONG units)
{
    if (units > m_pending)
        throw CCmCodeException(E_UNEXPECTED);
    m_position += units;
    m_pending -= units;
    m_state = NextState(0);
}

namespace {

void EmitMultiByte(ICmStream& stream, UINT codePage, const WCHAR* units, ULONG n)
{
    const int size = WideCharToMultiByte(codePage, 0, units, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        CmThrowLastError();
    CCmByteBuffer bytes(static_cast<ULONG>(size));
    auto* out = reinterpret_cast<LPSTR>(bytes.GetWritableData());
    if (WideCharToMultiByte(codePage, 0, units, static_cast<int>(n), out, size, nullptr, nullptr) <= 0)
        CmThrowLastError();
    stream.Write(bytes.GetData(), bytes.GetLength());
}

} // namespace

void CCmMultiByteEncodingEncoder::Emit(const WCHAR* units, ULONG n)
{
    EmitMultiByte(Stream(), m_codePage, units, n);
}

void CCmUtf8EncodingEncoder::Emit(const WCHAR* units, ULONG n)
{
    EmitMultiByte(Stream(), CP_UTF8, units, n);
}

void CCmUtf16EncodingEncoder::Emit(const WCHAR* units, ULONG n)
{
    ICmStream& stream = Stream();
    CCmByteBuffer bytes(2 * n);
    BYTE* out = bytes.GetWritableData();
    for (ULONG i = 0; i < n; ++i) {
        const BYTE low = static_cast<BYTE>(units[i]);
        const BYTE high = static_cast<BYTE>(units[i] >> 8);
        out[2 * i] = m_bigEndian ? high : low;
        out[2 * i + 1] = m_bigEndian ? low : high;
    }
    stream.Write(bytes.GetData(), bytes.GetLength());
}
