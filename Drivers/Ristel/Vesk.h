// The protocol layer ("vesk") as the driver's frame and bus layers call it:
// its start and stop, the per-channel entry points the hardware layer uses,
// and the busy wait on the performance counter. Only the framework part the
// frame needs is in place (VeskFramework.cpp); the channel, handshake,
// service, event and data modules come with the protocol core, and until
// then no channel is ever open (VeskChannel.cpp).
#pragma once

#include "Platform/Kernel/Kernel.h"

namespace ristel {

// Once at driver start: clears the channel table and lets the hardware layer
// initialise its tables (hw_init_all). A second call does nothing.
void vesk_init();
// At unload.
void vesk_exit();

// Busy-waits until the performance counter has advanced by `microseconds`;
// usable at dispatch level.
void vesk_delay(ULONG microseconds);

// Closes the channel's protocol channel if it is open (hardware stop and
// controller reset call it first).
void vesk_channel_close(ULONG channel);
// Processes the controller's signals; once per interrupt of the channel, from
// the bus layer's deferred procedure call.
void vesk_handshake_process(ULONG channel);

} // namespace ristel
