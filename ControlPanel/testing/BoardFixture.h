// Test support: declare boards in the registry the way the applet does, so
// driver, library and DTM tests set up a machine's board keys in one call.
//
//   DeclareBoard(olvane::MakeBoardRecord(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER));
//   auto gate = olvane::MakeGatewayRecord(1, SUBTYPE_KOLMAGATE_ETH, 0, u"127.0.0.1", 0);
//   gate.ipPort = 5000;
//   DeclareBoard(gate);
#pragma once

#include "ControlPanel/BoardRecord.h"

#include <optional>

namespace olvane::testing {

// Writes the board's keys through the applet's record writer (both keys of
// its number are replaced). True when every write succeeded.
bool DeclareBoard(const BoardRecord& board);

// Shorthand for a board with the family's defaults.
bool DeclareBoard(DWORD boardNumber, DWORD typeId, DWORD operationMode);

// Empties the slot: deletes both keys of the number.
bool RemoveBoard(DWORD boardNumber);

enum class Driver { V5, V6 };

// The Status a driver wrote into the board's key; nothing when the key or
// the value is missing.
std::optional<DWORD> BoardStatus(DWORD boardNumber, Driver driver);

// OpenDeviceCounter on a driver's Parameters key; nothing when missing.
std::optional<DWORD> OpenDeviceCounter(Driver driver);

} // namespace olvane::testing
