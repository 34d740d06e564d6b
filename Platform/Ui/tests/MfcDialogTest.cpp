// A dialog like the applet's main window, from template 102's geometry:
// tree with state images and bold groups, two-column list, buttons enabled
// by the idle update, label editing with Win32's rules, a worker's message
// box answered while the GUI thread waits, and the notifications the
// system's code relies on.
#include "Platform/Ui/Afx.h"
#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/testing/UiDriver.h"
#include "Platform/Win32/Threads.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace plat::ui;
using namespace plat::ui::testing;

// Control ids of template 102's items; the tests find the controls by them with GetDlgItem.
constexpr int kTree = 1001, kTitle = 1050, kList = 1053, kStatus = 1052, kAdd = 1002, kRemove = 1003, kEdit = 1004;
// Private message whose handler shows string 111's message box from the GUI thread.
constexpr UINT WM_PRIVATE = WM_USER + 1;

// Registers a module with dialog template 102, bitmap 182 holding the state images and string 111,
// and returns its handle for AfxSetResourceHandle; the fixture's SetUp calls it for every test.
HINSTANCE MainModule()
{
    ResourceTable table;
    DialogTemplate main;
    main.id = 102;
    main.caption = "PROFIBUS Control Panel";
    main.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    main.cx = 407;
    main.cy = 238;
    main.fontName = "MS Sans Serif";
    // Positions and sizes are dialog units, turned into pixels by the dialog's base units when the
    // controls are made.
    main.items = {
        Control("", kTree, WC_TREEVIEWW,
                TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_EDITLABELS | TVS_TRACKSELECT | TVS_SHOWSELALWAYS |
                    TVS_DISABLEDRAGDROP | WS_BORDER | WS_TABSTOP,
                7, 7, 137, 191),
        EditText(kTitle, 147, 7, 196, 12, ES_AUTOHSCROLL | ES_READONLY),
        Control("", kList, WC_LISTVIEWW, LVS_REPORT | LVS_SINGLESEL | WS_BORDER | WS_TABSTOP, 145, 20, 197, 178),
        EditText(kStatus, 7, 198, 335, 13, ES_AUTOHSCROLL | ES_READONLY),
        PushButton("&Add...", kAdd, 350, 7, 50, 14),
        PushButton("&Remove", kRemove, 350, 24, 50, 14, WS_TABSTOP | WS_DISABLED),
        PushButton("&Edit...", kEdit, 350, 41, 50, 14, WS_TABSTOP | WS_DISABLED),
        Control("", 1038, WC_BUTTONW, BS_ICON | BS_FLAT, 360, 94, 25, 23),
        PushButton("&Scan...", 1005, 7, 216, 67, 14),
        DefPushButton("&OK", IDOK, 175, 216, 50, 14),
        PushButton("&Cancel", IDCANCEL, 234, 216, 50, 14),
        PushButton("Appl&y", 1006, 292, 216, 50, 14),
    };
    table.dialogs.push_back(main);
    // The state images: eight 16 x 16 images, mask colour light grey.
    Picture strip;
    // Eight 16 x 16 images side by side make the strip 8 * 16 = 128 pixels wide; every pixel
    // starts as the mask colour, which turns transparent when the strip is added to the image
    // list.
    strip.width = 128;
    strip.height = 16;
    strip.pixels.assign(128 * 16, RGB(192, 192, 192));
    const COLORREF colours[8] = {0, RGB(0, 0, 160), 0, RGB(200, 0, 0), RGB(0, 150, 0), RGB(220, 160, 0), 0, 0};
    // Image 0 stays all mask colour; images 1 to 7 get a filled 10 x 10 square from pixel 3 to 12
    // both ways. Pixel (x, y) of image n is at y * 128 + n * 16 + x, e.g. image 3, x = 3, y = 3
    // gives 384 + 48 + 3 = 435.
    for (int image = 1; image < 8; ++image)
        for (int y = 3; y < 13; ++y)
            for (int x = 3; x < 13; ++x)
                strip.pixels[static_cast<size_t>(y) * 128 + image * 16 + x] = colours[image];
    table.bitmaps.push_back({182, strip});
    table.strings.push_back({111, "Please close all running PROFIBUS applications,\nbefore you set / change the PROFIBUS settings."});
    return RegisterResourceModule(u"ui-test-main.cpl", table);
}

// The shape of the applet's main dialog, small.
class MainDialog : public CDialog {
public:
    MainDialog() : CDialog(102) {}

    BOOL OnInitDialog() override
    {
        // The base OnInitDialog runs DoDataExchange, which attaches tree and list to their
        // controls; the calls below need those windows.
        CDialog::OnInitDialog();
        stateImages.Create(16, 16, ILC_COLOR24 | ILC_MASK, 8, 0);
        CBitmap strip;
        strip.LoadBitmap(182);
        stateImages.Add(&strip, RGB(192, 192, 192));
        stateImages.SetBkColor(GetSysColor(COLOR_WINDOW));
        tree.SetImageList(&stateImages, TVSIL_STATE);
        root = tree.InsertItem("PROFIBUS");
        // State image 1 and bold, with a mask naming both so the item's other state bits stay.
        tree.SetItemState(root, INDEXTOSTATEIMAGEMASK(1) | TVIS_BOLD, TVIS_STATEIMAGEMASK | TVIS_BOLD);
        pci = tree.InsertItem("KOLMAboard PCI", root);
        usb = tree.InsertItem("Lindar USB / KOLMAusb", root);
        tree.Expand(root, TVE_EXPAND);
        // Needs pci and usb already inserted, since it empties both and fills pci.
        Rebuild();
        RECT client{};
        list.GetClientRect(&client);
        // Each column gets half of the client width less 3 pixels, e.g. a width of 391 gives (391
        // - 3) / 2 = 194.
        list.InsertColumn(0, "Item", LVCFMT_LEFT, (client.right - 3) / 2);
        list.InsertColumn(1, "Data", LVCFMT_LEFT, (client.right - 3) / 2);
        return TRUE;
    }

    // Deletes and inserts the board items as the applet's refresh does.
    void Rebuild()
    {
        // Both groups lose their children and bold state; only pci gets new items, so usb stays
        // without children, not bold and not expanded.
        for (HTREEITEM group : {pci, usb}) {
            // GetChildItem returns null once the last child is gone, which ends the loop.
            while (HTREEITEM child = tree.GetChildItem(group))
                tree.DeleteItem(child);
            tree.SetItemState(group, 0, TVIS_BOLD);
        }
        for (size_t i = 0; i < names.size(); ++i) {
            HTREEITEM item = tree.InsertItem(names[i].c_str(), pci);
            // Data 100 + i is nonzero for every board, while root and groups keep 0; label editing
            // and the Edit and Remove updates tell boards from groups by it.
            tree.SetItemData(item, 100 + i);
            // Only the first board shows state image 3; index 0 means no state image.
            tree.SetItemState(item, INDEXTOSTATEIMAGEMASK(i == 0 ? 3 : 0), TVIS_STATEIMAGEMASK);
            // Set inside the loop, so with no names pci stays plain and collapsed.
            tree.SetItemState(pci, TVIS_BOLD, TVIS_BOLD);
            tree.Expand(pci, TVE_EXPAND);
        }
    }

    // Attaches tree and list to their controls and moves title and status between the members and
    // the two read-only edits; UpdateData(FALSE) copies the members into the edits.
    void DoDataExchange(CDataExchange* dx) override
    {
        DDX_Control(dx, kTree, tree);
        DDX_Control(dx, kList, list);
        DDX_Text(dx, kTitle, title);
        DDX_Text(dx, kStatus, status);
    }

    // Clears the list and refills it with one row: a fixed label in the first column and the
    // selected item's text in the second. The first column fits its text and the second, autosized
    // with its header, takes the rest of the width; UpdateData(FALSE) then shows the text as the
    // title.
    void OnSelChanged(NMHDR*, LRESULT* result)
    {
        HTREEITEM item = tree.GetSelectedItem();
        list.DeleteAllItems();
        title = tree.GetItemText(item);
        const int row = list.InsertItem(list.GetItemCount(), "Board name");
        list.SetItemText(row, 1, title);
        list.SetColumnWidth(0, LVSCW_AUTOSIZE);
        list.SetColumnWidth(1, LVSCW_AUTOSIZE_USEHEADER);
        UpdateData(FALSE);
        ++selections;
        *result = 0;
    }

    // A nonzero result refuses the edit before an editor appears. Root and groups carry item data
    // 0 in lParam and are refused; boards get an editor limited to 32 characters.
    void OnBeginLabelEdit(NMHDR* header, LRESULT* result)
    {
        auto* info = reinterpret_cast<NMTVDISPINFOA*>(header);
        // Only boards (items with data) may be renamed.
        *result = info->item.lParam == 0;
        if (!*result)
            tree.GetEditControl()->LimitText(32);
    }

    // A null pszText means the edit was cancelled and is logged as "<cancelled>"; a nonzero result
    // accepts the new text as the label, so a cancel keeps the old one.
    void OnEndLabelEdit(NMHDR* header, LRESULT* result)
    {
        auto* info = reinterpret_cast<NMTVDISPINFOA*>(header);
        endings.push_back(info->item.pszText ? std::string(info->item.pszText) : std::string("<cancelled>"));
        *result = info->item.pszText != nullptr;
    }

    // F2 starts editing the selected item's label, which sends TVN_BEGINLABELEDIT and so passes
    // through the refusal above.
    void OnKeyDown(NMHDR* header, LRESULT* result)
    {
        auto* key = reinterpret_cast<NMTVKEYDOWN*>(header);
        if (key->wVKey == VK_F2)
            tree.EditLabel(tree.GetSelectedItem());
        *result = 0;
    }

    // Enabled only when the selected item carries data, i.e. a board; both buttons start disabled
    // in the template and change only when the idle update runs.
    void OnUpdateEdit(CCmdUI* ui) { ui->Enable(tree.GetItemData(tree.GetSelectedItem()) != 0); }
    void OnUpdateRemove(CCmdUI* ui) { ui->Enable(tree.GetItemData(tree.GetSelectedItem()) != 0); }

    // Runs on the GUI thread, so its box counts as a call from the dialog's own thread.
    LRESULT OnPrivate(WPARAM, LPARAM)
    {
        AfxMessageBox(111, MB_OK);
        return 0;
    }

    // GetEditControl yields an editor only while a label is edited. The item's text goes back into
    // the editor and focus moves to the tree; the editor losing focus commits that unchanged text,
    // which OnEndLabelEdit logs, and the dialog stays open.
    void OnCancel() override
    {
        // While a label is edited, Cancel ends the edit unchanged and stays.
        if (CEdit* edit = tree.GetEditControl()) {
            edit->SetWindowText(tree.GetItemText(tree.GetSelectedItem()));
            tree.SetFocus();
            return;
        }
        CDialog::OnCancel();
    }

    CTreeCtrl tree;
    CListCtrl list;
    CImageList stateImages;
    CString title, status;
    // Set in OnInitDialog; Rebuild relies on pci and usb.
    HTREEITEM root = nullptr, pci = nullptr, usb = nullptr;
    // Board labels Rebuild puts under pci, in order; tests replace them before DoModal or before
    // calling Rebuild.
    std::vector<std::string> names{"Board 0", "Board 1"};
    // One entry per ended label edit, in order.
    std::vector<std::string> endings;
    int selections = 0;

    DECLARE_MESSAGE_MAP()
};

// Tree notifications come by the tree's id; Edit and Remove are enabled by the idle update, and
// the private message shows the box.
BEGIN_MESSAGE_MAP(MainDialog, CDialog)
    ON_NOTIFY(TVN_SELCHANGED, kTree, &MainDialog::OnSelChanged)
    ON_NOTIFY(TVN_BEGINLABELEDIT, kTree, &MainDialog::OnBeginLabelEdit)
    ON_NOTIFY(TVN_ENDLABELEDIT, kTree, &MainDialog::OnEndLabelEdit)
    ON_NOTIFY(TVN_KEYDOWN, kTree, &MainDialog::OnKeyDown)
    ON_UPDATE_COMMAND_UI(kEdit, &MainDialog::OnUpdateEdit)
    ON_UPDATE_COMMAND_UI(kRemove, &MainDialog::OnUpdateRemove)
    ON_MESSAGE(WM_PRIVATE, &MainDialog::OnPrivate)
END_MESSAGE_MAP()

class MfcDialogTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        // Every test starts with the main module as resource handle; tests with their own template
        // set it again.
        AfxSetResourceHandle(MainModule());
    }
};

TEST_F(MfcDialogTest, MainDialogShowsTreeListAndIdleEnabledButtons)
{
    MainDialog dialog;
    ModalScript script;
    // The step runs once the modal dialog exists and gets its window; pressing Escape at the end
    // makes DoModal return IDCANCEL.
    script.Then([&](HWND modal) {
        // Fixed dialog units: 407 x 238 at 6 x 13 base units.
        RECT client{};
        GetClientRect(modal, &client);
        // 407 * 6 / 4 = 610.5 rounds to 611 pixels, and 238 * 13 / 8 = 386.75 rounds to 387.
        EXPECT_EQ(client.right, 611);
        EXPECT_EQ(client.bottom, 387);
        HWND tree = GetDlgItem(modal, kTree);
        const auto items = ReadTree(tree);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].text, "PROFIBUS");
        EXPECT_TRUE(items[0].bold);
        EXPECT_EQ(items[0].stateImage, 1);
        ASSERT_EQ(items[0].children.size(), 2u);
        EXPECT_TRUE(items[0].children[0].bold);
        EXPECT_TRUE(items[0].children[0].expanded);
        EXPECT_EQ(items[0].children[0].children[0].stateImage, 3);
        EXPECT_EQ(items[0].children[0].children[1].stateImage, 0);
        // A group without children is shown but not expanded.
        EXPECT_FALSE(items[0].children[1].bold);
        EXPECT_FALSE(items[0].children[1].expanded);

        // Idle: Edit and Remove follow the selection.
        RunIdle();
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(modal, kEdit)));
        HTREEITEM board = dialog.tree.GetChildItem(dialog.pci);
        ClickTreeItem(tree, board);
        RunIdle();
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(modal, kEdit)));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(modal, kRemove)));

        HWND list = GetDlgItem(modal, kList);
        EXPECT_EQ(ReadListColumns(list), (std::vector<std::string>{"Item", "Data"}));
        EXPECT_EQ(ReadListRows(list), (std::vector<std::vector<std::string>>{{"Board name", "Board 0"}}));
        // The last column fills the rest of the list's width.
        RECT listClient{};
        GetClientRect(list, &listClient);
        // The second column, autosized with its header, brings the two widths together to at least
        // the client width less 4.
        EXPECT_GE(ListColumnWidth(list, 0) + ListColumnWidth(list, 1), listClient.right - 4);
        // OnSelChanged filled title from the clicked board.
        EXPECT_EQ(dialog.title, "Board 0");
        EXPECT_TRUE(GrabWindowPng(modal, ScreenshotDirectory() / "main-dialog.png"));

        // Visible items after a rebuild: root, group, the new items, the empty group.
        dialog.names = {"Alpha", "Beta", "Gamma"};
        // Three boards replace two, and pci is expanded again, so all three show between it and
        // the empty group.
        dialog.Rebuild();
        std::vector<std::string> visible;
        for (HTREEITEM i = dialog.tree.GetFirstVisibleItem(); i; i = dialog.tree.GetNextVisibleItem(i))
            visible.push_back(dialog.tree.GetItemText(i).Str());
        EXPECT_EQ(visible, (std::vector<std::string>{"PROFIBUS", "KOLMAboard PCI", "Alpha", "Beta", "Gamma",
                                                     "Lindar USB / KOLMAusb"}));
        PressKey(modal, VK_ESCAPE);
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_FALSE(script.TimedOut());
}

TEST_F(MfcDialogTest, ItemsWiderThanTheControlScrollSidewaysInsteadOfBeingCut)
{
    const std::string wide = "Lindar PC104+ / Lindar PCI104 in the second rack, slot 12";
    MainDialog dialog;
    // The second board's label is wider than the tree, which is 137 dialog units wide.
    dialog.names = {"Board 0", wide};
    ModalScript script;
    script.Then([&](HWND modal) {
        HWND tree = GetDlgItem(modal, kTree);
        HWND list = GetDlgItem(modal, kList);
        HTREEITEM shortBoard = dialog.tree.GetChildItem(dialog.pci);
        HTREEITEM wideBoard = dialog.tree.GetNextSiblingItem(shortBoard);
        ASSERT_EQ(dialog.tree.GetItemText(wideBoard), wide.c_str());

        // The wide label is shown whole, with a scroll bar to reach it.
        EXPECT_TRUE(HorizontalScrollBarShown(tree));
        EXPECT_EQ(TextsNotShownInFull(tree), std::vector<std::string>{});

        // The list's data column fits the selected board's name.
        struct Case {
            HTREEITEM board;
            bool listScrolls;
        };
        // The wide board's name makes the autosized data column wider than the list, so the list
        // scrolls; the short name fits.
        for (const Case& c : {Case{wideBoard, true}, Case{shortBoard, false}}) {
            ClickTreeItem(tree, c.board);
            // The title names the selected board in failure messages.
            SCOPED_TRACE(WindowTextOf(GetDlgItem(modal, kTitle)));
            EXPECT_EQ(HorizontalScrollBarShown(list), c.listScrolls);
            EXPECT_EQ(TextsNotShownInFull(list), std::vector<std::string>{});
            if (c.listScrolls) {
                EXPECT_TRUE(GrabWindowPng(modal, ScreenshotDirectory() / "main-dialog-wide-items.png"));
            }
        }

        // Only shown items count: with the wide one collapsed away the tree
        // needs no scroll bar.
        dialog.tree.Expand(dialog.pci, TVE_COLLAPSE);
        EXPECT_FALSE(HorizontalScrollBarShown(tree));
        dialog.tree.Expand(dialog.pci, TVE_EXPAND);
        EXPECT_TRUE(HorizontalScrollBarShown(tree));
        PressKey(modal, VK_ESCAPE);
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_FALSE(script.TimedOut());
}

// As on Windows, the state image's room is kept only for items that show
// one: the same label fits beside no image where it runs past the edge
// beside an image.
TEST_F(MfcDialogTest, AnItemWithoutAStateImageGivesItsTextThatRoom)
{
    const std::string label = "Line B, second rack, slot 4";
    MainDialog dialog;
    dialog.names = {label, label};   // the first with state image 3, the second with none
    ModalScript script;
    script.Then([&](HWND modal) {
        // Both items have the same label. The first sits beside state image 3 and runs past the
        // visible width; the second has no image and fits, so exactly one entry is expected.
        EXPECT_EQ(TextsPastVisibleWidth(GetDlgItem(modal, kTree)), std::vector<std::string>{label});
        PressKey(modal, VK_ESCAPE);
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_FALSE(script.TimedOut());
}

// Each kind of control twice with its own long text: roomy, then too narrow
// for the text. The window's check names exactly the narrow ones.
TEST_F(MfcDialogTest, TextsNotShownInFullNamesTheControlsTooNarrowForTheirText)
{
    using Make = DialogItem (*)(const char* text, int id, int y, int cx);
    // Pairs a text with a maker that builds a control of that kind at a given id, vertical
    // position and width; each kind is made 250 and 60 dialog units wide.
    struct Kind {
        const char* text;
        Make make;
    };
    const Kind kinds[] = {
        {"A static text of some length",
         [](const char* text, int id, int y, int cx) { return LText(text, id, 5, y, cx, 8); }},
        {"A push button of some length",
         [](const char* text, int id, int y, int cx) { return PushButton(text, id, 5, y, cx, 14); }},
        {"A check box of some &length",
         [](const char* text, int id, int y, int cx) { return AutoCheckBox(text, id, 5, y, cx, 10); }},
        {"A radio button of some length",
         [](const char* text, int id, int y, int cx) { return AutoRadioButton(text, id, 5, y, cx, 10); }},
        {"A group box of some length",
         [](const char* text, int id, int y, int cx) { return GroupBox(text, id, 5, y, cx, 14); }},
        // An edit takes its text once it exists.
        {"An edit's text of some length",
         [](const char*, int id, int y, int cx) { return EditText(id, 5, y, cx, 12); }},
        {"A combo box item of some length",
         [](const char* text, int id, int y, int cx) {
             return ComboBox(id, 5, y, cx, 60, CBS_DROPDOWNLIST | WS_TABSTOP, {"short", text});
         }},
    };
    // Index of the edit kind in kinds; it hides the Edit button's id inside this test.
    constexpr int kEdit = 5;
    constexpr int kFirstId = 400;   // kind k: ids kFirstId + 2k (roomy) and kFirstId + 2k + 1 (narrow)
    ResourceTable table;
    DialogTemplate t;
    t.id = 301;
    t.style = WS_POPUP | WS_CAPTION;
    t.cx = 300;
    // Seven kinds give 20 + 36 * 7 = 272 dialog units, a roomy row and a narrow row 18 units below
    // it for each kind.
    t.cy = 20 + 36 * static_cast<int>(std::size(kinds));
    for (int k = 0; k < static_cast<int>(std::size(kinds)); ++k) {
        // Kind k's roomy control is at y = 5 + 36k and its narrow one at 23 + 36k, e.g. kind 2 at
        // 77 and 95.
        t.items.push_back(kinds[k].make(kinds[k].text, kFirstId + 2 * k, 5 + 36 * k, 250));
        t.items.push_back(kinds[k].make(kinds[k].text, kFirstId + 2 * k + 1, 23 + 36 * k, 60));
    }
    table.dialogs.push_back(t);
    AfxSetResourceHandle(RegisterResourceModule(u"ui-test-texts.cpl", table));
    class Texts : public CDialog {
    public:
        Texts() : CDialog(301) {}
    } dialog;
    ModalScript script;
    std::vector<std::string> cut;
    script.Then([&](HWND modal) {
        // Edits are made without text, so both get it once they exist, as ids 410 and 411.
        for (int id : {kFirstId + 2 * kEdit, kFirstId + 2 * kEdit + 1})
            SetDlgItemTextA(modal, id, kinds[kEdit].text);
        // Read before EndDialog, while the controls still exist.
        cut = TextsNotShownInFull(modal);
        EndDialog(modal, IDOK);
    });
    dialog.DoModal();
    EXPECT_FALSE(script.TimedOut());
    std::vector<std::string> narrowOnes;
    // The expected list is each kind's text once, in template order, without the mnemonic
    // ampersand, which is drawn as an underline, e.g. "A check box of some &length" becomes "A
    // check box of some length".
    for (const Kind& kind : kinds) {
        std::string drawn = kind.text;
        std::erase(drawn, '&');
        narrowOnes.push_back(drawn);
    }
    EXPECT_EQ(cut, narrowOnes);
}

TEST_F(MfcDialogTest, LabelEditingFollowsWin32Rules)
{
    MainDialog dialog;
    ModalScript script;
    script.Then([&](HWND modal) {
        HWND tree = GetDlgItem(modal, kTree);
        // A group may not be renamed: the begin is refused, no editor.
        ClickTreeItem(tree, dialog.pci);
        Focus(tree);
        PressKey(tree, VK_F2);
        EXPECT_EQ(TreeLabelEditor(tree), nullptr);

        // F2 on a board: an editor limited to 32 characters; focus loss commits.
        HTREEITEM board = dialog.tree.GetChildItem(dialog.pci);
        ClickTreeItem(tree, board);
        PressKey(tree, VK_F2);
        HWND editor = TreeLabelEditor(tree);
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(dialog.tree.GetEditControl()->m_hWnd, editor);
        EXPECT_EQ(SendMessageW(editor, EM_GETLIMITTEXT, 0, 0), 32);
        Type(editor, "Renamed board");
        // Focus moving to Add makes the editor lose focus, which commits the typed text through
        // OnEndLabelEdit.
        Focus(GetDlgItem(modal, kAdd));
        EXPECT_EQ(TreeLabelEditor(tree), nullptr);
        EXPECT_EQ(dialog.tree.GetItemText(board), "Renamed board");

        // Escape cancels: the text stays.
        ClickTreeItem(tree, board);
        PressKey(tree, VK_F2);
        editor = TreeLabelEditor(tree);
        ASSERT_NE(editor, nullptr);
        Type(editor, "Thrown away");
        // Escape ends the edit with a null text, logged as "<cancelled>".
        PressKey(editor, VK_ESCAPE);
        EXPECT_EQ(TreeLabelEditor(tree), nullptr);
        EXPECT_EQ(dialog.tree.GetItemText(board), "Renamed board");

        // Cancel while editing ends the edit unchanged and keeps the dialog.
        PressKey(tree, VK_F2);
        ASSERT_NE(TreeLabelEditor(tree), nullptr);
        Type(TreeLabelEditor(tree), "Also thrown away");
        // The first click goes to OnCancel, which ends the edit with the old text; the second,
        // with no edit running, closes the dialog.
        Click(modal, IDCANCEL);
        EXPECT_EQ(TreeLabelEditor(tree), nullptr);
        EXPECT_TRUE(IsWindowVisible(modal));
        EXPECT_EQ(dialog.tree.GetItemText(board), "Renamed board");
        Click(modal, IDCANCEL);
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    // One entry per ended edit: the committed rename, the Escape, and the commit of the restored
    // text when Cancel was clicked.
    EXPECT_EQ(dialog.endings, (std::vector<std::string>{"Renamed board", "<cancelled>", "Renamed board"}));
    EXPECT_FALSE(script.TimedOut());
}

TEST_F(MfcDialogTest, WorkersMessageBoxIsAnsweredWhileTheGuiThreadWaits)
{
    MainDialog dialog;
    // Records each message box shown while it exists, with its text and whether it came from
    // another thread, and gives IDOK as the answer.
    MessageBoxAnswers answers({IDOK});
    std::atomic<int> answer{0};
    ModalScript script;
    script.Then([&](HWND modal) {
        // The progress loop: waits on the worker in 1-second rounds.
        HANDLE worker = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                // The worker shows string 111 and stores the button its box returned.
                static_cast<std::atomic<int>*>(p)->store(AfxMessageBox(111, MB_OK));
                return 0;
            },
            &answer, 0, nullptr);
        ASSERT_NE(worker, nullptr);
        int rounds = 0;
        // Each wait lasts up to 1000 while UI messages are still handled, so the worker's box can
        // be answered; the counter caps the loop at 31 waits if the worker never ends.
        while (WaitServicingUi(worker, 1000) == WAIT_TIMEOUT && rounds < 30)
            ++rounds;
        CloseHandle(worker);
        // The private message posted to the dialog shows the same box.
        PostMessageW(modal, WM_PRIVATE, 0, 0);
        // Waits for the second box, shown by OnPrivate on the GUI thread; the count is checked
        // after DoModal returns.
        PumpEventsUntil([&] { return answers.Calls().size() == 2; }, 2000);
        EndDialog(modal, IDOK);
    });
    dialog.DoModal();
    EXPECT_EQ(answer.load(), IDOK);
    const auto calls = answers.Calls();
    ASSERT_EQ(calls.size(), 2u);
    // The first call came from the worker thread, the second from the GUI thread's own handler.
    EXPECT_TRUE(calls[0].fromOtherThread);
    EXPECT_FALSE(calls[1].fromOtherThread);
    EXPECT_EQ(calls[0].text, "Please close all running PROFIBUS applications,\nbefore you set / change the PROFIBUS settings.");
    EXPECT_FALSE(script.TimedOut());
}

TEST_F(MfcDialogTest, NestedModalsAreScriptedAndAStuckOneIsEndedByTheGuard)
{
    MainDialog outer;
    int inner = 0;
    // Built with a limit of 300; with the steps used up and the outer dialog still open, the guard
    // ends it, so DoModal returns IDABORT and TimedOut reports true.
    ModalScript script(300);
    // The first step runs with the outer dialog and opens a nested box from inside the step; the
    // second step gets that box's window and clicks No, which returns IDNO to the first step.
    script.Then([&](HWND) { inner = MessageBoxW(nullptr, u"Nested", u"Test", MB_YESNO | MB_ICONQUESTION); })
        .Then([&](HWND box) {
            EXPECT_TRUE(GrabWindowPng(box, ScreenshotDirectory() / "message-box.png"));
            Click(box, IDNO);
        });
    // The outer dialog is left open: the guard ends it.
    EXPECT_EQ(outer.DoModal(), IDABORT);
    EXPECT_EQ(inner, IDNO);
    EXPECT_TRUE(script.TimedOut());
}

// Notifications as Win32 sends them (programmatic changes included or not).
class Recorder : public CDialog {
public:
    // Uses template 300, which the notifications test registers before making the dialog.
    Recorder() : CDialog(300) {}
    void OnChange() { log.push_back("EN_CHANGE"); }
    void OnSel() { log.push_back("CBN_SELCHANGE"); }
    void OnCheck() { log.push_back("BN_CLICKED"); }
    // Logs the item index and its old and new state; LVIS_FOCUSED is 1 and LVIS_SELECTED 2, so
    // selecting and focusing row 1 logs "1 0->3".
    void OnItemChanged(NMHDR* header, LRESULT*)
    {
        auto* info = reinterpret_cast<NMLISTVIEW*>(header);
        log.push_back("LVN_ITEMCHANGED " + std::to_string(info->iItem) + " " + std::to_string(info->uOldState) + "->" +
                      std::to_string(info->uNewState));
    }
    // radio is the checked button's index in the group, counted from the group's start; the
    // initial 1 checks the second button.
    void DoDataExchange(CDataExchange* dx) override { DDX_Radio(dx, 10, radio); }
    std::vector<std::string> log;
    int radio = 1;
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Recorder, CDialog)
    ON_EN_CHANGE(20, &Recorder::OnChange)
    ON_CBN_SELCHANGE(21, &Recorder::OnSel)
    ON_BN_CLICKED(22, &Recorder::OnCheck)
    ON_NOTIFY(LVN_ITEMCHANGED, 23, &Recorder::OnItemChanged)
END_MESSAGE_MAP()

TEST_F(MfcDialogTest, NotificationsAndRadioGroupsBehaveAsOnWindows)
{
    ResourceTable table;
    DialogTemplate t;
    t.id = 300;
    t.style = WS_POPUP | WS_CAPTION;
    t.cx = 200;
    t.cy = 120;
    // Radio ids out of numeric order: the group counts in template order.
    t.items = {AutoRadioButton("A", 12, 5, 5, 40, 10, WS_GROUP | WS_TABSTOP), AutoRadioButton("B", 10, 5, 17, 40, 10),
               AutoRadioButton("C", 11, 5, 29, 40, 10), EditText(20, 60, 5, 60, 12, ES_AUTOHSCROLL | WS_GROUP),
               ComboBox(21, 60, 20, 60, 60, CBS_DROPDOWNLIST | WS_TABSTOP, {"one", "two"}),
               AutoCheckBox("Check", 22, 60, 36, 60, 10),
               Control("", 23, WC_LISTVIEWW, LVS_REPORT | LVS_SINGLESEL, 5, 50, 180, 60)};
    table.dialogs.push_back(t);
    AfxSetResourceHandle(RegisterResourceModule(u"ui-test-notify.cpl", table));
    Recorder dialog;
    ModalScript script;
    script.Then([&](HWND modal) {
        // DDX_Radio index 1 is the second in template order: id 10.
        EXPECT_EQ(IsDlgButtonChecked(modal, 10), BST_CHECKED);
        EXPECT_EQ(IsDlgButtonChecked(modal, 12), BST_UNCHECKED);
        // Id 11 is third in template order, after 12 and 10, so UpdateData(TRUE) reads index 2.
        Click(modal, 11);
        dialog.UpdateData(TRUE);
        EXPECT_EQ(dialog.radio, 2);
        // Cleared so only the notifications from the steps below count.
        dialog.log.clear();

        // Of these three programmatic changes only the edit's text change notifies: CB_SETCURSEL
        // sends no CBN_SELCHANGE and CheckDlgButton no BN_CLICKED, as on Windows.
        SetDlgItemTextW(modal, 20, u"typed by program");
        SendDlgItemMessageW(modal, 21, CB_SETCURSEL, 1, 0);
        CheckDlgButton(modal, 22, BST_CHECKED);
        EXPECT_EQ(dialog.log, (std::vector<std::string>{"EN_CHANGE"}));
        // Choosing an item as a user and clicking the box both notify; the click turns off the
        // check the program set.
        ChooseComboItem(modal, 21, 0);
        Click(modal, 22);
        EXPECT_EQ(IsDlgButtonChecked(modal, 22), BST_UNCHECKED);

        HWND list = GetDlgItem(modal, 23);
        LVCOLUMNW column{LVCF_TEXT | LVCF_WIDTH, 0, 100, const_cast<LPWSTR>(u"Col"), 0, 0};
        SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
        for (int i = 0; i < 2; ++i) {
            // Inserting the rows adds nothing to the log; only the state change on row 1 adds an
            // item change.
            LVITEMW item{LVIF_TEXT | LVIF_PARAM, i, 0, 0, 0, const_cast<LPWSTR>(u"row"), 0, 0, 40 + i};
            SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        }
        LVITEMW state{};
        state.state = state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(list, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&state));
        EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 1);
        EndDialog(modal, IDOK);
    });
    dialog.DoModal();
    // Each expected notification appears once, in the order the steps caused it.
    EXPECT_EQ(dialog.log, (std::vector<std::string>{"EN_CHANGE", "CBN_SELCHANGE", "BN_CLICKED", "LVN_ITEMCHANGED 1 0->3"}));
}

} // namespace
