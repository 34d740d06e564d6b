// The probe of one configured board: open the board device its driver made
// (the V6 driver's in operation mode 1, else the V5 driver's), read what the
// driver found, and keep it in the node.
#pragma once

#include "ControlPanel/KolmaNode.h"

namespace olvane {

// Attempts to open a board device that may still be coming up (USB adapters,
// and PC Cards in mode 1), 100 ms apart.
inline constexpr int kProbeAttempts = 100;
inline constexpr DWORD kProbeRetryMilliseconds = 100;

// True when the board answered with its configuration and board information;
// the node then is checked (state 4) and carries what was read. A missing
// device makes the node failed (state 3); a device that answers wrongly
// leaves the state to the caller.
bool ProbeBoard(CKolmaNode& node);

} // namespace olvane
