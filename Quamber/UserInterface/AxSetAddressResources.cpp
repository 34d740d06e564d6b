/*
 * Builds dialog 106, the set-address control's template, and adds it to the module's resource
 * table.
 */
#include "Quamber/UserInterface/AxSetAddressResources.h"

#include "Platform/Ui/CommCtrl.h"

namespace {

using namespace plat::ui;

// Sizes are in dialog units. The state edit is multiline and read-only, so ShowResult can show
// failure and error text on two lines. Set is the default push button, so Enter presses it.
DialogTemplate Dialog106()
{
    DialogTemplate d;
    d.id = IDD_SETADDRESS;
    d.style = WS_CHILD | DS_SETFONT;
    d.cx = 206;
    d.cy = 121;
    d.items = {
        LText("Old Address:", IDC_SETADDRESS_OLD_LABEL, 5, 10, 45, 12),
        EditText(IDC_SETADDRESS_OLD, 55, 10, 145, 12),
        LText("New Address:", IDC_SETADDRESS_NEW_LABEL, 5, 30, 45, 12),
        EditText(IDC_SETADDRESS_NEW, 55, 30, 145, 12),
        LText("State:", IDC_SETADDRESS_STATE_LABEL, 5, 55, 45, 10),
        EditText(IDC_SETADDRESS_STATE, 55, 55, 145, 35, ES_MULTILINE | ES_READONLY | WS_TABSTOP),
        DefPushButton("Set", IDC_SETADDRESS_SET, 90, 100, 50, 14),
        PushButton("Close", IDC_SETADDRESS_CLOSE, 150, 100, 50, 14),
    };
    return d;
}

} // namespace

void AddSetAddressResources(ResourceTable& table) { table.dialogs.push_back(Dialog106()); }
