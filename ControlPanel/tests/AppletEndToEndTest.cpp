// The applet's core from end to end: boards declared and probed, a change
// applied on a worker with the drivers restarted through the service control
// manager, and a scan that finds what the machine holds.
#include "ControlPanel/AppletFlags.h"
#include "ControlPanel/BoardNodes.h"
#include "ControlPanel/testing/BoardFixture.h"
#include "ControlPanel/testing/RefreshResponder.h"
#include "ControlPanel/tests/AppletMachine.h"

#include "Platform/Testing/RawRegistry.h"
#include "Platform/Win32/ServiceControl.h"
#include "Platform/Win32/SystemInfo.h"

namespace {

using namespace olvane;
namespace fixture = olvane::testing;
using olvane::testing::AppletMachineTest;
using Kind = plat::win32::ServiceCall::Kind;
namespace rawreg = plat::testing::rawreg;
using Names = std::set<std::u16string>;

const Names kGeneric = {BoardValue::TypeId, BoardValue::SubTypeId, BoardValue::Type,
                        BoardValue::OperationMode, BoardValue::SymbolicLinkName, BoardValue::FirmwareFlag};
const Names kPci = {BoardValue::PciBus, BoardValue::PciSlot, BoardValue::PciFunction};

Names operator+(Names a, const Names& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

class AppletEndToEndTest : public AppletMachineTest {
protected:
    void TearDown() override
    {
        plat::win32::ResetSystemFacts();
        AppletMachineTest::TearDown();
    }
    // Runs a worker to its end with the dialog's side answering its requests;
    // the number of redraws it asked for.
    int RunWorker(HANDLE worker, std::function<void()> redraw = {})
    {
        EXPECT_TRUE(worker);
        return fixture::RefreshResponder(App(), std::move(redraw)).RunUntilEnded(worker);
    }
    std::vector<DWORD> States()
    {
        std::vector<DWORD> states;
        for (const auto& entry : fixture::TableOf(App()))
            states.push_back(entry.state);
        return states;
    }
};

TEST_F(AppletEndToEndTest, ARenameAndModeChangeAreAppliedAndTheBoardsComeBack)
{
    AddBoards("pro-pci serial=1001 mode=1 bus=1 device=3 firmware=\"Ristel 6.00\"; pci serial=1002 bus=1 device=4");
    ASSERT_TRUE(fixture::DeclareBoard(0, TYPE_KOLMAPRO_PCI, OPERATION_MODE_RISTEL_MASTER));
    ASSERT_TRUE(fixture::DeclareBoard(1, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER));
    StartDrivers();

    App().LoadAllNodes();
    EXPECT_EQ(App().ProbeAllNodes(), kApplyDone);
    EXPECT_EQ(States(), (std::vector<DWORD>{NODE_STATE_CHECKED, NODE_STATE_CHECKED}));
    EXPECT_EQ(App().Node(0)->GetSerialDeviceNumber(), 1001);
    EXPECT_EQ(App().Node(1)->GetSerialDeviceNumber(), 1002);

    auto* pci = dynamic_cast<CKolmaPci*>(App().Node(1));
    ASSERT_TRUE(pci);
    ASSERT_TRUE(pci->SetName(u"Line_B"));
    pci->SetPciValues(OPERATION_MODE_DP_FMS_MASTER, 1, 4, BOARD_VALUE_AUTOMATIC);
    EXPECT_TRUE(IsConfigurationChanged());

    EXPECT_EQ(RunWorker(App().StartApply()), 0) << "apply asks for no redraw";
    EXPECT_EQ(App().WorkerResult(), kApplyDone);
    EXPECT_FALSE(IsConfigurationChanged()) << "saved";
    EXPECT_TRUE(App().Log().Messages().empty());

    // The keys exactly as the record's rules say: the board in mode 1 has
    // both, with its PCI location in the V6 key only.
    const Names status = {BoardValue::Status};
    EXPECT_EQ(rawreg::ValueNames(V5BoardKeyPath(0)), kGeneric + status);
    EXPECT_EQ(rawreg::ValueNames(V6BoardKeyPath(0)), kGeneric + kPci + status);
    EXPECT_EQ(rawreg::Dword(V6BoardKeyPath(0), BoardValue::OperationMode), OPERATION_MODE_RISTEL_MASTER);
    EXPECT_EQ(rawreg::ValueNames(V5BoardKeyPath(1)), kGeneric + kPci + status);
    EXPECT_FALSE(rawreg::KeyExists(V6BoardKeyPath(1)));
    EXPECT_EQ(rawreg::String(V5BoardKeyPath(1), BoardValue::SymbolicLinkName), u"Line_B");
    EXPECT_EQ(rawreg::Dword(V5BoardKeyPath(1), BoardValue::OperationMode), OPERATION_MODE_DP_FMS_MASTER);
    EXPECT_EQ(rawreg::Dword(V5BoardKeyPath(1), BoardValue::PciSlot), 4u);
    EXPECT_EQ(rawreg::Dword(V5BoardKeyPath(1), BoardValue::PciFunction), BOARD_VALUE_AUTOMATIC);
    EXPECT_FALSE(rawreg::KeyExists(V5BoardKeyPath(2)));

    EXPECT_EQ(ServiceOrder(), RestartOrder());

    EXPECT_EQ(States(), (std::vector<DWORD>{NODE_STATE_CHECKED, NODE_STATE_CHECKED}));
    EXPECT_EQ(App().Node(1)->GetOperationMode(), OPERATION_MODE_DP_FMS_MASTER) << "as the driver runs it now";
    EXPECT_EQ(fixture::BoardStatus(0, fixture::Driver::V6), BOARD_STATUS_OK);
    EXPECT_EQ(fixture::BoardStatus(1, fixture::Driver::V5), BOARD_STATUS_OK);
}

TEST_F(AppletEndToEndTest, DuplicateNamesFailAfterApply)
{
    AddBoards("pci serial=1; pci serial=2");
    BoardRecord first = MakeBoardRecord(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER);
    first.symbolicLinkName = u"Line_A";
    BoardRecord second = MakeBoardRecord(1, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER);
    second.symbolicLinkName = u"Line_B";
    ASSERT_TRUE(fixture::DeclareBoard(first));
    ASSERT_TRUE(fixture::DeclareBoard(second));
    StartDrivers();
    App().LoadAllNodes();
    ASSERT_TRUE(App().Node(1)->SetName(u"LINE_A"));
    RunWorker(App().StartApply());
    EXPECT_EQ(App().WorkerResult(), kApplyFailed);
    EXPECT_EQ(States(), (std::vector<DWORD>{NODE_STATE_CHECKED, NODE_STATE_FAILED}));
}

TEST_F(AppletEndToEndTest, AScanFindsThePciBoardsAndRemovesTheRest)
{
    AddBoards("pci serial=11; pro-pci serial=12");
    // An old configuration the scan replaces.
    ASSERT_TRUE(fixture::DeclareBoard(5, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER));
    StartDrivers();
    App().LoadAllNodes();

    ProgressText status;
    std::vector<std::u16string> steps;
    std::vector<size_t> shown;
    const int redraws = RunWorker(App().StartScan(status), [&] {
        steps.push_back(status.Get());
        shown.push_back(fixture::TableOf(App()).size());
    });
    EXPECT_EQ(App().WorkerResult(), 1);
    EXPECT_EQ(redraws, 4);
    EXPECT_EQ(steps, (std::vector<std::u16string>{u"", u"Scan for PROFIBUS PCI interfaces. Please wait.",
                                                  u"Scan for Lindar USB / KOLMAusb",
                                                  u"Scan for Lindar ETH / HX series"}));
    EXPECT_EQ(shown, (std::vector<size_t>{0, 2, 2, 2})) << "the empty table first";

    // Eleven PnP candidates were declared for the V5 driver to claim.
    const auto keys = KeysAtV6Starts();
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(keys[keys.size() - 2].size(), 11u);

    const auto table = fixture::TableOf(App());
    ASSERT_EQ(table.size(), 2u);
    std::set<DWORD> types = {table[0].typeId, table[1].typeId};
    EXPECT_EQ(types, (std::set<DWORD>{TYPE_KOLMAPCI, TYPE_KOLMAPRO_PCI}));
    EXPECT_EQ(table[0].slot, 0);
    EXPECT_EQ(table[1].slot, 1);
    for (const auto& entry : table)
        EXPECT_EQ(entry.state, NODE_STATE_CHECKED);
    for (DWORD n = 2; n < 16; ++n)
        EXPECT_FALSE(rawreg::KeyExists(V5BoardKeyPath(n))) << n;
    EXPECT_EQ(rawreg::String(V5BoardKeyPath(0), BoardValue::Type), TypeTextOf(table[0].typeId));
    EXPECT_EQ(ServiceOrder().front(), (std::pair<Kind, std::u16string>{Kind::Stop, u"Nesbor"}));
    EXPECT_EQ(ServiceOrder().back(), (std::pair<Kind, std::u16string>{Kind::Start, u"Nesbor"}));
}

// Before 6.1 the scan also looks for ISA and PC/104 boards, but PC Cards
// count towards their limit of four; the USB step declares no more than the
// eleven boards allow.
TEST_F(AppletEndToEndTest, ScanLimitsCountPcCardsAndAllBoards)
{
    plat::win32::SetSystemVersion({6, 0, 2, 0, 6002, VER_NT_WORKSTATION});
    AddBoards("pccard serial=1; pccard serial=2; pccard serial=3; pccard serial=4");
    StartDrivers();

    ProgressText status;
    std::vector<std::u16string> steps;
    RunWorker(App().StartScan(status), [&] { steps.push_back(status.Get()); });
    EXPECT_EQ(steps, (std::vector<std::u16string>{
                         u"", u"Scan for PROFIBUS PCI interfaces. Please wait.", u"Scan for DUVIDadidi ZUD",
                         u"Scan for KOLMA104", u"Scan for KOLMA104-S", u"Scan for Lindar USB / KOLMAusb",
                         u"Scan for Lindar ETH / HX series"}));
    const auto table = fixture::TableOf(App());
    ASSERT_EQ(table.size(), 4u);
    for (const auto& entry : table)
        EXPECT_EQ(entry.typeId, TYPE_KOLMACARD_2);

    // V6 starts: boot, PnP step, three ISA steps, USB step.
    const auto keys = KeysAtV6Starts();
    ASSERT_EQ(keys.size(), 6u);
    EXPECT_EQ(keys[1].size(), 11u);
    const std::set<DWORD> cards = {0, 1, 2, 3};
    EXPECT_EQ(keys[2], cards) << "no ISA candidate after four PC Cards";
    EXPECT_EQ(keys[3], cards);
    EXPECT_EQ(keys[4], cards);
    EXPECT_EQ(keys[5].size(), 11u) << "seven USB candidates beside the four cards";
}

} // namespace
