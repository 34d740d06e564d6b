// The applet's entry and main dialog from end to end: CPlApplet as the
// Control Panel sends it, the dialog offscreen over the real core, the V5
// driver and the simulated machine.
#include "ControlPanel/AppletFlags.h"
#include "ControlPanel/AppletResources.h"
#include "ControlPanel/AppletStrings.h"
#include "ControlPanel/BoardNodes.h"
#include "ControlPanel/KolmaRegistry.h"
#include "ControlPanel/OlvaneApp.h"
#include "ControlPanel/testing/BoardFixture.h"
#include "ControlPanel/tests/AppletWindows.h"
#include "Platform/Base/WideString.h"
#include "Platform/Testing/TestNames.h"
#include "Platform/Ui/UiThread.h"
#include "Platform/Win32/Security.h"
#include "Platform/Win32/ServiceControl.h"
#include "Platform/Win32/Shell.h"
#include "Platform/Win32/SystemInfo.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace olvane;
using namespace plat::ui::testing;
namespace fixture = olvane::testing;
using olvane::testing::AppletWindowsTest;
using plat::ui::RunIdle;

// The top-level groups expected under the root on a 6.1 system, in tree order. The whole list is
// compared, so both order and count matter; systems before 6.1 show the longer list in
// SystemsBefore61ShowTheIsaGroups.
constexpr const char* kGroups61[] = {"KOLMAboard PCI",           "ROVIZadez 2",  "Lindar USB / KOLMAusb",
                                     "Lindar PC104+ / Lindar PCI104", "Lindar PCI / Lindar cPCI",
                                     "Lindar PCIe",              "Lindar ETH / HX series", "Ardwyn PB / Velmor PB"};

// Flattens one level of tree items into their texts, in order, so a whole level can be compared in
// one expectation.
std::vector<std::string> Texts(const std::vector<TreeItemInfo>& items)
{
    std::vector<std::string> texts;
    for (const auto& item : items)
        texts.push_back(item.text);
    return texts;
}

// Searches only the root's direct children and gives nullptr when no group has that text;
// tree.at(0) throws on an empty tree.
const TreeItemInfo* Group(const std::vector<TreeItemInfo>& tree, const std::string& text)
{
    for (const auto& group : tree.at(0).children)
        if (group.text == text)
            return &group;
    return nullptr;
}

// Writes the open-device counter under the driver's parameters key; the read-only test sets it to
// 1 to stand for a board held open by an application.
bool SetOpenDeviceCounter(DWORD count)
{
    return CKolmaRegistry(RISTEL_PARAMETERS_KEY).SetDword(BoardValue::OpenDeviceCounter, count) != FALSE;
}

std::u16string RegisteredName(DWORD board)
{
    BoardRecord record;
    return ReadGenericValues(board, record) ? record.symbolicLinkName : u"<none>";
}

class MainDialogTest : public AppletWindowsTest {
protected:
    // Three PCI boards are plugged in and declared in slots 0 to 2 before the drivers start, so
    // the dialog's first probe finds all three. The service calls of that start are then cleared,
    // so ServiceOrder later shows only what the dialog itself started and stopped.
    void SeedThreePciBoards()
    {
        AddBoards("pci serial=11 bus=1 device=1; pci serial=12 bus=1 device=2; pci serial=13 bus=1 device=3");
        for (DWORD board = 0; board < 3; ++board)
            ASSERT_TRUE(fixture::DeclareBoard(board, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER));
        StartDrivers();
        plat::win32::ClearServiceCalls();
    }
};

TEST_F(MainDialogTest, TheControlPanelFindsOneAppletAndItsDescription)
{
    // CPL_INIT must succeed before any other message; the module reports exactly one applet.
    EXPECT_EQ(CPlApplet(nullptr, CPL_INIT, 0, 0), 1);
    EXPECT_EQ(CPlApplet(nullptr, CPL_GETCOUNT, 0, 0), 1);
    // CPL_INQUIRE answers 0, so the description comes only through CPL_NEWINQUIRE.
    EXPECT_EQ(CPlApplet(nullptr, CPL_INQUIRE, 0, 0), 0) << "the Control Panel asks with CPL_NEWINQUIRE";
    NEWCPLINFOA info;
    // Filled with a nonzero pattern, so any field the entry leaves unwritten fails its check
    // instead of passing as zero.
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(CPlApplet(nullptr, CPL_NEWINQUIRE, 0, reinterpret_cast<LPARAM>(&info)), 1);
    EXPECT_EQ(info.dwSize, sizeof(NEWCPLINFOA));
    EXPECT_EQ(info.dwFlags, 0u);
    EXPECT_EQ(info.lData, 0);
    EXPECT_STREQ(info.szName, "PROFIBUS");
    EXPECT_STREQ(info.szInfo, "Configure the PROFIBUS driver");
    EXPECT_STREQ(info.szHelpFile, "");
    ASSERT_NE(info.hIcon, nullptr);
    // The dialog object exists from CPL_INIT on and carries the icon handed to the Control Panel;
    // CPL_EXIT destroys it, so MainDialog() is null afterwards.
    EXPECT_EQ(MainDialog()->m_hIcon, info.hIcon) << "the dialog shows the same icon";
    EXPECT_EQ(CPlApplet(nullptr, CPL_EXIT, 0, 0), 0);
    EXPECT_EQ(MainDialog(), nullptr);
}

TEST_F(MainDialogTest, WithoutTheApplicationObjectTheEntryRefusesAndDoesNothing)
{
    // The module's application object did not come up.
    ASSERT_NE(COlvaneApp::Current(), nullptr);
    // A second application object made and destroyed leaves none current.
    { COlvaneApp other; }
    ASSERT_EQ(COlvaneApp::Current(), nullptr);
    // With no current application object, every message answers 0, CPL_INIT included.
    EXPECT_EQ(CPlApplet(nullptr, CPL_INIT, 0, 0), 0);
    NEWCPLINFOA info{};
    EXPECT_EQ(CPlApplet(nullptr, CPL_NEWINQUIRE, 0, reinterpret_cast<LPARAM>(&info)), 0);
    // A script ready to cancel any dialog. Its one step is still left after CPL_DBLCLK, which
    // shows that no modal loop opened.
    ModalScript script(2000);
    script.Then([](HWND dialog) { EndDialog(dialog, IDCANCEL); });
    EXPECT_EQ(CPlApplet(nullptr, CPL_DBLCLK, 0, 0), 0);
    EXPECT_EQ(script.StepsLeft(), 1) << "no dialog";
    EXPECT_EQ(CPlApplet(nullptr, CPL_EXIT, 0, 0), 0);
}

// ---- the start checks ----
struct StartCase {
    const char* name;
    plat::win32::SystemVersion system;
    bool administrator;
    int systemDirectoryLength;   // 0: the default
    bool dialog;
    UINT message;                // 0: none
    // Whether the start asks the shell to run the applet again with elevation.
    bool relaunch;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartCheckTest : public AppletWindowsTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartCheckTest, TheDialogOpensOnlyForAnAdministratorOnASupportedSystem)
{
    const StartCase& c = GetParam();
    plat::win32::SetSystemVersion(c.system);
    plat::win32::SetAdministrator(c.administrator);
    // Any elevation prompt would be accepted, so when no relaunch is requested, the applet's own
    // checks decided it.
    plat::win32::SetElevationAnswer(true);
    if (c.systemDirectoryLength)
        plat::win32::SetSystemDirectory(u"C:\\" + std::u16string(static_cast<size_t>(c.systemDirectoryLength - 3), u'd'));
    MessageBoxAnswers boxes;
    ASSERT_EQ(CPlApplet(nullptr, CPL_INIT, 0, 0), 1);
    ModalScript script(20000);
    // Posted, so the dialog's own loop handles the cancel. The step runs only if a dialog opens,
    // so StepsLeft() == 0 means one did.
    script.Then([](HWND dialog) { PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0); });
    CPlApplet(nullptr, CPL_DBLCLK, 0, 0);
    EXPECT_EQ(script.StepsLeft() == 0, c.dialog);
    const auto calls = boxes.Calls();
    // A refused system shows exactly one message box with the unsupported-system text; every other
    // case shows none.
    if (c.message) {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].text, "Your current operating system is not supported");
    } else {
        EXPECT_TRUE(calls.empty());
    }
    const auto requests = plat::win32::ShellRequests();
    EXPECT_EQ(!requests.empty(), c.relaunch);
    // A relaunch is a runas request naming the applet's own .cpl file.
    if (c.relaunch) {
        EXPECT_EQ(requests[0].verb, u"runas");
        EXPECT_TRUE(requests[0].file.ends_with(u"\\olvane.cpl"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartCheckTest,
    ::testing::Values(
        StartCase{"Workstation61Administrator", {.major = 6, .minor = 1}, true, 0, true, 0, false},
        StartCase{"OldWorkstation", {.major = 6, .minor = 0}, true, 0, false, IDS_OS_NOT_SUPPORTED, false},
        StartCase{"OldServer", {.major = 6, .minor = 0, .productType = VER_NT_SERVER}, true, 0, true, 0, false},
        StartCase{"StandardUserRelaunches", {.major = 10}, false, 0, false, 0, true},
        StartCase{"LongSystemDirectoryNoRelaunch", {.major = 10}, false, 200, false, 0, false}),
    plat::testing::CaseName());

// ---- the dialog from end to end ----
TEST_F(MainDialogTest, BoardsAreShownRemovedRenamedAppliedAndSavedWithOk)
{
    SeedThreePciBoards();
    OpenApplet([&](HWND dialog) {
        // The tree: the root, the groups of a 6.1 system, the probed boards.
        auto tree = ReadTree(Tree(dialog));
        ASSERT_EQ(tree.size(), 1u);
        EXPECT_EQ(tree[0].text, "PROFIBUS");
        EXPECT_TRUE(tree[0].bold);
        // The root's state image is 1; each node's state image is its node state, checked for all
        // three seeded boards.
        EXPECT_EQ(tree[0].stateImage, 1);
        EXPECT_EQ(Texts(tree[0].children), std::vector<std::string>(std::begin(kGroups61), std::end(kGroups61)));
        const TreeItemInfo* pci = Group(tree, "KOLMAboard PCI");
        ASSERT_NE(pci, nullptr);
        EXPECT_TRUE(pci->bold);
        EXPECT_TRUE(pci->expanded);
        EXPECT_EQ(Texts(pci->children), (std::vector<std::string>{"Node0", "Node1", "Node2"}));
        for (const auto& node : pci->children)
            EXPECT_EQ(node.stateImage, static_cast<int>(NODE_STATE_CHECKED)) << node.text;
        // A group that holds no boards is not bold.
        EXPECT_FALSE(Group(tree, "Lindar PCIe")->bold);

        // A node's rows, then the root's.
        CKolmatreeDlg& dlg = *MainDialog();
        ClickTreeItem(Tree(dialog), dlg.SlotItem(1));
        auto rows = ListRows(dialog);
        ASSERT_FALSE(rows.empty());
        // Slot 1's first information row is its interface number, which equals its slot.
        EXPECT_EQ(rows[0], (std::vector<std::string>{"Interface Number", "1"}));
        EXPECT_EQ(Text(dialog, IDC_STATUS), "This device is working properly");
        // The buttons' enabled state follows the idle update, so RunIdle runs before they are
        // checked.
        RunIdle();
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDC_EDIT)));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDC_REMOVE)));
        Grab(dialog, "applet-main-node");
        ClickTreeItem(Tree(dialog), dlg.RootItem());
        EXPECT_EQ(Text(dialog, IDC_TITLE), "PROFIBUS");
        EXPECT_FALSE(ListRows(dialog).empty());
        RunIdle();
        // With the root selected there is nothing to edit.
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_EDIT)));
        Grab(dialog, "applet-main-root");

        // Delete removes without a question; the group is selected.
        ClickTreeItem(Tree(dialog), dlg.SlotItem(2));
        Focus(Tree(dialog));
        PressKey(Tree(dialog), VK_DELETE);
        // The removal is awaited through the dialog's events. Afterwards the configuration counts
        // as changed, and the title names the group now selected.
        ASSERT_TRUE(WaitFor([&] { return App().Node(2) == nullptr; }));
        EXPECT_TRUE(IsConfigurationChanged());
        EXPECT_EQ(Text(dialog, IDC_TITLE), "KOLMAboard PCI");

        // A rename to another node's name (any case) marks the node.
        ClickTreeItem(Tree(dialog), dlg.SlotItem(1));
        // F2 opens the label editor, which takes at most 32 characters.
        PressKey(Tree(dialog), VK_F2);
        HWND editor = TreeLabelEditor(Tree(dialog));
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(SendMessageW(editor, EM_GETLIMITTEXT, 0, 0), 32);
        Type(editor, "NODE0");
        PressKey(editor, VK_RETURN);
        // Slot 1 is the second child of the first group, KOLMAboard PCI; the wait holds until its
        // label reads the new name.
        ASSERT_TRUE(WaitFor([&] { return MainDialog()->SlotItem(1) && ReadTree(Tree(dialog)).at(0).children.at(0).children.at(1).text == "NODE0"; }));
        // The duplicate name is kept, but the node is marked failed and its state image follows.
        EXPECT_EQ(App().Node(1)->GetState(), NODE_STATE_FAILED);
        tree = ReadTree(Tree(dialog));
        EXPECT_EQ(Group(tree, "KOLMAboard PCI")->children.at(1).stateImage, static_cast<int>(NODE_STATE_FAILED));
        Grab(dialog, "applet-main-duplicate");

        // Apply, Yes: the worker writes, restarts and probes; the duplicate stays marked.
        {
            MessageBoxAnswers yes({IDYES});
            Press(dialog, IDC_APPLY);
            // Apply asks exactly one question, and it offers Yes and No.
            ASSERT_EQ(yes.Calls().size(), 1u);
            EXPECT_EQ(yes.Calls()[0].type & MB_YESNO, static_cast<UINT>(MB_YESNO));
        }
        // After the save, the flag is cleared. Slot 1's name is written even though it duplicates
        // slot 0's, and slot 2's values are gone.
        EXPECT_FALSE(IsConfigurationChanged());
        EXPECT_EQ(RegisteredName(1), u"NODE0");
        EXPECT_EQ(RegisteredName(2), u"<none>");
        EXPECT_EQ(ServiceOrder(), RestartOrder());
        EXPECT_EQ(App().Node(0)->GetState(), NODE_STATE_CHECKED);
        EXPECT_EQ(App().Node(1)->GetState(), NODE_STATE_FAILED);
        // The progress bar shown while the worker runs is hidden again when it ends.
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, IDC_PROGRESS)));
        EXPECT_EQ(Text(dialog, IDC_TITLE), "KOLMAboard PCI NODE0") << "the node selected before is selected again";

        // A valid name, then OK: saved, the drivers restarted in order, closed.
        plat::win32::ClearServiceCalls();
        // Set directly on the node rather than through the editor; OK then saves it and restarts
        // the services in the same order.
        ASSERT_TRUE(App().Node(1)->SetName(u"Line_B"));
        Click(dialog, IDOK);
        EXPECT_TRUE(ModalEnded(dialog));
    });
    EXPECT_EQ(RegisteredName(1), u"Line_B");
    EXPECT_EQ(ServiceOrder(), RestartOrder());
    EXPECT_EQ(App().Node(0), nullptr) << "the dialog's end frees the boards";
}

TEST_F(MainDialogTest, OkWithoutChangesAndCancelTouchNothing)
{
    SeedThreePciBoards();
    // The applet is opened twice, once per button. CPL_EXIT and clearing the changed flag between
    // rounds give each round the same start.
    for (int button : {IDOK, IDCANCEL}) {
        OpenApplet([&](HWND dialog) {
            if (button == IDCANCEL) {
                // Changes made and thrown away.
                Press(dialog, IDC_REMOVE);   // nothing selected: nothing happens
                // The rename exists only in memory; Cancel must leave Node0 in the registry.
                ASSERT_TRUE(App().Node(0)->SetName(u"Thrown_away"));
            }
            Click(dialog, button);
            EXPECT_TRUE(ModalEnded(dialog));
        });
        CPlApplet(nullptr, CPL_EXIT, 0, 0);
        // Neither round starts or stops a service, and slot 0 keeps its registered name.
        EXPECT_TRUE(ServiceOrder().empty());
        EXPECT_EQ(RegisteredName(0), u"Node0");
        SetConfigurationChanged(false);
    }
}

TEST_F(MainDialogTest, ApplyAnsweredNoThenOkSaves)
{
    SeedThreePciBoards();
    OpenApplet([&](HWND dialog) {
        {
            // No declines the restart, and nothing is restarted. The flag Apply set before asking
            // stays, so OK still saves and restarts.
            MessageBoxAnswers no({IDNO});
            Press(dialog, IDC_APPLY);
        }
        EXPECT_TRUE(IsConfigurationChanged()) << "Apply marks the configuration changed before it asks";
        EXPECT_TRUE(ServiceOrder().empty());
        Click(dialog, IDOK);
    });
    EXPECT_EQ(ServiceOrder(), RestartOrder());
}

TEST_F(MainDialogTest, AnOpenBoardMakesTheConfigurationReadOnlyAndKeepsOkOpen)
{
    SeedThreePciBoards();
    // The counter is 1 before the dialog opens, so the dialog's start sees a board in use.
    ASSERT_TRUE(SetOpenDeviceCounter(1));
    MessageBoxAnswers boxes;
    OpenApplet([&](HWND dialog) {
        // The warning comes from the dialog's start, not from a step, so the test waits for it.
        ASSERT_TRUE(WaitFor([&] { return boxes.Calls().size() == 1; }));
        EXPECT_EQ(boxes.Calls()[0].text,
                  "Please close all running PROFIBUS applications,\nbefore you set / change the PROFIBUS settings.");
        RunIdle();
        // While the configuration is read-only, Add, Scan and Apply are disabled and F2 opens no
        // editor.
        for (int id : {IDC_ADD, IDC_SCAN, IDC_APPLY})
            EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, id))) << id;
        ClickTreeItem(Tree(dialog), MainDialog()->SlotItem(0));
        PressKey(Tree(dialog), VK_F2);
        EXPECT_EQ(TreeLabelEditor(Tree(dialog)), nullptr) << "no renames";

        // Marked changed by hand, so OK has something it would save. While the counter is nonzero,
        // OK warns again with a second box and stays open; once the counter is 0, OK closes
        // without saving.
        SetConfigurationChanged(true);
        Click(dialog, IDOK);
        EXPECT_FALSE(ModalEnded(dialog)) << "OK stays open while a board is open";
        EXPECT_EQ(boxes.Calls().size(), 2u);
        ASSERT_TRUE(SetOpenDeviceCounter(0));
        Click(dialog, IDOK);
        EXPECT_TRUE(ModalEnded(dialog));
    });
    EXPECT_TRUE(ServiceOrder().empty()) << "a read-only configuration is never saved";
}

TEST_F(MainDialogTest, CancelWhileALabelIsEditedEndsTheEditAndStays)
{
    SeedThreePciBoards();
    OpenApplet([&](HWND dialog) {
        ClickTreeItem(Tree(dialog), MainDialog()->SlotItem(0));
        PressKey(Tree(dialog), VK_F2);
        ASSERT_NE(TreeLabelEditor(Tree(dialog)), nullptr);
        Type(TreeLabelEditor(Tree(dialog)), "Not_taken");
        // Cancel while a label is being edited only ends the edit and drops the typed text; a
        // second Cancel closes the dialog.
        Click(dialog, IDCANCEL);
        EXPECT_FALSE(ModalEnded(dialog));
        EXPECT_EQ(TreeLabelEditor(Tree(dialog)), nullptr);
        // Pumps events for 50 with a condition that never holds, so a late label-edit message
        // would arrive before the name is checked.
        plat::ui::PumpEventsUntil([] { return false; }, 50);
        EXPECT_EQ(App().Node(0)->GetName(), u"Node0");
        Click(dialog, IDCANCEL);
        EXPECT_TRUE(ModalEnded(dialog));
    });
}

TEST_F(MainDialogTest, AFullTableDisablesAddAndSaysSo)
{
    SeedThreePciBoards();
    OpenApplet([&](HWND dialog) {
        // Fills every slot from 3 up to kSlotCount directly in the application object, so the
        // table is full without using the dialog's Add.
        for (int slot = 3; slot < COlvaneApp::kSlotCount; ++slot)
            App().SetNode(slot, std::make_unique<CKolmaPci>(slot, OPERATION_MODE_DP_FMS_MASTER));
        RunIdle();
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_ADD)));
        // The command still reaches the handler while the button is disabled, and it answers with
        // the full-table status text.
        Press(dialog, IDC_ADD);
        EXPECT_EQ(Text(dialog, IDC_STATUS), "Maximum number of nodes has been reached");
        Click(dialog, IDCANCEL);
    });
}

TEST_F(MainDialogTest, SystemsBefore61ShowTheIsaGroups)
{
    // A 6.0 server passes the start checks, and with no boards only the longer group list is
    // compared.
    plat::win32::SetSystemVersion({.major = 6, .minor = 0, .productType = VER_NT_SERVER});
    StartDrivers();
    OpenApplet([&](HWND dialog) {
        const auto tree = ReadTree(Tree(dialog));
        EXPECT_EQ(Texts(tree.at(0).children),
                  (std::vector<std::string>{"DUVIDadidi ZUD", "KOLMAboard PCI", "ROVIZadez 2", "Lindar USB / KOLMAusb",
                                            "KOLMA104", "KOLMA104-S", "Lindar PC104+ / Lindar PCI104",
                                            "Lindar PCI / Lindar cPCI", "Lindar PCIe", "Lindar ETH / HX series",
                                            "Ardwyn PB / Velmor PB"}));
        Click(dialog, IDCANCEL);
    });
}

TEST_F(MainDialogTest, AScanEmptiesTheTreeFindsTheBoardsAndSelectsSlotZero)
{
    SeedThreePciBoards();
    OpenApplet([&](HWND dialog) {
        // Answers Yes to the scan's warning. The tree is read right after Press, so the scan's
        // result is already in place when Press returns.
        MessageBoxAnswers yes({IDYES});
        Press(dialog, IDC_SCAN);
        ASSERT_EQ(yes.Calls().size(), 1u);
        EXPECT_EQ(yes.Calls()[0].text, "This will scan for installed PROFIBUS interfaces.\nAll current settings will "
                                       "be lost.\nDo you want to continue?");
        const auto tree = ReadTree(Tree(dialog));
        EXPECT_EQ(Group(tree, "KOLMAboard PCI")->children.size(), 3u);
        ASSERT_NE(App().Node(0), nullptr);
        // After the scan, slot 0 is selected, so the title is its group's text followed by slot
        // 0's name.
        EXPECT_EQ(Text(dialog, IDC_TITLE), "KOLMAboard PCI " + plat::Utf16ToUtf8(App().Node(0)->GetName())) << "slot 0, found after the scan";
        EXPECT_FALSE(Text(dialog, IDC_STATUS).empty());
        Grab(dialog, "applet-main-after-scan");
        Click(dialog, IDCANCEL);
    });
}

// A USB adapter run by the V6 driver: under its group, checked, with the
// serial number and board information the adapter reported.
TEST_F(MainDialogTest, AUsbAdapterIsShownUnderItsGroupWithWhatItReported)
{
    // Slot 0 is declared as a USB board with an auto serial. The adapter is plugged in after the
    // drivers start, so the V6 driver serves it before the dialog's first probe.
    DeclareUsb(0, u"auto");
    StartDrivers();
    sim::boards::UsbAdapterSpec adapter;
    adapter.serial = 4711;
    adapter.boardInfo = "Ristel 6.00 DP/FDL";
    PlugUsbAdapter(adapter);
    OpenApplet([&](HWND dialog) {
        const auto tree = ReadTree(Tree(dialog));
        const TreeItemInfo* usb = Group(tree, "Lindar USB / KOLMAusb");
        ASSERT_NE(usb, nullptr);
        EXPECT_TRUE(usb->bold);
        ASSERT_EQ(Texts(usb->children), std::vector<std::string>{"Node0"});
        EXPECT_EQ(usb->children[0].stateImage, static_cast<int>(NODE_STATE_CHECKED));
        ClickTreeItem(Tree(dialog), MainDialog()->SlotItem(0));
        const auto rows = ListRows(dialog);
        // A row may appear anywhere in the list; rows are matched whole, name and value.
        const auto has = [&](const std::vector<std::string>& row) {
            return std::find(rows.begin(), rows.end(), row) != rows.end();
        };
        EXPECT_TRUE(has({"Interface Number", "0"}));
        // The serial is padded with zeros to nine digits: 4711 shows as 000004711.
        EXPECT_TRUE(has({"Serial Number", "000004711"}));
        EXPECT_TRUE(has({"Firmware Type", "Ristel Master"}));
        EXPECT_EQ(Text(dialog, IDC_STATUS), "This device is working properly");
        Grab(dialog, "applet-main-usb");
        Click(dialog, IDCANCEL);
    });
}

// ---- texts shown in full, at the dialog's own size ----
// The tree's own texts (the root and the family groups, bold when they hold
// boards) are read without scrolling; a text that no width can promise (a
// node name of 32 characters) is reached through the horizontal scroll bar.
// With each item selected, no text of the dialog is cut: the tree's, the
// title, the information rows, the status line and the buttons.
struct MainDialogTextCase {
    const char* name;
    plat::win32::SystemVersion system;
    // Declared straight into the registry; this test starts no drivers.
    std::vector<BoardRecord> boards;
    // The tree texts expected past the tree's visible width, in order. An empty list also means no
    // horizontal scroll bar.
    std::vector<std::string> pastTheTreesWidth;
};
void PrintTo(const MainDialogTextCase& c, std::ostream* os) { *os << c.name; }

constexpr plat::win32::SystemVersion kSystem61{.major = 6, .minor = 1};
constexpr plat::win32::SystemVersion kServer60{.major = 6, .minor = 0, .productType = VER_NT_SERVER};

// A board of each type in slot order, so each of their groups is bold; for
// TYPE_KOLMAGATE a gateway and a proxy, one in each of the two groups.
std::vector<BoardRecord> BoardsIn(std::initializer_list<DWORD> types)
{
    std::vector<BoardRecord> boards;
    // The next board number is the count so far, so boards take slots in order. For example,
    // {TYPE_KOLMAUSB, TYPE_KOLMAGATE} puts the USB board in slot 0, the gateway in slot 1 and the
    // proxy in slot 2.
    const auto next = [&boards] { return static_cast<DWORD>(boards.size()); };
    for (DWORD type : types) {
        if (type == TYPE_KOLMAGATE) {
            for (DWORD subType : {SUBTYPE_KOLMAGATE_ETH, SUBTYPE_KOLMAGATE_PROXY})
                boards.push_back(MakeGatewayRecord(next(), subType, OPERATION_MODE_DP_FMS_MASTER, u"10.0.0.9", 0));
        } else {
            // USB boards get the Ristel master mode; every other type gets DP/FMS master.
            boards.push_back(MakeBoardRecord(
                next(), type, type == TYPE_KOLMAUSB ? OPERATION_MODE_RISTEL_MASTER : OPERATION_MODE_DP_FMS_MASTER));
        }
    }
    return boards;
}

// Takes the record by value and returns it renamed, so a new record can be named inside a case's
// initializer.
BoardRecord Named(BoardRecord board, std::u16string name)
{
    board.symbolicLinkName = std::move(name);
    return board;
}

class MainDialogTextTest : public AppletWindowsTest, public ::testing::WithParamInterface<MainDialogTextCase> {};

TEST_P(MainDialogTextTest, EveryTextIsReadInFullAtTheDialogsOwnSize)
{
    const MainDialogTextCase& c = GetParam();
    plat::win32::SetSystemVersion(c.system);
    // Each board's keys are written before the dialog opens, and the dialog loads them from there.
    for (const BoardRecord& board : c.boards)
        ASSERT_TRUE(fixture::DeclareBoard(board));
    OpenApplet([&](HWND dialog) {
        HWND tree = Tree(dialog);
        EXPECT_EQ(TextsPastVisibleWidth(tree), c.pastTheTreesWidth);
        EXPECT_EQ(HorizontalScrollBarShown(tree), !c.pastTheTreesWidth.empty());
        const CKolmatreeDlg& dlg = *MainDialog();
        // The items to visit are the root, every group and every declared board's slot item; any
        // that the dialog returns as null is dropped before clicking.
        std::vector<HTREEITEM> items{dlg.RootItem()};
        for (int group = 0; group < kGroupCount; ++group)
            items.push_back(dlg.GroupItem(group));
        for (const BoardRecord& board : c.boards)
            items.push_back(dlg.SlotItem(static_cast<int>(board.boardNumber)));
        std::erase(items, nullptr);
        for (HTREEITEM item : items) {
            ClickTreeItem(tree, item);
            RunIdle();
            // The trace carries the title of the current selection, so a failure shows which
            // selected item cut a text.
            SCOPED_TRACE(Text(dialog, IDC_TITLE));
            EXPECT_EQ(TextsNotShownInFull(dialog), std::vector<std::string>{});
        }
        Grab(dialog, std::string("applet-texts-") + c.name);
        Click(dialog, IDCANCEL);
    });
}

// The last case's name has 32 characters, the most the label editor takes, and it is the only text
// expected past the tree's width.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainDialogTextTest,
    ::testing::Values(
        MainDialogTextCase{"GroupsOf61", kSystem61, {}, {}},
        MainDialogTextCase{"GroupsBefore61", kServer60, {}, {}},
        MainDialogTextCase{"ABoardInEveryOtherFamily", kServer60,
                           BoardsIn({TYPE_KOLMABOARD, TYPE_KOLMACARD_2, TYPE_KOLMAUSB, TYPE_KOLMA104, TYPE_KOLMA104_S,
                                     TYPE_KOLMAPCI, TYPE_KOLMAPRO_PCI, TYPE_KOLMAPRO_PCI_E, TYPE_KOLMAGATE}),
                           {}},
        MainDialogTextCase{"ALindarPc104PlusBoard", kSystem61, BoardsIn({TYPE_KOLMAPRO_PC104}), {}},
        MainDialogTextCase{"ANodeNameOf32Characters", kSystem61,
                           {Named(MakeBoardRecord(0, TYPE_KOLMAPRO_PCI_E, OPERATION_MODE_DP_FMS_MASTER),
                                  u"Cabinet_3_Line_B_Lindar_PCIe_012")},
                           {"Cabinet_3_Line_B_Lindar_PCIe_012"}}),
    plat::testing::CaseName());

} // namespace
