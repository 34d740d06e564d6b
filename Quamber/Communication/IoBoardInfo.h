// The firmware version in a board's information text (the board device's
// read). Two forms: the V5 driver's own boards give several lines whose
// third begins with major.minor (stack type 1); boards run by the V6 driver
// give "ristel", blanks, then major.minor (stack type 2). Each parser traces
// what it recognised or why it failed (module "IO", class "CHA").
#pragma once

#include "Platform/Base/WinTypes.h"

#include <string_view>

struct TioFirmwareVersion {
    ULONG Major = 0;
    ULONG Minor = 0;
};

// Either form, told apart by a leading "ristel" in any case.
bool ParseBoardInfo(std::string_view text, TioFirmwareVersion& version);
bool ParseType1BoardInfo(std::string_view text, TioFirmwareVersion& version);
bool ParseType2BoardInfo(std::string_view text, TioFirmwareVersion& version);

// Firmware 5.27 and later serves 126 communication references, older 30.
bool IoVersionAtLeast527(const TioFirmwareVersion& version);
inline constexpr LONG IO_COMM_REFS_MAX = 126;
inline constexpr LONG IO_COMM_REFS_OLD_FIRMWARE = 30;
