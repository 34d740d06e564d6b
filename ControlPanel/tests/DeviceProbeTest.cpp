// The probe of configured boards through the V5 driver's board devices, with
// the driver loaded as a service and the boards in the simulated machine.
#include "ControlPanel/BoardNodes.h"
#include "ControlPanel/DeviceProbe.h"
#include "ControlPanel/testing/BoardFixture.h"
#include "ControlPanel/tests/AppletMachine.h"

#include "Simulation/Boards/ClassicFirmware.h"

namespace {

using namespace olvane;
namespace fixture = olvane::testing;
using olvane::testing::AppletMachineTest;

class DeviceProbeTest : public AppletMachineTest {};

TEST_F(DeviceProbeTest, AWorkingPciBoardIsCheckedWithWhatTheDriverFound)
{
    AddBoards("pci serial=4711 bus=2 device=5");
    TheMachine().Board(0).Channel(0).Classic()->Update(
        [](sim::boards::ClassicFirmwareSpec& spec) { spec.boardInfo = "PROFIBUS DP V5.20\nBuild 17"; });
    ASSERT_TRUE(fixture::DeclareBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER));
    StartDrivers();

    CKolmaPci node(0, OPERATION_MODE_DP_FMS_MASTER);   // the mode the driver reports wins
    ASSERT_TRUE(ProbeBoard(node));
    EXPECT_EQ(node.GetState(), NODE_STATE_CHECKED);
    EXPECT_EQ(node.GetOperationMode(), OPERATION_MODE_DP_MASTER);
    EXPECT_EQ(node.GetSerialDeviceNumber(), 4711);
    EXPECT_EQ(node.GetBoardInformation(), u"PROFIBUS DP V5.20 Build 17") << "one line";
    EXPECT_EQ(Row(node, u"Serial Number"), u"000004711");
    EXPECT_EQ(Row(node, u"Firmware Version"), u"PROFIBUS DP V5.20 Build 17");
    EXPECT_EQ(Row(node, u"PCI Bus"), u"auto (0x2)");
    EXPECT_EQ(Row(node, u"PCI Slot"), u"auto (0x5)");
    EXPECT_EQ(Row(node, u"Channel"), u"auto (0x0)");
    EXPECT_EQ(Row(node, u"Device Names"), u"\\\\.\\PROFIBUS\\Board0\\Board");
}

TEST_F(DeviceProbeTest, ABoardInModeOneIsAskedThroughTheV6Driver)
{
    AddBoards("pro-pci serial=3003 mode=1 bus=4 device=9 firmware=\"Ristel 6.00 DP\"");
    ASSERT_TRUE(fixture::DeclareBoard(0, TYPE_KOLMAPRO_PCI, OPERATION_MODE_RISTEL_MASTER));
    StartDrivers();

    CKolmaProPci node(0, OPERATION_MODE_RISTEL_MASTER);
    ASSERT_TRUE(ProbeBoard(node));
    EXPECT_EQ(node.GetState(), NODE_STATE_CHECKED);
    EXPECT_EQ(node.GetOperationMode(), OPERATION_MODE_RISTEL_MASTER);
    EXPECT_EQ(node.GetSerialDeviceNumber(), 3003);
    EXPECT_EQ(node.GetBoardInformation().rfind(u"Ristel 6.00 DP", 0), 0u);
    EXPECT_EQ(Row(node, u"Firmware Type"), u"Ristel Master");
    EXPECT_EQ(Row(node, u"PCI Bus"), u"auto (0x4)") << "from the V6 driver's record";
    EXPECT_EQ(Row(node, u"PCI Slot"), u"auto (0x9)");

    // A board the V6 driver does not have fails at once (not a USB board).
    CKolmaProPci missing(1, OPERATION_MODE_RISTEL_MASTER);
    const plat::clock::Ticks before = plat::clock::Now();
    EXPECT_FALSE(ProbeBoard(missing));
    EXPECT_EQ(missing.GetState(), NODE_STATE_FAILED);
    EXPECT_EQ(plat::clock::Now(), before);
}

TEST_F(DeviceProbeTest, AMissingBoardFailsAtOnce)
{
    ASSERT_TRUE(fixture::DeclareBoard(3, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER));
    StartDrivers();
    CKolmaPci node(3, OPERATION_MODE_DP_MASTER);
    node.SetState(NODE_STATE_CHECKED);
    const plat::clock::Ticks before = plat::clock::Now();
    EXPECT_FALSE(ProbeBoard(node));
    EXPECT_EQ(node.GetState(), NODE_STATE_FAILED);
    EXPECT_EQ(node.GetBoardInformation(), u"<unknown>");
    EXPECT_EQ(plat::clock::Now(), before) << "no waiting for a PCI board";
}

TEST_F(DeviceProbeTest, AnAnalyzerAnswersWithoutBoardInformation)
{
    AddBoards("pci serial=12 eeprom=0x0303");
    ASSERT_TRUE(fixture::DeclareBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_ANALYZER));
    StartDrivers();
    CKolmaPci node(0, OPERATION_MODE_ANALYZER);
    ASSERT_TRUE(ProbeBoard(node));
    EXPECT_EQ(node.GetState(), NODE_STATE_CHECKED);
    EXPECT_EQ(node.GetSerialDeviceNumber(), -1) << "the analyzer answers no data request";
    EXPECT_EQ(Row(node, u"Serial Number"), u"--------");
    EXPECT_EQ(Row(node, u"Firmware Version"), u"Torrin Analyzer 1.33.0.00.release");
}

// Scan candidates take the type the driver reports: the PRO board its display
// name too, the PCI board not; a PC Card, reported as 2, becomes 4.
TEST_F(DeviceProbeTest, ScanCandidatesBecomeTheReportedType)
{
    AddBoards("pro-pci serial=1; pci serial=2; pccard serial=3");
    for (DWORD n = 0; n < 3; ++n)
        ASSERT_TRUE(fixture::DeclareBoard(MakeBoardRecord(n, TYPE_KOLMA_GEN_PNP_CARD, OPERATION_MODE_SCAN)));
    StartDrivers();

    std::map<DWORD, CKolmaScanPnpCard*> byType;
    std::vector<std::unique_ptr<CKolmaScanPnpCard>> candidates;
    for (int n = 0; n < 3; ++n) {
        candidates.push_back(std::make_unique<CKolmaScanPnpCard>(n, OPERATION_MODE_SCAN));
        ASSERT_TRUE(ProbeBoard(*candidates.back())) << n;
        byType[candidates.back()->GetTypeId()] = candidates.back().get();
    }
    ASSERT_EQ(byType.size(), 3u);
    const CKolmaScanPnpCard* pro = byType.at(TYPE_KOLMAPRO_PCI);
    EXPECT_EQ(pro->GetSubTypeId(), TYPE_KOLMAPRO_PCI);
    EXPECT_EQ(pro->GetTypeText(), u"KOLMA-PRO-PCI");
    EXPECT_EQ(pro->GetDisplayName(), u"Lindar PCI / Lindar cPCI");
    const CKolmaScanPnpCard* pci = byType.at(TYPE_KOLMAPCI);
    EXPECT_EQ(pci->GetTypeText(), u"KOLMApci");
    EXPECT_EQ(pci->GetDisplayName(), u"PROFIBUS PCI interfaces. Please wait.");
    const CKolmaScanPnpCard* card = byType.at(TYPE_KOLMACARD_2);
    EXPECT_EQ(card->GetSubTypeId(), TYPE_KOLMACARD_2);
    EXPECT_EQ(card->GetTypeText(), u"KOLMAcard");
}

} // namespace
