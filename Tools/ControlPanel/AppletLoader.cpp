#include "Tools/ControlPanel/AppletLoader.h"

#include "Platform/Base/WideString.h"
#include "Platform/Win32/Modules.h"

namespace cpl {

bool LoadApplet(const std::string& path, LoadedApplet& applet, std::string& error)
{
    HMODULE module = LoadLibraryW(plat::Utf8ToUtf16(path).c_str());
    if (!module) {
        error = path + " does not load";
        return false;
    }
    FARPROC entry = GetProcAddress(module, "CPlApplet");
    if (!entry) {
        FreeLibrary(module);
        error = path + " has no CPlApplet";
        return false;
    }
    applet.module = module;
    applet.entry = reinterpret_cast<void*>(entry);
    return true;
}

void FreeApplet(LoadedApplet& applet)
{
    if (applet.module)
        FreeLibrary(static_cast<HMODULE>(applet.module));
    applet = {};
}

} // namespace cpl
