// Byte streams: ISequentialStream, IStream and memory streams over a global
// memory block (CreateStreamOnHGlobal).
#pragma once

#include "Platform/Com/ComBase.h"
#include "Platform/Com/GlobalMemory.h"
#include "Platform/Win32/Win32Types.h"

inline constexpr DWORD STREAM_SEEK_SET = 0;
inline constexpr DWORD STREAM_SEEK_CUR = 1;
inline constexpr DWORD STREAM_SEEK_END = 2;

inline constexpr DWORD STGTY_STORAGE = 1;
inline constexpr DWORD STGTY_STREAM = 2;

inline constexpr DWORD STATFLAG_DEFAULT = 0;
inline constexpr DWORD STATFLAG_NONAME = 1;
inline constexpr DWORD STATFLAG_NOOPEN = 2;

inline constexpr DWORD STGC_DEFAULT = 0;
inline constexpr DWORD STGM_READWRITE = 0x00000002;

inline constexpr DWORD LOCK_WRITE = 1;
inline constexpr DWORD LOCK_EXCLUSIVE = 2;
inline constexpr DWORD LOCK_ONLYONCE = 4;

struct STATSTG {
    LPOLESTR pwcsName;   // CoTaskMemAlloc'd when returned; null for memory streams
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

struct ISequentialStream : IUnknown {
    PB_COM_INTERFACE(ISequentialStream, IUnknown,
                     0x0c733a30, 0x2a1c, 0x11ce, 0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3a)
    // S_OK also when fewer bytes than asked are left (0 at the end).
    virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
};
inline constexpr const IID& IID_ISequentialStream = ISequentialStream::Iid;

struct IStream : ISequentialStream {
    PB_COM_INTERFACE(IStream, ISequentialStream,
                     0x0000000c, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
    virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) = 0;
    virtual HRESULT SetSize(ULARGE_INTEGER newSize) = 0;
    virtual HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) = 0;
    virtual HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) = 0;
    virtual HRESULT Stat(STATSTG* statstg, DWORD statFlag) = 0;
    virtual HRESULT Clone(IStream** clone) = 0;
};
inline constexpr const IID& IID_IStream = IStream::Iid;

// A stream over a global memory block (null: a new empty movable block).
// The stream's size starts as GlobalSize(block). Reads past the end give
// fewer bytes (S_OK); writes grow the block (the gap of a write beyond the
// end is zeroed); positions may lie beyond the end; a seek to a negative or
// above-4-GB position gives STG_E_INVALIDFUNCTION; sizes are limited to
// 0xFFFFFFFF bytes (STG_E_MEDIUMFULL). Commit and Revert do nothing, region
// locks are not supported (STG_E_INVALIDFUNCTION). Clones share the block
// and size, each with its own position. With deleteOnRelease the block is
// freed when the last stream on it goes. Streams may be used from any
// thread (one lock per block).
HRESULT CreateStreamOnHGlobal(HGLOBAL block, BOOL deleteOnRelease, IStream** stream);
// The block under a stream made by CreateStreamOnHGlobal; E_INVALIDARG for
// any other stream.
HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* block);
