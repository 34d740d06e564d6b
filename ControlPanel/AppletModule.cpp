// The applet module, olvane.cpl: its application objects live from the
// load that brings it into the process to the free that takes it out. The
// program that loads it (the Control Panel) provides the platform layers.
#include "ControlPanel/AppletEntry.h"
#include "ControlPanel/OlvaneApp.h"

#include <memory>

namespace {

// The loader's reasons (Platform/Win32/Modules.h, whose module handle type
// the window layer declares differently).
constexpr DWORD kProcessAttach = 1;
constexpr DWORD kProcessDetach = 0;

struct AppletObjects {
    olvane::COlvaneApp app;
    olvane::COlvaneWinApp winApp;
};
std::unique_ptr<AppletObjects> g_objects;

} // namespace

extern "C" OLVANE_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == kProcessAttach) {
        g_objects = std::make_unique<AppletObjects>();
        g_objects->winApp.InitInstance();
    } else if (reason == kProcessDetach) {
        CPlApplet(nullptr, CPL_EXIT, 0, 0);
        g_objects.reset();
    }
    return TRUE;
}
