// The raw resources the DTM's module carries: the GSD file of the maker's
// DP-master board. The module gives them to its instance at attach; tests
// give them to the stand-in module they run the DTM on.
#pragma once

#include "Platform/Win32/Resources.h"

std::vector<plat::win32::ModuleResource> QuamberModuleResources();
