#include "Quamber/Framework/CmToolkit.h"

#include "Quamber/Framework/CmEncoding.h"
#include "Quamber/Framework/CmLock.h"
#include "Quamber/Framework/CmRegKey.h"
#include "Quamber/Framework/CmTls.h"

namespace {

// Serialises initialisation and termination (the toolkit's global lock); each
// piece of state has its own lock besides.
CCmProcessLock& ToolkitLock()
{
    static CCmProcessLock* lock = new CCmProcessLock;
    return *lock;
}

void TerminateLocked()
{
    CmEncodingRegistryTerm();
    CmTlsManagerTerm();
    CmRegKeyMapTerm();
}

} // namespace

void CmToolkitInitialize()
{
    CCmProcessLockGuard guard(ToolkitLock());
    try {
        CmRegKeyMapInit();
        CmTlsManagerInit();
        CmEncodingRegistryInit();
        CmRegisterCodePageEncodings();
    } catch (...) {
        TerminateLocked();
        throw;
    }
}

void CmToolkitTerminate()
{
    CCmProcessLockGuard guard(ToolkitLock());
    TerminateLocked();
}
