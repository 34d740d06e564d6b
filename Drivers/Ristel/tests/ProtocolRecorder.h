// The driver tests' stand-in for the protocol layer's channel entry points
// (Vesk.h): it records the channels the frame closed and the channels whose
// signals the deferred call handed over.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <vector>

namespace ristel::testing {

struct ProtocolCalls {
    std::vector<ULONG> closed;       // vesk_channel_close
    std::vector<ULONG> handshakes;   // vesk_handshake_process
};

ProtocolCalls RecordedProtocolCalls();
void ClearProtocolCalls();

} // namespace ristel::testing
