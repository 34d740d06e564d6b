// Checks of the texts the applet writes for the drivers: node names (which
// become device link names), gateway addresses (which the V5 driver parses
// in kernel mode) and the serial device numbers of USB adapters (which the
// V6 driver matches against the adapters it finds).
#pragma once

#include <string>
#include <string_view>

namespace olvane {

// Longest node name: the tree's label editor and the wizard allow 32 characters.
inline constexpr size_t kMaxNodeNameLength = 32;

// A name the drivers can publish devices under: 1 to 32 characters of
// A-Z, a-z, 0-9, '_' and '-', and none of the drivers' own names
// ("Board<n>", "Analyzer", "Hardware", "Protocol", in any case).
bool IsValidNodeName(std::u16string_view name);

// Names compared as the applet compares them: ASCII letters without regard
// to case.
bool SameNodeName(std::u16string_view a, std::u16string_view b);

// Longest serial device number text: the USB page allows 9 characters (the
// V6 driver reads at most 10).
inline constexpr size_t kMaxSerialTextLength = 9;

// "auto" in any case: the board takes the first adapter found.
bool IsAutoSerialText(std::u16string_view text);

// A serial device number some adapter can match: "auto" in any case, or 1
// to 9 characters that can stand in an adapter's interface name, where the
// V6 driver finds its serial: printable ASCII but space, ',', '#' and '\'.
bool IsUsableSerialText(std::u16string_view text);

// The text written for a usable one: "auto" as the driver matches it
// (exactly), any other as it is.
std::u16string SerialTextToStore(std::u16string_view text);

// A dotted IPv4 address: four decimal numbers 0-255 (at most three digits
// each) separated by dots, nothing else.
bool IsDottedQuad(std::u16string_view text);

} // namespace olvane
