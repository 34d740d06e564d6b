// The Control Panel host: sets the demo's simulated machine up, loads the
// applet module olvane.cpl and drives its entry as the Windows Control Panel
// does (CPL_INIT, CPL_GETCOUNT, CPL_NEWINQUIRE, CPL_DBLCLK, CPL_EXIT), which
// opens the applet's dialog. See --help.
#include "Platform/Ui/Cpl.h"
#include "Tools/ControlPanel/AppletLoader.h"
#include "Tools/DemoMachine/DemoMachine.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr char kHelp[] =
    "usage: pb_control_panel [--family pci|pccard|pro-pci|pro-pc104|pro-pcie] [--keep-root]\n"
    "                        [--inquire-only] [--applet PATH]\n"
    "Sets up the demo's simulated machine (board 0 of the family in DP-master mode, the\n"
    "drivers loaded), loads the applet module and opens its dialog. --inquire-only prints\n"
    "what the applet tells the Control Panel and does not open the dialog.\n";

struct Options {
    const demo::FamilyInfo* family = nullptr;
    bool keepRoot = false;
    bool inquireOnly = false;
    std::string applet = OLVANE_MODULE;
};

bool Parse(int argc, char** argv, Options& options, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--keep-root") {
            options.keepRoot = true;
        } else if (arg == "--inquire-only") {
            options.inquireOnly = true;
        } else if ((arg == "--family" || arg == "--applet") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--applet") {
                options.applet = value;
            } else if (!(options.family = demo::FindFamily(value))) {
                error = "unknown family: " + value;
                return false;
            }
        } else {
            error = "unknown option: " + std::string(arg);
            return false;
        }
    }
    return true;
}

// One Control Panel session with the applet; the exit code.
int RunApplet(APPLET_PROC applet, bool inquireOnly)
{
    if (applet(nullptr, CPL_INIT, 0, 0) == 0) {
        std::fprintf(stderr, "pb_control_panel: the applet refused CPL_INIT\n");
        return 1;
    }
    const LONG count = applet(nullptr, CPL_GETCOUNT, 0, 0);
    NEWCPLINFOA info{};
    info.dwSize = sizeof info;
    applet(nullptr, CPL_NEWINQUIRE, 0, reinterpret_cast<LPARAM>(&info));
    std::printf("%ld applet: \"%s\" - %s\n", static_cast<long>(count), info.szName, info.szInfo);
    std::fflush(stdout);
    if (!inquireOnly)
        applet(nullptr, CPL_DBLCLK, 0, 0);
    applet(nullptr, CPL_EXIT, 0, 0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string error;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (!Parse(argc, argv, options, error)) {
        std::fprintf(stderr, "pb_control_panel: %s\n%s", error.c_str(), kHelp);
        return 2;
    }
    demo::DemoMachine machine({.family = options.family, .keepRoot = options.keepRoot});
    if (!machine.Start()) {
        std::fprintf(stderr, "pb_control_panel: %s\n", machine.Error().c_str());
        machine.Stop();
        return 1;
    }
    std::printf("machine ready in %s: board 0 (%s)\n", machine.Root().c_str(), machine.Family().description);
    int result = 1;
    cpl::LoadedApplet applet;
    if (cpl::LoadApplet(options.applet, applet, error))
        result = RunApplet(reinterpret_cast<APPLET_PROC>(applet.entry), options.inquireOnly);
    else
        std::fprintf(stderr, "pb_control_panel: %s\n", error.c_str());
    cpl::FreeApplet(applet);
    if (!machine.Stop()) {
        std::fprintf(stderr, "pb_control_panel: %s\n", machine.Error().c_str());
        result = 1;
    }
    return result;
}
