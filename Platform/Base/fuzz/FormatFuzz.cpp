// The fuzz bytes are a format string (wide or narrow, by the first byte) run
// against a fixed set of arguments of every kind; every path must agree and
// stay within its buffers.
#include "Platform/Base/Format.h"
#include "Platform/Testing/FuzzTarget.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char16_t kWideBuffer[4] = {u'a', u'b', u'c', u'd'};   // no terminator

template <class CharT>
void Check(std::basic_string_view<CharT> format)
{
    const std::u16string wide = u"wide\u00E9";
    const std::string narrow = "narrow\xC3\xA9";
    const auto args = plat::MakeFormatArgs(42, -1, wide, narrow, 3.5, nullptr, reinterpret_cast<void*>(0x1234),
                                           UINT64_MAX, u'c', 'n', kWideBuffer, -7, 1e300, INT64_MIN);
    const auto result = plat::FormatV(format, args);
    const plat::FormatCount measured = plat::MeasureV(format, args);
    if (measured.length != result.text.size() || measured.error != result.error)
        std::abort();
    CharT buffer[17];
    const plat::FormatCount cut = plat::FormatToBufferV(buffer, sizeof buffer / sizeof buffer[0], format, args);
    const size_t kept = std::min<size_t>(result.text.size(), 16);
    if (cut.length != result.text.size() || buffer[kept] != 0 ||
        std::basic_string_view<CharT>(buffer, kept) != std::basic_string_view<CharT>(result.text).substr(0, kept))
        std::abort();
}

} // namespace

// Narrow (even first byte) and wide (odd first byte) formats with every kind of field.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    auto narrow = [](std::string_view format) {
        std::vector<uint8_t> bytes{0};
        const std::vector<uint8_t> text = BytesOf(format);
        bytes.insert(bytes.end(), text.begin(), text.end());
        return bytes;
    };
    auto wide = [](std::u16string_view format) {
        std::vector<uint8_t> bytes{1};
        const std::vector<uint8_t> text = BytesOf(format);
        bytes.insert(bytes.end(), text.begin(), text.end());
        return bytes;
    };
    return {
        {"integers", narrow("%d %5u %-08x %#X %lld %I64u")},
        {"texts", narrow("[%ls] [%hs] [%s] %c %C %.3s %*d")},
        {"floats", narrow("%f %.2e %g %10.4f %%")},
        {"wide", wide(u"%d %ls %S %p %n %lc")},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1024)
        return 0;
    if (data[0] & 1) {
        std::u16string format((size - 1) / 2, u'\0');
        std::memcpy(format.data(), data + 1, format.size() * 2);
        Check<char16_t>(format);
    } else {
        Check<char>(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    }
    return 0;
}
