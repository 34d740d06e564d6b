// The board wizard from the main dialog: adding and editing boards page by
// page as a user does, through the real dialog, the core and the machine.
#include "ControlPanel/AppletFlags.h"
#include "ControlPanel/AppletResources.h"
#include "ControlPanel/BoardNodes.h"
#include "ControlPanel/GatewayNodes.h"
#include "ControlPanel/KolmaRegistry.h"
#include "ControlPanel/KolmaWizard.h"
#include "ControlPanel/testing/BoardFixture.h"
#include "ControlPanel/tests/AppletWindows.h"
#include "Platform/Base/WideString.h"
#include "Platform/Testing/TestNames.h"
#include "Platform/Win32/SystemInfo.h"
#include "Platform/Ui/UiThread.h"

namespace {

using namespace olvane;
using namespace plat::ui::testing;
namespace fixture = olvane::testing;
using olvane::testing::AppletWindowsTest;

constexpr DWORD kAuto = 0xFFFFFFFF;

CKolmaWizard& Wizard() { return *MainDialog()->Wizard(); }
HWND Page() { return Wizard().GetActivePage()->m_hWnd; }
bool Checked(int id) { return IsDlgButtonChecked(Page(), id) == BST_CHECKED; }
bool Enabled(int id) { return IsWindowEnabled(GetDlgItem(Page(), id)) != FALSE; }
std::string Field(int id) { return WindowTextOf(GetDlgItem(Page(), id)); }
void Next() { EXPECT_TRUE(Wizard().PressButton(ID_WIZNEXT)); }
void Back() { EXPECT_TRUE(Wizard().PressButton(ID_WIZBACK)); }
void Finish() { EXPECT_TRUE(Wizard().PressButton(ID_WIZFINISH)); }

class BoardWizardTest : public AppletWindowsTest {
protected:
    // Selects the item, runs `pages` in the wizard that `command` opens and
    // `after` once the wizard has ended, while the dialog is still open.
    void RunWizardFrom(std::function<HTREEITEM()> item, int command, Step pages, std::function<void()> after = {})
    {
        OpenApplet(
            [&](HWND dialog) {
                if (HTREEITEM target = item())
                    ClickTreeItem(Tree(dialog), target);
                Press(dialog, command);
                dialogTitle_ = Text(dialog, IDC_TITLE);
                if (after)
                    after();
                Click(dialog, IDCANCEL);
            },
            {[&](HWND wizard) {
                pages(wizard);
                if (!ModalEnded(wizard))
                    Wizard().PressButton(IDCANCEL);
            }});
    }
    static HTREEITEM Root() { return MainDialog()->RootItem(); }
    static HTREEITEM GroupOf(int group) { return MainDialog()->GroupItem(group); }
    static HTREEITEM SlotItem(int slot) { return MainDialog()->SlotItem(slot); }

    std::string dialogTitle_;
};

TEST_F(BoardWizardTest, AddFromTheRootMakesALindarPciBoardWithItsDefaults)
{
    ASSERT_TRUE(fixture::DeclareBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER));
    StartDrivers();
    BoardRecord made;
    RunWizardFrom(Root, IDC_ADD, [&](HWND wizard) {
        EXPECT_EQ(WindowTextOf(wizard), "Wizard");
        ASSERT_EQ(Wizard().GetActivePage(), &Wizard().m_boardType);
        EXPECT_TRUE(Checked(1126)) << "Lindar PCI / Lindar cPCI at the first run";
        for (int id : {1019, 1020, 1021})
            EXPECT_FALSE(Enabled(id)) << "ISA families are gone on 6.1: " << id;
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(wizard, ID_WIZBACK)));
        Grab(wizard, "wizard-board-type");
        Next();
        ASSERT_EQ(Wizard().GetActivePage(), &Wizard().m_nodeName);
        EXPECT_EQ(Field(IDC_NODE_NAME), "Node1");
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(wizard, ID_WIZBACK))) << "the run began at the board type";
        Grab(wizard, "wizard-node-name");
        Next();
        ASSERT_EQ(Wizard().GetActivePage(), &Wizard().m_operationModeLindar);
        EXPECT_TRUE(Checked(IDC_LINDAR_MASTER)) << "DP/FDL Master, mode 5";
        EXPECT_TRUE(Enabled(IDC_LINDAR_SLAVE));
        EXPECT_TRUE(Enabled(IDC_LINDAR_FMS));
        EXPECT_TRUE(Enabled(IDC_MODE_CUSTOM));
        EXPECT_EQ(Field(IDC_LINDAR_DESCRIPTION), "The PROFIBUS interface can be used as Master- or Slave device.\n\n"
                                                 "Please select the desired operating mode.");
        Grab(wizard, "wizard-operation-mode-lindar");
        Next();
        ASSERT_EQ(Wizard().GetActivePage(), &Wizard().m_proPciResources);
        EXPECT_EQ(Field(IDC_PCI_CHANNEL), "auto");
        EXPECT_EQ(Field(IDC_PCI_BUS), "auto");
        EXPECT_FALSE(Enabled(IDC_PCI_BUS));
        EXPECT_FALSE(Enabled(IDC_PCI_SLOT));
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(wizard, ID_WIZNEXT)));
        Grab(wizard, "wizard-pro-pci-resources");
        Finish();
    }, [&] {
        CKolmaNode* node = App().Node(1);
        ASSERT_NE(node, nullptr);
        made = node->Record();
        EXPECT_EQ(node->GetState(), NODE_STATE_NOT_CHECKED);
        EXPECT_TRUE(IsConfigurationChanged());
    });
    EXPECT_EQ(made.typeId, TYPE_KOLMAPRO_PCI);
    EXPECT_EQ(made.symbolicLinkName, u"Node1");
    EXPECT_EQ(made.operationMode, OPERATION_MODE_DP_MASTER);
    EXPECT_EQ(made.pciBus, kAuto);
    EXPECT_EQ(made.pciSlot, kAuto);
    EXPECT_EQ(made.pciFunction, kAuto);
    EXPECT_EQ(dialogTitle_, "Lindar PCI / Lindar cPCI Node1") << "the new node is selected";
}

TEST_F(BoardWizardTest, EditingAGatewayTakesTheHostAndChecksTheTimes)
{
    // Declared once the drivers run, so the V5 driver never dials the made-up address.
    StartDrivers();
    ASSERT_TRUE(fixture::DeclareBoard(MakeGatewayRecord(0, SUBTYPE_KOLMAGATE_ETH, OPERATION_MODE_DP_FMS_MASTER,
                                                        u"10.0.0.1", 1)));
    MessageBoxAnswers boxes;
    BoardRecord edited;
    RunWizardFrom([] { return SlotItem(0); }, IDC_EDIT, [&](HWND wizard) {
        ASSERT_EQ(Wizard().GetActivePage(), &Wizard().m_nodeName);
        EXPECT_EQ(Field(IDC_NODE_NAME), "Node0");
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(wizard, ID_WIZBACK)));
        Next();
        ASSERT_EQ(Wizard().GetActivePage(), &Wizard().m_gatewayAddress);
        EXPECT_EQ(Field(IDC_HOST_NAME), "10.0.0.1");
        EXPECT_EQ(Field(IDC_BUS), "Bus 2");
        Type(Page(), IDC_HOST_NAME, "10.0.0.7");
        Grab(wizard, "wizard-gateway-address");
        Next();
        ASSERT_EQ(Wizard().GetActivePage(), &Wizard().m_gatewayTimeouts);
        EXPECT_EQ(Field(IDC_CONNECT_TIMEOUT), "3000");
        // Out of range: the framework's message, the page stays.
        Type(Page(), IDC_CONNECT_TIMEOUT, "0");
        Finish();
        EXPECT_EQ(Wizard().GetActivePage(), &Wizard().m_gatewayTimeouts);
        Type(Page(), IDC_CONNECT_TIMEOUT, "1");
        Type(Page(), IDC_IDLE_TIME, "99");
        Finish();
        EXPECT_FALSE(ModalEnded(wizard));
        Type(Page(), IDC_IDLE_TIME, "100");
        Type(Page(), IDC_UPDATE_INTERVAL, "200");
        Type(Page(), IDC_FORCED_UPDATE_INTERVAL, "50");
        Grab(wizard, "wizard-gateway-timeouts");
        Finish();
    }, [&] { edited = App().Node(0)->Record(); });
    const auto calls = boxes.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].text, "Please enter an integer between 1 and 7200000.");
    EXPECT_EQ(calls[1].text, "Please enter an integer between 100 and 7200000.");
    EXPECT_EQ(edited.kolmaGateName, u"10.0.0.7");
    EXPECT_EQ(edited.remoteBoardNumber, 1u);
    EXPECT_EQ(edited.connectTimeout, 1u);
    EXPECT_EQ(edited.maxIdleTime, 100u);
    EXPECT_EQ(edited.minDataIntervall, 200u);
    EXPECT_EQ(edited.maxDataIntervall, 200u) << "the forced interval is raised to the update interval";
    EXPECT_EQ(edited.responseTimeout, 22000u);
    EXPECT_EQ(edited.operationMode, OPERATION_MODE_DP_FMS_MASTER);
}

TEST_F(BoardWizardTest, AProxyAddedFromItsGroupTakesItsModeFromTheGatewayPages)
{
    StartDrivers();
    BoardRecord made;
    RunWizardFrom([] { return GroupOf(kGroupProxy); }, IDC_ADD, [&](HWND wizard) {
        // Whatever an earlier run left on the operation-mode page is not used.
        Wizard().m_operationMode.m_mode = OPERATION_MODE_ANALYZER;
        ASSERT_EQ(Wizard().GetActivePage(), &Wizard().m_nodeName);
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(wizard, ID_WIZBACK)));
        Next();
        ASSERT_EQ(Wizard().GetActivePage(), &Wizard().m_proxyAddress);
        EXPECT_EQ(Field(IDC_BUS), "PA0");
        Type(Page(), IDC_HOST_NAME, "10.0.0.9");
        ChooseComboItem(Page(), IDC_BUS, 4);
        Grab(wizard, "wizard-proxy-address");
        Next();
        ASSERT_EQ(Wizard().GetActivePage(), &Wizard().m_proxyTimeouts);
        Grab(wizard, "wizard-proxy-timeouts");
        Finish();
    }, [&] {
        ASSERT_NE(App().Node(0), nullptr);
        made = App().Node(0)->Record();
    });
    EXPECT_EQ(made.typeId, TYPE_KOLMAGATE);
    EXPECT_EQ(made.subTypeId, SUBTYPE_KOLMAGATE_PROXY);
    EXPECT_EQ(made.remoteBoardNumber, 4u) << "DP";
    EXPECT_EQ(made.operationMode, OPERATION_MODE_RISTEL_MASTER_PA);
    EXPECT_EQ(made.kolmaGateName, u"10.0.0.9");
}

TEST_F(BoardWizardTest, EditingAPc104PlusBoardShowsItsModeAndForcesFunctionZero)
{
    BoardRecord board = MakeBoardRecord(0, TYPE_KOLMAPRO_PC104, OPERATION_MODE_DP_SLAVE);
    board.pciFunction = 1;
    ASSERT_TRUE(fixture::DeclareBoard(board));
    StartDrivers();
    BoardRecord edited;
    RunWizardFrom([] { return SlotItem(0); }, IDC_EDIT, [&](HWND wizard) {
        Next();
        ASSERT_EQ(Wizard().GetActivePage(), &Wizard().m_operationModeLindar);
        EXPECT_TRUE(Checked(IDC_LINDAR_SLAVE));
        Next();
        ASSERT_EQ(Wizard().GetActivePage(), &Wizard().m_pro104Resources);
        Grab(wizard, "wizard-pro104-resources");
        Finish();
    }, [&] { edited = App().Node(0)->Record(); });
    EXPECT_EQ(edited.pciFunction, 0u);
    EXPECT_EQ(edited.operationMode, OPERATION_MODE_DP_SLAVE);
}

TEST_F(BoardWizardTest, ANewUsbAdapterStartsWithAutoAfterAnotherWasEdited)
{
    BoardRecord usb = MakeBoardRecord(0, TYPE_KOLMAUSB, OPERATION_MODE_RISTEL_MASTER);
    usb.serialDeviceNumber = u"123456";
    ASSERT_TRUE(fixture::DeclareBoard(usb));
    StartDrivers();
    std::string edited, added;
    OpenApplet(
        [&](HWND dialog) {
            ClickTreeItem(Tree(dialog), SlotItem(0));
            Press(dialog, IDC_EDIT);
            ClickTreeItem(Tree(dialog), GroupOf(kGroupUsb));
            Press(dialog, IDC_ADD);
            Click(dialog, IDCANCEL);
        },
        {[&](HWND) {
             Next();
             edited = Field(IDC_USB_SERIAL);
             Grab(GetParent(Page()), "wizard-usb-serial");
             Wizard().PressButton(IDCANCEL);
         },
         [&](HWND) {
             Next();
             added = Field(IDC_USB_SERIAL);
             Wizard().PressButton(IDCANCEL);
         }});
    EXPECT_EQ(edited, "123456");
    EXPECT_EQ(added, "auto");
}

TEST_F(BoardWizardTest, EditingAPciBoardWhoseModeHasNoRadioKeepsTheMode)
{
    ASSERT_TRUE(fixture::DeclareBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER));
    StartDrivers();
    DWORD mode = 0;
    RunWizardFrom([] { return SlotItem(0); }, IDC_EDIT, [&](HWND wizard) {
        Next();
        ASSERT_EQ(Wizard().GetActivePage(), &Wizard().m_operationMode);
        for (int id : {IDC_MODE_MASTER, IDC_MODE_SLAVE, IDC_MODE_ANALYZER, IDC_MODE_CUSTOM})
            EXPECT_FALSE(Checked(id)) << id;
        Next();
        Finish();
    }, [&] { mode = App().Node(0)->GetOperationMode(); });
    EXPECT_EQ(mode, OPERATION_MODE_DP_MASTER);
}

// ---- which operation modes a family may pick ----
struct ModeChoiceCase {
    const char* name;
    int group;
    const char* senvaraVersion;   // null: no key
    std::vector<std::pair<int, bool>> enabled;
};
void PrintTo(const ModeChoiceCase& c, std::ostream* os) { *os << c.name; }

class ModeChoiceTest : public BoardWizardTest, public ::testing::WithParamInterface<ModeChoiceCase> {};

TEST_P(ModeChoiceTest, TheFamilyDecidesWhichModesArePossible)
{
    const ModeChoiceCase& c = GetParam();
    if (c.senvaraVersion)
        CKolmaRegistry(u"SOFTWARE\\Corvane\\PROFIBUS\\Senvara").SetString(u"Version", plat::Utf8ToUtf16(c.senvaraVersion));
    StartDrivers();
    RunWizardFrom([&] { return GroupOf(c.group); }, IDC_ADD, [&](HWND wizard) {
        Next();
        for (const auto& [id, enabled] : c.enabled)
            EXPECT_EQ(Enabled(id), enabled) << id;
        Grab(wizard, std::string("wizard-modes-") + c.name);
        // The family's resource page follows.
        Next();
        Grab(wizard, std::string("wizard-resources-") + c.name);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeChoiceTest,
    ::testing::Values(
        ModeChoiceCase{"PciWithoutSenvara", kGroupPci, nullptr,
                       {{IDC_MODE_SLAVE, true}, {IDC_MODE_ANALYZER, false}, {IDC_MODE_CUSTOM, false}}},
        ModeChoiceCase{"PciWithSenvara", kGroupPci, "2.1", {{IDC_MODE_ANALYZER, true}, {IDC_MODE_CUSTOM, false}}},
        ModeChoiceCase{"PciWithEmptySenvara", kGroupPci, "", {{IDC_MODE_ANALYZER, false}}},
        ModeChoiceCase{"CardWithSenvara", kGroupCard, "2.1", {{IDC_MODE_SLAVE, false}, {IDC_MODE_ANALYZER, true}}},
        ModeChoiceCase{"Pcie", kGroupProPciE, nullptr,
                       {{IDC_LINDAR_SLAVE, true}, {IDC_LINDAR_FMS, true}, {IDC_MODE_CUSTOM, false}}},
        ModeChoiceCase{"ProPci", kGroupProPci, nullptr, {{IDC_MODE_CUSTOM, true}}}),
    plat::testing::CaseName());

TEST_F(BoardWizardTest, ChangingTheTypeAfterBackStartsANewBoardOfThatFamily)
{
    StartDrivers();
    std::string nameAfterBack;
    DWORD channel = 0;
    RunWizardFrom(Root, IDC_ADD, [&](HWND) {
        Click(Page(), 1022);   // KOLMAboard PCI
        Next();
        Type(Page(), IDC_NODE_NAME, "Changed");
        Next();
        Next();
        ChooseComboItem(Page(), IDC_PCI_CHANNEL, 2);
        Back();
        Back();
        Back();
        ASSERT_EQ(Wizard().GetActivePage(), &Wizard().m_boardType);
        Click(Page(), 1127);   // Lindar PCIe
        Next();
        nameAfterBack = Field(IDC_NODE_NAME);
        Next();
        EXPECT_EQ(Wizard().GetActivePage(), &Wizard().m_operationModeLindar);
        Next();
        channel = Wizard().m_proPciResources.m_channel;
        Finish();
    });
    EXPECT_EQ(nameAfterBack, "Node0");
    EXPECT_EQ(channel, kAuto);
}

TEST_F(BoardWizardTest, ANameIsKeptWhenClearedAndRefusedWhenTheDriversCannotUseIt)
{
    ASSERT_TRUE(fixture::DeclareBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER));
    StartDrivers();
    MessageBoxAnswers boxes;
    std::u16string name;
    RunWizardFrom([] { return SlotItem(0); }, IDC_EDIT, [&](HWND wizard) {
        Type(Page(), IDC_NODE_NAME, "Board3");
        Next();
        EXPECT_EQ(Wizard().GetActivePage(), &Wizard().m_nodeName) << "a driver's own name is refused";
        Type(Page(), IDC_NODE_NAME, "");
        Next();
        Next();
        Finish();
    }, [&] { name = App().Node(0)->GetName(); });
    EXPECT_EQ(name, u"Node0");
    ASSERT_EQ(boxes.Calls().size(), 1u);
    EXPECT_NE(boxes.Calls()[0].text.find("\"Board3\" cannot be used"), std::string::npos);
}

TEST_F(BoardWizardTest, ResourcePagesShowAndTakeTheirListValues)
{
    plat::win32::SetSystemVersion({.major = 6, .minor = 0, .productType = VER_NT_SERVER});
    BoardRecord isa = MakeBoardRecord(0, TYPE_KOLMABOARD, OPERATION_MODE_DP_FMS_MASTER);
    isa.physBaseAddress = 0xD0000;
    isa.interrupt = 5;
    isa.ioPort = 0x300;
    ASSERT_TRUE(fixture::DeclareBoard(isa));
    StartDrivers();
    BoardRecord edited;
    RunWizardFrom([] { return SlotItem(0); }, IDC_EDIT, [&](HWND wizard) {
        Next();
        EXPECT_FALSE(Enabled(IDC_MODE_ANALYZER));
        Next();
        ASSERT_EQ(Wizard().GetActivePage(), &Wizard().m_isaResources);
        EXPECT_EQ(Field(IDC_DPRAM_ADDRESS), "0xD0000");
        EXPECT_EQ(Field(IDC_INTERRUPT), " 5");
        EXPECT_EQ(Field(IDC_IO_PORT), "0x300");
        Grab(wizard, "wizard-isa-resources");
        ChooseComboItem(Page(), IDC_INTERRUPT, 0);   // auto
        ChooseComboItem(Page(), IDC_IO_PORT, 8);     // 0x344
        Finish();
    }, [&] { edited = App().Node(0)->Record(); });
    EXPECT_EQ(edited.physBaseAddress, 0xD0000u);
    EXPECT_EQ(edited.interrupt, 0u);
    EXPECT_EQ(edited.ioPort, 0x344u);
}

} // namespace
