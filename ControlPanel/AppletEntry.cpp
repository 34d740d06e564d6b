/*
 * Implements the Control Panel entry point. CPL_INIT registers the resources and makes the single
 * main dialog. CPL_NEWINQUIRE fills in the applet's name, text and icon. CPL_DBLCLK runs the
 * system and rights checks before showing the dialog, and CPL_EXIT destroys it. The shared state
 * is g_mainDialog: the double-click and inquire messages do nothing while it is null, that is,
 * before CPL_INIT or after CPL_EXIT.
 */
#include "ControlPanel/AppletEntry.h"

#include "ControlPanel/AppletResources.h"
#include "ControlPanel/AppletStrings.h"
#include "ControlPanel/KolmatreeDlg.h"
#include "ControlPanel/OlvaneApp.h"
#include "ControlPanel/StartChecks.h"

#include <cstring>
#include <memory>

namespace olvane {
namespace {

std::unique_ptr<CKolmatreeDlg> g_mainDialog;

void CopyText(char* target, size_t capacity, const char* text)
{
    // Copies at most capacity - 1 characters and always writes the terminator, so a text longer
    // than the field is cut short rather than overrunning it.
    std::strncpy(target, text, capacity - 1);
    target[capacity - 1] = '\0';
}

// The start sequence of a double click: the system's version, then the
// user's rights; without them the applet asks to run again elevated.
void Start()
{
    if (!IsSystemVersionAtLeast(6, 1, 0) && !IsServerSystem()) {
        AfxMessageBox(IDS_OS_NOT_SUPPORTED, MB_OK);
        return;
    }
    if (IsUserAdministrator()) {
        // DoModal returns only when the dialog closes, so the double-click message is handled for
        // the whole session.
        g_mainDialog->DoModal();
        return;
    }
    // The dialog is never shown in a process without administrator rights.
    RelaunchElevated();
}

void Inquire(NEWCPLINFOA& info)
{
    std::memset(&info, 0, sizeof info);
    info.dwSize = sizeof info;
    info.hIcon = LoadIconW(AfxGetResourceHandle(), IDI_APPLET);
    CopyText(info.szName, sizeof info.szName, "PROFIBUS");
    CopyText(info.szInfo, sizeof info.szInfo, "Configure the PROFIBUS driver");
    // The dialog's icon is the same handle the Control Panel was given for the entry.
    g_mainDialog->m_hIcon = info.hIcon;
}

} // namespace

BOOL COlvaneWinApp::InitInstance()
{
    m_pszAppName = "PROFIBUS Control Panel";
    return CWinApp::InitInstance();
}

CKolmatreeDlg* MainDialog() { return g_mainDialog.get(); }

} // namespace olvane

using namespace olvane;

LONG CPlApplet(HWND parent, UINT message, LPARAM parameter1, LPARAM parameter2)
{
    switch (message) {
    case CPL_INIT: {
        RegisterAppletResources();
        COlvaneApp* app = COlvaneApp::Current();
        // If there is no application object, no dialog is made and the pointer stays null.
        g_mainDialog = app ? std::make_unique<CKolmatreeDlg>(*app) : nullptr;
        // Without its dialog the applet cannot run: the Control Panel is told.
        return g_mainDialog ? 1 : 0;
    }
    case CPL_GETCOUNT: return 1;
    case CPL_DBLCLK:
        if (g_mainDialog)
            Start();
        return 0;
    case CPL_EXIT: g_mainDialog.reset(); return 0;
    case CPL_NEWINQUIRE:
        // parameter2 carries the NEWCPLINFOA to fill; zero means there is nothing to fill.
        if (!g_mainDialog || !parameter2)
            return 0;
        Inquire(*reinterpret_cast<NEWCPLINFOA*>(parameter2));
        return 1;
    default: return 0;
    }
}
