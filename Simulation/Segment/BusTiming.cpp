#include "Simulation/Segment/BusTiming.h"

#include <algorithm>

namespace sim::segment {
namespace {

constexpr uint64_t kCharacterBits = 11;
constexpr uint64_t kSyncBits = 33;      // TSYN: the idle time before every request
constexpr uint64_t kSd1Characters = 6;  // SD1: no data
constexpr uint64_t kSd2Overhead = 9;    // SD2: header, FCS and end delimiter around the data
constexpr uint64_t kScCharacters = 1;   // the short acknowledgement
constexpr uint64_t kSd4Characters = 3;  // the token

uint64_t Frame(size_t data) { return (data > 0 ? kSd2Overhead + data : kSd1Characters) * kCharacterBits; }

// Idle time after a frame before the next request may go (TID).
uint64_t IdleBits(const BusParameters& bus) { return kSyncBits + bus.quietTime; }

} // namespace

uint32_t BitsPerSecond(uint8_t baudCode)
{
    switch (baudCode) {
    case 0: return 9'600;
    case 1: return 19'200;
    case 2: return 93'750;
    case 3: return 187'500;
    case 4: return 500'000;
    case 5: return 750'000;
    case 6: return 1'500'000;
    case 7: return 3'000'000;
    case 8: return 6'000'000;
    case 9: return 12'000'000;
    case 11: return 45'450;
    default: return 0;
    }
}

plat::clock::Ticks BitTimes(uint64_t bits, uint8_t baudCode)
{
    uint64_t rate = BitsPerSecond(baudCode);
    if (rate == 0)
        rate = BitsPerSecond(6);
    const uint64_t ticks = (bits * static_cast<uint64_t>(plat::clock::kTicksPerSecond) + rate - 1) / rate;
    return static_cast<plat::clock::Ticks>(std::max<uint64_t>(ticks, 1));
}

uint64_t DataExchangeBits(const BusParameters& bus, size_t outputs, size_t inputs)
{
    const uint64_t response = inputs > 0 ? (kSd2Overhead + inputs) * kCharacterBits : kScCharacters * kCharacterBits;
    return Frame(outputs) + bus.minTsdr + response + IdleBits(bus);
}

uint64_t TokenPassBits(const BusParameters& bus) { return kSd4Characters * kCharacterBits + IdleBits(bus); }

uint64_t GapRequestBits(const BusParameters& bus) { return kSd1Characters * kCharacterBits + bus.slotTime + IdleBits(bus); }

} // namespace sim::segment
