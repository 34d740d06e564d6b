/*
 * Scans a byte stream for a marker, then copies what follows into the caller's buffer. FindMarker
 * consumes the reader through the marker's last byte, so the copy starts right after it on the
 * same reader.
 */
#include "ControlPanel/FirmwareText.h"

#include <cstring>

namespace olvane {
namespace {

bool FindMarker(ByteReader& file, std::string_view marker)
{
    size_t matched = 0;
    for (size_t examined = 0; matched < marker.size() && examined < kFirmwareSearchLimit; ++examined) {
        const int byte = file.ReadByte();
        if (byte < 0)
            return false;
        matched = static_cast<char>(byte) == marker[matched] ? matched + 1 : 0;
    }
    return matched == marker.size();
}

} // namespace

size_t FindFirmwareText(ByteReader& file, std::string_view marker, char* buffer, size_t maxLength, size_t* copied)
{
    buffer[0] = '\0';
    if (copied)
        *copied = 0;
    if (maxLength < marker.size() || !FindMarker(file, marker))
        return 0;
    size_t count = 0;
    while (count < maxLength) {
        const int byte = file.ReadByte();
        if (byte < 0)
            break;
        // Copying goes on past a carriage return. strlen below then stops the returned length at
        // the first NUL, while *copied counts every byte read.
        buffer[count++] = byte == '\n' ? ' ' : byte == '\r' ? '\0' : static_cast<char>(byte);
    }
    buffer[count] = '\0';
    if (copied)
        *copied = count;
    return std::strlen(buffer);
}

} // namespace olvane
