// Outside texts the applet reads: firmware files searched for their version
// marker, and names, addresses and serial numbers from the registry or the
// user. The search never writes past its buffer and reports what it copied;
// the checks accept only what they promise.
#include "ControlPanel/FirmwareText.h"
#include "ControlPanel/NodeNames.h"
#include "Platform/Testing/FuzzTarget.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Input: the marker's length (byte 0, modulo 24), the maximum text length
// (byte 1), the marker, then the file.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    using namespace std::string_view_literals;
    return {
        {"classic", BytesOf("\x11\xc7PROFIBUS FIRMWARE....PROFIBUS FIRMWARE DP V5.20\r\n"sv)},
        {"pro", BytesOf("\x06\x80Ristel..header Ristel V2.10\n.."sv)},
        {"usb-header", BytesOf("\x00\xc7KUSB\x07\x00\x00\x00V1.2.03"sv)},
        {"address", BytesOf("\x00\x10" "192.168.0.1"sv)},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t markerLength = std::min<size_t>(data[0] % 24, size - 2);
    const size_t maxLength = data[1];
    const std::string marker(reinterpret_cast<const char*>(data + 2), markerLength);
    const std::span<const uint8_t> file(data + 2 + markerLength, size - 2 - markerLength);

    std::vector<char> buffer(maxLength + 1, 'x');
    olvane::SpanReader reader(file);
    size_t copied = 0;
    const size_t length = olvane::FindFirmwareText(reader, marker, buffer.data(), maxLength, &copied);
    if (copied > maxLength || length > copied || buffer[copied] != '\0' || std::strlen(buffer.data()) != length)
        std::abort();

    std::u16string text(file.begin(), file.end());
    if (olvane::IsValidNodeName(text) && (text.empty() || text.size() > olvane::kMaxNodeNameLength))
        std::abort();
    if (olvane::IsDottedQuad(text) && (text.size() < 7 || text.size() > 15))
        std::abort();
    if (olvane::IsUsableSerialText(text)) {
        const std::u16string stored = olvane::SerialTextToStore(text);
        if (stored != u"auto" && (stored.empty() || stored.size() > olvane::kMaxSerialTextLength ||
                                  stored.find_first_of(u" ,#\\") != std::u16string::npos))
            std::abort();
    }
    return 0;
}
