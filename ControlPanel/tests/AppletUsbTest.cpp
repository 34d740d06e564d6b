// USB adapters in the applet, end to end: adapters running the protocol
// firmware behind the simulated USB function driver, the V6 driver's USB
// layer serving them, and the applet probing them through the V6 driver's
// board device, waiting for an adapter that arrives late, and finding them
// in the scan's USB step.
#include "ControlPanel/BoardNodes.h"
#include "ControlPanel/DeviceProbe.h"
#include "ControlPanel/testing/BoardFixture.h"
#include "ControlPanel/testing/RefreshResponder.h"
#include "ControlPanel/tests/AppletMachine.h"

#include "Platform/Base/Clock.h"
#include "Platform/Testing/RawRegistry.h"
#include "Platform/Testing/TestNames.h"
#include "Simulation/Boards/UsbAdapter.h"
#include "Simulation/Drivers/UsbPublisher.h"

#include <memory>
#include <set>
#include <ostream>
#include <thread>

namespace {

using namespace olvane;
namespace fixture = olvane::testing;
namespace rawreg = plat::testing::rawreg;
namespace usbsim = sim::drivers::usb;
using olvane::testing::AppletMachineTest;
using sim::boards::UsbAdapter;
using sim::boards::UsbAdapterKind;
using sim::boards::UsbAdapterSpec;
using plat::clock::Milliseconds;
using plat::clock::Seconds;

constexpr char16_t kAdapterText[] = u"Ristel 6.00 DP/FDL";

UsbAdapterSpec Adapter(uint32_t serial, UsbAdapterKind kind = UsbAdapterKind::Classic)
{
    UsbAdapterSpec spec;
    spec.kind = kind;
    spec.serial = serial;
    spec.boardInfo = "Ristel 6.00 DP/FDL";
    return spec;
}

class AppletUsbTest : public AppletMachineTest {
protected:
    static std::u16string StatusText(CKolmaNode& node)
    {
        PropertyList rows;
        std::u16string status, title;
        node.Describe(rows, status, title);
        return status;
    }
};

struct UsbProbeCase {
    const char* name;
    const char16_t* serialText;   // what the key names
    UsbAdapterKind kind;
};
void PrintTo(const UsbProbeCase& c, std::ostream* os) { *os << c.name; }

class AppletUsbProbeTest : public AppletUsbTest, public ::testing::WithParamInterface<UsbProbeCase> {};

// The board loaded from its keys is probed through the V6 driver, which
// serves the adapter over USB: checked, with what the adapter reported.
TEST_P(AppletUsbProbeTest, TheAdapterIsCheckedThroughTheV6Driver)
{
    const UsbProbeCase& c = GetParam();
    DeclareUsb(0, c.serialText);
    StartDrivers();
    PlugUsbAdapter(Adapter(4711, c.kind));
    ASSERT_EQ(fixture::BoardStatus(0, fixture::Driver::V6), std::optional<DWORD>(BOARD_STATUS_OK));

    App().LoadAllNodes();
    CKolmaNode* node = App().Node(0);
    ASSERT_NE(node, nullptr);
    ASSERT_NE(dynamic_cast<CKolmaUsb*>(node), nullptr);
    const plat::clock::Ticks before = plat::clock::Now();
    EXPECT_EQ(App().ProbeAllNodes(), 0);
    EXPECT_EQ(plat::clock::Now(), before) << "no waiting for an adapter that is there";
    EXPECT_EQ(node->GetState(), NODE_STATE_CHECKED);
    EXPECT_EQ(node->GetOperationMode(), OPERATION_MODE_RISTEL_MASTER);
    EXPECT_EQ(node->GetSerialDeviceNumber(), 4711);
    EXPECT_EQ(node->GetBoardInformation().rfind(kAdapterText, 0), 0u);
    EXPECT_EQ(Row(*node, u"Serial Number"), u"000004711");
    EXPECT_EQ(Row(*node, u"Firmware Type"), u"Ristel Master");
    EXPECT_EQ(StatusText(*node), u"This device is working properly");
    // The probe changes nothing the user declared.
    EXPECT_EQ(rawreg::String(V6BoardKeyPath(0), BoardValue::SerialDeviceNumber), c.serialText);
}

INSTANTIATE_TEST_SUITE_P(Cases, AppletUsbProbeTest,
                         ::testing::Values(UsbProbeCase{"AutoClassic", u"auto", UsbAdapterKind::Classic},
                                           UsbProbeCase{"SerialClassic", u"4711", UsbAdapterKind::Classic},
                                           UsbProbeCase{"AutoPro", u"auto", UsbAdapterKind::Pro}),
                         plat::testing::CaseName());

// An adapter that arrives a second after the drivers started is found by
// the attempts every 100 ms (about ten failed ones). A second leaves a
// loaded machine most of the ten seconds to bring the plugged device up.
TEST_F(AppletUsbTest, AnAdapterArrivingLateIsFoundByALaterAttempt)
{
    DeclareUsb(0, u"auto");
    StartDrivers();
    const plat::clock::Ticks start = plat::clock::Now();
    auto adapter = std::make_shared<UsbAdapter>(Adapter(77));
    plat::clock::Thread plugger([adapter] {
        plat::clock::SleepFor(Seconds(1));
        // Time stands while the adapter comes up, as it would for a probe
        // that waits in real time.
        const plat::clock::BusyScope plugging;
        int id = 0;
        EXPECT_EQ(usbsim::Plug(adapter, &id), STATUS_SUCCESS);
    });
    CKolmaUsb node(0, OPERATION_MODE_RISTEL_MASTER);
    const bool found = ProbeBoard(node);
    plugger.join();
    const plat::clock::Ticks waited = plat::clock::Now() - start;
    EXPECT_TRUE(found);
    EXPECT_EQ(node.GetState(), NODE_STATE_CHECKED);
    EXPECT_EQ(node.GetSerialDeviceNumber(), 77);
    // It arrived late: the probe kept trying until it came (found above,
    // so before the attempts ran out).
    EXPECT_GE(waited, Seconds(1));
}

struct MissingUsbCase {
    const char* name;
    DWORD mode;   // 1: the V6 driver's board device, else the V5 driver's
};
void PrintTo(const MissingUsbCase& c, std::ostream* os) { *os << c.name; }

class AppletMissingUsbTest : public AppletUsbTest, public ::testing::WithParamInterface<MissingUsbCase> {};

// In either driver's care, a USB board whose device never comes is waited
// for 100 x 100 ms and then fails.
TEST_P(AppletMissingUsbTest, AMissingAdapterIsWaitedForTenSecondsThenFails)
{
    DeclareUsb(0, u"auto", GetParam().mode);
    StartDrivers();
    CKolmaUsb node(0, GetParam().mode);
    node.SetState(NODE_STATE_CHECKED);
    const plat::clock::Ticks start = plat::clock::Now();
    EXPECT_FALSE(ProbeBoard(node));
    const plat::clock::Ticks waited = plat::clock::Now() - start;
    EXPECT_EQ(node.GetState(), NODE_STATE_FAILED);
    EXPECT_EQ(node.GetBoardInformation(), u"<unknown>");
    EXPECT_GE(waited, Seconds(10) - Milliseconds(100));
    EXPECT_LE(waited, Seconds(10) + Milliseconds(100));
}

INSTANTIATE_TEST_SUITE_P(Modes, AppletMissingUsbTest,
                         ::testing::Values(MissingUsbCase{"V6Driver", OPERATION_MODE_RISTEL_MASTER},
                                           MissingUsbCase{"V5Driver", OPERATION_MODE_DP_MASTER}),
                         plat::testing::CaseName());

// The scan's USB step declares "auto" candidates after the PnP boards found,
// restarts the drivers so that the adapters claim them, keeps the candidates
// that answer and removes the first that does not and all after it.
TEST_F(AppletUsbTest, TheScanFindsThePluggedAdaptersAfterThePciBoard)
{
    AddBoards("pci serial=11");
    StartDrivers();
    PlugUsbAdapter(Adapter(4711));
    PlugUsbAdapter(Adapter(4712, UsbAdapterKind::Pro));

    ProgressText status;
    std::vector<std::u16string> steps;
    fixture::RefreshResponder(App(), [&] { steps.push_back(status.Get()); })
        .RunUntilEnded(App().StartScan(status));
    EXPECT_EQ(App().WorkerResult(), 1);
    EXPECT_EQ(steps, (std::vector<std::u16string>{u"", u"Scan for PROFIBUS PCI interfaces. Please wait.",
                                                  u"Scan for Lindar USB / KOLMAusb",
                                                  u"Scan for Lindar ETH / HX series"}));

    // The USB step declared ten candidates beside the PCI board.
    const auto keys = KeysAtV6Starts();
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(keys.back().size(), 11u);

    const auto table = fixture::TableOf(App());
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].typeId, TYPE_KOLMAPCI);
    std::set<int32_t> serials;
    for (int slot : {1, 2}) {
        EXPECT_EQ(table[slot].slot, slot);
        EXPECT_EQ(table[slot].typeId, TYPE_KOLMAUSB);
        EXPECT_EQ(table[slot].state, NODE_STATE_CHECKED);
        CKolmaNode* node = App().Node(slot);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->GetOperationMode(), OPERATION_MODE_RISTEL_MASTER);
        serials.insert(node->GetSerialDeviceNumber());
        EXPECT_EQ(rawreg::String(V6BoardKeyPath(slot), BoardValue::SerialDeviceNumber), u"auto");
        EXPECT_EQ(rawreg::String(V5BoardKeyPath(slot), BoardValue::Type), u"KOLMAusb");
    }
    EXPECT_EQ(serials, (std::set<int32_t>{4711, 4712}));
    for (DWORD n = 3; n < 16; ++n) {
        EXPECT_FALSE(rawreg::KeyExists(V5BoardKeyPath(n))) << n;
        EXPECT_FALSE(rawreg::KeyExists(V6BoardKeyPath(n))) << n;
    }
}

// Without adapters the USB step's first candidate fails after its wait and
// every candidate goes again; the PCI board found before stays.
TEST_F(AppletUsbTest, AScanWithoutAdaptersLeavesNoUsbBoard)
{
    AddBoards("pci serial=11");
    StartDrivers();
    ProgressText status;
    fixture::RefreshResponder(App()).RunUntilEnded(App().StartScan(status));
    const auto table = fixture::TableOf(App());
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].typeId, TYPE_KOLMAPCI);
    for (DWORD n = 1; n < 16; ++n)
        EXPECT_FALSE(rawreg::KeyExists(V6BoardKeyPath(n))) << n;
}

} // namespace
