// The system's demo. Until the drivers and the API library are in place it
// reports what this build of the system offers.
#include "Platform/Base/SystemRoot.h"

#include <cstdio>

int main()
{
    std::printf("PROFIBUS host software\n");
    std::printf("system root: %s\n", plat::SystemRoot().c_str());
    std::printf("built so far:\n"
                "  platform layers: base, registry store, kernel layer, Win32 (registry, device I/O,\n"
                "    services, threads, code pages, files), COM/Automation\n"
                "  V5 board driver Tavlon: DPRAM boards (PC Card, PCI, PRO), firmware download,\n"
                "    board, service, DP data, DP-slave data and analyzer devices\n"
                "  API library Kravel and tool library Dremic\n"
                "  DTM foundation framework\n"
                "  simulation: PROFIBUS segment, DPRAM boards with classic firmware, outside drivers\n"
                "run the tests with: bash scripts/run-tests.sh\n");
    return 0;
}
