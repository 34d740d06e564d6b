// Checks of the texts the applet writes for the drivers: node names (which
// become device link names) and gateway addresses (which the V5 driver parses
// in kernel mode).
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

// A dotted IPv4 address: four decimal numbers 0-255 (at most three digits
// each) separated by dots, nothing else.
bool IsDottedQuad(std::u16string_view text);

} // namespace olvane
