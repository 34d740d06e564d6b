// The protocol layer's per-channel entry points until the protocol core is
// built: no channel is ever opened, so there is nothing to close and no
// signal to process.
#include "Drivers/Ristel/Vesk.h"

namespace ristel {

void vesk_channel_close(ULONG channel) {}

void vesk_handshake_process(ULONG channel) {}

} // namespace ristel
