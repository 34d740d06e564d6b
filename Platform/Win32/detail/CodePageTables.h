// The conversion tables of the non-UTF-8 code pages.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <array>
#include <unordered_map>
#include <vector>

namespace plat::win32::detail {

// Marks a byte or pair the page does not define (U+FFFF is a noncharacter).
inline constexpr char16_t kUndefined = 0xFFFF;

struct CodePageTable {
    bool doubleByte = false;
    std::array<bool, 256> lead{};            // lead bytes of a double-byte page
    std::array<char16_t, 256> single{};      // non-lead bytes
    std::vector<char16_t> pairs;             // lead * 256 + trail, double-byte pages only
    // A code unit to its bytes: one byte, or lead << 8 | trail.
    std::unordered_map<char16_t, uint16_t> reverse;
};

// The table of a page (CP_ACP and friends already resolved), or null when the
// page is not available. Built once per page, on first use.
const CodePageTable* TableFor(UINT codePage);

} // namespace plat::win32::detail
