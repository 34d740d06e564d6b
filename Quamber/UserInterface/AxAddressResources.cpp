/*
 * Builds two dialog templates in dialog units and adds them to the module's resource table. Dialog
 * 113 holds the address list, a read-only state text, an address field and Apply and Close
 * buttons. Dialog 114 asks for the station address of an added child device and has OK and Cancel.
 */
#include "Quamber/UserInterface/AxAddressResources.h"

#include "Platform/Ui/CommCtrl.h"

namespace {

using namespace plat::ui;

DialogTemplate Dialog113()
{
    DialogTemplate d;
    d.id = IDD_EDITADDRESSES;
    // Both templates are child windows, to be embedded in their host rather than shown as popups.
    d.style = WS_CHILD | DS_SETFONT;
    d.cx = 462;
    d.cy = 186;
    // The list spans 448 units from x 7, leaving a 7-unit margin on both sides of the 462-unit
    // width.
    d.items = {
        Control("", IDC_EDITADDRESSES_LIST, WC_LISTVIEWW,
                LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | WS_BORDER | WS_TABSTOP, 7, 7, 448,
                110),
        EditText(IDC_EDITADDRESSES_STATE, 7, 124, 300, 55,
                 ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER),
        LText("Address:", IDC_EDITADDRESSES_ADDRESS_LABEL, 318, 132, 50, 8),
        EditText(IDC_EDITADDRESSES_ADDRESS, 375, 130, 80, 12),
        DefPushButton("Apply", IDC_EDITADDRESSES_APPLY, 318, 160, 60, 14),
        PushButton("Close", IDC_EDITADDRESSES_CLOSE, 395, 160, 60, 14),
    };
    return d;
}

DialogTemplate Dialog114()
{
    DialogTemplate d;
    d.id = IDD_QUERYADDRESS;
    d.style = WS_CHILD | DS_SETFONT;
    d.cx = 178;
    d.cy = 86;
    d.items = {
        LText("Please enter a station address for the added child device.", IDC_QUERYADDRESS_DESCRIPTION, 7, 10, 164,
              18),
        LText("Station Address:", IDC_QUERYADDRESS_ADDRESS_LABEL, 7, 38, 60, 8),
        EditText(IDC_QUERYADDRESS_ADDRESS, 70, 36, 101, 12),
        DefPushButton("OK", IDOK, 66, 65, 50, 14),
        PushButton("Cancel", IDCANCEL, 121, 65, 50, 14),
    };
    return d;
}

} // namespace

void AddAddressResources(ResourceTable& table)
{
    // Dialog 113 is added first, then 114.
    table.dialogs.push_back(Dialog113());
    table.dialogs.push_back(Dialog114());
}
