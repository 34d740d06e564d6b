// Texts the applet shows for a board record: display names of the board
// types, operation mode texts and board status texts.
#pragma once

#include "Platform/Base/WinTypes.h"

namespace olvane {

// String-table number of the text of status 0; status s has text number s + 115.
inline constexpr UINT IDS_BOARD_STATUS_FIRST = 115;

// The text of a board status; nullptr when there is none (42 and above, and
// -1 for "no status").
const WCHAR* BoardStatusText(DWORD status);

// String-table number of a status text; 0 when the status has no text.
UINT BoardStatusStringId(DWORD status);

// "DP/FMS Master" and the others; "<unknown>" for a value without a name.
const WCHAR* OperationModeText(DWORD operationMode);

// The display name of a board type ("KOLMAboard PCI", ...). A gateway's name
// depends on its subtype; any subtype but the proxy's names the Ethernet
// family. Empty for an unknown type code.
const WCHAR* BoardDisplayName(DWORD typeId, DWORD subTypeId);

} // namespace olvane
