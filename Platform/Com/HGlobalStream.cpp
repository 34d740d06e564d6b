#include "Platform/Base/LastError.h"
#include "Platform/Com/ComObject.h"
#include "Platform/Com/Stream.h"
#include "Platform/Com/detail/ComAlloc.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr uint64_t kMaxSize = 0xFFFFFFFFu;
constexpr ULONG kCopyChunk = 64 * 1024;

// The block and size that a stream and its clones share.
class Storage {
public:
    Storage(HGLOBAL block, uint64_t size) : block_(block), size_(size) {}
    ~Storage()
    {
        if (deleteOnRelease_)
            GlobalFree(block_);
    }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    HGLOBAL Block() const { return block_; }
    void SetDeleteOnRelease(bool on) { deleteOnRelease_ = on; }

    uint64_t Size()
    {
        std::lock_guard lock(mutex_);
        return size_;
    }

    // Copies up to cb bytes from `position`; returns the count.
    ULONG Read(uint64_t position, void* pv, ULONG cb)
    {
        std::lock_guard lock(mutex_);
        if (position >= size_ || cb == 0)
            return 0;
        const ULONG n = static_cast<ULONG>(std::min<uint64_t>(cb, size_ - position));
        void* data = GlobalLock(block_);
        if (!data)
            return 0;
        std::memcpy(pv, static_cast<const char*>(data) + position, n);
        GlobalUnlock(block_);
        return n;
    }

    HRESULT Write(uint64_t position, const void* pv, ULONG cb)
    {
        std::lock_guard lock(mutex_);
        if (position + cb > kMaxSize)
            return STG_E_MEDIUMFULL;
        if (position + cb > size_) {
            const HRESULT hr = ResizeLocked(position + cb);
            if (FAILED(hr))
                return hr;
        }
        void* data = GlobalLock(block_);
        if (!data)
            return STG_E_MEDIUMFULL;
        std::memcpy(static_cast<char*>(data) + position, pv, cb);
        GlobalUnlock(block_);
        return S_OK;
    }

    HRESULT Resize(uint64_t size)
    {
        if (size > kMaxSize)
            return STG_E_MEDIUMFULL;
        std::lock_guard lock(mutex_);
        return ResizeLocked(size);
    }

private:
    HRESULT ResizeLocked(uint64_t size)
    {
        if (size == size_)
            return S_OK;
        if (!GlobalReAlloc(block_, static_cast<SIZE_T>(size), GMEM_MOVEABLE))
            return STG_E_MEDIUMFULL;
        size_ = size;
        return S_OK;
    }

    std::mutex mutex_;
    HGLOBAL block_;
    bool deleteOnRelease_ = false;
    uint64_t size_;
};

class HGlobalStream final : public plat::com::ComObject<IStream> {
public:
    HGlobalStream(std::shared_ptr<Storage> storage, uint64_t position)
        : storage_(std::move(storage)), position_(position) {}

    HGLOBAL Block() const { return storage_->Block(); }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        if (!pv)
            return STG_E_INVALIDPOINTER;
        std::lock_guard lock(positionMutex_);
        const ULONG n = storage_->Read(position_, pv, cb);
        position_ += n;
        if (pcbRead)
            *pcbRead = n;
        return S_OK;
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        if (pcbWritten)
            *pcbWritten = 0;
        if (!pv)
            return STG_E_INVALIDPOINTER;
        if (cb == 0)
            return S_OK;
        std::lock_guard lock(positionMutex_);
        const HRESULT hr = storage_->Write(position_, pv, cb);
        if (FAILED(hr))
            return hr;
        position_ += cb;
        if (pcbWritten)
            *pcbWritten = cb;
        return S_OK;
    }

    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override
    {
        std::lock_guard lock(positionMutex_);
        int64_t base = 0;
        switch (origin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = static_cast<int64_t>(position_); break;
        case STREAM_SEEK_END: base = static_cast<int64_t>(storage_->Size()); break;
        default: return STG_E_INVALIDFUNCTION;
        }
        // base is at most 2^32, so the sum cannot overflow unless move is extreme.
        if ((move.QuadPart > 0 && base > INT64_MAX - move.QuadPart))
            return STG_E_INVALIDFUNCTION;
        const int64_t target = base + move.QuadPart;
        if (target < 0 || static_cast<uint64_t>(target) > kMaxSize)
            return STG_E_INVALIDFUNCTION;
        position_ = static_cast<uint64_t>(target);
        if (newPosition)
            newPosition->QuadPart = position_;
        return S_OK;
    }

    HRESULT SetSize(ULARGE_INTEGER newSize) override { return storage_->Resize(newSize.QuadPart); }

    HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override
    {
        if (pcbRead)
            pcbRead->QuadPart = 0;
        if (pcbWritten)
            pcbWritten->QuadPart = 0;
        if (!target)
            return STG_E_INVALIDPOINTER;
        std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(cb.QuadPart, kCopyChunk)));
        uint64_t totalRead = 0;
        uint64_t totalWritten = 0;
        HRESULT hr = S_OK;
        while (totalRead < cb.QuadPart) {
            const ULONG want = static_cast<ULONG>(std::min<uint64_t>(cb.QuadPart - totalRead, kCopyChunk));
            ULONG got = 0;
            Read(buffer.data(), want, &got);   // the lock is not held across target->Write
            if (got == 0)
                break;
            totalRead += got;
            ULONG written = 0;
            hr = target->Write(buffer.data(), got, &written);
            totalWritten += written;
            if (FAILED(hr) || written < got)
                break;
        }
        if (pcbRead)
            pcbRead->QuadPart = totalRead;
        if (pcbWritten)
            pcbWritten->QuadPart = totalWritten;
        return hr;
    }

    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

    HRESULT Stat(STATSTG* statstg, DWORD statFlag) override
    {
        if (!statstg)
            return STG_E_INVALIDPOINTER;
        if (statFlag & ~(STATFLAG_NONAME | STATFLAG_NOOPEN))
            return STG_E_INVALIDFLAG;
        std::memset(statstg, 0, sizeof(*statstg));
        statstg->type = STGTY_STREAM;
        statstg->cbSize.QuadPart = storage_->Size();
        statstg->grfMode = STGM_READWRITE;
        return S_OK;
    }

    HRESULT Clone(IStream** clone) override
    {
        if (!clone)
            return STG_E_INVALIDPOINTER;
        *clone = nullptr;
        uint64_t position;
        {
            std::lock_guard lock(positionMutex_);
            position = position_;
        }
        HGlobalStream* copy = plat::com::detail::NewObject<HGlobalStream>(storage_, position);
        if (!copy)
            return E_OUTOFMEMORY;
        *clone = copy;
        return S_OK;
    }

private:
    std::shared_ptr<Storage> storage_;
    std::mutex positionMutex_;
    uint64_t position_;
};

} // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL block, BOOL deleteOnRelease, IStream** stream)
{
    if (!stream)
        return E_INVALIDARG;
    *stream = nullptr;
    HGLOBAL own = nullptr;
    if (!block) {
        own = GlobalAlloc(GMEM_MOVEABLE, 0);
        if (!own)
            return E_OUTOFMEMORY;
        block = own;
    }
    const SIZE_T size = GlobalSize(block);
    if (size == 0 && GetLastError() == ERROR_INVALID_HANDLE)
        return E_INVALIDARG;
    // The storage owns the block only once the stream exists.
    std::shared_ptr<Storage> storage(new (std::nothrow) Storage(block, size));
    HGlobalStream* s = storage ? plat::com::detail::NewObject<HGlobalStream>(storage, 0) : nullptr;
    if (!s) {
        if (own)
            GlobalFree(own);
        return E_OUTOFMEMORY;
    }
    storage->SetDeleteOnRelease(deleteOnRelease != FALSE);
    *stream = s;
    return S_OK;
}

HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* block)
{
    if (!stream || !block)
        return E_INVALIDARG;
    auto* s = dynamic_cast<HGlobalStream*>(stream);
    if (!s)
        return E_INVALIDARG;
    *block = s->Block();
    return S_OK;
}
