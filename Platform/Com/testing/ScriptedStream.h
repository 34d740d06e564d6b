// Test support: an IStream over a byte vector whose behaviour a test scripts:
// at most n bytes per Read (one byte per read, say), short Writes, and
// failures of chosen calls. Otherwise it behaves as a memory stream
// (reads past the end give 0 bytes, writes grow the data).
#pragma once

#include "Platform/Com/ComObject.h"
#include "Platform/Com/Stream.h"

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace plat::com::testing {

class ScriptedStream final : public ComObject<IStream> {
public:
    enum class Call { Read, Write, Seek, SetSize, CopyTo, Commit, Stat, Clone, Count };
    static constexpr ULONG kUnlimited = 0xFFFFFFFFu;

    // A new stream (count 1, held by the returned pointer).
    static ComPtr<ScriptedStream> Create(std::vector<uint8_t> data = {});

    // Each Read delivers at most this many bytes.
    void SetReadLimit(ULONG bytes);
    // Each Write stores at most this many bytes and reports that count (S_OK).
    void SetWriteLimit(ULONG bytes);
    // The call after `skip` further calls of this kind returns hr and does
    // nothing else. Several scripted failures queue up in order.
    void FailCall(Call call, HRESULT hr, uint32_t skip = 0);

    uint32_t CallCount(Call call) const;
    std::vector<uint8_t> Data() const;
    uint64_t Position() const;

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
    HRESULT SetSize(ULARGE_INTEGER newSize) override;
    HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;
    HRESULT Commit(DWORD flags) override;
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT Stat(STATSTG* statstg, DWORD statFlag) override;
    // A new independent stream with a copy of the data and position (no script).
    HRESULT Clone(IStream** clone) override;

private:
    explicit ScriptedStream(std::vector<uint8_t> data) : data_(std::move(data)) {}

    // Counts the call; true (with *hr) when the script fails it.
    bool Scripted(Call call, HRESULT* hr);

    struct Failure {
        uint32_t skip;
        HRESULT hr;
    };

    mutable std::mutex mutex_;
    std::vector<uint8_t> data_;
    uint64_t position_ = 0;
    ULONG readLimit_ = kUnlimited;
    ULONG writeLimit_ = kUnlimited;
    std::array<std::deque<Failure>, static_cast<size_t>(Call::Count)> failures_;
    std::array<uint32_t, static_cast<size_t>(Call::Count)> calls_{};
};

} // namespace plat::com::testing
