// Any bytes decode leniently in UTF-8, 1252 and 932 without splitting a
// character: the count asked first is the count written, 1252 round-trips
// exactly, and well-formed UTF-8 round-trips exactly.
#include "Platform/Win32/CodePage.h"
#include "Platform/Testing/FuzzTarget.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::u16string Decode(UINT cp, DWORD flags, const char* bytes, int n)
{
    const int count = MultiByteToWideChar(cp, flags, bytes, n, nullptr, 0);
    if (count <= 0)
        return {};
    std::u16string out(static_cast<size_t>(count), u'\0');
    if (MultiByteToWideChar(cp, flags, bytes, n, out.data(), count) != count)
        std::abort();
    return out;
}

std::string Encode(UINT cp, const std::u16string& text)
{
    const int count = WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(count > 0 ? count : 0), '\0');
    if (count > 0 &&
        WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), out.data(), count, nullptr, nullptr) != count)
        std::abort();
    return out;
}

} // namespace

std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    return {
        {"ascii", BytesOf("Board 0: PCI")},
        {"utf8", BytesOf("Temperatur \xC2\xB0" "C \xE2\x82\xAC \xF0\x9F\x98\x80")},
        {"cp1252", BytesOf("Stra\xDF" "e \x80 \x9F")},
        {"shift-jis", BytesOf("\x83\x65\x83\x58\x83\x67 \x82\xA0")},
        {"broken-utf8", BytesOf("\xC3 \xE2\x82 \xED\xA0\x80 \xFF")},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    const int n = static_cast<int>(size);
    const std::string input(bytes, size);

    if (Encode(1252, Decode(1252, MB_ERR_INVALID_CHARS, bytes, n)) != input)
        std::abort();

    const std::u16string lenient = Decode(CP_UTF8, 0, bytes, n);
    if (lenient.empty())
        std::abort();
    const std::u16string strict = Decode(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, n);
    if (!strict.empty() && (strict != lenient || Encode(CP_UTF8, strict) != input))
        std::abort();

    if (IsValidCodePage(932)) {
        const std::u16string sjis = Decode(932, 0, bytes, n);
        if (sjis.empty() || sjis.size() > size)
            std::abort();
    }
    return 0;
}
