#include "Platform/Win32/VersionRecord.h"

#include "Platform/Base/WideString.h"

#include <algorithm>
#include <cstring>

namespace plat::win32::version {
namespace {

uint16_t Read16(std::span<const uint8_t> bytes, size_t at) { return uint16_t(bytes[at] | bytes[at + 1] << 8); }

uint32_t Read32(std::span<const uint8_t> bytes, size_t at)
{
    return uint32_t(Read16(bytes, at)) | uint32_t(Read16(bytes, at + 2)) << 16;
}

// A UTF-16 text of `chars` characters at `at`, terminated right after them.
bool TextFits(std::span<const uint8_t> record, size_t at, size_t chars)
{
    const size_t end = at + 2 * (chars + 1);
    return end <= record.size() && Read16(record, end - 2) == 0;
}

std::u16string_view TextAt(std::span<const uint8_t> record, size_t at, size_t chars, std::u16string& storage)
{
    storage.resize(chars);
    for (size_t i = 0; i < chars; ++i)
        storage[i] = static_cast<char16_t>(Read16(record, at + 2 * i));
    return storage;
}

// Walks the entries of a record whose header was read; calls visit(keyAt,
// keyChars, valueAt, valueChars) for each until it returns true. False when
// the entries do not fill the record exactly.
template <class Visit>
bool WalkEntries(std::span<const uint8_t> record, Visit visit)
{
    const uint32_t count = Read32(record, 20);
    size_t at = kHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + 4 > record.size())
            return false;
        const size_t keyChars = Read16(record, at);
        const size_t valueChars = Read16(record, at + 2);
        const size_t keyAt = at + 4;
        const size_t valueAt = keyAt + 2 * (keyChars + 1);
        if (!TextFits(record, keyAt, keyChars) || !TextFits(record, valueAt, valueChars))
            return false;
        if (visit(keyAt, keyChars, valueAt, valueChars))
            return true;
        at = valueAt + 2 * (valueChars + 1);
    }
    return at == record.size();
}

bool WellFormed(std::span<const uint8_t> record)
{
    if (Read32(record, 20) > kMaxEntries)
        return false;
    return WalkEntries(record, [](size_t, size_t, size_t, size_t) { return false; });
}

void Append16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void Append32(std::vector<uint8_t>& out, uint32_t value)
{
    Append16(out, static_cast<uint16_t>(value));
    Append16(out, static_cast<uint16_t>(value >> 16));
}

} // namespace

std::vector<uint8_t> EncodeRecord(const std::vector<std::pair<std::u16string, std::u16string>>& entries)
{
    std::vector<uint8_t> out(kMarker.begin(), kMarker.end());
    Append32(out, 0);
    Append32(out, static_cast<uint32_t>(entries.size()));
    for (const auto& [key, value] : entries) {
        Append16(out, static_cast<uint16_t>(key.size()));
        Append16(out, static_cast<uint16_t>(value.size()));
        for (const std::u16string* text : {&key, &value}) {
            for (char16_t c : *text)
                Append16(out, c);
            Append16(out, 0);
        }
    }
    const auto size = static_cast<uint32_t>(out.size());
    std::memcpy(out.data() + 16, &size, sizeof size);
    return out;
}

std::optional<std::span<const uint8_t>> FindRecord(std::span<const uint8_t> bytes)
{
    auto from = bytes.begin();
    while (true) {
        const auto hit = std::search(from, bytes.end(), kMarker.begin(), kMarker.end());
        if (hit == bytes.end())
            return std::nullopt;
        const size_t at = static_cast<size_t>(hit - bytes.begin());
        if (bytes.size() - at >= kHeaderSize) {
            const uint32_t size = Read32(bytes, at + 16);
            if (size >= kHeaderSize && size <= bytes.size() - at && size % 2 == 0) {
                const std::span<const uint8_t> record = bytes.subspan(at, size);
                if (WellFormed(record))
                    return record;
            }
        }
        from = hit + 1;
    }
}

bool FindValue(std::span<const uint8_t> record, std::u16string_view key, const char16_t** value, UINT* chars)
{
    if (record.size() < kHeaderSize)
        return false;
    std::u16string storage;
    bool found = false;
    WalkEntries(record, [&](size_t keyAt, size_t keyChars, size_t valueAt, size_t valueChars) {
        if (keyChars != key.size() || plat::CompareNoCase(TextAt(record, keyAt, keyChars, storage), key) != 0)
            return false;
        *value = reinterpret_cast<const char16_t*>(record.data() + valueAt);
        *chars = static_cast<UINT>(valueChars + 1);
        found = true;
        return true;
    });
    return found;
}

} // namespace plat::win32::version
