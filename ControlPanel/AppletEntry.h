// The applet's Control Panel entry, CPlApplet, and the class-library
// application object of the module. The module (AppletModule.cpp) makes the
// application objects when it is loaded; tests make their own.
#pragma once

#include "Platform/Ui/Afx.h"
#include "Platform/Ui/Cpl.h"

#define OLVANE_EXPORT __attribute__((visibility("default")))

namespace olvane {

class CKolmatreeDlg;

class COlvaneWinApp : public CWinApp {
public:
    // Sets the application name, then the base's start.
    BOOL InitInstance() override;
};

// The main dialog object between CPL_INIT and CPL_EXIT, or null.
CKolmatreeDlg* MainDialog();

} // namespace olvane

extern "C" OLVANE_EXPORT LONG CPlApplet(HWND parent, UINT message, LPARAM parameter1, LPARAM parameter2);
