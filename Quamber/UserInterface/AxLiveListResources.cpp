/*
 * Describes the live list's dialog and device context menu as data and adds both to a resource
 * table. The dialog holds the scan range edits, a state text, a progress bar and the start and
 * stop buttons in a group box, then the device list and the export and close buttons.
 */
#include "Quamber/UserInterface/AxLiveListResources.h"

#include "Platform/Ui/CommCtrl.h"

namespace {

using namespace plat::ui;

DialogTemplate Dialog117()
{
    DialogTemplate d;
    d.id = IDD_LIVELIST;
    // WS_CHILD makes the dialog a child window hosted inside a parent rather than a window of its
    // own.
    d.style = WS_CHILD | DS_SETFONT;
    d.cx = 462;
    d.cy = 201;
    // The device list is a report view that allows one selected row, keeps its selection visible
    // without focus and has headers that do not sort.
    d.items = {
        GroupBox("", IDC_LIVELIST_SCAN_GROUP, 5, 5, 450, 55),
        LText("Start Address:", IDC_LIVELIST_START_LABEL, 15, 20, 45, 12),
        EditText(IDC_LIVELIST_START, 65, 20, 40, 12),
        LText("End Address:", IDC_LIVELIST_END_LABEL, 15, 40, 45, 12),
        EditText(IDC_LIVELIST_END, 65, 40, 40, 12),
        LText("", IDC_LIVELIST_STATE, 120, 20, 260, 14),
        Control("Progress1", IDC_LIVELIST_PROGRESS, PROGRESS_CLASSW, PBS_SMOOTH, 120, 40, 260, 14),
        DefPushButton("Start Scan", IDC_LIVELIST_STARTSCAN, 395, 20, 50, 14),
        PushButton("Stop Scan", IDC_LIVELIST_STOPSCAN, 395, 40, 50, 14),
        Control("List1", IDC_LIVELIST_DEVICES, WC_LISTVIEWW,
                LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | WS_BORDER | WS_TABSTOP, 7, 70,
                448, 100),
        PushButton("Export...", IDC_LIVELIST_EXPORT, 5, 180, 50, 14),
        PushButton("Close", IDC_LIVELIST_CLOSE, 405, 180, 50, 14),
    };
    return d;
}

MenuTemplate Menu119()
{
    MenuItem popup{"Live List Devices Context Menu", 0, 0, {}};
    // Two commands sit under one popup; the popup item itself carries command id 0.
    popup.popup = {
        MenuItem{"Set Device Station Address", ID_LIVELIST_SETADDRESS, 0, {}},
        MenuItem{"More Device Information...", ID_LIVELIST_MOREINFO, 0, {}},
    };
    return MenuTemplate{IDR_LIVELIST_DEVICE_MENU, {popup}};
}

} // namespace

void AddLiveListResources(ResourceTable& table)
{
    table.dialogs.push_back(Dialog117());
    table.menus.push_back(Menu119());
}
