// InterlockedIncrement, InterlockedCompareExchange, ... for user mode. They
// are the same operations as in kernel mode, so this uses the kernel layer's
// definitions rather than a second set that could collide with them.
#pragma once

#include "Platform/Kernel/NtDef.h"
