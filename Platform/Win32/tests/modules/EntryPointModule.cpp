// A library with an entry point, for the loader tests: it reports every call
// to the program that loaded it and refuses its attach when told to.
#include "Platform/Win32/Modules.h"

extern "C" void PbEntryPointCalled(DWORD reason);
extern "C" BOOL PbEntryPointAttachResult();

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    PbEntryPointCalled(reason);
    return reason == DLL_PROCESS_ATTACH ? PbEntryPointAttachResult() : TRUE;
}
