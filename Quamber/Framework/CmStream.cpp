#include "Quamber/Framework/CmStream.h"

#include "Platform/Win32/CodePage.h"
#include "Quamber/Framework/CmSystemError.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace {

// Largest piece a counted read takes at once.
constexpr ULONG kReadPiece = 64 * 1024;

} // namespace

// ---- CCmComStream ----

IStream* CCmComStream::Stream() const
{
    if (!m_stream)
        throw CCmCodeException(E_POINTER);
    return m_stream.Get();
}

ULONG CCmComStream::Read(void* destination, ULONG n)
{
    if (n == 0)
        return 0;
    ULONG read = 0;
    CmThrowIfFailed(Stream()->Read(destination, n, &read));
    return read;
}

void CCmComStream::Write(const void* source, ULONG n)
{
    if (n == 0)
        return;
    ULONG written = 0;
    CmThrowIfFailed(Stream()->Write(source, n, &written));
    if (written < n)
        throw CCmCodeException(CM_E_SHORT_WRITE);
}

ULONGLONG CCmComStream::Seek(LONGLONG offset, DWORD origin)
{
    LARGE_INTEGER move;
    move.QuadPart = offset;
    ULARGE_INTEGER position;
    position.QuadPart = 0;
    CmThrowIfFailed(Stream()->Seek(move, origin, &position));
    return position.QuadPart;
}

void CCmComStream::SeekFromStart(LONGLONG offset)
{
    Seek(offset, STREAM_SEEK_SET);
}

void CCmComStream::SeekFromCurrent(LONGLONG offset)
{
    Seek(offset, STREAM_SEEK_CUR);
}

void CCmComStream::SeekFromEnd(LONGLONG offset)
{
    Seek(offset, STREAM_SEEK_END);
}

ULONGLONG CCmComStream::GetPosition()
{
    return Seek(0, STREAM_SEEK_CUR);
}

void CCmComStream::SetPosition(ULONGLONG position)
{
    SeekFromStart(static_cast<LONGLONG>(position));
}

ULONGLONG CCmComStream::GetSize()
{
    const ULONGLONG position = GetPosition();
    const ULONGLONG size = Seek(0, STREAM_SEEK_END);
    SeekFromStart(static_cast<LONGLONG>(position));
    return size;
}

// ---- CCmMemoryStream ----

void CCmMemoryStream::Create(CCmByteBuffer bytes)
{
    const ULONG length = bytes.GetLength();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, length);
    if (!block)
        CmThrowLastError();
    IStream* stream = nullptr;
    try {
        if (length != 0) {
            void* memory = GlobalLock(block);
            if (!memory)
                CmThrowLastError();
            std::memcpy(memory, bytes.GetData(), length);
            GlobalUnlock(block);
        }
        CmThrowIfFailed(CreateStreamOnHGlobal(block, TRUE, &stream));
    } catch (...) {
        GlobalFree(block);
        throw;
    }
    SetStream(stream);
    stream->Release();
}

// ---- CcmnStream ----

IStream* CcmnStream::Stream() const
{
    if (!m_stream)
        throw CCmCodeException(E_POINTER);
    return m_stream.Get();
}

void CcmnStream::Read(ULONG n, void* destination)
{
    ULONG read = 0;
    CmThrowIfFailed(Stream()->Read(destination, n, &read));
    if (read < n)
        throw CCmCodeException(E_FAIL);
}

void CcmnStream::Write(ULONG n, const void* source)
{
    if (n == 0)
        return;
    ULONG written = 0;
    CmThrowIfFailed(Stream()->Write(source, n, &written));
    if (written < n)
        throw CCmCodeException(E_FAIL);
}

bool CcmnStream::ReadBool()
{
    BYTE value = 0;
    Read(1, &value);
    return value != 0;
}

void CcmnStream::WriteBool(bool value)
{
    const BYTE byte = value ? 1 : 0;
    Write(1, &byte);
}

ULONG CcmnStream::ReadULong()
{
    BYTE bytes[4] = {};
    Read(4, bytes);
    return static_cast<ULONG>(bytes[0]) | static_cast<ULONG>(bytes[1]) << 8 | static_cast<ULONG>(bytes[2]) << 16 |
           static_cast<ULONG>(bytes[3]) << 24;
}

void CcmnStream::WriteULong(ULONG value)
{
    const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                           static_cast<BYTE>(value >> 24)};
    Write(4, bytes);
}

// The count comes from stored data that may be damaged or hostile: memory
// grows only with bytes actually read, so an absurd count ends in E_FAIL at
// the end of the stream.
CCmByteBuffer CcmnStream::ReadCounted(uint64_t n)
{
    if (n > CCmByteBuffer::kMaxLength)
        throw CCmCodeException(E_FAIL);
    std::vector<BYTE> bytes;
    while (bytes.size() < n) {
        const ULONG piece = static_cast<ULONG>(std::min<uint64_t>(kReadPiece, n - bytes.size()));
        const size_t at = bytes.size();
        bytes.resize(at + piece);
        Read(piece, bytes.data() + at);
    }
    CCmByteBuffer buffer;
    buffer.Assign(bytes.data(), static_cast<ULONG>(bytes.size()));
    return buffer;
}

CCmString CcmnStream::ReadString(UINT codePage)
{
    const ULONG n = ReadULong();
    if (n == 0)
        return CCmString();
    if (n > static_cast<ULONG>(INT_MAX))
        throw CCmCodeException(E_FAIL);
    const CCmByteBuffer bytes = ReadCounted(n);
    const auto* text = reinterpret_cast<LPCSTR>(bytes.GetData());
    const int count = MultiByteToWideChar(codePage, 0, text, static_cast<int>(n), nullptr, 0);
    if (count <= 0)
        CmThrowLastError();
    CCmString result;
    WCHAR* buffer = result.LockBuffer(static_cast<ULONG>(count), true);
    const int converted = MultiByteToWideChar(codePage, 0, text, static_cast<int>(n), buffer, count);
    if (converted <= 0) {
        const HRESULT hr = CmLastErrorResult();
        result.UnlockBuffer(0);
        throw CCmCodeException(hr);
    }
    result.UnlockBuffer(static_cast<ULONG>(converted));
    return result;
}

CCmString CcmnStream::ReadWideString()
{
    const ULONG n = ReadULong();
    if (n == 0)
        return CCmString();
    if (n > CCmString::kMaxLength)
        throw CCmCodeException(E_FAIL);
    const CCmByteBuffer bytes = ReadCounted(2 * static_cast<uint64_t>(n));
    CCmString result;
    WCHAR* buffer = result.LockBuffer(n, true);
    for (ULONG i = 0; i < n; ++i)
        buffer[i] = static_cast<WCHAR>(bytes.GetData()[2 * i] | bytes.GetData()[2 * i + 1] << 8);
    result.UnlockBuffer(n);
    return result;
}

void CcmnStream::WriteWideString(CCmString text)
{
    const ULONG n = text.GetLength();
    WriteULong(n);
    std::vector<BYTE> bytes(2 * static_cast<size_t>(n));
    for (ULONG i = 0; i < n; ++i) {
        bytes[2 * i] = static_cast<BYTE>(text.c_str()[i]);
        bytes[2 * i + 1] = static_cast<BYTE>(text.c_str()[i] >> 8);
    }
    Write(static_cast<ULONG>(bytes.size()), bytes.data());
}
