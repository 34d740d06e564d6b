// Compiled into both test drivers with a different name: the same symbols
// in two modules of one kernel, each with its own state.
#include "Platform/Kernel/tests/drivers/Shared.h"

#ifndef SHARED_DRIVER_NAME
#error "SHARED_DRIVER_NAME names the driver this module is built into"
#endif

namespace {
int g_loads = 0;
}

const char* SharedDriverName() { return SHARED_DRIVER_NAME; }

int SharedLoadCount() { return ++g_loads; }
