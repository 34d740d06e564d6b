// The applet's string table as far as its core shows texts: the numbers and
// texts of the messages, so the dialog's resources and the core use one list.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <string>

namespace olvane {

inline constexpr UINT IDS_CLOSE_APPLICATIONS = 111;       // another program has a board open
inline constexpr UINT IDS_MAX_NODES = 179;                // the board table is full
inline constexpr UINT IDS_OS_NOT_SUPPORTED = 1121;
// Refusals and failures the core reports to the person.
inline constexpr UINT IDS_NAME_REFUSED = 200;             // %s: the name
inline constexpr UINT IDS_NO_SLOT_FOR_V6_BOARD = 201;
inline constexpr UINT IDS_DRIVER_NOT_STOPPED = 202;       // %s: the driver, %d: the error
inline constexpr UINT IDS_DRIVER_NOT_STARTED = 203;       // %s: the driver, %d: the error
inline constexpr UINT IDS_SETTING_NOT_SAVED = 204;        // %s: the value, %d: the board, %d: the error
inline constexpr UINT IDS_BOARD_KEYS_NOT_DELETED = 205;   // %d: the board, %d: the error
inline constexpr UINT IDS_NAME_IN_USE = 206;              // %s: the name
inline constexpr UINT IDS_SERIAL_REFUSED = 207;           // %s: the text
inline constexpr UINT IDS_HOST_MISSING = 208;
inline constexpr UINT IDS_HOST_TOO_LONG = 209;            // %d: the board, %d: the longest host

// The text of a string number; empty for a number the table does not hold.
// Board status texts (115-156) come from BoardTexts.h.
const WCHAR* AppletString(UINT id);

} // namespace olvane
