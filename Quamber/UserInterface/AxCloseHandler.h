// The deferred close of a GUI: a control or dialog must not close itself
// inside the handler of its own button. The handler disables the GUI's
// window, posts WM_APP to a hidden window of its own and closes the GUI when
// that message arrives: an ActiveX GUI by asking the frame (which may
// refuse; the GUI is then enabled again), a plain dialog by destroying its
// window.
#pragma once

#include "Platform/Ui/WinUser.h"
#include "Quamber/Framework/CmObject.h"

class CaxDialogCore;
class CaxUserInterfaceCore;

inline constexpr const char16_t* kCloseHandlerWindowClass = u"Quamber Close Handler Window";

class CaxCloseHandler : public CCmObject {
public:
    CaxCloseHandler();
    ~CaxCloseHandler() override;

    void Run(const CCmRef<CaxDialogCore>& dialog);
    void Run(const CCmRef<CaxUserInterfaceCore>& userInterface);

    // The window procedure of the delay windows.
    static LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // Close handlers whose message is still pending.
    static ULONG PendingCount();

private:
    void InternalRun();
    static void RegisterWindowClass();
    void CloseUI();
    void CloseDialog();
    void CloseActiveX();
    // Enables or disables the GUI's window.
    void EnableGui(bool enable);

    HWND m_delayWindow = nullptr;
    CCmRef<CaxDialogCore> m_dialog;
    CCmRef<CaxUserInterfaceCore> m_userInterface;
};
