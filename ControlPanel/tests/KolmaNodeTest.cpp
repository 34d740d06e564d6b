// The node classes: what a new node of each class holds, how changes mark it,
// the rows it describes itself with, and how a gateway finds its address.
#include "ControlPanel/AppletFlags.h"
#include "ControlPanel/BoardNodes.h"
#include "ControlPanel/GatewayNodes.h"
#include "ControlPanel/OlvaneApp.h"

#include "Platform/Base/Status.h"
#include "Platform/Testing/RawRegistry.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Testing/TestNames.h"
#include "Platform/Win32/FaultInjection.h"
#include "Platform/Win32/Sockets.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>

namespace {

using namespace olvane;
namespace rawreg = plat::testing::rawreg;

// Fixture for all node tests. The changed-configuration flag and the host resolver it resets live
// outside any one node, so each test starts and ends with them in a known state.
class NodeTest : public plat::testing::SystemRootTest {
protected:
    void SetUp() override { SetConfigurationChanged(false); }
    void TearDown() override
    {
        // An empty function replaces whatever UseResolver installed, so a table from one test does
        // not answer look-ups in the next.
        plat::win32::SetHostResolver({});
        SetConfigurationChanged(false);
    }
    // The rows of a node, and its status and title texts.
    struct Description {
        PropertyList rows;
        // Describe may leave the status unset; this marker shows that, as the StatusWithoutText
        // case expects.
        std::u16string status = u"(untouched)";
        std::u16string title;
    };
    static Description Describe(CKolmaNode& node)
    {
        Description d;
        node.Describe(d.rows, d.status, d.title);
        return d;
    }
    // The first row with the name wins; "(no row)" tells a missing row apart from one whose value
    // is empty.
    static std::u16string Row(const PropertyList& rows, std::u16string_view name)
    {
        for (const PropertyRow& row : rows) {
            if (row.name == name)
                return row.value;
        }
        return u"(no row)";
    }
    // The lambda holds its own copy of the table. A name not in it resolves to an empty address
    // list, which ResolveAddress reports as a failed look-up.
    static void UseResolver(std::map<std::string, plat::win32::Ipv4Address> table)
    {
        plat::win32::SetHostResolver([table](const std::string& name) {
            auto it = table.find(name);
            return it == table.end() ? std::vector<plat::win32::Ipv4Address>{}
                                     : std::vector<plat::win32::Ipv4Address>{it->second};
        });
    }

    // The nodes set on this application decide which slot a node built with kFirstFreeSlot gets,
    // as the slot test shows.
    COlvaneApp app_;
};

struct ClassCase {
    const char* name;
    // Builds a node of the class for the given board number; the mode each lambda passes is the
    // one the case expects back.
    std::function<std::unique_ptr<CKolmaNode>(int)> make;
    DWORD typeId;
    DWORD subTypeId;
    DWORD mode;
    std::u16string display;
    std::u16string typeText;
};
void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

class NodeClassTest : public NodeTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(NodeClassTest, ANewNodeHoldsItsClassesDefaults)
{
    const ClassCase& c = GetParam();
    // Board number 7 must show up both as the number and in the default name "Node7".
    const std::unique_ptr<CKolmaNode> node = c.make(7);
    EXPECT_EQ(node->GetTypeId(), c.typeId);
    EXPECT_EQ(node->GetSubTypeId(), c.subTypeId);
    EXPECT_EQ(node->GetOperationMode(), c.mode);
    EXPECT_EQ(node->GetDisplayName(), c.display);
    EXPECT_EQ(node->GetTypeText(), c.typeText);
    EXPECT_EQ(node->GetName(), u"Node7");
    EXPECT_EQ(node->GetBoardNumber(), 7);
    EXPECT_EQ(node->GetState(), NODE_STATE_NOT_CHECKED);
    EXPECT_EQ(node->GetBoardInformation(), u"<unknown>");
    EXPECT_EQ(node->GetSerialDeviceNumber(), -1);
    EXPECT_EQ(node->Record().firmwareFlag, 0u);
    EXPECT_FALSE(IsConfigurationChanged()) << "making a node changes nothing yet";
}

// Most classes repeat their type id as subtype id. The ISA and PC/104 boards use 1 and PCIe uses
// 16399. The proxy keeps the gateway's type id 128 and type text but has its own subtype 1536.
INSTANTIATE_TEST_SUITE_P(
    Classes, NodeClassTest,
    ::testing::Values(
        ClassCase{"Isa", [](int n) { return std::make_unique<CKolmaBoard>(n, 0); }, 1, 1, 0, u"DUVIDadidi ZUD",
                  u"KOLMAboard"},
        ClassCase{"Pc104", [](int n) { return std::make_unique<CKolma104>(n, 0); }, 16, 1, 0, u"KOLMA104", u"KOLMA104"},
        ClassCase{"Pc104S", [](int n) { return std::make_unique<CKolma104S>(n, 2); }, 32, 1, 2, u"KOLMA104-S",
                  u"KOLMA104-S"},
        ClassCase{"Pci", [](int n) { return std::make_unique<CKolmaPci>(n, 0); }, 64, 64, 0, u"KOLMAboard PCI",
                  u"KOLMApci"},
        ClassCase{"ProPci", [](int n) { return std::make_unique<CKolmaProPci>(n, 5); }, 256, 256, 5,
                  u"Lindar PCI / Lindar cPCI", u"KOLMA-PRO-PCI"},
        ClassCase{"ProPciE", [](int n) { return std::make_unique<CKolmaProPciE>(n, 5); }, 1024, 16399, 5,
                  u"Lindar PCIe", u"KOLMA-PRO-PCI-E"},
        ClassCase{"Pro104", [](int n) { return std::make_unique<CKolmaPro104>(n, 5); }, 512, 512, 5,
                  u"Lindar PC104+ / Lindar PCI104", u"KOLMA-PRO-PC104"},
        ClassCase{"ScanCandidate", [](int n) { return std::make_unique<CKolmaScanPnpCard>(n, 255); }, 1860, 1860,
                  255, u"PROFIBUS PCI interfaces. Please wait.", u"KOLMA-GEN-PNP-CARD"},
        ClassCase{"Card", [](int n) { return std::make_unique<CKolmaCard>(n, 0); }, 4, 4, 0, u"ROVIZadez 2",
                  u"KOLMAcard"},
        ClassCase{"Usb", [](int n) { return std::make_unique<CKolmaUsb>(n, 1); }, 8, 8, 1, u"Lindar USB / KOLMAusb",
                  u"KOLMAusb"},
        ClassCase{"Gateway", [](int n) { return std::make_unique<CKolmaGate>(n, 6, u"gw", 2); }, 128, 128, 6,
                  u"Lindar ETH / HX series", u"KOLMAgate"},
        ClassCase{"Proxy", [](int n) { return std::make_unique<CPnPaProxy>(n, 6, u"gw", 2); }, 128, 1536, 6,
                  u"Ardwyn PB / Velmor PB", u"KOLMAgate"}),
    plat::testing::CaseName());

// The host text given to the constructor goes into both the address and the gateway name; the port
// starts automatic and the service name empty.
TEST_F(NodeTest, AGatewayStartsWithItsAddressAndTheDefaultTimeOuts)
{
    CKolmaGate gate(3, 6, u"10.1.2.3", 4);
    const BoardRecord& r = gate.Record();
    EXPECT_EQ(r.ipAddress, u"10.1.2.3");
    EXPECT_EQ(r.kolmaGateName, u"10.1.2.3");
    EXPECT_EQ(r.serviceName, u"");
    EXPECT_EQ(r.remoteBoardNumber, 4u);
    EXPECT_EQ(r.ipPort, BOARD_VALUE_AUTOMATIC);
    EXPECT_EQ(r.connectTimeout, 3000u);
    EXPECT_EQ(r.maxDataIntervall, 1000u);
    EXPECT_EQ(r.maxIdleTime, 3000u);
    EXPECT_EQ(r.minDataIntervall, 10u);
    EXPECT_EQ(r.responseTimeout, 22000u);
}

// Twelve gateways fill slots 0 to 11. A PCI node asking for the first free slot gets 12, but a USB
// node in Ristel mode gets -1, because SlotServesMode accepts 11 and not 12 for that mode.
// FindFreeSlot gives the same answers for both modes.
TEST_F(NodeTest, FirstFreeSlotKeepsV6BoardsInTheV6DriversNumbers)
{
    for (int slot = 0; slot < 12; ++slot)
        app_.SetNode(slot, std::make_unique<CKolmaGate>(slot, 6, u"10.0.0.1", 0));
    CKolmaPci pci(kFirstFreeSlot, OPERATION_MODE_DP_FMS_MASTER);
    EXPECT_EQ(pci.GetBoardNumber(), 12);
    EXPECT_EQ(pci.GetName(), u"Node12");
    CKolmaUsb usb(kFirstFreeSlot, OPERATION_MODE_RISTEL_MASTER);
    EXPECT_EQ(usb.GetBoardNumber(), -1) << "slots 0-11 are taken: no slot for a board the V6 driver runs";
    EXPECT_EQ(app_.FindFreeSlot(OPERATION_MODE_RISTEL_MASTER), -1);
    EXPECT_EQ(app_.FindFreeSlot(OPERATION_MODE_DP_MASTER), 12);
    EXPECT_TRUE(COlvaneApp::SlotServesMode(11, OPERATION_MODE_RISTEL_MASTER));
    EXPECT_FALSE(COlvaneApp::SlotServesMode(12, OPERATION_MODE_RISTEL_MASTER));

    // Emptying slot 3 lets the Ristel node take the freed slot.
    app_.SetNode(3, nullptr);
    EXPECT_EQ(CKolmaUsb(kFirstFreeSlot, OPERATION_MODE_RISTEL_MASTER).GetBoardNumber(), 3);
}

TEST_F(NodeTest, ANewNameMarksTheNodeAndTheConfigurationChanged)
{
    CKolmaPci node(0, 0);
    node.SetState(NODE_STATE_CHECKED);
    // Setting the name the node already has returns true but leaves the state and the flag alone;
    // only a real change resets the check.
    EXPECT_TRUE(node.SetName(u"Node0"));
    EXPECT_EQ(node.GetState(), NODE_STATE_CHECKED) << "the same name changes nothing";
    EXPECT_FALSE(IsConfigurationChanged());

    EXPECT_TRUE(node.SetName(u"line_a"));
    EXPECT_EQ(node.GetState(), NODE_STATE_NOT_CHECKED);
    EXPECT_TRUE(IsConfigurationChanged());

    SetConfigurationChanged(false);
    node.SetState(NODE_STATE_CHECKED);
    // Rejected names return false and leave the name, the state and the flag untouched.
    EXPECT_FALSE(node.SetName(u"Board1\\Pb0")) << "a name the drivers cannot publish";
    EXPECT_FALSE(node.SetName(u"Analyzer"));
    EXPECT_EQ(node.GetName(), u"line_a");
    EXPECT_EQ(node.GetState(), NODE_STATE_CHECKED);
    EXPECT_FALSE(IsConfigurationChanged());
}

// Each setter stores all its arguments but resets the state only when the values it compares
// differ. Each block therefore checks the state after an equal call and after a differing one.
TEST_F(NodeTest, SettersCompareOnlyTheirOwnValues)
{
    // PC Card: the socket only.
    CKolmaCard card(0, 0);
    card.SetState(NODE_STATE_CHECKED);
    // The mode changes from 0 to Analyzer here, yet the node stays checked. Only the socket change
    // from automatic to 1 below resets it.
    ASSERT_TRUE(card.SetCardValues(OPERATION_MODE_ANALYZER, BOARD_VALUE_AUTOMATIC));
    EXPECT_EQ(card.GetState(), NODE_STATE_CHECKED);
    EXPECT_EQ(card.GetOperationMode(), OPERATION_MODE_ANALYZER) << "stored all the same";
    ASSERT_TRUE(card.SetCardValues(OPERATION_MODE_ANALYZER, 1));
    EXPECT_EQ(card.GetState(), NODE_STATE_NOT_CHECKED);

    // USB: the serial number text only.
    CKolmaUsb usb(1, 1);
    usb.SetState(NODE_STATE_CHECKED);
    usb.SetUsbValues(OPERATION_MODE_DP_MASTER, u"auto");
    EXPECT_EQ(usb.GetState(), NODE_STATE_CHECKED);
    // Changing "auto" to "AUTO" counts as a change.
    usb.SetUsbValues(OPERATION_MODE_DP_MASTER, u"AUTO");
    EXPECT_EQ(usb.GetState(), NODE_STATE_NOT_CHECKED) << "compared exactly";

    // PCI family: mode and location.
    CKolmaProPci pro(2, 5);
    pro.SetState(NODE_STATE_CHECKED);
    pro.SetPciValues(5, BOARD_VALUE_AUTOMATIC, BOARD_VALUE_AUTOMATIC, BOARD_VALUE_AUTOMATIC);
    EXPECT_EQ(pro.GetState(), NODE_STATE_CHECKED);
    // Mode 5 changed to 1 resets the check.
    pro.SetPciValues(1, BOARD_VALUE_AUTOMATIC, BOARD_VALUE_AUTOMATIC, BOARD_VALUE_AUTOMATIC);
    EXPECT_EQ(pro.GetState(), NODE_STATE_NOT_CHECKED);

    // Gateways: time-outs are stored without a comparison; the host name counts.
    CKolmaGate gate(3, 6, u"10.0.0.1", 0);
    gate.SetState(NODE_STATE_CHECKED);
    // All five time-outs differ from the defaults, and the node still stays checked.
    gate.SetGatewayValues(6, u"10.0.0.1", u"10.0.0.1", 0, 9000, 9000, 90, 9000, 9000);
    EXPECT_EQ(gate.GetState(), NODE_STATE_CHECKED);
    EXPECT_EQ(gate.Record().connectTimeout, 9000u);
    gate.SetGatewayValues(6, u"10.0.0.1", u"gw-2", 0, 9000, 9000, 90, 9000, 9000);
    EXPECT_EQ(gate.GetState(), NODE_STATE_NOT_CHECKED);
}

TEST_F(NodeTest, ANewPciNodeDescribesItselfWithAutomaticLocation)
{
    CKolmaPci node(2, OPERATION_MODE_DP_MASTER);
    const Description d = Describe(node);
    // Blank name-value pairs separate the groups; the location rows read "auto" while nothing is
    // set.
    const PropertyList expected = {
        {u"Interface Number", u"2"}, {u"Serial Number", u"<unknown>"}, {u"", u""},
        {u"Firmware Type", u"DP Master"}, {u"Firmware Version", u"<unknown>"}, {u"", u""},
        {u"PCI Bus", u"auto"}, {u"PCI Slot", u"auto"}, {u"Channel", u"auto"},
    };
    EXPECT_EQ(d.rows, expected) << "no device names before the board is checked";
    EXPECT_EQ(d.title, u"KOLMAboard PCI Node2");
    // A new node is not checked, so the status says so.
    EXPECT_EQ(d.status, u"The settings of this device are not checked");

    // Once set, the bus, slot and channel show as decimal numbers.
    node.SetPciValues(OPERATION_MODE_DP_MASTER, 3, 14, 1);
    const Description set = Describe(node);
    EXPECT_EQ(Row(set.rows, u"PCI Bus"), u"3");
    EXPECT_EQ(Row(set.rows, u"PCI Slot"), u"14");
    EXPECT_EQ(Row(set.rows, u"Channel"), u"1");
}

// In analyzer mode the serial and firmware rows hold fixed texts, and the socket row ends the
// list.
TEST_F(NodeTest, AnAnalyzerShowsItsFixedFirmwareAndNoSerialNumber)
{
    CKolmaCard node(0, OPERATION_MODE_ANALYZER);
    node.SetState(NODE_STATE_CHECKED);
    const Description d = Describe(node);
    EXPECT_EQ(Row(d.rows, u"Serial Number"), u"--------");
    EXPECT_EQ(Row(d.rows, u"Firmware Type"), u"Analyzer");
    EXPECT_EQ(Row(d.rows, u"Firmware Version"), u"Torrin Analyzer 1.33.0.00.release");
    EXPECT_EQ(d.rows.back(), (PropertyRow{u"Socket", u"auto (0x0)"})) << "no device names in analyzer mode";
}

struct DeviceNamesCase {
    const char* name;
    DWORD mode;
    PropertyList rows;
};
void PrintTo(const DeviceNamesCase& c, std::ostream* os) { *os << c.name; }

class DeviceNamesTest : public NodeTest, public ::testing::WithParamInterface<DeviceNamesCase> {};

// The name set here gives the alias group of device names; the board number gives the first group.
TEST_P(DeviceNamesTest, ACheckedNodeNamesItsDevicesByOperationMode)
{
    CKolmaPci node(4, GetParam().mode);
    ASSERT_TRUE(node.SetName(u"Line_A"));
    PropertyList rows;
    // DescribeDeviceNames adds nothing and returns false until the node is checked.
    EXPECT_FALSE(node.DescribeDeviceNames(rows)) << "not checked: nothing";
    EXPECT_TRUE(rows.empty());
    node.SetState(NODE_STATE_CHECKED);
    // Once checked, it returns true for every mode, even the analyzer, which adds no rows.
    EXPECT_TRUE(node.DescribeDeviceNames(rows));
    EXPECT_EQ(rows, GetParam().rows);
}

// Board paths put a Pb0 level before the Service and data devices; the alias paths drop it. The
// slave mode lists input and output data devices where the master lists DpData.
INSTANTIATE_TEST_SUITE_P(
    Modes, DeviceNamesTest,
    ::testing::Values(
        DeviceNamesCase{"DpMaster",
                        5,
                        {{u"", u""},
                         {u"Device Names", u"\\\\.\\PROFIBUS\\Board4\\Board"},
                         {u"", u"\\\\.\\PROFIBUS\\Board4\\Pb0\\Service"},
                         {u"", u"\\\\.\\PROFIBUS\\Board4\\Pb0\\DpData"},
                         {u"", u""},
                         {u"Alias Dev. Names", u"\\\\.\\PROFIBUS\\Line_A\\Board"},
                         {u"", u"\\\\.\\PROFIBUS\\Line_A\\Service"},
                         {u"", u"\\\\.\\PROFIBUS\\Line_A\\DpData"}}},
        DeviceNamesCase{"DpSlave",
                        2,
                        {{u"", u""},
                         {u"Device Names", u"\\\\.\\PROFIBUS\\Board4\\Board"},
                         {u"", u"\\\\.\\PROFIBUS\\Board4\\Pb0\\Service"},
                         {u"", u"\\\\.\\PROFIBUS\\Board4\\Pb0\\DpSlaveInputData"},
                         {u"", u"\\\\.\\PROFIBUS\\Board4\\Pb0\\DpSlaveOutputData"},
                         {u"", u""},
                         {u"Alias Dev. Names", u"\\\\.\\PROFIBUS\\Line_A\\Board"},
                         {u"", u"\\\\.\\PROFIBUS\\Line_A\\Service"},
                         {u"", u"\\\\.\\PROFIBUS\\Line_A\\DpSlaveInputData"},
                         {u"", u"\\\\.\\PROFIBUS\\Line_A\\DpSlaveOutputData"}}},
        DeviceNamesCase{"Analyzer", 3, {}}),
    plat::testing::CaseName());

struct StatusCase {
    const char* name;
    DWORD state;
    std::optional<DWORD> status;   // in the V5 key
    std::u16string text;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusTextTest : public NodeTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTextTest, TheStatusTextFollowsTheDriversStatusAndTheNodesState)
{
    const StatusCase& c = GetParam();
    CKolmaPci node(0, OPERATION_MODE_DP_MASTER);
    // Writing the node first creates its V5 key, so the driver status can be placed in it.
    ASSERT_TRUE(node.WriteToRegistry());
    if (c.status)
        rawreg::SetDword(V5BoardKeyPath(0), BoardValue::Status, *c.status);
    node.SetState(c.state);
    EXPECT_EQ(Describe(node).status, c.text);
}

// Traced: states 4 and 5 with status 0 give their own texts. State 3 takes the driver status: none
// gives an empty text, 3 and 41 have texts, and 42 leaves the status as Describe found it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusTextTest,
    ::testing::Values(StatusCase{"WorkingBoard", 4, 0u, u"This device is working properly"},
                      StatusCase{"NotChecked", 5, 0u, u"The settings of this device are not checked"},
                      StatusCase{"NoStatusYet", 3, std::nullopt, u""},
                      StatusCase{"NotFound", 3, 3u, u"Board not found"},
                      StatusCase{"LastStatusWithText", 3, 41u, u"Current OS does not support this board type"},
                      StatusCase{"StatusWithoutText", 3, 42u, u"(untouched)"}),
    plat::testing::CaseName());

// An address given at construction shows under IP-Address with no Host row, and the automatic port
// shows as "<unknown>".
TEST_F(NodeTest, AGatewayShowsItsHostAddressAndSavedPort)
{
    CKolmaGate byAddress(1, 6, u"192.168.0.7", 0);
    Description d = Describe(byAddress);
    EXPECT_EQ(Row(d.rows, u"Interface Type"), u"Lindar ETH");
    EXPECT_EQ(Row(d.rows, u"Host"), u"(no row)") << "an address is no host name";
    EXPECT_EQ(Row(d.rows, u"IP-Address"), u"192.168.0.7");
    EXPECT_EQ(Row(d.rows, u"IP-Port"), u"<unknown>");

    // These raw values make up a saved proxy at board 2, which ReadFromRegistry reads back below.
    rawreg::SetString(V5BoardKeyPath(2), BoardValue::Type, u"KOLMAgate");
    rawreg::SetDword(V5BoardKeyPath(2), BoardValue::SubTypeId, SUBTYPE_KOLMAGATE_PROXY);
    rawreg::SetString(V5BoardKeyPath(2), BoardValue::KolmaGateName, u"gw-north");
    rawreg::SetString(V5BoardKeyPath(2), BoardValue::IpAddress, u"10.4.0.2");
    rawreg::SetDword(V5BoardKeyPath(2), BoardValue::IpPort, 4711);
    // The "<unknown>" address passed here is replaced by the saved values on reading.
    CPnPaProxy byName(2, 6, u"<unknown>", 0);
    ASSERT_TRUE(byName.ReadFromRegistry());
    byName.SetState(NODE_STATE_CHECKED);
    d = Describe(byName);
    // The title joins the class display name and the node name.
    EXPECT_EQ(d.title, u"Ardwyn PB / Velmor PB Node2");
    EXPECT_EQ(Row(d.rows, u"Interface Type"), u"Velmor PB");
    EXPECT_EQ(Row(d.rows, u"Host"), u"gw-north");
    EXPECT_EQ(Row(d.rows, u"IP-Address"), u"10.4.0.2");
    EXPECT_EQ(Row(d.rows, u"IP-Port"), u"4711") << "the saved port; describing never changes it";
    EXPECT_EQ(byName.Record().ipPort, 4711u);

    // A base node with the gateway type id but subtype 0 gets dashes for its interface type.
    CKolmaNode other(3, TYPE_KOLMAGATE, 0, 6);
    EXPECT_EQ(Row(Describe(other).rows, u"Interface Type"), u"---------");
}

TEST_F(NodeTest, AGatewayResolvesItsHostNameOrKeepsNoAddress)
{
    // Only "gw-north" resolves through the table; every other name gets an empty list.
    UseResolver({{"gw-north", {10, 4, 0, 2}}});
    CKolmaGate gate(0, 6, u"gw-north", 1);
    EXPECT_TRUE(gate.ResolveAddress());
    EXPECT_EQ(gate.Record().ipAddress, u"10.4.0.2");

    gate.SetGatewayValues(6, u"10.4.0.2", u"gw-south", 1, 3000, 1000, 10, 3000, 22000);
    EXPECT_FALSE(gate.ResolveAddress());
    EXPECT_EQ(gate.Record().ipAddress, u"") << "no stale address, no \"<unknown>\" for the driver";
    // The port goes back to automatic as well.
    EXPECT_EQ(gate.Record().ipPort, BOARD_VALUE_AUTOMATIC);
    EXPECT_EQ(Row(Describe(gate).rows, u"IP-Address"), u"<unknown>");

    // 999 is out of range for an IPv4 byte, and the table has no such name, so the look-up fails.
    gate.SetGatewayValues(6, u"", u"10.0.0.999", 1, 3000, 1000, 10, 3000, 22000);
    EXPECT_FALSE(gate.ResolveAddress()) << "digits first, but no address";
    // A valid dotted host resolves even though the resolver table has no entry for it.
    gate.SetGatewayValues(6, u"", u"192.168.1.20", 1, 3000, 1000, 10, 3000, 22000);
    EXPECT_TRUE(gate.ResolveAddress());
    EXPECT_EQ(gate.Record().ipAddress, u"192.168.1.20");
}

TEST_F(NodeTest, AGatewayIsWrittenWithADottedAddressOrNone)
{
    UseResolver({{"gw-north", {10, 4, 0, 2}}});
    // WriteToRegistry resolves the host itself: the dotted address goes to IpAddress and the name
    // to KolmaGateName.
    CKolmaGate named(0, 6, u"gw-north", 1);   // IP address text: the host name
    ASSERT_TRUE(named.WriteToRegistry());
    EXPECT_EQ(rawreg::String(V5BoardKeyPath(0), BoardValue::IpAddress), u"10.4.0.2");
    EXPECT_EQ(rawreg::String(V5BoardKeyPath(0), BoardValue::KolmaGateName), u"gw-north");

    // An unknown host still writes successfully, with an empty IpAddress.
    CKolmaGate unknown(1, 6, u"nowhere", 1);
    ASSERT_TRUE(unknown.WriteToRegistry());
    EXPECT_EQ(rawreg::String(V5BoardKeyPath(1), BoardValue::IpAddress), u"");

    {
        // While the fault is active sockets cannot start, so resolving fails even for a name the
        // table knows.
        plat::fault::ScopedFault noSockets(plat::fault::Point::SocketStartup);
        CKolmaGate unresolved(2, 6, u"gw-north", 1);
        EXPECT_FALSE(unresolved.ResolveAddress()) << "sockets could not start";
    }
    // The fault ends with its scope, and a new node's look-up succeeds; a failed start is not
    // remembered.
    CKolmaGate later(2, 6, u"gw-north", 1);
    EXPECT_TRUE(later.ResolveAddress()) << "started again for the next look-up";
}

TEST_F(NodeTest, AFailedWriteNamesTheValue)
{
    CKolmaProPci node(5, OPERATION_MODE_RISTEL_MASTER);
    // One registry write is made to fail with access denied; WriteToRegistry goes on with the rest
    // but returns false.
    plat::fault::ScopedFault fault(plat::fault::Point::RegistryWrite, 1, 7);
    // Receives the board number, value name and error of the write that failed.
    WriteFailure failure;
    EXPECT_FALSE(node.WriteToRegistry(&failure));
    EXPECT_EQ(failure.boardNumber, 5u);
    EXPECT_EQ(failure.valueName, u"SubTypeId") << "the eighth write: the V6 key's second generic value";
    EXPECT_EQ(failure.error, static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(rawreg::Dword(V6BoardKeyPath(5), BoardValue::PciSlot), BOARD_VALUE_AUTOMATIC)
        << "the writes after it are still made";
}

} // namespace
