// Log lines of a driver's copy of the shared modules, in the form of the
// driver that compiled it: "Tavlon/Registry/<function>() <text>\n" in the V5
// build of the registry module, "\nRistel/<function>() <text>" in the V6
// build. Included by the modules' own sources only: the prefix and the line
// form are their private compile definitions (DRIVER_LOG_PREFIX,
// DRIVER_LOG_NEWLINE_FIRST; see SharedModule.h).
#pragma once

#include "Drivers/Ristel/SharedModule.h"
#include "Platform/Kernel/Rtl.h"

#include <cstdio>

#if !defined(DRIVER_LOG_PREFIX) || !defined(DRIVER_LOG_NEWLINE_FIRST)
#error "ModuleLog.h belongs to the shared modules' sources, which get DRIVER_LOG_PREFIX and DRIVER_LOG_NEWLINE_FIRST"
#endif

namespace DRIVER_MODULE_NAMESPACE {

template <class... A>
void ModuleLog(const char* function, const char* text, const A&... args)
{
    char format[256];
    std::snprintf(format, sizeof(format), "%s%s%s() %s%s", DRIVER_LOG_NEWLINE_FIRST ? "\n" : "",
                  DRIVER_MODULE_STR(DRIVER_LOG_PREFIX), function, text, DRIVER_LOG_NEWLINE_FIRST ? "" : "\n");
    DbgPrint(format, args...);
}

} // namespace DRIVER_MODULE_NAMESPACE
