// Start and end of the framework's process-wide state, run by the module's
// process attach and detach: the map of open registry keys, the per-thread
// object manager, the encoding registry and its encodings.
#pragma once

// In this order: CmRegKeyMapInit, CmTlsManagerInit, CmEncodingRegistryInit,
// CmRegisterCodePageEncodings. A failure is thrown after the steps already
// done have been undone.
void CmToolkitInitialize();
// In this order: CmEncodingRegistryTerm, CmTlsManagerTerm, CmRegKeyMapTerm.
void CmToolkitTerminate();
