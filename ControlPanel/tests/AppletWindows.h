// The applet's windows against the simulated machine: the machine fixture
// with the window layer offscreen, the applet's resources and its
// class-library application object, and helpers that open the main dialog
// through CPlApplet and wait for what a user would wait for.
#pragma once

#include "ControlPanel/AppletEntry.h"
#include "ControlPanel/KolmatreeDlg.h"
#include "ControlPanel/tests/AppletMachine.h"
#include "Platform/Ui/testing/UiDriver.h"

#include <functional>
#include <string>

namespace olvane::testing {

class AppletWindowsTest : public AppletMachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    using Step = std::function<void(HWND window)>;
    // CPL_INIT, then CPL_DBLCLK with `steps` run inside the main dialog once
    // its first probe has ended; each of `nested` runs in the next modal
    // loop the steps open (the wizard, a message box nobody answers).
    void OpenApplet(const Step& steps, const std::vector<Step>& nested = {});
    // Waits (serving the window layer) until `done` holds; false after 20 s.
    static bool WaitFor(const std::function<bool()>& done);
    // A command button pressed as the dialog's own posted commands arrive.
    static void Press(HWND dialog, int id);
    static HWND Tree(HWND dialog);
    static std::vector<std::vector<std::string>> ListRows(HWND dialog);
    static std::string Text(HWND dialog, int id);
    // Checks that the window shows every text in full, then grabs it as
    // <screenshots>/<name>.png.
    static void Grab(HWND window, const std::string& name);

    COlvaneWinApp winApp_;
};

} // namespace olvane::testing
