// Small builders shared by the segment's tests.
#pragma once

#include "Simulation/Segment/Segment.h"

namespace sim::segment::testing {

inline constexpr uint8_t kMaster = 2;

// A parameter telegram that locks the slave for the sender.
inline Bytes Prm(uint16_t ident, uint8_t status = prm::kLockReq, uint8_t wd1 = 0, uint8_t wd2 = 0,
                 uint8_t group = 0)
{
    return {status, wd1, wd2, 11, static_cast<uint8_t>(ident >> 8), static_cast<uint8_t>(ident & 0xFF), group};
}

// Parameters and configuration as the slave expects them: data exchange.
inline void StartSlave(Segment& segment, uint8_t station, uint8_t master = kMaster)
{
    StationSnapshot s = *segment.Snapshot(station);
    segment.SetParameters(master, station, Prm(s.config.ident));
    segment.CheckConfig(master, station, s.config.config);
}

} // namespace sim::segment::testing
