#include "Quamber/Framework/CmEncoding.h"
#include "Quamber/Framework/CmRegKey.h"
#include "Quamber/Framework/CmTls.h"
#include "Quamber/Framework/CmToolkit.h"

#include "FrameworkTestSupport.h"
#include "Platform/Com/testing/ScriptedStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using cmtest::CodeOf;
using cmtest::Str;
using plat::com::testing::ScriptedStream;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Of(const CCmByteBuffer& b)
{
    return Bytes(b.GetData(), b.GetData() + b.GetLength());
}

CCmByteBuffer Buffer(const Bytes& bytes)
{
    CCmByteBuffer b;
    b.Assign(bytes.data(), static_cast<ULONG>(bytes.size()));
    return b;
}

// A framework stream over scripted bytes; each read gives at most readLimit.
struct Source {
    explicit Source(const Bytes& bytes, ULONG readLimit = ScriptedStream::kUnlimited)
        : scripted(ScriptedStream::Create(bytes)), stream(new CCmComStream(scripted.Get()))
    {
        scripted->SetReadLimit(readLimit);
    }
    plat::com::ComPtr<ScriptedStream> scripted;
    CCmRef<ICmStream> stream;
};

const HRESULT kNoUnicodeTranslation = HRESULT_FROM_WIN32(1113);

class EncodingTest : public ::testing::Test {
protected:
    void SetUp() override { CmToolkitInitialize(); }
    void TearDown() override { CmToolkitTerminate(); }

    static CCmRef<CCmEncoding> Get(UINT codePage) { return CCmEncoding::GetEncoding(codePage); }

    // The text a decoder of the code page reads from bytes, read until a read
    // gives nothing (a strict decoder delivers the valid text before invalid
    // data, then fails).
    static std::u16string DecodeStream(UINT codePage, const Bytes& bytes, ULONG readLimit, bool strict)
    {
        Source source(bytes, readLimit);
        auto decoder = Get(codePage)->CreateDecoder(source.stream);
        decoder->SetStrict(strict);
        std::u16string text;
        for (CCmString piece = decoder->ReadString(); !piece.IsEmpty(); piece = decoder->ReadString())
            text += Str(piece);
        return text;
    }
};

} // namespace

TEST_F(EncodingTest, TheRegistryHoldsTheDtmsEncodings)
{
    EXPECT_EQ(1252, Get(1252)->GetCodePage());
    EXPECT_NE(nullptr, dynamic_cast<CCmMultiByteEncoding*>(Get(1252).Get()));
    EXPECT_NE(nullptr, dynamic_cast<CCmUtf8Encoding*>(Get(65001).Get()));
    EXPECT_EQ(Bytes({0x41, 0x00}), Of(Get(1200)->Encode(CCmString(u"A"), true)));
    EXPECT_EQ(Bytes({0x00, 0x41}), Of(Get(1201)->Encode(CCmString(u"A"), true)));
    for (UINT codePage : {874u, 932u, 950u, 1258u, 437u, 720u, 866u, 28605u})
        EXPECT_EQ(codePage, Get(codePage)->GetCodePage());
    EXPECT_EQ(CM_E_NO_CURRENT_ELEMENT, CodeOf([] { Get(10000); }));
    EXPECT_EQ(CM_E_NO_CURRENT_ELEMENT, CodeOf([] { Get(0x10000 + 1252); }));
    EXPECT_EQ(E_POINTER, CodeOf([] { CCmEncoding::Register(nullptr); }));
    CCmEncoding::Register(new CCmMultiByteEncoding(10000));   // a later registration
    EXPECT_EQ(10000, Get(10000)->GetCodePage());
}

TEST_F(EncodingTest, BeforeInitialisationAndAfterTerminationLookupsFailCleanly)
{
    CCmRef<CCmEncoding> kept = Get(1252);
    CmToolkitTerminate();
    EXPECT_EQ(E_POINTER, CodeOf([] { Get(1252); }));
    EXPECT_EQ(E_POINTER, CodeOf([] { CCmEncoding::Register(new CCmUtf8Encoding); }));
    EXPECT_EQ(nullptr, CmGetTlsManager().Get());
    // An encoding still held works on.
    EXPECT_EQ(Bytes({0x80}), Of(kept->Encode(CCmString(u"\u20AC"), true)));
    CmToolkitInitialize();
    EXPECT_NE(nullptr, CmGetTlsManager().Get());
}

TEST_F(EncodingTest, CodePage1252)
{
    auto cp = Get(1252);
    EXPECT_EQ(Bytes({0x80}), Of(cp->Encode(CCmString(u"\u20AC"), true)));
    EXPECT_EQ(u"\u20AC", Str(cp->Decode(Buffer({0x80}), true)));
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<uint8_t>(i);
    const CCmString decoded = cp->Decode(Buffer(all), true);
    ASSERT_EQ(256u, decoded.GetLength());
    EXPECT_EQ(0x0081, decoded.GetAt(0x81));

    const CCmString zhe(u"a\u0416");
    EXPECT_EQ(E_INVALIDARG, CodeOf([&] { cp->Encode(zhe, true); }));
    EXPECT_EQ(Bytes({'a', '?'}), Of(cp->Encode(zhe, false)));
    EXPECT_EQ(Bytes({'a', '?'}), Of(cp->Encode(zhe, u'?')));
    EXPECT_EQ(Bytes({'a', '*'}), Of(cp->Encode(zhe, u'*')));
    EXPECT_EQ(CM_E_REPLACEMENT_NOT_REPRESENTABLE, CodeOf([&] { cp->Encode(zhe, u'\u0416'); }));
    EXPECT_EQ(0u, cp->Encode(CCmString(), u'\u0416').GetLength());
    EXPECT_EQ(u"", Str(cp->Decode(CCmByteBuffer(), true)));
}

TEST_F(EncodingTest, PagesThisMachineCannotConvertFailWithTheSystemsError)
{
    auto cp = Get(720);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), CodeOf([&] { cp->Encode(CCmString(u"x"), true); }));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), CodeOf([&] { cp->Decode(Buffer({'x'}), false); }));
}

TEST_F(EncodingTest, Utf16InBothByteOrders)
{
    auto be = Get(1201);
    auto le = Get(1200);
    EXPECT_EQ(u"AB", Str(be->Decode(Buffer({0x00, 0x41, 0x00, 0x42}), true)));
    EXPECT_EQ(u"AB", Str(le->Decode(Buffer({0x41, 0x00, 0x42, 0x00}), true)));
    EXPECT_EQ(CM_E_RANGE_OUT_OF_RANGE, CodeOf([&] { be->Decode(Buffer({0, 0x41, 0}), false); }));

    const WCHAR highLast[] = {u'A', 0xD800};
    EXPECT_EQ(CM_E_INVALID_UTF16_DATA, CodeOf([&] { be->Encode(CCmString(highLast, 2), true); }));
    EXPECT_EQ(CM_E_INVALID_UTF16_DATA, CodeOf([&] { le->Decode(Buffer({0x00, 0xDC}), true); }));
    EXPECT_EQ(u"\xDC00", Str(le->Decode(Buffer({0x00, 0xDC}), false)));

    const WCHAR mixed[] = {0xD800, u'A', 0xD83D, 0xDE00, 0xDC00, 0xD800};
    EXPECT_EQ(Bytes({0x00, '?', 0x00, 'A', 0xD8, 0x3D, 0xDE, 0x00, 0x00, '?', 0x00, '?'}),
              Of(be->Encode(CCmString(mixed, 6), u'?')));
}

TEST_F(EncodingTest, Utf8)
{
    auto utf8 = Get(65001);
    EXPECT_EQ(Bytes({0xE2, 0x82, 0xAC}), Of(utf8->Encode(CCmString(u"\u20AC"), true)));
    const WCHAR lone[] = {0xD800};
    EXPECT_EQ(Bytes({0xEF, 0xBF, 0xBD}), Of(utf8->Encode(CCmString(lone, 1), true)));
    EXPECT_EQ(kNoUnicodeTranslation, CodeOf([&] { utf8->Decode(Buffer({0xFF}), true); }));
    EXPECT_EQ(u"\uFFFD", Str(utf8->Decode(Buffer({0xFF}), false)));
}

// ---- decoders ----

TEST_F(EncodingTest, ADoubleByteDecoderNeverDeliversHalfACharacter)
{
    EXPECT_EQ(u"A\u3042", DecodeStream(932, {0x41, 0x82, 0xA0}, 1, false));
    // A lead byte at the end of the stream stays undelivered.
    Source source({0x41, 0x82}, 1);
    auto decoder = Get(932)->CreateDecoder(source.stream);
    EXPECT_EQ(u"A", Str(decoder->ReadString()));
    EXPECT_EQ(u"", Str(decoder->ReadString()));
}

TEST_F(EncodingTest, ADoubleByteDecoderCountsABadPairAsTheConverterDoes)
{
    const Bytes badTrail = {0x81, 0x20, 0x41};
    EXPECT_EQ(Str(Get(932)->Decode(Buffer(badTrail), false)), DecodeStream(932, badTrail, 1, false));
    EXPECT_EQ(CM_E_INVALID_MULTIBYTE_DATA, CodeOf([&] { DecodeStream(932, badTrail, 1, true); }));
}

TEST_F(EncodingTest, ACountedReadTakesExactlyThatManyAndLeavesTheRest)
{
    Source source({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    auto decoder = Get(1252)->CreateDecoder(source.stream);
    CCmCharBuffer chars;
    EXPECT_EQ(3u, decoder->ReadChars(chars, 3, 0));
    EXPECT_EQ(3u, chars.GetLength());
    EXPECT_EQ(u'2', chars.GetAt(2));
    EXPECT_EQ(u"3456789", Str(decoder->ReadString()));
}

TEST_F(EncodingTest, StringDestinationsAreReplacedFromTheOffset)
{
    Source source({'x', 'y', 'z'});
    auto decoder = Get(1252)->CreateDecoder(source.stream);
    CCmString text(u"abcdef");
    EXPECT_EQ(2u, decoder->ReadString(text, 2, 1));
    EXPECT_EQ(u"axy", Str(text));
    EXPECT_EQ(CM_E_INDEX_OUT_OF_RANGE, CodeOf([&] { decoder->ReadString(text, 1, 4); }));
    CCmCharBuffer chars(5);
    EXPECT_EQ(1u, decoder->ReadChars(chars, 1, 1));
    EXPECT_EQ(5u, chars.GetLength());
    EXPECT_EQ(u'z', chars.GetAt(1));
}

TEST_F(EncodingTest, AStrictUtf8DecoderDeliversWhatIsValidBeforeFailing)
{
    Source source({0x41, 0xC3, 0x28});
    auto decoder = Get(65001)->CreateDecoder(source.stream);
    decoder->SetStrict(true);
    EXPECT_EQ(u"A", Str(decoder->ReadString()));
    EXPECT_EQ(CM_E_INVALID_UTF8_DATA, CodeOf([&] { decoder->ReadString(); }));
}

TEST_F(EncodingTest, Utf8DecodersJudgeDataAsTheConverterDoes)
{
    const Bytes cases[] = {
        {0x41, 0xC3, 0x28},             // bad trail byte
        {0xE2, 0x41, 0x42},             // a lead byte without its trail bytes
        {0xC0, 0x80},                   // overlong
        {0xED, 0xA0, 0x80},             // encoded surrogate
        {0xF4, 0x90, 0x80, 0x80},       // above U+10FFFF
        {0xF0, 0x9F, 0x98, 0x80, 0x41}, // U+1F600 and A
        {0xFF, 0xE2, 0x82, 0xAC},       // invalid byte, euro sign
    };
    for (const Bytes& bytes : cases) {
        const CCmString whole = Get(65001)->Decode(Buffer(bytes), false);
        for (ULONG limit : {1u, 2u, 64u})
            EXPECT_EQ(Str(whole), DecodeStream(65001, bytes, limit, false)) << bytes.size() << "/" << limit;
        const bool valid = CodeOf([&] { Get(65001)->Decode(Buffer(bytes), true); }) == S_OK;
        EXPECT_EQ(valid, CodeOf([&] { DecodeStream(65001, bytes, 1, true); }) == S_OK);
    }
}

TEST_F(EncodingTest, AUtf16DecoderDeliversSurrogatePairsWhole)
{
    const std::u16string expected = u"A\U0001F600";
    EXPECT_EQ(expected, DecodeStream(1201, {0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00}, 1, true));
    Source source({0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x41});
    auto decoder = Get(1201)->CreateDecoder(source.stream);
    EXPECT_EQ(2u, decoder->ReadString(1).GetLength());   // a pair is not split
    EXPECT_EQ(CM_E_INVALID_UTF16_DATA, CodeOf([&] { DecodeStream(1200, {0x00, 0xDC, 0x41, 0x00}, 2, true); }));
}

TEST_F(EncodingTest, DecoderStreamFailuresPassOn)
{
    Source source({'a'});
    source.scripted->FailCall(ScriptedStream::Call::Read, STG_E_READFAULT);
    auto decoder = Get(1252)->CreateDecoder(source.stream);
    EXPECT_EQ(STG_E_READFAULT, CodeOf([&] { decoder->ReadString(); }));
    EXPECT_EQ(E_POINTER, CodeOf([&] { Get(1252)->CreateDecoder(nullptr)->ReadString(); }));
}

// ---- encoders ----

TEST_F(EncodingTest, EncodersWriteTheirByteForms)
{
    struct Case {
        UINT codePage;
        std::u16string text;
        Bytes bytes;
    };
    const Case cases[] = {
        {1200, u"AB", {0x41, 0x00, 0x42, 0x00}},
        {1201, u"AB", {0x00, 0x41, 0x00, 0x42}},
        {1252, u"\u20ACA", {0x80, 0x41}},
        {65001, u"\u20AC", {0xE2, 0x82, 0xAC}},
        {932, u"A\u3042", {0x41, 0x82, 0xA0}},
    };
    for (const Case& c : cases) {
        Source sink({});
        auto encoder = Get(c.codePage)->CreateEncoder(sink.stream);
        encoder->Write(CCmString(c.text.c_str()));
        EXPECT_EQ(c.bytes, sink.scripted->Data()) << c.codePage;
    }
}

TEST_F(EncodingTest, AnEncoderKeepsAHighSurrogateUntilItsLowOneComes)
{
    Source sink({});
    auto encoder = Get(65001)->CreateEncoder(sink.stream);
    const WCHAR first[] = {u'A', 0xD83D};
    encoder->Write(first, 2);
    EXPECT_EQ(Bytes({0x41}), sink.scripted->Data());
    EXPECT_EQ(1u, encoder->GetPendingCount());
    const WCHAR second[] = {0xDE00};
    encoder->Write(second, 1);
    EXPECT_EQ(Bytes({0x41, 0xF0, 0x9F, 0x98, 0x80}), sink.scripted->Data());
    EXPECT_EQ(0u, encoder->GetPendingCount());
}

TEST_F(EncodingTest, UnpairedSurrogatesAreRefusedStrictAndConvertedOtherwise)
{
    const WCHAR text[] = {u'A', 0xDC00, u'B'};
    {
        Source sink({});
        auto encoder = Get(65001)->CreateEncoder(sink.stream);
        encoder->Write(text, 3);
        EXPECT_EQ(Bytes({0x41, 0xEF, 0xBF, 0xBD, 0x42}), sink.scripted->Data());
    }
    {
        Source sink({});
        auto encoder = Get(1200)->CreateEncoder(sink.stream);
        encoder->SetStrict(true);
        EXPECT_EQ(CM_E_INVALID_UTF16_DATA, CodeOf([&] { encoder->Write(text, 3); }));
        EXPECT_EQ(Bytes({0x41, 0x00}), sink.scripted->Data());
        EXPECT_EQ(2u, encoder->GetPendingCount());
    }
}

TEST_F(EncodingTest, EncoderWriteFormsCheckTheirRange)
{
    Source sink({});
    auto encoder = Get(1252)->CreateEncoder(sink.stream);
    const CCmString text(u"abc");
    EXPECT_EQ(CM_E_INDEX_OUT_OF_RANGE, CodeOf([&] { encoder->Write(text, 4, 0); }));
    EXPECT_EQ(CM_E_RANGE_OUT_OF_RANGE, CodeOf([&] { encoder->Write(text, 1, 3); }));
    encoder->Write(text, 1, 2);
    CCmCharBuffer units;
    units.Assign(text.c_str(), 3);
    EXPECT_EQ(CM_E_RANGE_OUT_OF_RANGE, CodeOf([&] { encoder->Write(units, 3, 1); }));
    encoder->Write(units, 0, 1);
    EXPECT_EQ(Bytes({'b', 'c', 'a'}), sink.scripted->Data());

    sink.scripted->SetWriteLimit(0);
    EXPECT_EQ(CM_E_SHORT_WRITE, CodeOf([&] { encoder->Write(text); }));
    EXPECT_EQ(E_POINTER, CodeOf([&] { Get(1252)->CreateEncoder(nullptr)->Write(text); }));
}

TEST_F(EncodingTest, TheToolkitCreatesTheMapOfOpenKeys)
{
    HKEY raw = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenCurrentUser(KEY_READ, &raw));
    auto first = CCmRegKey::FromHandle(raw, true);
    EXPECT_EQ(first.Get(), CCmRegKey::FromHandle(raw, false).Get());
}
