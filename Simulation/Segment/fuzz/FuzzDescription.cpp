// Arbitrary text as a segment description: the parser either refuses it with
// a message or gives stations a segment takes, with no crash on the way.
#include "Simulation/Segment/Description.h"
#include "Simulation/Segment/Segment.h"
#include "Platform/Testing/FuzzTarget.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// Descriptions as the tests write them.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    return {
        {"dp-slave", BytesOf("3 dp ident=0x1234 in=4 out=2")},
        {"dp-slave-full", BytesOf("4 dp ident=2069 cfg=0x13,0x23 inputs=01020304 diag=AA,bb dpv1 maxlen=100 c2=1 "
                                  "ssa=no ssadelay=200 obj=0/1:0A0B obj=0x10/255: negative=rr")},
        {"pa-device", BytesOf("11 pa ident=0x9701 device=\"PT 100\" manufacturer=42 obj=0/41:01")},
        {"master-and-fdl", BytesOf("1 master state=ready\n20 fdl silent\n")},
        {"two-on-a-line", BytesOf("# a bus\n3 dp ident=1 in=1 ; 4 dp ident=2 out=1  # two on a line\n")},
    };
}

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
