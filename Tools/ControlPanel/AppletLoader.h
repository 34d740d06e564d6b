// Loading the applet module through the Win32 layer's loader. Kept apart
// from the window layer's headers, which declare the module handle their own way.
#pragma once

#include <string>

namespace cpl {

struct LoadedApplet {
    void* module = nullptr;
    void* entry = nullptr;   // the exported CPlApplet
};

// False (with the reason) when the module does not load or has no CPlApplet.
bool LoadApplet(const std::string& path, LoadedApplet& applet, std::string& error);
void FreeApplet(LoadedApplet& applet);

} // namespace cpl
