// The search for a version marker in a firmware file: the text that follows
// the marker, up to the end of its line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace olvane {

// Bytes examined for the marker at most.
inline constexpr size_t kFirmwareSearchLimit = 2816;

// Reads a file one byte at a time; -1 at its end.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    virtual int ReadByte() = 0;
};

class SpanReader : public ByteReader {
public:
    explicit SpanReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
    int ReadByte() override { return m_at < m_bytes.size() ? m_bytes[m_at++] : -1; }

private:
    std::span<const uint8_t> m_bytes;
    size_t m_at = 0;
};

// Looks for `marker` in the first 2816 bytes (a mismatch starts over with
// the marker's first byte at the next byte, the mismatching byte is not
// compared again); an empty marker matches at the start. Then copies up to
// `maxLength` of the following bytes into buffer[maxLength + 1], up to the
// file's end: a line feed becomes a blank and a carriage return a NUL, which
// ends the text; the copy is terminated. Returns the length of the text (up
// to its first NUL); 0 (not found) when the marker is missing or longer than
// `maxLength`, or the text is empty. *copied (when given) is the number of
// bytes copied.
size_t FindFirmwareText(ByteReader& file, std::string_view marker, char* buffer, size_t maxLength,
                        size_t* copied = nullptr);

} // namespace olvane
