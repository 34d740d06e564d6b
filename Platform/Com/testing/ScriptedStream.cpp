#include "Platform/Com/testing/ScriptedStream.h"

#include <algorithm>
#include <cstring>

namespace plat::com::testing {

ComPtr<ScriptedStream> ScriptedStream::Create(std::vector<uint8_t> data)
{
    return ComPtr<ScriptedStream>::Adopt(new ScriptedStream(std::move(data)));
}

void ScriptedStream::SetReadLimit(ULONG bytes)
{
    std::lock_guard lock(mutex_);
    readLimit_ = bytes;
}

void ScriptedStream::SetWriteLimit(ULONG bytes)
{
    std::lock_guard lock(mutex_);
    writeLimit_ = bytes;
}

void ScriptedStream::FailCall(Call call, HRESULT hr, uint32_t skip)
{
    std::lock_guard lock(mutex_);
    failures_[static_cast<size_t>(call)].push_back(Failure{skip, hr});
}

uint32_t ScriptedStream::CallCount(Call call) const
{
    std::lock_guard lock(mutex_);
    return calls_[static_cast<size_t>(call)];
}

std::vector<uint8_t> ScriptedStream::Data() const
{
    std::lock_guard lock(mutex_);
    return data_;
}

uint64_t ScriptedStream::Position() const
{
    std::lock_guard lock(mutex_);
    return position_;
}

bool ScriptedStream::Scripted(Call call, HRESULT* hr)
{
    const size_t i = static_cast<size_t>(call);
    ++calls_[i];
    auto& queue = failures_[i];
    if (queue.empty())
        return false;
    if (queue.front().skip > 0) {
        --queue.front().skip;
        return false;
    }
    *hr = queue.front().hr;
    queue.pop_front();
    return true;
}

HRESULT ScriptedStream::Read(void* pv, ULONG cb, ULONG* pcbRead)
{
    std::lock_guard lock(mutex_);
    if (pcbRead)
        *pcbRead = 0;
    HRESULT hr;
    if (Scripted(Call::Read, &hr))
        return hr;
    if (!pv)
        return STG_E_INVALIDPOINTER;
    ULONG n = 0;
    if (position_ < data_.size())
        n = static_cast<ULONG>(std::min<uint64_t>({cb, readLimit_, data_.size() - position_}));
    if (n > 0)
        std::memcpy(pv, data_.data() + position_, n);
    position_ += n;
    if (pcbRead)
        *pcbRead = n;
    return S_OK;
}

HRESULT ScriptedStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten)
{
    std::lock_guard lock(mutex_);
    if (pcbWritten)
        *pcbWritten = 0;
    HRESULT hr;
    if (Scripted(Call::Write, &hr))
        return hr;
    if (!pv)
        return STG_E_INVALIDPOINTER;
    const ULONG n = std::min(cb, writeLimit_);
    if (position_ + n > data_.size())
        data_.resize(static_cast<size_t>(position_ + n));
    if (n > 0)
        std::memcpy(data_.data() + position_, pv, n);
    position_ += n;
    if (pcbWritten)
        *pcbWritten = n;
    return S_OK;
}

HRESULT ScriptedStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition)
{
    std::lock_guard lock(mutex_);
    HRESULT hr;
    if (Scripted(Call::Seek, &hr))
        return hr;
    int64_t base;
    switch (origin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = static_cast<int64_t>(position_); break;
    case STREAM_SEEK_END: base = static_cast<int64_t>(data_.size()); break;
    default: return STG_E_INVALIDFUNCTION;
    }
    if (move.QuadPart > 0 && base > INT64_MAX - move.QuadPart)
        return STG_E_INVALIDFUNCTION;
    const int64_t target = base + move.QuadPart;
    if (target < 0)
        return STG_E_INVALIDFUNCTION;
    position_ = static_cast<uint64_t>(target);
    if (newPosition)
        newPosition->QuadPart = position_;
    return S_OK;
}

HRESULT ScriptedStream::SetSize(ULARGE_INTEGER newSize)
{
    std::lock_guard lock(mutex_);
    HRESULT hr;
    if (Scripted(Call::SetSize, &hr))
        return hr;
    if (newSize.QuadPart > 0xFFFFFFFFu)
        return STG_E_MEDIUMFULL;
    data_.resize(static_cast<size_t>(newSize.QuadPart));
    return S_OK;
}

HRESULT ScriptedStream::CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten)
{
    std::vector<uint8_t> chunk;
    {
        std::lock_guard lock(mutex_);
        HRESULT hr;
        if (Scripted(Call::CopyTo, &hr))
            return hr;
        if (!target)
            return STG_E_INVALIDPOINTER;
        if (position_ < data_.size()) {
            const uint64_t n = std::min<uint64_t>({cb.QuadPart, readLimit_, data_.size() - position_});
            chunk.assign(data_.begin() + static_cast<ptrdiff_t>(position_),
                         data_.begin() + static_cast<ptrdiff_t>(position_ + n));
            position_ += n;
        }
    }
    ULONG written = 0;
    const HRESULT hr = chunk.empty() ? S_OK : target->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &written);
    if (pcbRead)
        pcbRead->QuadPart = chunk.size();
    if (pcbWritten)
        pcbWritten->QuadPart = written;
    return hr;
}

HRESULT ScriptedStream::Commit(DWORD)
{
    std::lock_guard lock(mutex_);
    HRESULT hr;
    return Scripted(Call::Commit, &hr) ? hr : S_OK;
}

HRESULT ScriptedStream::Stat(STATSTG* statstg, DWORD)
{
    std::lock_guard lock(mutex_);
    HRESULT hr;
    if (Scripted(Call::Stat, &hr))
        return hr;
    if (!statstg)
        return STG_E_INVALIDPOINTER;
    std::memset(statstg, 0, sizeof(*statstg));
    statstg->type = STGTY_STREAM;
    statstg->cbSize.QuadPart = data_.size();
    statstg->grfMode = STGM_READWRITE;
    return S_OK;
}

HRESULT ScriptedStream::Clone(IStream** clone)
{
    std::lock_guard lock(mutex_);
    HRESULT hr;
    if (Scripted(Call::Clone, &hr))
        return hr;
    if (!clone)
        return STG_E_INVALIDPOINTER;
    auto* copy = new ScriptedStream(data_);
    copy->position_ = position_;
    *clone = copy;
    return S_OK;
}

} // namespace plat::com::testing
