// The version record a module file carries in place of a Windows version
// resource: string values named by their query path
// ("\StringFileInfo\000004B0\FileVersion"), found in the file by a marker.
//
// Layout (little-endian): 16-byte marker, u32 size of the whole record, u32
// number of entries, then each entry: u16 key length, u16 value length (in
// UTF-16 code units, without terminator), the key and then the value, each
// UTF-16 with a terminating NUL. Every offset in the record is even.
//
// Built modules get theirs from `pb_add_version_record(<target>)` (CMake),
// which compiles ModuleVersion.cpp into the target: the record sits in its own
// section of the file.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat::win32::version {

inline constexpr std::array<uint8_t, 16> kMarker = {0x7F, 'P', 'B', 'V', 'E', 'R', 'S', 'I',
                                                    'O',  'N', 'R', 'E', 'C', 'O', 'R', 'D'};
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kMaxEntries = 64;
// The query path of a module's file version.
inline constexpr char16_t kFileVersionKey[] = u"\\StringFileInfo\\000004B0\\FileVersion";

constexpr size_t EntrySize(size_t keyChars, size_t valueChars) { return 4 + 2 * (keyChars + 1) + 2 * (valueChars + 1); }

// The size of a record with one file-version entry of `valueChars` characters.
constexpr size_t FileVersionRecordSize(size_t valueChars)
{
    return kHeaderSize + EntrySize(std::char_traits<char16_t>::length(kFileVersionKey), valueChars);
}

namespace detail {
template <size_t N>
constexpr void Put16(std::array<uint8_t, N>& out, size_t& at, uint16_t value)
{
    out[at++] = static_cast<uint8_t>(value);
    out[at++] = static_cast<uint8_t>(value >> 8);
}
template <size_t N>
constexpr void Put32(std::array<uint8_t, N>& out, size_t& at, uint32_t value)
{
    Put16(out, at, static_cast<uint16_t>(value));
    Put16(out, at, static_cast<uint16_t>(value >> 16));
}
template <size_t N>
constexpr void PutText(std::array<uint8_t, N>& out, size_t& at, std::u16string_view text)
{
    for (char16_t c : text)
        Put16(out, at, c);
    Put16(out, at, 0);
}
} // namespace detail

// A record with one file-version entry, built at compile time (N must be
// FileVersionRecordSize(version.size())).
template <size_t N>
constexpr std::array<uint8_t, N> EncodeFileVersion(std::u16string_view version)
{
    std::array<uint8_t, N> out{};
    const std::u16string_view key = kFileVersionKey;
    size_t at = 0;
    for (uint8_t b : kMarker)
        out[at++] = b;
    detail::Put32(out, at, static_cast<uint32_t>(N));
    detail::Put32(out, at, 1);
    detail::Put16(out, at, static_cast<uint16_t>(key.size()));
    detail::Put16(out, at, static_cast<uint16_t>(version.size()));
    detail::PutText(out, at, key);
    detail::PutText(out, at, version);
    return out;
}

// A record with the given entries, built at run time (tests write files
// with it).
std::vector<uint8_t> EncodeRecord(const std::vector<std::pair<std::u16string, std::u16string>>& entries);

// The first well-formed record in the bytes (a marker whose record does not
// check out is skipped); nothing when there is none.
std::optional<std::span<const uint8_t>> FindRecord(std::span<const uint8_t> bytes);

// A value of a record that FindRecord accepted, by query path compared
// ignoring case: its first character (inside the record) and its length in
// characters with the terminator. False when the record has no such entry.
bool FindValue(std::span<const uint8_t> record, std::u16string_view key, const char16_t** value, UINT* chars);

} // namespace plat::win32::version
