// The kernel layer as drivers see it: include this one header.
#pragma once

#include "Platform/Kernel/Io.h"
#include "Platform/Kernel/Ke.h"
#include "Platform/Kernel/Mm.h"
#include "Platform/Kernel/NtDef.h"
#include "Platform/Kernel/Pnp.h"
#include "Platform/Kernel/Rtl.h"
#include "Platform/Kernel/Zw.h"
