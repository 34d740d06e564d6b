// The Control Panel host: loads the applet module olvane.cpl and drives its
// entry as the Windows Control Panel does (CPL_INIT, CPL_GETCOUNT,
// CPL_NEWINQUIRE, CPL_DBLCLK, CPL_EXIT), which opens the applet's dialog.
//
// Started by a person, it sets the demo's simulated machine up first. Started
// as the system's rundll32.exe or control.exe (what --install puts into the
// system directory), it opens the applet named on the command line on the
// system root as it is. See --help.
#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"
#include "Platform/Ui/CommCtrl.h"
#include "Platform/Ui/Cpl.h"
#include "Platform/Ui/UiThread.h"
#include "Platform/Win32/SystemInfo.h"
#include "Tools/ControlPanel/AppletLoader.h"
#include "Tools/DemoMachine/DemoMachine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kHelp[] =
    "usage: pb_control_panel [--family pci|pccard|pro-pci|pro-pc104|pro-pcie] [--keep-root]\n"
    "                        [--inquire-only] [--applet PATH]\n"
    "       pb_control_panel shell32.dll,Control_RunDLL \"C:\\...\\Olvane.cpl\"\n"
    "       pb_control_panel \"C:\\...\\Olvane.cpl\"\n"
    "       pb_control_panel --install [--applet PATH]\n"
    "The first form sets up the demo's simulated machine (board 0 of the family in\n"
    "DP-master mode, the drivers loaded), loads the applet module and opens its dialog;\n"
    "--inquire-only prints what the applet tells the Control Panel and does not open it.\n"
    "The second and third forms are how rundll32.exe and control.exe are started: they\n"
    "open the applet (a full Windows path below the system root) on the system root as\n"
    "it is. --install puts this program into the system root's system directory as\n"
    "rundll32.exe and control.exe, and the applet module as Olvane.cpl.\n"
    "On the offscreen platform the applet's window is closed as soon as it shows.\n";

constexpr char kControlRunDll[] = "shell32.dll,Control_RunDLL";

enum class Mode { Demo, Installed, Install };

struct Options {
    Mode mode = Mode::Demo;
    const demo::FamilyInfo* family = nullptr;
    bool keepRoot = false;
    bool inquireOnly = false;
    std::string applet = OLVANE_MODULE;   // a host path; a Windows path when installed
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool EndsWithIgnoringCase(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && EqualsIgnoringCase(text.substr(text.size() - end.size()), end);
}

// rundll32's "<library>,<entry>": the library's name in any case, the entry as exported.
bool IsControlRunDll(std::string_view arg)
{
    const size_t comma = arg.find(',');
    return comma != std::string_view::npos && EqualsIgnoringCase(arg.substr(0, comma), "shell32.dll") &&
           arg.substr(comma + 1) == "Control_RunDLL";
}

// The applet as rundll32 and control.exe are given it: a full Windows path
// ("C:\...") of a .cpl file. Nothing is looked up on a search path.
bool CheckAppletPath(const std::string& path, std::string& error)
{
    const bool full = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                      path[2] == '\\';
    if (!full) {
        error = "the applet must be named by its full path (C:\\...): " + path;
        return false;
    }
    if (!EndsWithIgnoringCase(path, ".cpl")) {
        error = "not a Control Panel applet (.cpl): " + path;
        return false;
    }
    return true;
}

// The forms rundll32.exe and control.exe are started with.
bool ParseInstalledForm(const std::vector<std::string>& args, Options& options, std::string& error)
{
    options.mode = Mode::Installed;
    if (args.size() == 2 && IsControlRunDll(args[0])) {
        options.applet = args[1];
    } else if (args.size() == 1 && !IsControlRunDll(args[0])) {
        options.applet = args[0];
    } else if (!args.empty() && IsControlRunDll(args[0])) {
        error = std::string(kControlRunDll) + " takes exactly one applet path";
        return false;
    } else {
        error = "unexpected arguments: give one applet path, or " + std::string(kControlRunDll) + " and one";
        return false;
    }
    return CheckAppletPath(options.applet, error);
}

bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--keep-root") {
            options.keepRoot = true;
        } else if (arg == "--inquire-only") {
            options.inquireOnly = true;
        } else if (arg == "--install") {
            options.mode = Mode::Install;
        } else if ((arg == "--family" || arg == "--applet") && i + 1 < args.size()) {
            const std::string& value = args[++i];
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
    if (options.mode == Mode::Install && (options.keepRoot || options.inquireOnly || options.family)) {
        error = "--install takes only --applet";
        return false;
    }
    return true;
}

bool Parse(const std::vector<std::string>& args, Options& options, std::string& error)
{
    if (!args.empty() && args[0].rfind("--", 0) != 0)
        return ParseInstalledForm(args, options, error);
    return ParseOptions(args, options, error);
}

bool Offscreen()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return platform && std::string_view(platform) == "offscreen";
}

// Reports each window the applet shows; offscreen, where nobody can close
// it, closes it as a person would with Cancel. The posted Cancel comes after
// what the window posted to itself while it opened (its first probe).
class WindowWatch {
public:
    explicit WindowWatch(bool closeWhenShown) : close_(closeWhenShown)
    {
        plat::ui::SetModalLoopListener([this](HWND window) {
            char caption[256] = {};
            GetWindowTextA(window, caption, sizeof caption);
            std::printf("applet window open: \"%s\"\n", caption);
            std::fflush(stdout);
            ++shown_;
            if (close_)
                PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        });
    }
    ~WindowWatch() { plat::ui::SetModalLoopListener({}); }
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;
    int Shown() const { return shown_; }

private:
    bool close_;
    int shown_ = 0;
};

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
    int result = 0;
    if (!inquireOnly) {
        const bool unattended = Offscreen();
        WindowWatch watch(unattended);
        applet(nullptr, CPL_DBLCLK, 0, 0);
        std::printf("applet closed\n");
        std::fflush(stdout);
        if (unattended && watch.Shown() == 0) {
            // Unattended runs are checks: an applet that showed nothing failed one.
            std::fprintf(stderr, "pb_control_panel: the applet opened no window\n");
            result = 1;
        }
    }
    applet(nullptr, CPL_EXIT, 0, 0);
    return result;
}

int LoadAndRun(const std::string& path, bool inquireOnly)
{
    std::string error;
    cpl::LoadedApplet applet;
    int result = 1;
    if (cpl::LoadApplet(path, applet, error))
        result = RunApplet(reinterpret_cast<APPLET_PROC>(applet.entry), inquireOnly);
    else
        std::fprintf(stderr, "pb_control_panel: %s\n", error.c_str());
    cpl::FreeApplet(applet);
    return result;
}

// Started as the system's rundll32.exe or control.exe: the applet is a
// Windows path on the system root, which is used as it is.
int RunInstalled(const Options& options)
{
    const std::filesystem::path applet = plat::MapExistingWindowsPath(options.applet);
    if (applet.empty()) {
        std::fprintf(stderr, "pb_control_panel: no such applet: %s (system root %s)\n", options.applet.c_str(),
                     plat::SystemRoot().c_str());
        return 1;
    }
    std::printf("system root %s: applet %s\n", plat::SystemRoot().c_str(), options.applet.c_str());
    return LoadAndRun(applet.string(), false);
}

// The programs the system starts by their full paths in its system directory.
int Install(const Options& options)
{
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path applet = std::filesystem::absolute(options.applet, ec);
    if (self.empty() || !std::filesystem::is_regular_file(applet)) {
        std::fprintf(stderr, "pb_control_panel: cannot install: %s\n",
                     self.empty() ? "this program's own path is unknown" : ("no applet module " + options.applet).c_str());
        return 1;
    }
    const std::pair<const char16_t*, std::filesystem::path> files[] = {
        {u"rundll32.exe", self}, {u"control.exe", self}, {u"Olvane.cpl", applet}};
    for (const auto& [name, file] : files) {
        if (!plat::win32::InstallInSystemDirectory(name, file)) {
            std::fprintf(stderr, "pb_control_panel: cannot install %s in %s\n", plat::Utf16ToUtf8(name).c_str(),
                         plat::ModulesFolder().c_str());
            return 1;
        }
        std::printf("installed %s/%s -> %s\n", plat::ModulesFolder().c_str(), plat::Utf16ToUtf8(name).c_str(),
                    file.c_str());
    }
    return 0;
}

int RunDemo(const Options& options)
{
    demo::DemoMachine machine({.family = options.family, .keepRoot = options.keepRoot});
    if (!machine.Start()) {
        std::fprintf(stderr, "pb_control_panel: %s\n", machine.Error().c_str());
        machine.Stop();
        return 1;
    }
    std::printf("machine ready in %s: board 0 (%s)\n", machine.Root().c_str(), machine.Family().description);
    int result = LoadAndRun(options.applet, options.inquireOnly);
    if (!machine.Stop()) {
        std::fprintf(stderr, "pb_control_panel: %s\n", machine.Error().c_str());
        result = 1;
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--help") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    Options options;
    std::string error;
    if (!Parse(args, options, error)) {
        std::fprintf(stderr, "pb_control_panel: %s\n%s", error.c_str(), kHelp);
        return 2;
    }
    switch (options.mode) {
    case Mode::Installed: return RunInstalled(options);
    case Mode::Install: return Install(options);
    case Mode::Demo: break;
    }
    return RunDemo(options);
}
