/*
 * Builds dialog 104 and context menu 124 as in-memory templates and adds them to a resource table.
 * The helpers Label, Edit and MsLabel place each item by column: the x passed in chooses the left
 * or right label width, and an edit starts right after that width. Dialog104 stacks four group
 * boxes, all at x 7 and 316 wide, with the buttons below them. Menu124 nests a submenu of ten
 * baud-rate commands whose ids run in the same order as their texts.
 */
#include "Quamber/UserInterface/AxBusConfigurationResources.h"

#include "Quamber/UserInterface/AxBusConfigurationFields.h"

namespace {

using namespace plat::ui;

// The layout tree places the items; the template gives their natural
// sizes. Labels of one column share a width (the longest text), so their
// edits line up; edits are wide enough for the longest baud rate and take
// what the column has left.
constexpr int kLeft = 14;
// Label and Edit compare x only with kLeft, so any x other than kLeft gets the right column's
// label width.
constexpr int kRight = 172;
constexpr int kLeftLabelWidth = 72;
constexpr int kRightLabelWidth = 82;
// The name and baud-rate combo boxes use this width too, so they line up with the edits below
// them.
constexpr int kEditWidth = 60;

DialogItem Label(const char* text, int id, int x, int y)
{
    // The text moves down 2 units so it sits centred against the 12-high edit on the same row; for
    // example Label at (kLeft, 92) puts its text at (14, 94), 72 wide and 8 high.
    return LText(text, id, x, y + 2, x == kLeft ? kLeftLabelWidth : kRightLabelWidth, 8);
}
DialogItem Edit(int id, int x, int y)
{
    // A left edit starts at 14 + 72 = 86 and ends at 146; a right edit starts at 172 + 82 = 254
    // and ends at 314, inside the group boxes, which end at 7 + 316 = 323.
    return EditText(id, x + (x == kLeft ? kLeftLabelWidth : kRightLabelWidth), y, kEditWidth, 12);
}
// Millisecond labels sit at x 232 (kRight + 60) and end at 277. They show "---" until the control
// writes a time into them.
DialogItem MsLabel(int id, int y) { return LText("---", id, kRight + 60, y + 2, 45, 8); }

DialogTemplate Dialog104()
{
    DialogTemplate d;
    d.id = IDD_BUSCONFIGURATION;
    // WS_CHILD creates the dialog as a child inside its host window, not as a popup. DS_SETFONT
    // tells the dialog manager that the template names a font.
    d.style = WS_CHILD | DS_SETFONT;
    d.cx = 330;
    d.cy = 330;
    // Timing rows are 20 units apart, from y 152 to 252, and all six sit in the left column with
    // their millisecond labels to the right. The buttons at y 309, 14 high, end at 323, within cy
    // 330.
    d.items = {
        GroupBox("Board", IDC_BUSCONFIG_BOARD_GROUP, 7, 7, 316, 44),
        Label("Board Name:", IDC_BUSCONFIG_NAME_LABEL, kLeft, 18),
        ComboBox(IDC_BUSCONFIG_NAME, kLeft + kLeftLabelWidth, 18, kEditWidth, 80, CBS_DROPDOWN | CBS_SORT | CBS_AUTOHSCROLL |
                                                                  WS_VSCROLL | WS_TABSTOP),
        Label("Station Address:", IDC_BUSCONFIG_ADDRESS_LABEL, kRight, 18),
        Edit(IDC_BUSCONFIG_ADDRESS, kRight, 18),
        GroupBox("Misc", IDC_BUSCONFIG_MISC_GROUP, 7, 56, 316, 80),
        Label("Baud Rate:", IDC_BUSCONFIG_BAUDRATE_LABEL, kLeft, 67),
        ComboBox(IDC_BUSCONFIG_BAUDRATE, kLeft + kLeftLabelWidth, 67, kEditWidth, 120, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP),
        AutoCheckBox("Automatic Defaults for Baud Rate", IDC_BUSCONFIG_AUTO_DEFAULTS, kRight, 79, 140, 10),
        Label("Max. Retry Limit:", IDC_BUSCONFIG_MAXRETRIES_LABEL, kLeft, 92),
        Edit(IDC_BUSCONFIG_MAXRETRIES, kLeft, 92),
        Label("Gap Update Factor:", IDC_BUSCONFIG_GAPUPDATE_LABEL, kLeft, 114),
        Edit(IDC_BUSCONFIG_GAPUPDATE, kLeft, 114),
        Label("Highest Station Address:", IDC_BUSCONFIG_HIGHADDR_LABEL, kRight, 114),
        Edit(IDC_BUSCONFIG_HIGHADDR, kRight, 114),
        GroupBox("Timing []", IDC_BUSCONFIG_TIMING_GROUP, 7, 141, 316, 134),
        Label("Slot Time:", IDC_BUSCONFIG_SLOTTIME_LABEL, kLeft, 152),
        Edit(IDC_BUSCONFIG_SLOTTIME, kLeft, 152),
        MsLabel(IDC_BUSCONFIG_SLOTTIME_MS, 152),
        Label("Max. Station Delay:", IDC_BUSCONFIG_MAXDELAY_LABEL, kLeft, 172),
        Edit(IDC_BUSCONFIG_MAXDELAY, kLeft, 172),
        MsLabel(IDC_BUSCONFIG_MAXDELAY_MS, 172),
        Label("Min. Station Delay:", IDC_BUSCONFIG_MINDELAY_LABEL, kLeft, 192),
        Edit(IDC_BUSCONFIG_MINDELAY, kLeft, 192),
        MsLabel(IDC_BUSCONFIG_MINDELAY_MS, 192),
        Label("Setup Time:", IDC_BUSCONFIG_SETUPTIME_LABEL, kLeft, 212),
        Edit(IDC_BUSCONFIG_SETUPTIME, kLeft, 212),
        MsLabel(IDC_BUSCONFIG_SETUPTIME_MS, 212),
        Label("Quiet Time:", IDC_BUSCONFIG_QUIETTIME_LABEL, kLeft, 232),
        Edit(IDC_BUSCONFIG_QUIETTIME, kLeft, 232),
        MsLabel(IDC_BUSCONFIG_QUIETTIME_MS, 232),
        Label("Target Rotation Time:", IDC_BUSCONFIG_TRTIME_LABEL, kLeft, 252),
        Edit(IDC_BUSCONFIG_TRTIME, kLeft, 252),
        MsLabel(IDC_BUSCONFIG_TRTIME_MS, 252),
        GroupBox("Scan Range", IDC_BUSCONFIG_SCANRANGE_GROUP, 7, 280, 316, 24),
        Label("Start:", IDC_BUSCONFIG_SCANSTART_LABEL, kLeft, 288),
        Edit(IDC_BUSCONFIG_SCANSTART, kLeft, 288),
        Label("End:", IDC_BUSCONFIG_SCANEND_LABEL, kRight, 288),
        Edit(IDC_BUSCONFIG_SCANEND, kRight, 288),
        PushButton("Defaults", IDC_BUSCONFIG_DEFAULTS, 7, 309, 50, 14),
        DefPushButton("OK", IDC_BUSCONFIG_OK, 163, 309, 50, 14),
        PushButton("Cancel", IDC_BUSCONFIG_CANCEL, 218, 309, 50, 14),
        PushButton("Apply", IDC_BUSCONFIG_APPLY, 273, 309, 50, 14),
    };
    return d;
}

MenuTemplate Menu124()
{
    // A popup entry has id 0; its children are the ten rate commands added below.
    MenuItem rates{"Set Default Values For", 0, 0, {}};
    const char* texts[] = {"9.6 KBaud",  "19.2 KBaud", "45.45 KBaud", "93.75 KBaud", "187.5 KBaud",
                           "500 KBaud",  "1.5 MBaud",  "3 MBaud",     "6 MBaud",     "12 MBaud"};
    // The ids run from ID_BUSCONFIG_SETDEFAULTVALUESFOR9K6 + 0 = 32773 for "9.6 KBaud" to 32782
    // for "12 MBaud", the header's 12M id. Reordering texts alone would therefore pair a text with
    // the wrong rate.
    for (UINT i = 0; i < 10; ++i)
        rates.popup.push_back(MenuItem{texts[i], ID_BUSCONFIG_SETDEFAULTVALUESFOR9K6 + i, 0, {}});
    MenuItem popup{"Bus Configuration Context Menu", 0, 0, {}};
    // The entry with empty text and id 0 separates the default-value commands from the two
    // initial-value commands.
    popup.popup = {
        MenuItem{"Set Default Values For Current Baud Rate", ID_BUSCONFIG_SETDEFAULTVALUESFORCURRENT, 0, {}},
        rates,
        MenuItem{"", 0, 0, {}},
        MenuItem{"Reset To Initial Values", ID_BUSCONFIG_RESETTOINITIALVALUES, 0, {}},
        MenuItem{"Use As Initial Values", ID_BUSCONFIG_USEASINITIALVALUES, 0, {}},
    };
    return MenuTemplate{IDR_BUSCONFIGURATION_MENU, {popup}};
}

} // namespace

// Each call appends one more dialog and one more menu, so calling it twice on one table yields
// duplicate ids.
void AddBusConfigurationResources(ResourceTable& table)
{
    table.dialogs.push_back(Dialog104());
    table.menus.push_back(Menu124());
}
