// The part of the protocol layer's framework the frame and the bus layers
// need: the layer's start and stop and the busy wait.
#include "Drivers/Ristel/Hardware.h"
#include "Drivers/Ristel/Vesk.h"

namespace ristel {
namespace {

volatile LONG Initialised;

} // namespace

void vesk_init()
{
    if (InterlockedExchange(&Initialised, 1) != 0)
        return;
    hw_init_all();
}

void vesk_exit() { InterlockedExchange(&Initialised, 0); }

void vesk_delay(ULONG microseconds)
{
    LARGE_INTEGER frequency;
    const LARGE_INTEGER start = KeQueryPerformanceCounter(&frequency);
    const LONGLONG ticks = LONGLONG{microseconds} * frequency.QuadPart / 1'000'000;
    // The stall is the busy wait itself; the counter keeps the total exact
    // when a stall comes back early.
    while (KeQueryPerformanceCounter(nullptr).QuadPart - start.QuadPart < ticks)
        KeStallExecutionProcessor(microseconds);
}

} // namespace ristel
