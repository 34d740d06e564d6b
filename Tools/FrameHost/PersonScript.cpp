/*
 * Acts in a control's window as a person would, through the window handle that the control frame
 * shows. It finds child windows by their dialog ids, presses buttons with BM_CLICK, fills edit
 * fields and reads list views into text rows. Waits pump the UI thread's events until a condition
 * holds or the given milliseconds run out.
 */
#include "Tools/FrameHost/PersonScript.h"

#include "Platform/Base/WideString.h"
#include "Platform/Ui/Browser.h"
#include "Platform/Ui/CommCtrl.h"
#include "Platform/Ui/UiThread.h"
#include "Quamber/UserInterface/AxBusConfigurationFields.h"
#include "Quamber/UserInterface/AxLiveListResources.h"
#include "Quamber/UserInterface/AxSetAddressResources.h"

namespace framehost {
namespace {

// The browser host among the control's children.
HWND BrowserHost(HWND controlWindow)
{
    // Only direct children are searched, and the first whose class name matches exactly is
    // returned.
    for (HWND child = GetWindow(controlWindow, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        char16_t name[32] = {};
        if (GetClassNameW(child, name, 32) > 0 && std::u16string(name) == u"AtlAxWin140")
            return child;
    }
    return nullptr;
}

// A missing or disabled button returns false without a click; BM_CLICK is sent, not posted, so the
// button's handler has run on return.
bool Press(HWND controlWindow, int id)
{
    HWND button = GetDlgItem(controlWindow, id);
    if (!button || !IsWindowEnabled(button))
        return false;
    SendMessageW(button, BM_CLICK, 0, 0);
    return true;
}

std::string Cell(HWND list, int row, int column)
{
    // At most 259 chars of a cell are read.
    char16_t text[260] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 260;
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return plat::Utf16ToUtf8(text);
}

// The columns shown (a column past the last has no width).
int ColumnCount(HWND list)
{
    // Counting stops at the first zero-width column, and at 32 at most.
    int count = 0;
    while (count < 32 && SendMessageW(list, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(count), 0) > 0)
        ++count;
    return count;
}

std::vector<std::string> Rows(HWND list)
{
    std::vector<std::string> rows;
    const int columns = ColumnCount(list);
    const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int row = 0; row < count; ++row) {
        std::string line;
        for (int column = 0; column < columns; ++column)
            line += (column ? " | " : "") + Cell(list, row, column);
        // Trailing blanks and separators go, so empty last cells vanish: "5 | PA | " becomes "5 |
        // PA".
        while (!line.empty() && (line.back() == ' ' || line.back() == '|'))
            line.pop_back();
        rows.push_back(line);
    }
    return rows;
}

} // namespace

bool WaitForAboutPage(HWND controlWindow, int milliseconds)
{
    // True once the browser host exists, its browser is found and it has stopped loading.
    return plat::ui::PumpEventsUntil(
        [controlWindow] {
            plat::ui::Browser* browser = plat::ui::HostedBrowser(BrowserHost(controlWindow));
            return browser && !browser->Busy();
        },
        milliseconds);
}

bool ClickAboutBoxClose(HWND controlWindow, int milliseconds)
{
    // The click is tried only after the page has loaded, by short-circuit.
    return WaitForAboutPage(controlWindow, milliseconds) &&
           plat::ui::HostedBrowser(BrowserHost(controlWindow))->Click(u"idClose");
}

std::optional<std::vector<std::string>> ScanWithLiveList(HWND controlWindow, int milliseconds)
{
    // Stop Scan is enabled while the scan or the examination runs; a scan
    // that ended inside the click has left it disabled already.
    HWND stop = GetDlgItem(controlWindow, IDC_LIVELIST_STOPSCAN);
    if (!Press(controlWindow, IDC_LIVELIST_STARTSCAN))
        return std::nullopt;
    // The scan counts as finished when Stop Scan turns disabled; nullopt if that doesn't happen in
    // time.
    if (!plat::ui::PumpEventsUntil([stop] { return !IsWindowEnabled(stop); }, milliseconds))
        return std::nullopt;
    return Rows(GetDlgItem(controlWindow, IDC_LIVELIST_DEVICES));
}

bool ClickLiveListClose(HWND controlWindow) { return Press(controlWindow, IDC_LIVELIST_CLOSE); }

bool StartOperation(const std::string& control, HWND controlWindow)
{
    if (control == "livelist")
        return Press(controlWindow, IDC_LIVELIST_STARTSCAN);
    if (control == "setaddress") {
        // Fixed inputs: station 5 is to get address 7.
        SetDlgItemTextW(controlWindow, IDC_SETADDRESS_OLD, u"5");
        SetDlgItemTextW(controlWindow, IDC_SETADDRESS_NEW, u"7");
        return Press(controlWindow, IDC_SETADDRESS_SET);
    }
    if (control == "busconfig") {
        // Applies a target rotation time of 300000.
        SetDlgItemTextW(controlWindow, IDC_BUSCONFIG_TRTIME, u"300000");
        return Press(controlWindow, IDC_BUSCONFIG_APPLY);
    }
    // Any other control name starts nothing.
    return false;
}

bool LiveListExamining(HWND controlWindow)
{
    char16_t text[128] = {};
    GetDlgItemTextW(controlWindow, IDC_LIVELIST_STATE, text, 128);
    // A prefix test: rfind at 0 matches only if the state text begins with "Examining"; 127 chars
    // are read at most.
    return std::u16string(text).rfind(u"Examining", 0) == 0;
}

} // namespace framehost
