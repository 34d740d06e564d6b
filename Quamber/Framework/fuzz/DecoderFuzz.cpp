// Any bytes through the framework's text decoders (code pages 1252 and 932,
// UTF-8, UTF-16 in both byte orders): a lenient stream decoder, read in
// pieces of any size, gives the text the whole-buffer decode gives, up to a
// character the end of the stream cut off; a strict one gives a prefix of it
// and then fails with an error code, never a crash.
//
// Input: byte 0 picks the code page, byte 1 the piece size; the rest is the
// text (for UTF-16 an even number of bytes).
#include "Platform/Testing/FuzzTarget.h"
#include "Quamber/Framework/CmEncoding.h"
#include "Quamber/Framework/CmException.h"
#include "Quamber/Framework/CmToolkit.h"

#include <cstdlib>
#include <string>

namespace {

const UINT kCodePages[] = {1252, 932, 65001, 1200, 1201};
// What a whole-buffer decode makes of the bytes of one cut-off character.
constexpr size_t kMaxPendingUnits = 3;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

CCmByteBuffer Buffer(const std::vector<uint8_t>& bytes)
{
    CCmByteBuffer b;
    b.Assign(bytes.data(), static_cast<ULONG>(bytes.size()));
    return b;
}

std::u16string Text(const CCmString& s) { return std::u16string(s.c_str(), s.GetLength()); }

// The text a stream decoder reads in pieces of `piece` characters.
std::u16string StreamDecode(CCmEncoding& encoding, const std::vector<uint8_t>& bytes, ULONG piece, bool strict)
{
    CCmRef<CCmMemoryStream> stream(new CCmMemoryStream());
    stream->Create(Buffer(bytes));
    CCmRef<CCmEncodingDecoder> decoder = encoding.CreateDecoder(stream);
    decoder->SetStrict(strict);
    std::u16string text;
    try {
        for (CCmString p = decoder->ReadString(piece); !p.IsEmpty(); p = decoder->ReadString(piece))
            text += Text(p);
    } catch (const CCmException&) {
        Check(strict);
    }
    return text;
}

std::vector<uint8_t> SeedInput(uint8_t codePage, std::vector<uint8_t> text)
{
    text.insert(text.begin(), {codePage, 3});
    return text;
}

} // namespace

// Texts of each kind the encoding tests use.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    return {
        {"cp1252", SeedInput(0, BytesOf("Stra\xDF" "e \x80"))},
        {"shift-jis", SeedInput(1, BytesOf("\x83\x65\x83\x58\x83\x67 \x82"))},
        {"utf8", SeedInput(2, BytesOf("\xC2\xB0" "C \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\xA0\x80"))},
        {"utf16le-pair", SeedInput(3, {0x3D, 0xD8, 0x00, 0xDE, 0x41, 0x00, 0x00, 0xD8})},
        {"utf16be", SeedInput(4, {0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00, 0xDC})},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = (CmToolkitInitialize(), true);
    (void)initialised;
    plat::fuzz::Input input(data, size);
    const UINT codePage = kCodePages[input.Byte() % std::size(kCodePages)];
    const ULONG piece = 1 + input.Byte() % 16;
    std::vector<uint8_t> bytes = input.Rest();
    // A whole UTF-16 text of an odd byte count is refused as such; a stream
    // decoder keeps the odd byte waiting for its partner.
    if ((codePage == 1200 || codePage == 1201) && bytes.size() % 2 != 0)
        bytes.pop_back();
    CCmRef<CCmEncoding> encoding = CCmEncoding::GetEncoding(codePage);

    // A character cut off by the end of the stream stays pending in a stream
    // decoder (a later read may complete it); everything before it agrees.
    const std::u16string whole = Text(encoding->Decode(Buffer(bytes), false));
    const std::u16string lenient = StreamDecode(*encoding, bytes, piece, false);
    Check(whole.compare(0, lenient.size(), lenient) == 0 && whole.size() - lenient.size() <= kMaxPendingUnits);

    const std::u16string strict = StreamDecode(*encoding, bytes, piece, true);
    Check(whole.compare(0, strict.size(), strict) == 0);
    try {
        Check(Text(encoding->Decode(Buffer(bytes), true)) == whole);
    } catch (const CCmException&) {
    }
    return 0;
}
