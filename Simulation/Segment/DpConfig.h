// DP configuration identifiers and station configurations: how many input and
// output bytes a configuration means, identifiers for given lengths, and the
// checks every station configuration passes before it joins a segment.
#pragma once

#include "Simulation/Segment/SegmentTypes.h"

#include <optional>
#include <span>
#include <string>

namespace sim::segment {

struct IoLengths {
    size_t inputs = 0;
    size_t outputs = 0;
};

// Input and output bytes of a configuration; nullopt when the identifiers
// run past the end.
std::optional<IoLengths> ConfigLengths(std::span<const uint8_t> config);

// General identifiers for `inputs` input and `outputs` output bytes (inputs
// first, up to 16 bytes an identifier).
Bytes MakeConfig(size_t inputs, size_t outputs);

// A plain DP slave with generated identifiers.
StationConfig MakeDpSlave(uint8_t address, uint16_t ident, size_t inputs, size_t outputs);
StationConfig MakeMaster(uint8_t address, FdlState state = FdlState::ActiveInRing);
StationConfig MakePassiveStation(uint8_t address);

// Checks a configuration; on failure `why` tells what is wrong.
bool ValidateStation(const StationConfig& config, std::string* why);

inline bool IsDpType(StationType type) { return type == StationType::DpSlave || type == StationType::PaDevice; }

} // namespace sim::segment
