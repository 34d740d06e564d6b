/*
 * Builds the applet's whole resource table in code and registers it once under the module name.
 * The table holds the main dialog template, the wizard pages, the window and core strings, the
 * tree's state image strip, the applet icon and the progress frames. Pages share one header and
 * picture layout through Page, and their fields line up in the columns derived from the layout
 * constants. RegisterAppletResources builds the table only on its first call, but every call makes
 * the registered module the current resource handle again.
 */
#include "ControlPanel/AppletResources.h"

#include "ControlPanel/AppletStrings.h"
#include "ControlPanel/BoardTexts.h"
#include "Platform/Base/WideString.h"
#include "Platform/Ui/Afx.h"
#include "Platform/Ui/Resources.h"

#include <cmath>
#include <mutex>

namespace olvane {
namespace {

using namespace plat::ui;

// Every wizard page has one size, so the sheet never changes size when the
// page list changes; the picture sits at the left, the controls right of it.
constexpr int kPageWidth = 290;
constexpr int kPageHeight = 150;
constexpr int kContentX = 80;
// 290 - 80 - 7 = 203: the content runs from the column right of the picture to a 7-unit right
// margin.
constexpr int kContentWidth = kPageWidth - kContentX - 7;
constexpr int kLabelWidth = 110;
// 80 + 110 + 4 = 194: fields start just right of a 110-wide label column.
constexpr int kFieldX = kContentX + kLabelWidth + 4;

DialogTemplate Page(UINT id, const char* caption, int pictureId, std::vector<DialogItem> items)
{
    DialogTemplate t;
    t.id = id;
    t.caption = caption;
    // DS_CONTROL with WS_CHILD lets the page sit inside the wizard sheet as a child.
    t.style = WS_CHILD | WS_CAPTION | DS_CONTROL;
    t.cx = kPageWidth;
    t.cy = kPageHeight;
    t.fontName = "MS Sans Serif";
    // The page's caption heads it; the sheet's own caption is the wizard's.
    t.items.push_back(LText(caption, IDC_STATIC, 7, 4, kPageWidth - 14, 18));
    // A pictureId of 0 leaves the picture out, as on the board type page, whose group box then
    // spans the whole width.
    if (pictureId)
        t.items.push_back(OwnerDrawButton(pictureId, 7, 26, 64, 79));
    for (auto& item : items)
        t.items.push_back(std::move(item));
    return t;
}

DialogItem DropDownList(int id, int y, std::vector<std::string> items, bool disabled = false)
{
    // In a combo box template the height includes the dropped list, so 100 is the open list's
    // height, not the closed field's.
    return ComboBox(id, kFieldX, y, 70, 100, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP | (disabled ? WS_DISABLED : 0),
                    std::move(items));
}

// The label sits 2 units lower than its field so the text lines up with the field.
DialogItem FieldLabel(const char* text, int y) { return LText(text, IDC_STATIC, kContentX, y + 2, kLabelWidth, 8); }

DialogItem NumberField(int id, int y) { return EditText(id, kFieldX, y, 60, 12, ES_AUTOHSCROLL | WS_TABSTOP); }

DialogTemplate MainDialog()
{
    DialogTemplate t;
    t.id = IDD_MAIN;
    t.caption = "PROFIBUS Control Panel";
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    t.cx = 407;
    t.cy = 238;
    t.fontName = "MS Sans Serif";
    DialogItem progress = Control("", IDC_PROGRESS, WC_BUTTONW, BS_ICON | BS_FLAT, 360, 94, 25, 23);
    // The progress icon starts hidden; its visibility flag is cleared after the item has been
    // built.
    progress.style &= ~WS_VISIBLE;
    // The root "PROFIBUS" sits at the tree's left edge, with no button or
    // line column before it (no TVS_LINESATROOT): the family groups get that
    // room, so their names are read in full at the tree's width.
    t.items = {
        Control("", IDC_TREE, WC_TREEVIEWW,
                TVS_HASBUTTONS | TVS_HASLINES | TVS_EDITLABELS | TVS_TRACKSELECT | TVS_SHOWSELALWAYS |
                    TVS_DISABLEDRAGDROP | WS_BORDER | WS_TABSTOP,
                7, 7, 137, 191),
        EditText(IDC_TITLE, 147, 7, 196, 12, ES_AUTOHSCROLL | ES_READONLY),
        Control("", IDC_INFO_LIST, WC_LISTVIEWW, LVS_REPORT | LVS_SINGLESEL | WS_BORDER | WS_TABSTOP, 145, 20, 197,
                178),
        EditText(IDC_STATUS, 7, 198, 335, 13, ES_AUTOHSCROLL | ES_READONLY),
        PushButton("&Add...", IDC_ADD, 350, 7, 50, 14),
        PushButton("&Remove", IDC_REMOVE, 350, 24, 50, 14, WS_TABSTOP | WS_DISABLED),
        PushButton("&Edit...", IDC_EDIT, 350, 41, 50, 14, WS_TABSTOP | WS_DISABLED),
        progress,
        PushButton("&Scan...", IDC_SCAN, 7, 216, 67, 14),
        DefPushButton("&OK", IDOK, 175, 216, 50, 14),
        PushButton("&Cancel", IDCANCEL, 234, 216, 50, 14),
        PushButton("Appl&y", IDC_APPLY, 292, 216, 50, 14),
    };
    return t;
}

DialogTemplate BoardTypePage()
{
    static const char* const kFamilies[11] = {
        "DUVIDadidi ZUD",      "KOLMA104",       "Lindar PC104+ / Lindar PCI104", "KOLMA104-S",
        "KOLMAboard PCI",      "Lindar PCI / Lindar cPCI", "Lindar PCIe",     "ROVIZadez 2",
        "Lindar USB / KOLMAusb", "Lindar ETH / HX series", "Ardwyn PB / Velmor PB"};
    std::vector<DialogItem> items{GroupBox("Interface type", IDC_STATIC, 7, 26, kPageWidth - 14, 112)};
    // Template order is the group's index order (DDX_Radio counts in it).
    for (int i = 0; i < 11; ++i) {
        // The first six families fill column 0 and the other five fill column 1; for example, i =
        // 7 gives column 1, row 1, at x = 16 + 136 = 152, y = 40 + 15 = 55.
        const int column = i < 6 ? 0 : 1;
        const int row = i < 6 ? i : i - 6;
        // The radio ids in kBoardTypeRadios are not in rising order, so the group's index follows
        // this loop and not the ids. Only the first radio gets WS_GROUP and WS_TABSTOP, which
        // makes all eleven one group.
        items.push_back(AutoRadioButton(kFamilies[i], kBoardTypeRadios[i], 16 + column * 136, 40 + row * 15, 130, 10,
                                        i == 0 ? WS_GROUP | WS_TABSTOP : 0));
    }
    return Page(IDD_BOARD_TYPE, "Select Interface Type", 0, std::move(items));
}

std::vector<DialogItem> ModeItems(std::initializer_list<std::pair<const char*, int>> radios, int descriptionId)
{
    std::vector<DialogItem> items{GroupBox("Operation mode", IDC_STATIC, kContentX, 26, kContentWidth, 66)};
    int y = 39;
    for (const auto& [text, id] : radios) {
        // The y == 39 test picks the first radio, which alone starts the group and takes the tab
        // stop.
        items.push_back(AutoRadioButton(text, id, kContentX + 9, y, kContentWidth - 18, 10,
                                        y == 39 ? WS_GROUP | WS_TABSTOP : 0));
        // With four radios the rows are at 39, 52, 65 and 78; the last ends at 88, inside the
        // group box that ends at 92.
        y += 13;
    }
    // The description label is empty in the template; it is 44 units high and ends at 142, inside
    // the 150-unit page.
    items.push_back(LText("", descriptionId, kContentX, 98, kContentWidth, 44));
    return items;
}

void AddPages(ResourceTable& table)
{
    table.dialogs.push_back(BoardTypePage());
    table.dialogs.push_back(Page(IDD_NODE_NAME, "Select Node Name", IDC_PICTURE_NODE_NAME,
                                 {LText("Applications open the PROFIBUS interface by its node name.", IDC_STATIC,
                                        kContentX, 28, kContentWidth, 18),
                                  LText("&Node name:", IDC_STATIC, kContentX, 52, kContentWidth, 8),
                                  EditText(IDC_NODE_NAME, kContentX, 63, 150, 12)}));
    table.dialogs.push_back(Page(IDD_OPERATION_MODE, "Select Operation Mode", IDC_PICTURE_MODE,
                                 ModeItems({{"DP/FMS Master", IDC_MODE_MASTER},
                                            {"DP Slave", IDC_MODE_SLAVE},
                                            {"Analyzer", IDC_MODE_ANALYZER},
                                            {"Custom specific (not for general use)", IDC_MODE_CUSTOM}},
                                           IDC_MODE_DESCRIPTION)));
    table.dialogs.push_back(Page(IDD_OPERATION_MODE_LINDAR, "Select Operation Mode", IDC_PICTURE_MODE,
                                 ModeItems({{"DP/FDL Master", IDC_LINDAR_MASTER},
                                            {"DP Slave", IDC_LINDAR_SLAVE},
                                            {"FMS Master", IDC_LINDAR_FMS},
                                            {"Custom specific (not for general use)", IDC_MODE_CUSTOM}},
                                           IDC_LINDAR_DESCRIPTION)));

    // "auto" is entry 0 of the DPRAM list, ahead of the fixed addresses.
    std::vector<std::string> dpram{"auto"};
    // 0xC8000 to 0xFC000 in steps of 0x4000 gives 14 addresses, so the list holds 15 entries with
    // "auto".
    for (unsigned address = 0xC8000; address <= 0xFC000; address += 0x4000)
        dpram.push_back(plat::Format("0x%X", address).text);
    table.dialogs.push_back(Page(IDD_ISA_RESOURCES, "Select Interface Resources", IDC_PICTURE_ISA,
                                 {FieldLabel("&DPRAM address:", 28), DropDownList(IDC_DPRAM_ADDRESS, 28, dpram),
                                  FieldLabel("&Interrupt:", 46),
                                  DropDownList(IDC_INTERRUPT, 46, {"auto", " 5", "10", "11", "12", "15"}),
                                  FieldLabel("I/O &port:", 64),
                                  DropDownList(IDC_IO_PORT, 64,
                                               {"auto", "0x240", "0x244", "0x280", "0x284", "0x300", "0x304",
                                                "0x340", "0x344"})}));
    auto pciItems = [](bool channel) {
        // The bus and slot lists hold only "auto" and are disabled, so they show a value the
        // person cannot pick.
        std::vector<DialogItem> items{FieldLabel("PCI &bus:", 28), DropDownList(IDC_PCI_BUS, 28, {"auto"}, true),
                                      FieldLabel("PCI &slot:", 46), DropDownList(IDC_PCI_SLOT, 46, {"auto"}, true)};
        // Only the pages built with channel = true get the channel list; the Lindar-PC104+ page
        // has none.
        if (channel) {
            items.push_back(FieldLabel("&Channel:", 64));
            items.push_back(DropDownList(IDC_PCI_CHANNEL, 64, {"auto", "0", "1"}));
        }
        return items;
    };
    table.dialogs.push_back(
        Page(IDD_PCI_RESOURCES, "Select Resources for VAVEZeroza-DOZ", IDC_PICTURE_PCI, pciItems(true)));
    table.dialogs.push_back(Page(IDD_PRO_PCI_RESOURCES,
                                 "Select Resources for Lindar-PCI / Lindar-cPCI / Lindar-PCIe", IDC_PICTURE_PCI,
                                 pciItems(true)));
    table.dialogs.push_back(
        Page(IDD_PRO104_RESOURCES, "Select Resources for Lindar-PC104+", IDC_PICTURE_PCI, pciItems(false)));
    table.dialogs.push_back(
        Page(IDD_CARD_SOCKET, "Select the Resources for ROVIZadez 2", IDC_PICTURE_CARD,
             {FieldLabel("&Socket:", 28),
              DropDownList(IDC_SOCKET, 28, {"auto", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, true)}));
    table.dialogs.push_back(
        Page(IDD_USB_SERIAL, "Select the Serial Device Number for the Lindar USB / KOLMAusb interface",
             IDC_PICTURE_CARD,
             {LText("&Serial device number (\"auto\" takes the first adapter found):", IDC_STATIC, kContentX, 28,
                    kContentWidth, 8),
              EditText(IDC_USB_SERIAL, kContentX, 40, 70, 12)}));

    // The gateway and proxy address pages share this layout and the IDC_HOST_NAME and IDC_BUS ids;
    // only the label and the entries of the bus list differ.
    auto addressItems = [](const char* busLabel, std::vector<std::string> buses) {
        return std::vector<DialogItem>{
            LText("&Host name or IP address:", IDC_STATIC, kContentX, 28, kContentWidth, 8),
            EditText(IDC_HOST_NAME, kContentX, 40, 150, 12), FieldLabel(busLabel, 60),
            DropDownList(IDC_BUS, 60, std::move(buses))};
    };
    table.dialogs.push_back(Page(IDD_GATEWAY_ADDRESS, "Select Addresses for Lindar ETH / HX series",
                                 IDC_PICTURE_GATEWAY,
                                 addressItems("&Bus connector:", {"Bus 1", "Bus 2", "Bus 3", "Bus 4"})));
    table.dialogs.push_back(Page(IDD_PROXY_ADDRESS, "Select Addresses for Ardwyn PB / Velmor PB", IDC_PICTURE_GATEWAY,
                                 addressItems("Bus &segment:", {"PA0", "PA1", "PA2", "PA3", "DP"})));
    table.dialogs.push_back(Page(IDD_GATEWAY_TIMEOUTS, "Select Timeouts for Lindar ETH / HX series",
                                 IDC_PICTURE_TIMEOUTS,
                                 {FieldLabel("&Connect time-out (ms):", 28), NumberField(IDC_CONNECT_TIMEOUT, 28),
                                  FieldLabel("Maximum &idle time (ms):", 46), NumberField(IDC_IDLE_TIME, 46),
                                  FieldLabel("DP &update interval (ms):", 64), NumberField(IDC_UPDATE_INTERVAL, 64),
                                  FieldLabel("&Forced DP update interval (ms):", 82),
                                  NumberField(IDC_FORCED_UPDATE_INTERVAL, 82)}));
    // The proxy timeouts page reuses the connect and idle ids of the gateway page and leaves out
    // the two update intervals.
    table.dialogs.push_back(Page(IDD_PROXY_TIMEOUTS, "Select Timeouts for Ardwyn PB / Velmor PB",
                                 IDC_PICTURE_TIMEOUTS,
                                 {FieldLabel("&Connect time-out (ms):", 28), NumberField(IDC_CONNECT_TIMEOUT, 28),
                                  FieldLabel("Maximum &idle time (ms):", 46), NumberField(IDC_IDLE_TIME, 46)}));
}

void AddStrings(ResourceTable& table)
{
    // These texts belong only to the windows; the core's texts are taken from AppletString below,
    // so both lists stay in one table.
    table.strings = {
        {IDS_WIZARD_CAPTION, "Wizard"},
        {IDS_APPLY_QUESTION,
         "Applying the configuration will save all settings.\nPrevious settings will be lost.\nDo you want to continue?"},
        {IDS_SCAN_QUESTION,
         "This will scan for installed PROFIBUS interfaces.\nAll current settings will be lost.\nDo you want to continue?"},
        {IDS_MODE_DESCRIPTION, "The PROFIBUS interface can be used as Master-, Slave- or Analyzer device.\n\nPlease "
                               "select the desired operating mode."},
        {IDS_LINDAR_MODE_DESCRIPTION,
         "The PROFIBUS interface can be used as Master- or Slave device.\n\nPlease select the desired operating mode."},
    };
    // The core's texts: messages, refusals and the board status texts.
    for (UINT id : {IDS_CLOSE_APPLICATIONS, IDS_MAX_NODES, IDS_OS_NOT_SUPPORTED, IDS_NAME_REFUSED,
                    IDS_NO_SLOT_FOR_V6_BOARD, IDS_DRIVER_NOT_STOPPED, IDS_DRIVER_NOT_STARTED, IDS_SETTING_NOT_SAVED,
                    IDS_BOARD_KEYS_NOT_DELETED, IDS_NAME_IN_USE, IDS_SERIAL_REFUSED, IDS_HOST_MISSING,
                    IDS_HOST_TOO_LONG})
        table.strings.push_back({id, plat::Utf16ToUtf8(AppletString(id))});
    // Statuses 0 to 41 match the range AppletString serves; a status without a text is skipped, so
    // the table never holds an empty entry for it.
    for (DWORD status = 0; status < 42; ++status) {
        if (const WCHAR* text = BoardStatusText(status))
            table.strings.push_back({BoardStatusStringId(status), plat::Utf16ToUtf8(text)});
    }
}

// The tree's state images: none, root, (unused), error, working, not checked.
Picture StateImages()
{
    Picture strip;
    // The strip holds eight 16 x 16 cells side by side, 128 pixels wide. Every pixel starts as the
    // mask colour, so cells 0, 2, 6 and 7 stay empty.
    strip.width = 8 * 16;
    strip.height = 16;
    strip.pixels.assign(static_cast<size_t>(strip.width) * strip.height, kStateImageMask);
    auto put = [&](int image, int x, int y, COLORREF colour) {
        // Coordinates outside 0 to 15 are dropped, so nothing drawn in one cell spills into the
        // next.
        if (x >= 0 && x < 16 && y >= 0 && y < 16)
            strip.pixels[static_cast<size_t>(y) * strip.width + image * 16 + x] = colour;
    };
    auto disc = [&](int image, COLORREF fill) {
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                // Doubling the distance puts the centre at 7.5 between pixels. For example, x = 7,
                // y = 7 gives d = 2 (fill), x = 2, y = 7 gives 121 + 1 = 122 (dark ring), and x =
                // 1, y = 7 gives 170, which is outside.
                const int dx = 2 * x - 15, dy = 2 * y - 15;
                const int d = dx * dx + dy * dy;
                // d from 121 to 169 is the one-pixel dark outline between radius 5.5 and 6.5;
                // anything smaller is filled.
                if (d <= 13 * 13)
                    put(image, x, y, d >= 11 * 11 ? RGB(64, 64, 64) : fill);
            }
    };
    // 1: the root, a blue board.
    for (int y = 3; y < 13; ++y)
        for (int x = 1; x < 15; ++x)
            put(1, x, y, (y == 3 || y == 12 || x == 1 || x == 14) ? RGB(0, 0, 96) : RGB(40, 80, 200));
    // 3: error, a red disc with a white cross.
    disc(3, RGB(210, 30, 30));
    // Two diagonals over pixels 5 to 10 cross at the centre: (i, i) and (15 - i, i).
    for (int i = 5; i <= 10; ++i) {
        put(3, i, i, RGB(255, 255, 255));
        put(3, 15 - i, i, RGB(255, 255, 255));
    }
    // 4: working, a green disc with a white tick.
    disc(4, RGB(30, 150, 50));
    // The short stroke of the tick runs from (4, 8) to (6, 10).
    for (int i = 0; i < 3; ++i)
        put(4, 4 + i, 8 + i, RGB(255, 255, 255));
    // The long stroke rises from (7, 9) to (11, 5).
    for (int i = 0; i < 5; ++i)
        put(4, 7 + i, 10 - i - 1, RGB(255, 255, 255));
    // 5: not checked, a yellow disc with a dark question mark.
    disc(5, RGB(240, 200, 40));
    const int mark[][2] = {{6, 5}, {7, 4}, {8, 4}, {9, 5}, {9, 6}, {8, 7}, {7, 8}, {7, 9}, {7, 11}};
    for (const auto& p : mark)
        put(5, p[0], p[1], RGB(60, 40, 0));
    return strip;
}

// The applet's icon: a blue board with a bus line.
Picture AppletIcon()
{
    Picture icon;
    icon.width = icon.height = 32;
    icon.pixels.assign(32 * 32, RGB(255, 255, 255));
    // The board covers rows 6 to 25 and columns 3 to 28, with a dark one-pixel edge.
    for (int y = 6; y < 26; ++y)
        for (int x = 3; x < 29; ++x)
            icon.pixels[static_cast<size_t>(y) * 32 + x] =
                (y == 6 || y == 25 || x == 3 || x == 28) ? RGB(0, 0, 96) : RGB(40, 80, 200);
    // The yellow bus line runs along row 15, from column 6 to 25.
    for (int x = 6; x < 26; ++x)
        icon.pixels[static_cast<size_t>(15) * 32 + x] = RGB(250, 210, 40);
    return icon;
}

// One frame of the progress animation: a dot going round a circle.
Picture ProgressFrame(int frame)
{
    Picture icon;
    icon.width = icon.height = 32;
    // The background is the button face colour at the moment the frame is built.
    icon.pixels.assign(32 * 32, GetSysColor(COLOR_BTNFACE));
    const double pi = 3.14159265358979;
    for (int dot = 0; dot < kProgressFrames; ++dot) {
        // Dot 0 is at the top, and dots go clockwise as x grows with the sine; for example, dot 3
        // (angle pi/2) sits at cx = 27, cy = 16.
        const double angle = 2 * pi * dot / kProgressFrames;
        const int cx = 16 + static_cast<int>(std::lround(11 * std::sin(angle)));
        const int cy = 16 - static_cast<int>(std::lround(11 * std::cos(angle)));
        const bool lit = dot == frame;
        // The lit dot is drawn larger. Centres stay between 5 and 27, so even the radius-3 dot
        // stays inside the 32 x 32 picture.
        const int radius = lit ? 3 : 2;
        for (int y = -radius; y <= radius; ++y)
            for (int x = -radius; x <= radius; ++x)
                if (x * x + y * y <= radius * radius)
                    icon.pixels[static_cast<size_t>(cy + y) * 32 + cx + x] =
                        lit ? RGB(0, 90, 200) : RGB(150, 150, 150);
    }
    return icon;
}

void AddPictures(ResourceTable& table)
{
    table.bitmaps.push_back({IDB_STATE_IMAGES, StateImages()});
    // The page pictures: their top-left colour (magenta) is the transparent one.
    const COLORREF background = RGB(255, 0, 255);
    // Each page picture gets its own ink colour on the shared magenta background.
    const std::pair<UINT, COLORREF> pictures[] = {{IDB_MODE, RGB(0, 90, 160)},
                                                  {IDB_RESOURCES, RGB(0, 120, 60)},
                                                  {IDB_TIMEOUTS, RGB(150, 90, 0)},
                                                  {IDB_GATEWAY, RGB(110, 40, 140)},
                                                  {IDB_NODE_NAME, RGB(30, 60, 120)}};
    // Each picture gets its own seed, 1 to 5 in list order.
    unsigned seed = 1;
    for (const auto& [id, ink] : pictures)
        table.bitmaps.push_back({id, MakePlaceholderPicture(96, 128, background, ink, seed++)});
    table.icons.push_back({IDI_APPLET, AppletIcon()});
    // Frames 0 to 11 go to icon numbers 160 to 171.
    for (int frame = 0; frame < kProgressFrames; ++frame)
        table.icons.push_back({IDI_PROGRESS_FIRST + static_cast<UINT>(frame), ProgressFrame(frame)});
}

} // namespace

HINSTANCE RegisterAppletResources()
{
    // The once flag and the handle are static, so the table is built and registered only once per
    // process; later calls return the same handle.
    static std::once_flag once;
    static HINSTANCE module = nullptr;
    std::call_once(once, [] {
        ResourceTable table;
        table.dialogs.push_back(MainDialog());
        AddPages(table);
        AddStrings(table);
        AddPictures(table);
        module = RegisterResourceModule(kAppletModuleName, std::move(table));
    });
    // This runs on every call, outside call_once, so each CPL_INIT makes the applet's module the
    // resource handle again.
    AfxSetResourceHandle(module);
    return module;
}

} // namespace olvane
