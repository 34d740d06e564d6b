#include "Quamber/Framework/CmDebug.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

void DefaultAssertHandler(const char* message, const char* file, int line)
{
    std::fprintf(stderr, "%s(%d): framework check failed: %s\n", file, line, message);
    std::abort();
}

std::atomic<CmAssertHandler> g_assertHandler{&DefaultAssertHandler};

} // namespace

CmAssertHandler CmSetAssertHandler(CmAssertHandler handler)
{
    return g_assertHandler.exchange(handler ? handler : &DefaultAssertHandler);
}

void CmAssertFailed(const char* message, const char* file, int line)
{
    g_assertHandler.load()(message, file, line);
}
