#include "Platform/Base/LastError.h"
#include "Platform/Com/ComObject.h"
#include "Platform/Com/Stream.h"
#include "Platform/Com/testing/ScriptedStream.h"
#include "Platform/Win32/FaultInjection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using plat::com::ComPtr;
using plat::com::testing::ScriptedStream;

LARGE_INTEGER Offset(int64_t v)
{
    LARGE_INTEGER li;
    li.QuadPart = v;
    return li;
}

ULARGE_INTEGER Size(uint64_t v)
{
    ULARGE_INTEGER u;
    u.QuadPart = v;
    return u;
}

uint64_t Position(IStream* s)
{
    ULARGE_INTEGER pos{};
    EXPECT_EQ(s->Seek(Offset(0), STREAM_SEEK_CUR, &pos), S_OK);
    return pos.QuadPart;
}

uint64_t StatSize(IStream* s)
{
    STATSTG st;
    EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.type, STGTY_STREAM);
    EXPECT_EQ(st.pwcsName, nullptr);
    return st.cbSize.QuadPart;
}

std::string ReadAll(IStream* s, ULONG max = 64)
{
    std::string out(max, '\0');
    ULONG got = 0;
    EXPECT_EQ(s->Read(out.data(), max, &got), S_OK);
    out.resize(got);
    return out;
}

ComPtr<IStream> StreamOver(const std::string& bytes, HGLOBAL* block = nullptr)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (!bytes.empty()) {
        void* p = GlobalLock(h);
        std::memcpy(p, bytes.data(), bytes.size());
        GlobalUnlock(h);
    }
    IStream* s = nullptr;
    EXPECT_EQ(CreateStreamOnHGlobal(h, TRUE, &s), S_OK);
    if (block)
        *block = h;
    return ComPtr<IStream>::Adopt(s);
}

// ---- global memory ----

TEST(GlobalMemory, EmptyMovableBlockHasNoAddressUntilItGrows)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DISCARDED);
    ASSERT_EQ(GlobalReAlloc(h, 8, GMEM_MOVEABLE), h);
    EXPECT_EQ(GlobalSize(h), 8u);
    const char* p = static_cast<const char*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 8), std::string(8, '\0'));
    GlobalUnlock(h);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemory, LockCounting)
{
    HGLOBAL h = GlobalAlloc(GHND, 4);
    ASSERT_NE(GlobalLock(h), nullptr);
    ASSERT_NE(GlobalLock(h), nullptr);
    EXPECT_TRUE(GlobalUnlock(h));
    SetLastError(ERROR_GEN_FAILURE);
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    GlobalFree(h);
}

TEST(GlobalMemory, LockedBlockDoesNotMove)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 16);
    void* p = GlobalLock(h);
    EXPECT_EQ(GlobalReAlloc(h, 1 << 20, GMEM_MOVEABLE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(GlobalReAlloc(h, 8, GMEM_MOVEABLE), h);   // shrinking stays in place
    EXPECT_EQ(GlobalLock(h), p);
    GlobalUnlock(h);
    GlobalUnlock(h);
    GlobalFree(h);
}

TEST(GlobalMemory, InvalidHandles)
{
    int local = 0;
    HGLOBAL bogus = &local;
    EXPECT_EQ(GlobalSize(bogus), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GlobalLock(bogus), nullptr);
    EXPECT_EQ(GlobalFree(bogus), bogus);
    HGLOBAL h = GlobalAlloc(GMEM_FIXED, 4);
    EXPECT_EQ(GlobalLock(h), h);   // a fixed block's handle is its address
    EXPECT_EQ(GlobalFree(h), nullptr);
    EXPECT_EQ(GlobalFree(h), h);   // already freed
    plat::fault::ScopedFault fault(plat::fault::Point::Allocation);
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, 4), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

// ---- memory streams ----

TEST(HGlobalStream, EmptyBlock)
{
    IStream* raw = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &raw), S_OK);
    auto s = ComPtr<IStream>::Adopt(raw);
    EXPECT_EQ(StatSize(s.Get()), 0u);
    EXPECT_EQ(ReadAll(s.Get()), "");
    ULONG written = 0;
    ASSERT_EQ(s->Write("abc", 3, &written), S_OK);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(StatSize(s.Get()), 3u);
    ASSERT_EQ(s->Seek(Offset(0), STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(ReadAll(s.Get()), "abc");
    HGLOBAL h = nullptr;
    ASSERT_EQ(GetHGlobalFromStream(s.Get(), &h), S_OK);
    EXPECT_EQ(GlobalSize(h), 3u);
}

TEST(HGlobalStream, ReadsAtTheEndGiveFewerBytes)
{
    auto s = StreamOver("hello");
    EXPECT_EQ(StatSize(s.Get()), 5u);
    char buf[8];
    ULONG got = 0;
    ASSERT_EQ(s->Read(buf, 3, &got), S_OK);
    EXPECT_EQ(std::string(buf, got), "hel");
    ASSERT_EQ(s->Read(buf, 5, &got), S_OK);
    EXPECT_EQ(std::string(buf, got), "lo");
    ASSERT_EQ(s->Read(buf, 5, &got), S_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(s->Read(nullptr, 1, &got), STG_E_INVALIDPOINTER);
}

struct SeekCase {
    int64_t move;
    DWORD origin;
    HRESULT hr;
    uint64_t position;   // afterwards (unchanged on failure)
};

TEST(HGlobalStream, Seek)
{
    const SeekCase cases[] = {
        {2, STREAM_SEEK_SET, S_OK, 2},
        {1, STREAM_SEEK_CUR, S_OK, 3},
        {-1, STREAM_SEEK_END, S_OK, 4},
        {-6, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 4},
        {-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 4},
        {10, STREAM_SEEK_END, S_OK, 15},   // beyond the end is allowed
        {int64_t(1) << 32, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 15},
        {INT64_MAX, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 15},
        {0, 7, STG_E_INVALIDFUNCTION, 15},
    };
    auto s = StreamOver("hello");
    for (const SeekCase& c : cases) {
        SCOPED_TRACE(c.move);
        ULARGE_INTEGER pos{};
        EXPECT_EQ(s->Seek(Offset(c.move), c.origin, &pos), c.hr);
        EXPECT_EQ(Position(s.Get()), c.position);
    }
    EXPECT_EQ(ReadAll(s.Get()), "");   // reading beyond the end
}

TEST(HGlobalStream, WriteBeyondTheEndZeroesTheGap)
{
    auto s = StreamOver("ab");
    ASSERT_EQ(s->Seek(Offset(4), STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(s->Write("z", 1, nullptr), S_OK);
    EXPECT_EQ(StatSize(s.Get()), 5u);
    s->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(ReadAll(s.Get()), std::string("ab\0\0z", 5));
}

TEST(HGlobalStream, SetSizeKeepsThePosition)
{
    auto s = StreamOver("hello");
    s->Seek(Offset(3), STREAM_SEEK_SET, nullptr);
    ASSERT_EQ(s->SetSize(Size(2)), S_OK);
    EXPECT_EQ(StatSize(s.Get()), 2u);
    EXPECT_EQ(Position(s.Get()), 3u);
    ASSERT_EQ(s->SetSize(Size(4)), S_OK);
    s->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(ReadAll(s.Get()), std::string("he\0\0", 4));
    EXPECT_EQ(s->SetSize(Size(uint64_t(1) << 32)), STG_E_MEDIUMFULL);
}

TEST(HGlobalStream, ClonesShareTheBlockButNotThePosition)
{
    auto s = StreamOver("hello");
    s->Seek(Offset(1), STREAM_SEEK_SET, nullptr);
    IStream* raw = nullptr;
    ASSERT_EQ(s->Clone(&raw), S_OK);
    auto clone = ComPtr<IStream>::Adopt(raw);
    EXPECT_EQ(Position(clone.Get()), 1u);
    ASSERT_EQ(clone->Write("EL", 2, nullptr), S_OK);
    EXPECT_EQ(Position(s.Get()), 1u);
    EXPECT_EQ(ReadAll(s.Get()), "ELlo");
    ASSERT_EQ(clone->Seek(Offset(0), STREAM_SEEK_END, nullptr), S_OK);
    ASSERT_EQ(clone->Write("!", 1, nullptr), S_OK);
    EXPECT_EQ(StatSize(s.Get()), 6u);
    s.Reset();   // the block lives on with the clone
    clone->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(ReadAll(clone.Get()), "hELlo!");
}

TEST(HGlobalStream, DeleteOnReleaseDecidesWhoFreesTheBlock)
{
    HGLOBAL owned = nullptr;
    StreamOver("x", &owned).Reset();
    EXPECT_EQ(GlobalSize(owned), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    HGLOBAL kept = GlobalAlloc(GMEM_MOVEABLE, 0);
    IStream* raw = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(kept, FALSE, &raw), S_OK);
    raw->Write("data", 4, nullptr);
    raw->Release();
    ASSERT_EQ(GlobalSize(kept), 4u);
    EXPECT_EQ(std::string(static_cast<const char*>(GlobalLock(kept)), 4), "data");
    GlobalUnlock(kept);
    GlobalFree(kept);
}

TEST(HGlobalStream, CopyToAnotherStream)
{
    auto from = StreamOver("0123456789");
    auto to = StreamOver("");
    from->Seek(Offset(2), STREAM_SEEK_SET, nullptr);
    ULARGE_INTEGER read{}, written{};
    ASSERT_EQ(from->CopyTo(to.Get(), Size(5), &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 5u);
    EXPECT_EQ(written.QuadPart, 5u);
    EXPECT_EQ(Position(from.Get()), 7u);
    ASSERT_EQ(from->CopyTo(to.Get(), Size(100), &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 3u);
    to->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(ReadAll(to.Get()), "23456789");
    EXPECT_EQ(from->CopyTo(nullptr, Size(1), nullptr, nullptr), STG_E_INVALIDPOINTER);
}

TEST(HGlobalStream, CopyToAShortWriterStops)
{
    auto from = StreamOver("abcdef");
    auto to = ScriptedStream::Create();
    to->SetWriteLimit(2);
    ULARGE_INTEGER read{}, written{};
    ASSERT_EQ(from->CopyTo(to.Get(), Size(6), &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 6u);
    EXPECT_EQ(written.QuadPart, 2u);
}

TEST(HGlobalStream, CommitRevertAndRegionLocks)
{
    auto s = StreamOver("x");
    EXPECT_EQ(s->Commit(STGC_DEFAULT), S_OK);
    EXPECT_EQ(s->Revert(), S_OK);
    EXPECT_EQ(s->LockRegion(Size(0), Size(1), LOCK_WRITE), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(s->UnlockRegion(Size(0), Size(1), LOCK_WRITE), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(s->Stat(nullptr, STATFLAG_DEFAULT), STG_E_INVALIDPOINTER);
    STATSTG st;
    EXPECT_EQ(s->Stat(&st, 0x10), STG_E_INVALIDFLAG);
}

TEST(HGlobalStream, QueryInterfaceAnswersTheChain)
{
    auto s = StreamOver("");
    auto sequential = s.As<ISequentialStream>();
    auto unknown = s.As<IUnknown>();
    EXPECT_TRUE(sequential);
    EXPECT_EQ(unknown.Get(), static_cast<IUnknown*>(s.Get()));
    IDispatch* dispatch = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(s->QueryInterface(IID_PPV_ARGS(&dispatch)), E_NOINTERFACE);
    EXPECT_EQ(dispatch, nullptr);
}

TEST(HGlobalStream, CreationFailures)
{
    IStream* s = reinterpret_cast<IStream*>(1);
    int local = 0;
    EXPECT_EQ(CreateStreamOnHGlobal(&local, TRUE, &s), E_INVALIDARG);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, nullptr), E_INVALIDARG);
    plat::fault::ScopedFault fault(plat::fault::Point::Allocation);   // the stream object
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), E_OUTOFMEMORY);
}

TEST(HGlobalStream, GrowthFailureKeepsTheData)
{
    auto s = StreamOver("abc");
    s->Seek(Offset(0), STREAM_SEEK_END, nullptr);
    {
        plat::fault::ScopedFault fault(plat::fault::Point::Allocation);
        ULONG written = 9;
        EXPECT_EQ(s->Write("defgh", 5, &written), STG_E_MEDIUMFULL);
        EXPECT_EQ(written, 0u);
    }
    EXPECT_EQ(StatSize(s.Get()), 3u);
    EXPECT_EQ(Position(s.Get()), 3u);
}

TEST(HGlobalStream, NotOurStream)
{
    auto scripted = ScriptedStream::Create();
    HGLOBAL h = nullptr;
    EXPECT_EQ(GetHGlobalFromStream(scripted.Get(), &h), E_INVALIDARG);
}

// ---- the scripted stream ----

TEST(ScriptedStream, OneByteAtATime)
{
    auto s = ScriptedStream::Create({'a', 'b', 'c'});
    s->SetReadLimit(1);
    char buf[3];
    ULONG got = 0;
    std::string all;
    while (s->Read(buf, 3, &got) == S_OK && got > 0) {
        EXPECT_EQ(got, 1u);
        all.append(buf, got);
    }
    EXPECT_EQ(all, "abc");
    EXPECT_EQ(s->CallCount(ScriptedStream::Call::Read), 4u);
}

TEST(ScriptedStream, ShortWritesAndScriptedFailures)
{
    auto s = ScriptedStream::Create();
    s->SetWriteLimit(1);
    ULONG written = 0;
    ASSERT_EQ(s->Write("xyz", 3, &written), S_OK);
    EXPECT_EQ(written, 1u);
    s->SetWriteLimit(0);
    ASSERT_EQ(s->Write("xyz", 3, &written), S_OK);
    EXPECT_EQ(written, 0u);
    s->SetWriteLimit(ScriptedStream::kUnlimited);
    s->FailCall(ScriptedStream::Call::Write, STG_E_WRITEFAULT, 1);
    EXPECT_EQ(s->Write("1", 1, &written), S_OK);
    EXPECT_EQ(s->Write("2", 1, &written), STG_E_WRITEFAULT);
    EXPECT_EQ(s->Write("3", 1, &written), S_OK);
    EXPECT_EQ(s->Data(), (std::vector<uint8_t>{'x', '1', '3'}));
    s->FailCall(ScriptedStream::Call::Seek, E_FAIL);
    EXPECT_EQ(s->Seek(Offset(0), STREAM_SEEK_SET, nullptr), E_FAIL);
    EXPECT_EQ(s->Position(), 3u);
}

} // namespace
