// The system's demo. Until the drivers and the API library are in place it
// reports what this build of the system offers.
#include "Platform/Base/SystemRoot.h"

#include <cstdio>

int main()
{
    std::printf("PROFIBUS host software\n");
    std::printf("system root: %s\n", plat::SystemRoot().c_str());
    std::printf("components built: platform base (types, status codes, clock, system root)\n");
    return 0;
}
