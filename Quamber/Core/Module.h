// The DTM's COM module: the module object with its object map, the entry
// point with the start and end of the process-wide facilities, and the four
// exports (DllCanUnloadNow, DllGetClassObject, DllRegisterServer,
// DllUnregisterServer).
#pragma once

#include "Platform/Com/AtlCom.h"

// The module's version, as its version resource and its traces name it.
inline constexpr const char16_t* kQuamberVersion = u"2.23.0.163";

class CQuamberModule : public CAtlDllModuleT<CQuamberModule> {
public:
    CQuamberModule();
};

// The module's classes (the gate and the controls) and the controls'
// resources. They are defined by the unit that assembles the module with its
// user interface (ModuleControls.cpp), since the controls are built on this
// library.
_ATL_OBJMAP_ENTRY* QuamberObjectMap();
// Registers the controls' resources under the module's file path.
void QuamberRegisterControlResources();
// Gives the runtime the window thread's waits (CMain::SetThreadWaits): the
// event thread carries calls to the window thread and waits there.
void QuamberBindWindowThread();

// Process attach and detach in their order; attach fails (FALSE) when the
// module object, the toolkit or the runtime object cannot be made.
BOOL QuamberProcessAttach(HINSTANCE instance, LPVOID reserved);
BOOL QuamberProcessDetach(LPVOID reserved);

// The clean-up of obsolete per-user data at every load; each throws when
// its key cannot be opened.
void RemoveObsoleteTraceValues();
void RemoveObsoleteDebugKey();
