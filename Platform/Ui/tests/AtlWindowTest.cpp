// A small control in the DTM's shape: a child dialog with an ATL message
// map, alternate maps for subclassed children, a list view that starts
// drags and reports state changes, tooltips asked through TTN_GETDISPINFOW,
// a popup menu, scrolling that moves the children, and the HIMETRIC extent.
#include "Platform/Ui/Atl.h"

#include "Platform/Base/LastError.h"
#include "Platform/Ui/Menus.h"
#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/testing/UiDriver.h"

#include <gtest/gtest.h>

namespace {

using namespace plat::ui;
using namespace plat::ui::testing;

// kEdit, kList and kButton are ids of items in dialog 117. kCombo has no item in the template: the
// combo box test creates that control at run time. kHost is the id of the frame dialog template.
constexpr int kEdit = 1101, kList = 1509, kButton = 1507, kCombo = 1510, kHost = 100;

// Builds the test's resources in memory: dialog 117 (TestControl's IDD), menu 119 (loaded by
// OnRClick) and the kHost frame dialog. It registers them as a module and returns its handle,
// which the fixture makes the ATL resource instance before it creates any window.
HINSTANCE ControlModule()
{
    ResourceTable table;
    DialogTemplate control;
    control.id = 117;
    control.style = WS_CHILD | DS_SETFONT;
    control.cx = 200;
    control.cy = 120;
    control.items = {LText("Start Address:", 1501, 5, 7, 50, 8), EditText(kEdit, 60, 5, 40, 12),
                     DefPushButton("Start Scan", kButton, 140, 5, 55, 14),
                     Control("", kList, WC_LISTVIEWW, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER, 5, 25, 190, 90)};
    table.dialogs.push_back(control);
    MenuTemplate menu;
    menu.id = 119;
    // One popup holding commands 32768 and 32769. OnRClick grays 32768 before showing it, and only
    // 32769 has a handler in the message map.
    menu.items = {MenuItem{"Live List Devices Context Menu", 0, 0,
                           {MenuItem{"Set Device Station Address", 32768, 0, {}},
                            MenuItem{"More Device Information...", 32769, 0, {}}}}};
    table.menus.push_back(menu);
    DialogTemplate host;
    host.id = kHost;
    host.caption = "Frame";
    host.style = WS_POPUP | WS_CAPTION | WS_THICKFRAME;
    host.cx = 260;
    host.cy = 160;
    table.dialogs.push_back(host);
    return RegisterResourceModule(u"ui-test-control.dll", table);
}

// The message map tries its handlers in order and chains to the scrolling base last, so that base
// sees every message no handler keeps. Alternate map 1 serves the subclassed edit and map 999 the
// subclassed list.
class TestControl : public CDialogImpl<TestControl>, public CScrollImpl<TestControl> {
public:
    enum { IDD = 117 };
    // The numbers tie each contained window to its ALT_MSG_MAP, but only after SubclassWindow in
    // OnInitDialog routes the child's messages through it.
    TestControl() : edit_(this, 1), list_(this, 999) {}

    BEGIN_MSG_MAP(TestControl)
        MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
        MESSAGE_HANDLER(WM_SIZE, OnSize)
        COMMAND_HANDLER(kButton, BN_CLICKED, OnClickStart)
        COMMAND_HANDLER(kEdit, EN_CHANGE, OnEditChange)
        COMMAND_HANDLER(kCombo, CBN_SELCHANGE, OnComboChoice)
        NOTIFY_HANDLER(kList, LVN_BEGINDRAG, OnBeginDrag)
        NOTIFY_HANDLER(kList, LVN_BEGINRDRAG, OnBeginDrag)
        NOTIFY_HANDLER(kList, LVN_ITEMCHANGED, OnItemChanged)
        NOTIFY_HANDLER(kList, NM_RCLICK, OnRClick)
        NOTIFY_CODE_HANDLER(TTN_GETDISPINFOW, OnToolTipText)
        COMMAND_ID_HANDLER(32769, OnMoreInfo)
        CHAIN_MSG_MAP(CScrollImpl<TestControl>)
    ALT_MSG_MAP(1)
        MESSAGE_HANDLER(WM_SETFOCUS, OnEditFocus)
    ALT_MSG_MAP(999)
        MESSAGE_RANGE_HANDLER(WM_MOUSEFIRST, WM_MOUSELAST, OnRelay)
    END_MSG_MAP()

    LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&)
    {
        RECT client{};
        GetClientRect(&client);
        // The client size at init is the design size. SetScrollSize uses it, and the scrolling
        // test checks the scroll range and the end offset against it.
        design_ = client;
        edit_.SubclassWindow(GetDlgItem(kEdit));
        list_.SubclassWindow(GetDlgItem(kList));
        LVCOLUMNW column{LVCF_TEXT | LVCF_WIDTH, 0, 80, const_cast<LPWSTR>(u"Address"), 0, 0};
        list_.SendMessage(LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
        // The rows read "3", "5" and "7" and carry lParam 3 + 2 * i, so rows 0, 1 and 2 hold 3, 5
        // and 7. OnBeginDrag logs that value, which is why a drag on row 1 gives "drag 5".
        for (int i = 0; i < 3; ++i) {
            const std::u16string text = i == 0 ? u"3" : i == 1 ? u"5" : u"7";
            LVITEMW item{LVIF_TEXT | LVIF_PARAM, i, 0, 0, 0, const_cast<LPWSTR>(text.c_str()), 0, 0, 3 + 2 * i};
            list_.SendMessage(LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        }
        tooltip_ = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_BALLOON, CW_USEDEFAULT,
                                   CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hWnd, nullptr, nullptr, nullptr);
        // With TTF_IDISHWND the tool's uId is the edit's handle, so a notification's idFrom is
        // that handle. LPSTR_TEXTCALLBACKW makes the tooltip ask for its text through
        // TTN_GETDISPINFOW.
        TOOLINFOW tool{sizeof(TOOLINFOW), TTF_IDISHWND, m_hWnd, reinterpret_cast<UINT_PTR>(edit_.m_hWnd), {}, nullptr,
                       LPSTR_TEXTCALLBACKW, 0, nullptr};
        // TRUE when the tooltip took the tool; the first test checks it.
        added_ = ::SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
        // Scroll bars appear whenever the window is resized below the design size.
        SetScrollSize(client.right, client.bottom);
        return TRUE;
    }
    LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL& handled)
    {
        // Counts WM_SIZE. Leaving handled FALSE lets the chained scrolling base resize its view as
        // well.
        ++sizes_;
        handled = FALSE;   // the scrolling base sees it too
        return 0;
    }
    LRESULT OnClickStart(WORD, WORD, HWND, BOOL&)
    {
        log_.push_back("start");
        return 0;
    }
    LRESULT OnComboChoice(WORD, WORD, HWND, BOOL&)
    {
        log_.push_back("combo choice");
        return 0;
    }
    LRESULT OnEditChange(WORD, WORD, HWND, BOOL&)
    {
        log_.push_back("change");
        return 0;
    }
    LRESULT OnBeginDrag(int, LPNMHDR header, BOOL&)
    {
        auto* info = reinterpret_cast<NMLISTVIEW*>(header);
        log_.push_back(std::string(header->code == LVN_BEGINRDRAG ? "rdrag " : "drag ") + std::to_string(info->lParam));
        return 0;
    }
    LRESULT OnItemChanged(int, LPNMHDR header, BOOL& handled)
    {
        auto* info = reinterpret_cast<NMLISTVIEW*>(header);
        // Only a change of the selected bit is logged, and any other state change is passed on.
        // Example: the first test sets LVIS_SELECTED | LVIS_FOCUSED on row 0, which logs "selected
        // 0+".
        if (!(info->uChanged & LVIF_STATE) || ((info->uOldState ^ info->uNewState) & LVIS_SELECTED) == 0) {
            handled = FALSE;
            return 0;
        }
        log_.push_back("selected " + std::to_string(info->iItem) + ((info->uNewState & LVIS_SELECTED) ? "+" : "-"));
        return 0;
    }
    LRESULT OnRClick(int, LPNMHDR header, BOOL&)
    {
        auto* info = reinterpret_cast<NMITEMACTIVATE*>(header);
        // iItem is negative when the right click lands on no row, so no menu is shown.
        if (info->iItem < 0)
            return 0;
        HMENU menu = LoadMenuW(atl::GetResourceInstance(), 119);
        HMENU popup = GetSubMenu(menu, 0);
        // Graying item 32768 is why MenuChoice reports grayed {true, false}.
        ModifyMenuW(popup, 32768, MF_BYCOMMAND | MF_STRING | MF_GRAYED, 32768, u"Set Device Station Address");
        POINT at = info->ptAction;
        // ptAction is in the list's client coordinates, while TrackPopupMenu takes screen
        // coordinates.
        list_.ClientToScreen(&at);
        // Without TPM_RETURNCMD the chosen command reaches OnMoreInfo as a WM_COMMAND to m_hWnd.
        // The test therefore pumps events until "more info" is logged.
        TrackPopupMenu(popup, TPM_RIGHTBUTTON, at.x, at.y, 0, m_hWnd, nullptr);
        DestroyMenu(menu);
        return 0;
    }
    LRESULT OnToolTipText(int, LPNMHDR header, BOOL& handled)
    {
        // NOTIFY_CODE_HANDLER matches this code from any sender, so notifications from other
        // tooltips are passed on unhandled.
        if (header->hwndFrom != tooltip_) {
            handled = FALSE;
            return 0;
        }
        auto* info = reinterpret_cast<NMTTDISPINFOW*>(header);
        // The text is kept in a member so the pointer handed back stays valid after the handler
        // returns. Any tool other than the edit gets a single space.
        tipText_ = ::GetDlgCtrlID(reinterpret_cast<HWND>(header->idFrom)) == kEdit ? u"First station address" : u" ";
        info->lpszText = tipText_.data();
        return 0;
    }
    LRESULT OnMoreInfo(WORD, WORD, HWND, BOOL&)
    {
        log_.push_back("more info");
        return 0;
    }
    LRESULT OnEditFocus(UINT, WPARAM, LPARAM, BOOL&)
    {
        log_.push_back("edit focus");
        return 0;   // handled: the edit's own focus handling is skipped, as map 1 of the set-address control does
    }
    LRESULT OnRelay(UINT, WPARAM, LPARAM, BOOL& handled)
    {
        // Counts each mouse message relayed from the list. Leaving handled FALSE lets the list's
        // own procedure still process it.
        ++relayed_;
        handled = FALSE;
        return 0;
    }

    CContainedWindow edit_;
    CContainedWindow list_;
    HWND tooltip_ = nullptr;
    LRESULT added_ = 0;
    RECT design_{};
    std::vector<std::string> log_;
    std::u16string tipText_;
    int sizes_ = 0;
    int relayed_ = 0;
};

class AtlWindowTest : public UiTest {
protected:
    void SetUp() override
    {
        // Runs first, so the offscreen platform and the fresh system root exist before any window
        // is made.
        UiTest::SetUp();
        atl::SetResourceInstance(ControlModule());
        frame_ = CreateDialogParamW(atl::GetResourceInstance(), kHost, nullptr, nullptr, 0);
        ShowWindow(frame_, SW_SHOW);
    }
    void TearDown() override
    {
        // The frame is destroyed before the base TearDown, which fails a test that leaves windows
        // open.
        DestroyWindow(frame_);
        UiTest::TearDown();
    }
    HWND frame_ = nullptr;
};

TEST_F(AtlWindowTest, MapsAlternateMapsListDragsMenusAndToolTips)
{
    TestControl control;
    ASSERT_NE(control.Create(frame_), nullptr);
    control.ShowWindow(SW_SHOW);
    HWND list = control.GetDlgItem(kList);
    HWND edit = control.GetDlgItem(kEdit);
    // Confirms the tooltip accepted the edit as its tool during OnInitDialog.
    EXPECT_EQ(control.added_, TRUE);

    // Programmatic text sends EN_CHANGE; the button's click reaches map 0.
    SetWindowTextW(edit, u"12");
    // SetWindowTextW has already logged "change" through EN_CHANGE; this click logs "start".
    Click(control, kButton);
    // Map 1: the subclassed edit's focus message is taken there.
    Focus(edit);
    // Map 1 keeps WM_SETFOCUS and logs "edit focus", yet the edit still ends up with the focus.
    EXPECT_EQ(GetFocus(), edit);
    // Map 999: the list's mouse messages pass through the relay and on.
    SendMessageW(list, WM_MOUSEMOVE, 0, 0);
    EXPECT_GE(control.relayed_, 1);

    // Programmatic and user selection both report LVN_ITEMCHANGED.
    LVITEMW state{};
    // A zeroed LVITEMW with wParam 0 targets row 0.
    state.state = state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&state));
    // The list is single-select, so clicking row 2 logs "selected 0-" and then "selected 2+".
    ClickListRow(list, 2);
    BeginListDrag(list, 1, false);
    BeginListDrag(list, 2, true);

    // Picks the last item, 32769, so OnMoreInfo runs.
    MenuAnswers menus([](const MenuChoice& choice) { return choice.ids.back(); });
    // The right click first moves the selection ("selected 2-", "selected 1+") and then sends
    // NM_RCLICK, which opens the menu.
    RightClickListRow(list, 1);
    ASSERT_EQ(menus.Calls().size(), 1u);
    EXPECT_EQ(menus.Calls()[0].texts, (std::vector<std::string>{"Set Device Station Address", "More Device Information..."}));
    EXPECT_EQ(menus.Calls()[0].grayed, (std::vector<bool>{true, false}));
    PumpEventsUntil([&] { return control.log_.back() == "more info"; }, 2000);

    EXPECT_EQ(control.log_, (std::vector<std::string>{"change", "start", "edit focus", "selected 0+", "selected 0-",
                                                      "selected 2+", "drag 5", "rdrag 7", "selected 2-", "selected 1+",
                                                      "more info"}));
    EXPECT_EQ(ToolTipText(edit), std::optional<std::u16string>(u"First station address"));
    // The list was never added as a tool, so no tooltip knows it.
    EXPECT_EQ(ToolTipText(list), std::nullopt);
    EXPECT_TRUE(GrabWindowPng(frame_, ScreenshotDirectory() / "atl-control.png"));
    // The window is destroyed while the TestControl object is still alive.
    control.DestroyWindow();
}

// Only a person's choice of an item reports CBN_SELCHANGE: an edit part
// whose text names an item, left by the focus, chooses nothing.
TEST_F(AtlWindowTest, AComboBoxsEditPartLosingTheFocusChoosesNoItem)
{
    TestControl control;
    ASSERT_NE(control.Create(frame_), nullptr);
    // The combo box is a child of the control with id kCombo, so its CBN_SELCHANGE reaches map 0's
    // handler. CBS_SORT orders the items Board0, Board1, which puts "Board1" at index 1.
    HWND combo = CreateWindowExW(0, WC_COMBOBOXW, nullptr, WS_CHILD | WS_VISIBLE | CBS_DROPDOWN | CBS_SORT, 5, 40,
                                 100, 80, control, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kCombo)), nullptr,
                                 nullptr);
    ASSERT_NE(combo, nullptr);
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Board1"));
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Board0"));
    SetWindowTextW(combo, u"Board1");
    // The first child of a drop-down combo box is its edit part. The focus enters it and then
    // moves to kEdit, which is the only focus change logged.
    Focus(GetWindow(combo, GW_CHILD));
    Focus(control.GetDlgItem(kEdit));
    // The predicate never holds, so this simply runs pending events for 100 ms.
    PumpEventsUntil([] { return false; }, 100);
    EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);
    EXPECT_EQ(control.log_, (std::vector<std::string>{"edit focus"}));

    // Index 1 is "Board1" after sorting, and choosing it logs "combo choice".
    ChooseComboItem(control, kCombo, 1);
    EXPECT_EQ(control.log_, (std::vector<std::string>{"edit focus", "combo choice"}));
    control.DestroyWindow();
}

TEST_F(AtlWindowTest, ScrollingMovesTheChildrenAndTheExtentIsInHiMetric)
{
    TestControl control;
    ASSERT_NE(control.Create(frame_), nullptr);
    control.ShowWindow(SW_SHOW);
    HWND edit = control.GetDlgItem(kEdit);
    RECT before{};
    GetWindowRect(edit, &before);

    // Smaller than the design size: scroll bars, and scrolling moves the children.
    control.SetWindowPos(nullptr, 0, 0, 200, 120, SWP_NOZORDER | SWP_NOACTIVATE);
    SCROLLINFO vertical{sizeof(SCROLLINFO), SIF_ALL, 0, 0, 0, 0, 0};
    ASSERT_TRUE(GetScrollInfo(control, SB_VERT, &vertical));
    // The range runs from 0 to design height - 1 because the scroll size was set to the design
    // client size.
    EXPECT_EQ(vertical.nMax, control.design_.bottom - 1);
    // The children move by the opposite of the offset: 30 pixels left and 40 up.
    control.SetScrollOffset(30, 40);
    RECT after{};
    GetWindowRect(edit, &after);
    EXPECT_EQ(after.left, before.left - 30);
    EXPECT_EQ(after.top, before.top - 40);
    POINT offset{};
    control.GetScrollOffset(offset);
    EXPECT_EQ(offset.x, 30);
    // An offset past the end is held at the end.
    control.SetScrollOffset(10000, 10000);
    control.GetScrollOffset(offset);
    RECT client{};
    control.GetClientRect(&client);
    // The largest vertical offset is design height minus client height.
    EXPECT_EQ(offset.y, control.design_.bottom - client.bottom);
    EXPECT_GT(control.sizes_, 0);

    // 520 x 321 pixels at 96 pixels per inch.
    const SIZE pixels{520, 321};
    SIZE himetric{};
    // HIMETRIC is 2540 units per inch. 520 * 2540 / 96 = 13758.33 gives 13758, and 321 * 2540 / 96
    // = 8493.125 gives 8493.
    AtlPixelToHiMetric(&pixels, &himetric);
    EXPECT_EQ(himetric.cx, 13758);
    EXPECT_EQ(himetric.cy, 8493);
    control.DestroyWindow();
}

TEST_F(AtlWindowTest, ClassesRegisterOnceAndHiddenWindowsTakePostedMessages)
{
    // Static because a captureless lambda is needed to convert to a window procedure, so the
    // lambda cannot capture a local.
    static std::vector<UINT> seen;
    seen.clear();
    WNDCLASSW windowClass{};
    windowClass.lpszClassName = u"Quamber Close Handler Window";
    windowClass.lpfnWndProc = [](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message == WM_APP) {
            seen.push_back(message);
            DestroyWindow(window);
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    };
    EXPECT_NE(RegisterClassW(&windowClass), 0);
    // A second registration under the same class name fails and sets ERROR_CLASS_ALREADY_EXISTS.
    EXPECT_EQ(RegisterClassW(&windowClass), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    // Without WS_VISIBLE the window stays hidden, yet it still receives posted messages.
    HWND delay = CreateWindowExW(0, u"Quamber Close Handler Window", u"delay window", WS_DISABLED, -1, -1, 0, 0,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(delay, nullptr);
    EXPECT_FALSE(IsWindowVisible(delay));
    PostMessageW(delay, WM_APP, 0, 0);
    EXPECT_TRUE(seen.empty());   // posted: runs when the loop gets to it
    // The procedure destroys the window on WM_APP, and that ends the pump.
    PumpEventsUntil([&] { return !IsWindow(delay); }, 2000);
    EXPECT_EQ(seen, (std::vector<UINT>{WM_APP}));
    EXPECT_EQ(CreateWindowExW(0, u"No Such Class", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
    // Frees the class name for later tests in the same process.
    UnregisterClassW(u"Quamber Close Handler Window", nullptr);
}

} // namespace
