// Settings of the modules that the V6 driver and the V5 driver both compile.
// Each driver builds its own copy (ristel_add_shared_modules in
// CMakeLists.txt) and passes these as compile definitions:
//   DRIVER_MODULE_NAMESPACE   namespace of the copy (keeps the two copies apart
//                             when both drivers live in one process)
//   DRIVER_ROOT_NAME          device-directory root, e.g. PROFIBUS
//   DRIVER_LOAD_GUARD         load-guard value on the service key, e.g. ZODER
//   DRIVER_LOG_PREFIX         log prefix of the registry module, e.g. Tavlon/Registry/
//   DRIVER_LOG_NEWLINE_FIRST  1: log lines begin with the line break, 0: end with it
#pragma once

#ifndef DRIVER_MODULE_NAMESPACE
#error "DRIVER_MODULE_NAMESPACE must name the driver's copy of the shared modules"
#endif

#define DRIVER_MODULE_STR2(x) #x
#define DRIVER_MODULE_STR(x) DRIVER_MODULE_STR2(x)
// A wide literal of the setting's text.
#define DRIVER_MODULE_WSTR(x) u"" DRIVER_MODULE_STR(x)

#include "Platform/Base/WinTypes.h"

namespace DRIVER_MODULE_NAMESPACE {
// Pool tag of both drivers: reads "VTXN" in memory.
inline constexpr ULONG DRIVER_POOL_TAG =
    ULONG('V') | ULONG('T') << 8 | ULONG('X') << 16 | ULONG('N') << 24;
} // namespace DRIVER_MODULE_NAMESPACE
