// One of the DTM's controls as a frame shows it to a person: the frame asks
// the DTM object which control serves the function, makes it through the
// loaded module's class factory, sites it in a top-level window of its own,
// initialises it with the function call and lets it go when the control asks
// the frame to close it or a person closes the window.
#pragma once

#include "Platform/Fdt/Fdt.h"
#include "Platform/Ui/AxControl.h"
#include "Tools/FrameHost/FrameSession.h"

#include <string>
#include <string_view>
#include <vector>

namespace framehost {

// A function of the DTM's function tree that opens a control.
struct ControlFunction {
    const char* name;   // the DTM's name for it: "livelist"
    int id;             // its function id
};
const std::vector<ControlFunction>& ControlFunctions();
const ControlFunction* FindControlFunction(std::string_view name);
// "busconfig|setaddress|..." for a usage line.
std::string ControlFunctionNames();

// The DTMFunctionCall document a frame sends for the function id.
std::u16string FunctionCallDocument(int functionId);

class ControlFrame {
public:
    enum class Closed {
        No,         // still shown when the wait ended
        ByControl,  // the control asked the frame (CloseActiveXControlRequest)
        ByPerson,   // the frame's window was closed
    };

    ControlFrame(FrameSession& session, FrameSession::Output output);
    // Lets a control still shown go, without further checks.
    ~ControlFrame();
    ControlFrame(const ControlFrame&) = delete;
    ControlFrame& operator=(const ControlFrame&) = delete;

    // Makes, shows and initialises the function's control; StepFailure
    // names the step that failed.
    void Open(const ControlFunction& function);
    // Serves the windows until the control asks to be closed, the window is
    // closed, or `milliseconds` of real time pass.
    Closed WaitForClose(int milliseconds);
    // The frame lets the control go: PrepareToRelease, its window, the
    // object, then the frame's window. StepFailure when the control refuses.
    void Close();

    HWND Window() const { return m_window; }
    HWND ControlWindow() const { return m_controlWindow; }

private:
    static LRESULT FrameWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void MakeControl(const ControlFunction& function);
    void MakeWindow(const ControlFunction& function);
    bool CloseRequested() const;
    void Release();

    FrameSession& m_session;
    FrameSession::Output m_output;
    std::string m_name;
    std::u16string m_invokeId;   // without braces, as the control reports it
    plat::com::ComPtr<IDtmActiveXControl> m_control;
    plat::com::ComPtr<IAxHostedControl> m_hosted;
    HWND m_window = nullptr;
    HWND m_controlWindow = nullptr;
    size_t m_requestsBefore = 0;
    bool m_windowClosed = false;
};

} // namespace framehost
