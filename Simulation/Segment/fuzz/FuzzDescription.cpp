// Arbitrary text as a segment description: the parser either refuses it with
// a message or gives stations a segment takes, with no crash on the way.
#include "Simulation/Segment/Description.h"
#include "Simulation/Segment/Segment.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto stations = sim::segment::ParseDescription(text, &error);
    if (!stations) {
        if (error.empty())
            std::abort();   // every refusal says why
        return 0;
    }
    sim::segment::Segment segment;
    for (const auto& station : *stations)
        if (!segment.AddStation(station, &error))
            std::abort();   // parsed stations are valid and at distinct addresses
    return 0;
}
