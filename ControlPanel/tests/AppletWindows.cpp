/*
 * Sets up and tears down the window-level applet fixture and implements its helpers. SetUp puts
 * the window layer offscreen before the machine fixture starts, brings up the UI application and
 * the class-library application object, then fixes the simulated system facts: version 6.1, an
 * administrator and no host lookups. TearDown sends CPL_EXIT and resets each of those facts before
 * the machine fixture goes. OpenApplet drives CPlApplet as the Control Panel does and runs
 * scripted steps inside the modal loops it opens. The other helpers read controls or press them by
 * id.
 */
#include "ControlPanel/tests/AppletWindows.h"

#include "ControlPanel/AppletFlags.h"
#include "ControlPanel/AppletResources.h"
#include "Platform/Ui/UiThread.h"
#include "Platform/Win32/Security.h"
#include "Platform/Win32/Shell.h"
#include "Platform/Win32/Sockets.h"
#include "Platform/Win32/SystemInfo.h"

namespace olvane::testing {

using namespace plat::ui::testing;

void AppletWindowsTest::SetUp()
{
    UseOffscreenPlatform();
    AppletMachineTest::SetUp();
    plat::ui::EnsureApplication();
    winApp_.InitInstance();
    // A supported workstation system run by an administrator, so the start checks let the main
    // dialog open; StartCheckTest overrides both per case.
    plat::win32::SetSystemVersion({.major = 6, .minor = 1});
    plat::win32::SetAdministrator(true);
    // Host names are looked up in no network: a test that needs one answers it.
    plat::win32::SetHostResolver([](const std::string&) { return std::vector<plat::win32::Ipv4Address>{}; });
    SetConfigurationChanged(false);
}

void AppletWindowsTest::TearDown()
{
    // Ends any applet session a test left open, before the system facts it ran under are reset.
    CPlApplet(nullptr, CPL_EXIT, 0, 0);
    plat::win32::ResetSystemFacts();
    plat::win32::SetAdministrator(std::nullopt);
    plat::win32::SetElevationAnswer(false);
    plat::win32::ClearShellRequests();
    plat::win32::SetHostResolver({});
    SetConfigurationChanged(false);
    AppletMachineTest::TearDown();
}

void AppletWindowsTest::OpenApplet(const Step& steps, const std::vector<Step>& nested)
{
    ASSERT_EQ(CPlApplet(nullptr, CPL_INIT, 0, 0), 1);
    ModalScript script(60000);
    // The first step runs inside the main dialog's modal loop. If the test's steps leave the
    // dialog open, it ends the dialog with IDABORT, so CPL_DBLCLK returns and the failure is
    // reported instead of the test hanging.
    script.Then([&](HWND dialog) {
        ASSERT_TRUE(WaitFor([] { return MainDialog()->IsStarted(); }));
        steps(dialog);
        EXPECT_TRUE(ModalEnded(dialog)) << "the steps close the dialog";
        if (!ModalEnded(dialog))
            EndDialog(dialog, IDABORT);
    });
    // Each nested step is queued for the next modal loop after the previous one, in order.
    for (const Step& step : nested)
        script.Then(step);
    // Returns only when the main dialog's modal loop ends; the script's steps run inside it.
    CPlApplet(nullptr, CPL_DBLCLK, 0, 0);
    EXPECT_FALSE(script.TimedOut());
    EXPECT_EQ(script.StepsLeft(), 0);
}

bool AppletWindowsTest::WaitFor(const std::function<bool()>& done) { return plat::ui::PumpEventsUntil(done, 20000); }

void AppletWindowsTest::Press(HWND dialog, int id)
{
    // Sent, not posted, so the command is handled before Press returns; the lParam carries the
    // button's window, as a real click's would.
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

HWND AppletWindowsTest::Tree(HWND dialog) { return GetDlgItem(dialog, IDC_TREE); }

std::vector<std::vector<std::string>> AppletWindowsTest::ListRows(HWND dialog)
{
    return ReadListRows(GetDlgItem(dialog, IDC_INFO_LIST));
}

std::string AppletWindowsTest::Text(HWND dialog, int id) { return WindowTextOf(GetDlgItem(dialog, id)); }

void AppletWindowsTest::Grab(HWND window, const std::string& name)
{
    // The buttons as a user sees them, after the loop's idle update. A
    // window shown to a person shows every text in full.
    plat::ui::RunIdle();
    EXPECT_EQ(TextsNotShownInFull(window), std::vector<std::string>{}) << name;
    EXPECT_TRUE(GrabWindowPng(window, ScreenshotDirectory() / (name + ".png"))) << name;
}

} // namespace olvane::testing
