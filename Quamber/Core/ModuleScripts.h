// The registration scripts and the type library of the DTM's module.
#pragma once

#include "Platform/Com/AtlCom.h"

// The scripts by resource id (101 the gate, 103 ... 123 the controls),
// ending with an entry whose script is null.
const AtlRegistryResource* ModuleRegistryResources();
// QUAMBERLib 1.7 with its interfaces.
const plat::com::TypeLibDescription& ModuleTypeLibrary();
