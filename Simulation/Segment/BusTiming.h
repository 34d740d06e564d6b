// How long the bus takes: the telegrams of a master's bus cycle in bit times
// at the segment's baud rate. Characters are 11 bits; a data exchange is the
// request (SD2 with the outputs, SD1 without), the slave's station delay, its
// response (SD2 with the inputs, the short acknowledgement without) and the
// idle time before the next request; a token pass is SD4 and its idle time.
#pragma once

#include "Platform/Base/Clock.h"
#include "Simulation/Segment/SegmentTypes.h"

#include <cstddef>
#include <cstdint>

namespace sim::segment {

// Bits per second of a baud-rate code; 0 for a code that names none.
uint32_t BitsPerSecond(uint8_t baudCode);
// The clock time of `bits` bit times at the baud-rate code (at least one tick);
// an unknown code counts as 1.5 Mbit/s.
plat::clock::Ticks BitTimes(uint64_t bits, uint8_t baudCode);

// One data exchange with a slave of that many output and input bytes.
uint64_t DataExchangeBits(const BusParameters& bus, size_t outputs, size_t inputs);
// The token pass that ends a master's turn.
uint64_t TokenPassBits(const BusParameters& bus);
// One request to a gap address that nobody answers (gap maintenance).
uint64_t GapRequestBits(const BusParameters& bus);

} // namespace sim::segment
