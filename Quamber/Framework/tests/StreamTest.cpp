#include "Quamber/Framework/CmStream.h"

#include "FrameworkTestSupport.h"
#include "Platform/Com/testing/ScriptedStream.h"
#include "Platform/Win32/FaultInjection.h"

#include <gtest/gtest.h>

#include <vector>

using cmtest::CodeOf;
using cmtest::Str;
using plat::com::testing::ScriptedStream;

namespace {

using Bytes = std::vector<uint8_t>;

CCmByteBuffer Buffer(const Bytes& bytes)
{
    CCmByteBuffer b;
    b.Assign(bytes.data(), static_cast<ULONG>(bytes.size()));
    return b;
}

CCmRef<CCmMemoryStream> MemoryStream(const Bytes& bytes)
{
    CCmRef<CCmMemoryStream> s(new CCmMemoryStream);
    s->Create(Buffer(bytes));
    return s;
}

CCmRef<CcmnStream> Typed(const plat::com::ComPtr<ScriptedStream>& s)
{
    return CCmRef<CcmnStream>(new CcmnStream(s.Get()));
}

} // namespace

TEST(ComStreamTest, ReadsReturnWhatIsLeftAndZeroAtTheEnd)
{
    auto s = MemoryStream({1, 2, 3});
    BYTE buffer[8] = {};
    EXPECT_EQ(2u, s->Read(buffer, 2));
    EXPECT_EQ(1u, s->Read(buffer, 8));
    EXPECT_EQ(3, buffer[0]);
    EXPECT_EQ(0u, s->Read(buffer, 8));
    EXPECT_EQ(0u, s->Read(buffer, 0));
}

TEST(ComStreamTest, GetSizeKeepsThePosition)
{
    auto s = MemoryStream({1, 2, 3, 4, 5});
    s->SeekFromStart(2);
    EXPECT_EQ(5u, s->GetSize());
    EXPECT_EQ(2u, s->GetPosition());
    s->SeekFromEnd(-1);
    EXPECT_EQ(4u, s->GetPosition());
    s->SeekFromCurrent(-4);
    EXPECT_EQ(0u, s->GetPosition());
    EXPECT_EQ(STG_E_INVALIDFUNCTION, CodeOf([&] { s->SeekFromCurrent(-1); }));
}

TEST(ComStreamTest, AMemoryStreamOfAnEmptyBufferIsEmptyAndWritable)
{
    auto s = MemoryStream({});
    EXPECT_EQ(0u, s->GetSize());
    s->Write("ab", 2);
    EXPECT_EQ(2u, s->GetSize());
}

TEST(ComStreamTest, FailuresAreThrown)
{
    CCmRef<CCmComStream> none(new CCmComStream);
    BYTE b = 0;
    EXPECT_EQ(0u, none->Read(&b, 0));
    none->Write(&b, 0);
    EXPECT_EQ(E_POINTER, CodeOf([&] { none->Read(&b, 1); }));
    EXPECT_EQ(E_POINTER, CodeOf([&] { none->Write(&b, 1); }));
    EXPECT_EQ(E_POINTER, CodeOf([&] { none->GetSize(); }));
    EXPECT_EQ(E_POINTER, CodeOf([&] { none->SetPosition(0); }));

    auto scripted = ScriptedStream::Create({1, 2, 3});
    CCmRef<CCmComStream> s(new CCmComStream(scripted.Get()));
    scripted->SetWriteLimit(1);
    EXPECT_EQ(CM_E_SHORT_WRITE, CodeOf([&] { s->Write("ab", 2); }));
    scripted->FailCall(ScriptedStream::Call::Read, E_ACCESSDENIED);
    EXPECT_EQ(E_ACCESSDENIED, CodeOf([&] { s->Read(&b, 1); }));

    plat::fault::ScopedFault fault(plat::fault::Point::Allocation);
    CCmRef<CCmMemoryStream> m(new CCmMemoryStream);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), CodeOf([&] { m->Create(Buffer({1})); }));
}

TEST(TypedStreamTest, WritesTheStoredLayout)
{
    struct Case {
        std::function<void(CcmnStream&)> write;
        Bytes bytes;
    };
    const Case cases[] = {
        {[](CcmnStream& s) { s.WriteBool(true); }, {0x01}},
        {[](CcmnStream& s) { s.WriteBool(false); }, {0x00}},
        {[](CcmnStream& s) { s.WriteULong(0x12345678); }, {0x78, 0x56, 0x34, 0x12}},
        {[](CcmnStream& s) { s.WriteWideString(CCmString(u"AB")); }, {0x02, 0, 0, 0, 0x41, 0, 0x42, 0}},
        {[](CcmnStream& s) { s.WriteWideString(CCmString()); }, {0, 0, 0, 0}},
        {[](CcmnStream& s) { s.WriteWideString(CCmString(u"\u20AC")); }, {1, 0, 0, 0, 0xAC, 0x20}},
    };
    for (const Case& c : cases) {
        auto stream = ScriptedStream::Create();
        c.write(*Typed(stream));
        EXPECT_EQ(c.bytes, stream->Data());
    }
}

TEST(TypedStreamTest, ReadsTheStoredLayout)
{
    auto stream = ScriptedStream::Create({0x02, 0x78, 0x56, 0x34, 0x12, 0x02, 0, 0, 0, 0x41, 0, 0x42, 0,
                                          0x02, 0, 0, 0, 0x80, 0x41, 0, 0, 0, 0});
    auto s = Typed(stream);
    EXPECT_TRUE(s->ReadBool());
    EXPECT_EQ(0x12345678u, s->ReadULong());
    EXPECT_EQ(u"AB", Str(s->ReadWideString()));
    EXPECT_EQ(u"\u20ACA", Str(s->ReadString(1252)));
    // A narrow count of 0 needs no conversion, not even of a page this
    // machine lacks.
    EXPECT_EQ(u"", Str(s->ReadString(720)));
}

TEST(TypedStreamTest, TruncatedOrAbsurdCountsFailWithEFail)
{
    EXPECT_EQ(E_FAIL, CodeOf([] { Typed(ScriptedStream::Create({1, 2, 3}))->ReadULong(); }));
    EXPECT_EQ(E_FAIL, CodeOf([] { Typed(ScriptedStream::Create({}))->ReadBool(); }));
    // Counts that promise more than the stream holds, or more than any string
    // can hold, end in E_FAIL without taking memory for them.
    for (ULONG count : {0x00000003u, 0x80000001u, 0xFFFFFFFFu}) {
        const Bytes bytes = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                             static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24), 0x41, 0};
        EXPECT_EQ(E_FAIL, CodeOf([&] { Typed(ScriptedStream::Create(bytes))->ReadWideString(); }));
        EXPECT_EQ(E_FAIL, CodeOf([&] { Typed(ScriptedStream::Create(bytes))->ReadString(1252); }));
    }
}

TEST(TypedStreamTest, StreamFailuresPassOn)
{
    EXPECT_EQ(E_POINTER, CodeOf([] { CcmnStream(nullptr).ReadULong(); }));
    auto stream = ScriptedStream::Create();
    stream->SetWriteLimit(2);
    EXPECT_EQ(E_FAIL, CodeOf([&] { Typed(stream)->WriteULong(1); }));
    stream->FailCall(ScriptedStream::Call::Write, STG_E_MEDIUMFULL);
    EXPECT_EQ(STG_E_MEDIUMFULL, CodeOf([&] { Typed(stream)->WriteBool(true); }));
    Typed(stream)->Write(0, nullptr);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER),
              CodeOf([] { Typed(ScriptedStream::Create({1, 0, 0, 0, 0x41}))->ReadString(720); }));
}

TEST(TypedStreamTest, WideStringsRoundTripWithEveryCodeUnit)
{
    const WCHAR units[] = {u'a', 0, 0xD83D, 0xDE00, 0xFFFF};
    const CCmString text(units, 5);
    auto stream = ScriptedStream::Create();
    Typed(stream)->WriteWideString(text);
    auto back = ScriptedStream::Create(stream->Data());
    EXPECT_EQ(Str(text), Str(Typed(back)->ReadWideString()));
}
