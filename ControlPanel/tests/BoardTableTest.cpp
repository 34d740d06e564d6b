// The board table without drivers: loading, names, writing, the gateway list,
// and the refusals of apply and scan while another program has a board open.
#include "ControlPanel/AppletFlags.h"
#include "ControlPanel/AppletStrings.h"
#include "ControlPanel/BoardNodes.h"
#include "ControlPanel/GatewayNodes.h"
#include "ControlPanel/OlvaneApp.h"
#include "ControlPanel/testing/BoardFixture.h"
#include "ControlPanel/testing/RefreshResponder.h"

#include "Platform/Testing/RawRegistry.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Testing/TestNames.h"
#include "Platform/Win32/FaultInjection.h"
#include "Platform/Win32/ServiceControl.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <tuple>

namespace {

using namespace olvane;
namespace rawreg = plat::testing::rawreg;
namespace fixture = olvane::testing;

// Root of the gateway list: an "Entries" count value plus one numbered subkey per entry.
constexpr char16_t kGatewayList[] = u"SOFTWARE\\Corvane\\Profibus\\Olvane";

// One entry of the gateway list as outside tools write it.
void GatewayEntry(int index, std::optional<DWORD> type, std::optional<std::u16string> address,
                  std::optional<DWORD> bus)
{
    // The index becomes one digit character, so only indexes 0 to 9 work.
    const std::u16string key = std::u16string(kGatewayList) + u"\\" + std::u16string(1, char16_t(u'0' + index));
    // The key is created even when every value is omitted, so an entry can exist without Type,
    // IpAddr or Bus.
    rawreg::CreateKey(key);
    if (type)
        rawreg::SetDword(key, u"Type", *type);
    if (address)
        rawreg::SetString(key, u"IpAddr", *address);
    if (bus)
        rawreg::SetDword(key, u"Bus", *bus);
}

class BoardTableTest : public plat::testing::SystemRootTest {
protected:
    // The changed flag is not held in app_, so it is reset before and after each test to keep one
    // test's true from reaching the next.
    void SetUp() override { SetConfigurationChanged(false); }
    void TearDown() override { SetConfigurationChanged(false); }

    void Put(int slot, const std::u16string& name, DWORD state = NODE_STATE_CHECKED)
    {
        // Every node put here is a PCI board in mode DP_FMS_MASTER; the ASSERT stops only this
        // helper if the name is refused.
        auto node = std::make_unique<CKolmaPci>(slot, OPERATION_MODE_DP_FMS_MASTER);
        ASSERT_TRUE(node->SetName(name));
        node->SetState(state);
        app_.SetNode(slot, std::move(node));
    }
    std::vector<UINT> MessageIds() const
    {
        std::vector<UINT> ids;
        // String ids in log order, so tests can compare the whole sequence.
        for (const AppletMessage& m : app_.Log().Messages())
            ids.push_back(m.stringId);
        return ids;
    }

    // A new application object per test, since gtest builds a fixture for each test.
    COlvaneApp app_;
};

TEST_F(BoardTableTest, LoadingMakesEachKeysClassWithItsDefaults)
{
    // A proxy gateway without a mode, a PC/104-S board, an unknown type, a scan candidate.
    rawreg::SetString(V5BoardKeyPath(0), BoardValue::Type, u"KOLMAgate");
    rawreg::SetDword(V5BoardKeyPath(0), BoardValue::SubTypeId, SUBTYPE_KOLMAGATE_PROXY);
    rawreg::SetString(V5BoardKeyPath(0), BoardValue::KolmaGateName, u"gw");
    ASSERT_TRUE(fixture::DeclareBoard(1, TYPE_KOLMA104_S, OPERATION_MODE_DP_SLAVE));
    rawreg::SetString(V5BoardKeyPath(2), BoardValue::Type, u"KOLMApcix");
    ASSERT_TRUE(fixture::DeclareBoard(MakeBoardRecord(3, TYPE_KOLMA_GEN_PNP_CARD, OPERATION_MODE_SCAN)));
    BoardRecord pro = MakeBoardRecord(200, TYPE_KOLMAPRO_PCI, OPERATION_MODE_RISTEL_MASTER);
    pro.symbolicLinkName = u"Line_A";
    pro.pciBus = 3;
    ASSERT_TRUE(fixture::DeclareBoard(pro));
    // Slot 5 holds a node but has no key.
    app_.SetNode(5, std::make_unique<CKolmaPci>(5, 0));

    // Loading picks each slot's node class from the type text in its key, fills in defaults such
    // as the proxy's mode, and empties slots whose key gives no board.
    app_.LoadAllNodes();
    const CKolmaNode* proxy = app_.Node(0);
    ASSERT_TRUE(dynamic_cast<const CPnPaProxy*>(proxy));
    EXPECT_EQ(proxy->GetOperationMode(), OPERATION_MODE_RISTEL_MASTER_PA);
    EXPECT_EQ(proxy->Record().kolmaGateName, u"gw");
    ASSERT_TRUE(dynamic_cast<const CKolma104S*>(app_.Node(1)));
    EXPECT_EQ(app_.Node(1)->GetTypeId(), TYPE_KOLMA104_S);
    EXPECT_FALSE(app_.Node(2)) << "an unknown type text leaves the slot empty";
    EXPECT_FALSE(app_.Node(3)) << "a candidate the driver has not rewritten is no board";
    EXPECT_FALSE(app_.Node(5)) << "loading replaces what the slot held";
    ASSERT_TRUE(dynamic_cast<const CKolmaProPci*>(app_.Node(200)));
    // Whole-record equality shows the custom link name and bus survive loading.
    EXPECT_EQ(app_.Node(200)->Record(), pro);
    EXPECT_EQ(app_.Node(200)->GetState(), NODE_STATE_NOT_CHECKED);
}

TEST_F(BoardTableTest, WritingEmptiesTheFreeSlotsAndReportsWhatFailed)
{
    ASSERT_TRUE(fixture::DeclareBoard(7, TYPE_KOLMAPCI, 0));
    Put(1, u"Line_A");
    // Slot 7 is empty in the table, so writing deletes its key.
    EXPECT_TRUE(app_.WriteAllNodes());
    EXPECT_FALSE(rawreg::KeyExists(V5BoardKeyPath(7)));
    EXPECT_EQ(rawreg::String(V5BoardKeyPath(1), BoardValue::SymbolicLinkName), u"Line_A");
    // Nothing went wrong, so nothing was logged; the next check can then count exactly one
    // message.
    EXPECT_TRUE(app_.Log().Messages().empty());

    plat::fault::ScopedFault fault(plat::fault::Point::RegistryWrite, 1, 4);
    // With registry writes failing, the writer returns false and logs one message that names the
    // value and the board.
    EXPECT_FALSE(app_.WriteAllNodes());
    const auto messages = app_.Log().Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].stringId, IDS_SETTING_NOT_SAVED);
    EXPECT_EQ(messages[0].text, u"The setting SymbolicLinkName of board 1 could not be saved (error 5).");
}

// Nodes to put, as slot and name pairs, and the name expected from ProposeNodeName.
struct ProposeCase {
    const char* name;
    std::vector<std::pair<int, std::u16string>> nodes;
    std::u16string proposed;
};
void PrintTo(const ProposeCase& c, std::ostream* os) { *os << c.name; }

class ProposeNameTest : public BoardTableTest, public ::testing::WithParamInterface<ProposeCase> {};

TEST_P(ProposeNameTest, TheFirstFreeSlotsNameOrTheFirstFreeSuffix)
{
    for (const auto& [slot, name] : GetParam().nodes)
        Put(slot, name);
    EXPECT_EQ(app_.ProposeNodeName(), GetParam().proposed);
}

// FirstGap: slot 2 is the first free slot, giving "Node2". NameTakenElsewhere: slot 1 is free but
// "Node1" is used, so "-0" is added. SuffixesTaken: slot 4 is free, "node4" clashes with "Node4"
// ignoring case, and "Node4-0" is taken, so "Node4-1".
INSTANTIATE_TEST_SUITE_P(
    Cases, ProposeNameTest,
    ::testing::Values(ProposeCase{"EmptyTable", {}, u"Node0"},
                      ProposeCase{"FirstGap", {{0, u"Node0"}, {1, u"Node1"}, {3, u"Node3"}}, u"Node2"},
                      ProposeCase{"NameTakenElsewhere", {{0, u"Node1"}}, u"Node1-0"},
                      ProposeCase{"SuffixesTaken", {{0, u"a"}, {1, u"b"}, {2, u"c"}, {3, u"d"}, {5, u"node4"},
                                                     {6, u"Node4-0"}},
                                  u"Node4-1"}),
    plat::testing::CaseName());

TEST_F(BoardTableTest, AFullTableHasNoFreeSlotAndNoName)
{
    // Fills every slot below kSlotCount.
    for (int slot = 0; slot < COlvaneApp::kSlotCount; ++slot)
        app_.SetNode(slot, std::make_unique<CKolmaPci>(slot, 0));
    EXPECT_EQ(app_.FindFreeSlot(), -1);
    EXPECT_EQ(app_.ProposeNodeName(), u"");
    // The test expects a node asked for with kFirstFreeSlot to get board number -1 here.
    EXPECT_EQ(CKolmaPci(kFirstFreeSlot, 0).GetBoardNumber(), -1);
}

TEST_F(BoardTableTest, DuplicateNamesMarkTheHigherSlot)
{
    // "Line_A" and "line_a" clash when case is ignored.
    Put(2, u"Line_A");
    Put(9, u"line_a");
    Put(12, u"Line_B");
    // True when a duplicate was found; only the higher of the two slots, 9, is marked FAILED.
    EXPECT_TRUE(app_.MarkDuplicateNames());
    EXPECT_EQ(app_.Node(2)->GetState(), NODE_STATE_CHECKED);
    EXPECT_EQ(app_.Node(9)->GetState(), NODE_STATE_FAILED);
    EXPECT_EQ(app_.Node(12)->GetState(), NODE_STATE_CHECKED);
    // The number bounds the slots searched: 3 reaches slot 2's "Line_A", while 12 stops short of
    // slot 12's "Line_B".
    EXPECT_FALSE(app_.IsNameUnused(u"LINE_A", 3));
    EXPECT_TRUE(app_.IsNameUnused(u"Line_B", 12)) << "only slots below the count";
}

struct UniqueCase {
    const char* name;
    std::u16string newName;
    DWORD before;
    DWORD after;
    bool unique;
};
void PrintTo(const UniqueCase& c, std::ostream* os) { *os << c.name; }

class CheckNameUniqueTest : public BoardTableTest, public ::testing::WithParamInterface<UniqueCase> {};

// A clash sets FAILED from CHECKED or NOT_CHECKED and returns false. A unique name turns FAILED
// into NOT_CHECKED and leaves CHECKED as it is.
TEST_P(CheckNameUniqueTest, ARenamedNodeIsCheckedAgainstAllOthers)
{
    const UniqueCase& c = GetParam();
    Put(0, u"Line_A");
    Put(1, u"Line_B", c.before);
    CKolmaNode& node = *app_.Node(1);
    // The rename as the dialog's label editing makes it, then its question.
    ASSERT_TRUE(node.SetName(c.newName));
    // Set after the rename so CheckNameUnique starts from the case's state whatever SetName did.
    node.SetState(c.before);
    EXPECT_EQ(app_.CheckNameUnique(node), c.unique);
    EXPECT_EQ(node.GetState(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckNameUniqueTest,
    ::testing::Values(UniqueCase{"CheckedClashes", u"LINE_A", NODE_STATE_CHECKED, NODE_STATE_FAILED, false},
                      UniqueCase{"NotCheckedClashes", u"line_a", NODE_STATE_NOT_CHECKED, NODE_STATE_FAILED, false},
                      UniqueCase{"FailedBecomesNotChecked", u"Line_C", NODE_STATE_FAILED, NODE_STATE_NOT_CHECKED, true},
                      UniqueCase{"CheckedStaysChecked", u"Line_C", NODE_STATE_CHECKED, NODE_STATE_CHECKED, true}),
    plat::testing::CaseName());

// seed writes the list for the case; entries gives the expected outcome for each index read.
struct GatewayListCase {
    const char* name;
    std::function<void()> seed;
    // Per index: usable, subtype, address, bus.
    std::vector<std::tuple<bool, DWORD, std::u16string, DWORD>> entries;
};
void PrintTo(const GatewayListCase& c, std::ostream* os) { *os << c.name; }

class GatewayListTest : public BoardTableTest, public ::testing::WithParamInterface<GatewayListCase> {};

TEST_P(GatewayListTest, EntriesGiveTheirKindAddressAndBus)
{
    GetParam().seed();
    // One variable across all reads, so an entry without Bus keeps the bus of the entry before.
    DWORD bus = 0;
    for (size_t index = 0; index < GetParam().entries.size(); ++index) {
        SCOPED_TRACE(index);
        const auto& [usable, subTypeId, address, expectedBus] = GetParam().entries[index];
        DWORD sub = 0;
        std::u16string text;
        EXPECT_EQ(app_.ReadGatewayEntry(static_cast<int>(index), sub, text, bus), usable);
        if (usable) {
            EXPECT_EQ(sub, subTypeId);
            EXPECT_EQ(text, address);
            EXPECT_EQ(bus, expectedBus);
        }
    }
}

// BusCarriesOver: entry 1 has no Bus, so bus stays 2. UnknownProductCode: entry 1 is unusable and
// entry 2 is not read. TypeZeroAndPastTheCount: entry 0 has no Type, and entry 1's key exists but
// lies beyond Entries = 1, so both are unusable.
INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayListTest,
    ::testing::Values(
        GatewayListCase{"NoList", [] {}, {{false, 0, u"", 0}}},
        GatewayListCase{"BusCarriesOver",
                        [] {
                            rawreg::SetDword(kGatewayList, u"Entries", 3);
                            GatewayEntry(0, 0x1101, u"gw-1", 2);
                            GatewayEntry(1, 0x2201, u"10.0.0.8", std::nullopt);
                            GatewayEntry(2, 0x1122, std::nullopt, 5);
                        },
                        {{true, 128, u"gw-1", 2}, {true, 1536, u"10.0.0.8", 2}, {true, 128, u"", 5}}},
        GatewayListCase{"UnknownProductCode",
                        [] {
                            rawreg::SetDword(kGatewayList, u"Entries", 3);
                            GatewayEntry(0, 0x1101, u"gw-1", 0);
                            GatewayEntry(1, 0x4711, u"gw-2", 0);
                            GatewayEntry(2, 0x1101, u"gw-3", 0);
                        },
                        {{true, 128, u"gw-1", 0}, {false, 0, u"", 0}}},
        GatewayListCase{"TypeZeroAndPastTheCount",
                        [] {
                            rawreg::SetDword(kGatewayList, u"Entries", 1);
                            GatewayEntry(0, std::nullopt, u"gw-1", 0);
                            GatewayEntry(1, 0x1101, u"gw-2", 0);
                        },
                        {{false, 0, u"", 0}, {false, 0, u"", 0}}}),
    plat::testing::CaseName());

TEST_F(BoardTableTest, AnEmptyGatewayListWritesAndRestartsNothing)
{
    plat::win32::ClearServiceCalls();
    ASSERT_TRUE(fixture::DeclareBoard(0, TYPE_KOLMAPCI, 0));
    app_.SetNode(0, std::make_unique<CKolmaPci>(0, 0));
    int found = 1, boards = 1, isa = 0;
    // With no gateway list the scan finds nothing, leaves found at 1, calls no service and leaves
    // slot 0's key untouched.
    EXPECT_EQ(app_.ScanBoardType(TYPE_KOLMAGATE, SUBTYPE_KOLMAGATE_ETH, found, boards, isa), 0);
    EXPECT_EQ(found, 1);
    EXPECT_TRUE(plat::win32::ServiceCalls().empty());
    EXPECT_EQ(rawreg::ValueNames(V5BoardKeyPath(0)).count(BoardValue::PciBus), 1u) << "untouched";
    // The second scan uses a type id that no board has.
    EXPECT_EQ(app_.ScanBoardType(TYPE_KOLMA104 * 4, 0, found, boards, isa), 0) << "no such board type";
}

struct DriverCase {
    const char* name;
    const char16_t* parametersKey;
};
void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

class BlockedTest : public BoardTableTest, public ::testing::WithParamInterface<DriverCase> {};

// A nonzero open counter in either driver's parameters key blocks both workers. Apply fails with
// one close-applications message, writes nothing and keeps the changed flag. Scan ends with 0 and
// keeps the table. Saving is refused, with three messages in all.
TEST_P(BlockedTest, ApplyAndScanRefuseWhileABoardIsOpen)
{
    rawreg::SetDword(GetParam().parametersKey, BoardValue::OpenDeviceCounter, 1);
    Put(0, u"Line_A", NODE_STATE_NOT_CHECKED);
    SetConfigurationChanged(true);

    HANDLE worker = app_.StartApply();
    ASSERT_TRUE(worker);
    fixture::RefreshResponder(app_).RunUntilEnded(worker);
    EXPECT_EQ(app_.WorkerResult(), kApplyFailed);
    EXPECT_EQ(MessageIds(), std::vector<UINT>{IDS_CLOSE_APPLICATIONS});
    EXPECT_EQ(app_.Log().Messages()[0].text,
              u"Please close all running PROFIBUS applications,\nbefore you set / change the PROFIBUS settings.");
    EXPECT_FALSE(rawreg::KeyExists(V5BoardKeyPath(0))) << "nothing written";
    EXPECT_TRUE(IsConfigurationChanged()) << "the changes are still to be saved";

    ProgressText status;
    worker = app_.StartScan(status);
    ASSERT_TRUE(worker);
    EXPECT_EQ(fixture::RefreshResponder(app_).RunUntilEnded(worker), 0);
    EXPECT_EQ(app_.WorkerResult(), 0) << "scan refused";
    EXPECT_TRUE(app_.Node(0)) << "the table is kept";
    EXPECT_FALSE(app_.SaveConfiguration());
    EXPECT_EQ(MessageIds().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, BlockedTest,
                         ::testing::Values(DriverCase{"V5", TAVLON_PARAMETERS_KEY},
                                           DriverCase{"V6", RISTEL_PARAMETERS_KEY}),
                         plat::testing::CaseName());

} // namespace
