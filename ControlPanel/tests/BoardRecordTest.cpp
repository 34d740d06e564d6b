/*
 * Tests the layer that writes a board's settings into registry keys and reads them back, with each
 * test on a temporary system root. Each parameterized case builds a sample board of one family and
 * mode and writes it with WriteBoardRecord. The raw registry helpers then check which value names
 * land in the V5 key and which in the V6 key, and that value types and sizes are what drivers
 * read. ReadBoardRecord must then return an equal record. The fixed tests cover rewriting over an
 * earlier record, split writes, which key a mode, firmware flag or status comes from, defaults,
 * type-text matching, factory defaults, failed writes and the fixture helpers.
 */
#include "ControlPanel/BoardRecord.h"

#include "ControlPanel/KolmaRegistry.h"
#include "ControlPanel/testing/BoardFixture.h"
#include "Platform/Testing/RawRegistry.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace olvane;
namespace rawreg = plat::testing::rawreg;
using Names = std::set<std::u16string>;

// Value names that every record writes; the expected sets are built by joining this with a
// family's own names through operator+.
const Names kGeneric = {BoardValue::TypeId, BoardValue::SubTypeId, BoardValue::Type,
                        BoardValue::OperationMode, BoardValue::SymbolicLinkName, BoardValue::FirmwareFlag};
const Names kIsa = {BoardValue::IoPort, BoardValue::Interrupt, BoardValue::PhysBaseAddress};
const Names kPcCard = {BoardValue::Socket, BoardValue::OperationMode};
const Names kPci = {BoardValue::PciBus, BoardValue::PciSlot, BoardValue::PciFunction};
const Names kUsbV6 = {BoardValue::SerialDeviceNumber, BoardValue::OperationMode};
const Names kGateway = {BoardValue::IpAddress, BoardValue::KolmaGateName, BoardValue::IpPort,
                        BoardValue::ServiceName, BoardValue::RemoteBoardNumber, BoardValue::MaxIdleTime,
                        BoardValue::MinDataIntervall, BoardValue::MaxDataIntervall,
                        BoardValue::ConnectTimeout, BoardValue::ResponseTimeout};

// Set union: a is taken by value, so the constants are never changed, and a name in both sets is
// kept once, e.g. kGeneric + kPcCard has 7 names, not 8, because both hold OperationMode.
Names operator+(Names a, const Names& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

// A board of the type with values that differ from every default, so a
// value read from the wrong key or not at all shows.
BoardRecord SampleBoard(DWORD number, DWORD typeId, DWORD subTypeId, DWORD mode)
{
    // Only gateways need the address and port arguments; every other type goes through
    // MakeBoardRecord, which derives the type text, subtype and link name from the type id (see
    // NewRecordsFollowTheNodeDefaults).
    BoardRecord board = typeId == TYPE_KOLMAGATE
                            ? MakeGatewayRecord(number, subTypeId, mode, u"gate.example", 2)
                            : MakeBoardRecord(number, typeId, mode);
    // Number 9 gives u'A' + 9 = 'J', so "LineJ", which differs from the default "Node9"; only
    // numbers up to 25 give a letter.
    board.symbolicLinkName = u"Line" + std::u16string(1, static_cast<char16_t>(u'A' + number));
    // Only the family's own fields are changed, so the other families' fields keep their defaults
    // and must not appear in the keys.
    switch (FamilyOf(typeId)) {
    case BoardFamily::Isa:
        board.ioPort = 0x300;
        board.interrupt = 5;
        board.physBaseAddress = 0xD0000;
        break;
    case BoardFamily::PcCard:
        board.socket = 1;
        break;
    case BoardFamily::Pci:
        board.pciBus = 2;
        board.pciSlot = 14;
        board.pciFunction = 1;
        break;
    case BoardFamily::Usb:
        board.serialDeviceNumber = u"004711234";
        break;
    case BoardFamily::Gateway:
        board.ipAddress = u"192.168.10.20";
        board.ipPort = 5001;
        board.maxIdleTime = 4000;
        board.minDataIntervall = 20;
        board.maxDataIntervall = 2000;
        board.connectTimeout = 5000;
        board.responseTimeout = 30000;
        break;
    case BoardFamily::None:
        break;
    }
    return board;
}

// One row of the parameterized table: the label used as the test name, the board's type, subtype
// and mode, and the exact value-name sets expected in each key.
struct KeyCase {
    const char* label;
    DWORD typeId;
    DWORD subTypeId;
    DWORD mode;
    Names v5;
    Names v6;  // empty: no V6 key
};

// Lets gtest print the label on failure instead of the struct's bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.label; }

// The rows show the split. In "pc104_mode1" the V5 key keeps the 6 generic names and the V6 key
// gets only the 3 ISA names. In "pci_mode1" the V6 key holds generic and PCI names both. Gateways
// keep everything in V5 even in mode 1. The scan candidate in mode 255 is written like a plain PCI
// record.
const KeyCase kKeyCases[] = {
    {"isa", TYPE_KOLMABOARD, 1, 0, kGeneric + kIsa, {}},
    {"pc104_mode1", TYPE_KOLMA104, 1, 1, kGeneric, kIsa},
    {"pc104s_slave", TYPE_KOLMA104_S, 1, 2, kGeneric + kIsa, {}},
    {"pccard", TYPE_KOLMACARD_2, 4, 0, kGeneric + kPcCard, {}},
    {"pccard_mode1", TYPE_KOLMACARD_2, 4, 1, kGeneric, kPcCard},
    {"pci", TYPE_KOLMAPCI, 64, 0, kGeneric + kPci, {}},
    {"pci_mode1", TYPE_KOLMAPCI, 64, 1, kGeneric, kGeneric + kPci},
    {"pro_pci_mode5", TYPE_KOLMAPRO_PCI, 256, 5, kGeneric + kPci, {}},
    {"pro_pci_mode1", TYPE_KOLMAPRO_PCI, 256, 1, kGeneric, kGeneric + kPci},
    {"pro_pcie_mode1", TYPE_KOLMAPRO_PCI_E, 16399, 1, kGeneric, kGeneric + kPci},
    {"pro_pc104_analyzer", TYPE_KOLMAPRO_PC104, 512, 3, kGeneric + kPci, {}},
    {"pro_pc104_mode1", TYPE_KOLMAPRO_PC104, 512, 1, kGeneric, kGeneric + kPci},
    {"usb_mode1", TYPE_KOLMAUSB, 8, 1, kGeneric, kGeneric + kUsbV6},
    {"usb_mode0", TYPE_KOLMAUSB, 8, 0, kGeneric, kUsbV6},
    {"gateway_eth", TYPE_KOLMAGATE, SUBTYPE_KOLMAGATE_ETH, 0, kGeneric + kGateway, {}},
    {"gateway_proxy", TYPE_KOLMAGATE, SUBTYPE_KOLMAGATE_PROXY, 6, kGeneric + kGateway, {}},
    {"gateway_mode1", TYPE_KOLMAGATE, SUBTYPE_KOLMAGATE_ETH, 1, kGeneric + kGateway, {}},
    {"scan_candidate", TYPE_KOLMA_GEN_PNP_CARD, 1860, 255, kGeneric + kPci, {}},
};

class BoardRecordKeysTest : public plat::testing::SystemRootTest,
                            public ::testing::WithParamInterface<KeyCase> {};

TEST_P(BoardRecordKeysTest, EachValueGoesToItsKey)
{
    const KeyCase& c = GetParam();
    const BoardRecord board = SampleBoard(9, c.typeId, c.subTypeId, c.mode);
    // SampleBoard passes the subtype only to gateways, so this checks that MakeBoardRecord derived
    // the table's subtype from the type id; otherwise the SubTypeId check in the next test would
    // fail for the wrong reason.
    ASSERT_EQ(board.subTypeId, c.subTypeId);
    ASSERT_TRUE(WriteBoardRecord(board));

    // Set equality fails on a missing name and on an extra one alike.
    EXPECT_EQ(rawreg::ValueNames(V5BoardKeyPath(9)), c.v5);
    // When no V6 names are expected, the key must not exist at all. The next line then needs
    // ValueNames of an absent key to give an empty set.
    EXPECT_EQ(rawreg::KeyExists(V6BoardKeyPath(9)), !c.v6.empty());
    EXPECT_EQ(rawreg::ValueNames(V6BoardKeyPath(9)), c.v6);
}

// What the drivers read: DWORDs of 4 bytes, strings of their characters only.
TEST_P(BoardRecordKeysTest, RawValuesAreWhatTheDriversExpect)
{
    const KeyCase& c = GetParam();
    const BoardRecord board = SampleBoard(9, c.typeId, c.subTypeId, c.mode);
    ASSERT_TRUE(WriteBoardRecord(board));

    const std::u16string v5 = V5BoardKeyPath(9);
    EXPECT_EQ(rawreg::Dword(v5, BoardValue::TypeId), c.typeId);
    EXPECT_EQ(rawreg::Dword(v5, BoardValue::SubTypeId), c.subTypeId);
    EXPECT_EQ(rawreg::String(v5, BoardValue::Type), board.typeText);
    EXPECT_EQ(rawreg::Dword(v5, BoardValue::OperationMode), c.mode);
    EXPECT_EQ(rawreg::String(v5, BoardValue::SymbolicLinkName), board.symbolicLinkName);

    // For a case without a V6 key the inner loop finds no names and checks nothing there.
    for (const std::u16string& path : {v5, V6BoardKeyPath(9)}) {
        for (const std::u16string& name : rawreg::ValueNames(path)) {
            // Narrows each char16_t to char for the trace, which reads right for ASCII names.
            SCOPED_TRACE(std::string(name.begin(), name.end()));
            const auto value = rawreg::Value(path, name);
            ASSERT_TRUE(value);
            if (value->type == REG_SZ) {
                const auto text = rawreg::String(path, name);
                // REG_SZ data is 2-byte UTF-16 units, so an odd byte count would mean a cut unit.
                // A NUL inside the text read back would mean characters beyond the value's own
                // text were stored.
                EXPECT_EQ(value->data.size() % 2, 0u);
                EXPECT_EQ(text->find(u'\0'), std::u16string::npos);
            } else {
                // Any value that is not a string must be a 4-byte REG_DWORD, so a QWORD or binary
                // value fails here.
                EXPECT_EQ(value->type, REG_DWORD);
                EXPECT_EQ(value->data.size(), 4u);
            }
        }
    }
}

TEST_P(BoardRecordKeysTest, ReadsBackThroughTheWrapper)
{
    const KeyCase& c = GetParam();
    BoardRecord written = SampleBoard(9, c.typeId, c.subTypeId, c.mode);
    ASSERT_TRUE(WriteBoardRecord(written));

    BoardRecord read;
    const bool loadable = ReadBoardRecord(9, read);
    // The key was written above, yet the reader reports false and leaves typeId at 0.
    if (c.typeId == TYPE_KOLMA_GEN_PNP_CARD) {
        // Not a board the applet loads until the driver rewrote the key.
        EXPECT_FALSE(loadable);
        EXPECT_EQ(read.typeId, 0u);
        return;
    }
    ASSERT_TRUE(loadable);
    // Whole-record equality, so a field read from the wrong key or left at its default fails here.
    EXPECT_EQ(read, written);
}

INSTANTIATE_TEST_SUITE_P(Families, BoardRecordKeysTest, ::testing::ValuesIn(kKeyCases),
                         plat::testing::CaseName());

class BoardRecordTest : public plat::testing::SystemRootTest {};

TEST_F(BoardRecordTest, RewriteLeavesNothingOfTheEarlierRecord)
{
    // Mode RISTEL_MASTER on a PRO PCI board creates the V6 key, as in the "pro_pci_mode1" row.
    ASSERT_TRUE(WriteBoardRecord(SampleBoard(4, TYPE_KOLMAPRO_PCI, 256, OPERATION_MODE_RISTEL_MASTER)));
    ASSERT_TRUE(rawreg::KeyExists(V6BoardKeyPath(4)));
    // Status is in no expected set, so it stands for a value left in the key that the writer does
    // not own.
    rawreg::SetDword(V5BoardKeyPath(4), BoardValue::Status, BOARD_STATUS_OK);

    const BoardRecord mode5 = SampleBoard(4, TYPE_KOLMAPRO_PCI, 256, OPERATION_MODE_DP_MASTER);
    ASSERT_TRUE(WriteBoardRecord(mode5));
    EXPECT_FALSE(rawreg::KeyExists(V6BoardKeyPath(4)));
    // Exact equality shows the planted Status value is gone after the rewrite.
    EXPECT_EQ(rawreg::ValueNames(V5BoardKeyPath(4)), kGeneric + kPci);
    // 14 is SampleBoard's PCI slot, so the value is the one just written.
    EXPECT_EQ(rawreg::Dword(V5BoardKeyPath(4), BoardValue::PciSlot), 14u);

    // After deletion the V5 key is gone, and reading the board reports false.
    ASSERT_TRUE(DeleteBoardRecord(4));
    EXPECT_FALSE(rawreg::KeyExists(V5BoardKeyPath(4)));
    BoardRecord empty;
    EXPECT_FALSE(ReadBoardRecord(4, empty));
}

TEST_F(BoardRecordTest, GenericAndOwnValuesCanBeWrittenApart)
{
    // A USB board in mode RISTEL_MASTER keeps its generic values in the V6 key (row "usb_mode1").
    const BoardRecord board = SampleBoard(1, TYPE_KOLMAUSB, 8, OPERATION_MODE_RISTEL_MASTER);
    ASSERT_TRUE(WriteGenericValues(board));
    // The generic writer alone writes exactly the six generic names, and no serial number yet.
    EXPECT_EQ(rawreg::ValueNames(V6BoardKeyPath(1)), kGeneric);
    ASSERT_TRUE(WriteOwnValues(board));
    EXPECT_EQ(rawreg::String(V6BoardKeyPath(1), BoardValue::SerialDeviceNumber), u"004711234");
}

TEST_F(BoardRecordTest, UsbModeComesFromTheV6Key)
{
    ASSERT_TRUE(WriteBoardRecord(SampleBoard(2, TYPE_KOLMAUSB, 8, OPERATION_MODE_RISTEL_MASTER)));
    // The V6 mode wins over the V5 value, which the writer put there as RISTEL_MASTER.
    rawreg::SetDword(V6BoardKeyPath(2), BoardValue::OperationMode, OPERATION_MODE_DP_SLAVE);
    BoardRecord read;
    ASSERT_TRUE(ReadBoardRecord(2, read));
    EXPECT_EQ(read.operationMode, OPERATION_MODE_DP_SLAVE);

    // Missing there, it is 1 whatever the V5 key says.
    rawreg::DeleteValue(V6BoardKeyPath(2), BoardValue::OperationMode);
    rawreg::SetDword(V5BoardKeyPath(2), BoardValue::OperationMode, OPERATION_MODE_DP_SLAVE);
    ASSERT_TRUE(ReadBoardRecord(2, read));
    // 1 here is OPERATION_MODE_RISTEL_MASTER, although V5 now says DP_SLAVE.
    EXPECT_EQ(read.operationMode, OPERATION_MODE_RISTEL_MASTER);
    // The rest of the V6 values are still read after the mode falls back.
    EXPECT_EQ(read.serialDeviceNumber, u"004711234");
}

TEST_F(BoardRecordTest, FirmwareFlagComesFromTheV6KeyInMode1)
{
    BoardRecord board = SampleBoard(3, TYPE_KOLMAPCI, 64, OPERATION_MODE_RISTEL_MASTER);
    board.firmwareFlag = 2;
    ASSERT_TRUE(WriteBoardRecord(board));
    // In mode RISTEL_MASTER the V5 flag is ignored: 2 comes from the V6 key.
    rawreg::SetDword(V5BoardKeyPath(3), BoardValue::FirmwareFlag, 7);
    BoardRecord read;
    ASSERT_TRUE(ReadBoardRecord(3, read));
    EXPECT_EQ(read.firmwareFlag, 2u);

    board.operationMode = OPERATION_MODE_DP_FMS_MASTER;
    ASSERT_TRUE(WriteBoardRecord(board));
    // Planted again because the rewrite put 2 back into V5. Without a V6 key in this mode, the 7
    // is what is read.
    rawreg::SetDword(V5BoardKeyPath(3), BoardValue::FirmwareFlag, 7);
    ASSERT_TRUE(ReadBoardRecord(3, read));
    EXPECT_EQ(read.firmwareFlag, 7u);
}

TEST_F(BoardRecordTest, MissingModeTakesTheTypesDefault)
{
    // Each row writes only a type text and a subtype, with no mode; the expected mode depends on
    // the type, and for gateways on the subtype.
    const struct {
        const char16_t* typeText;
        DWORD subTypeId;
        DWORD mode;
    } rows[] = {
        {TYPE_TEXT_KOLMAGATE, SUBTYPE_KOLMAGATE_PROXY, OPERATION_MODE_RISTEL_MASTER_PA},
        {TYPE_TEXT_KOLMAGATE, SUBTYPE_KOLMAGATE_ETH, OPERATION_MODE_DP_FMS_MASTER},
        {TYPE_TEXT_KOLMAPRO_PCI, 256, OPERATION_MODE_DP_MASTER},
        {TYPE_TEXT_KOLMAPRO_PC104, 512, OPERATION_MODE_DP_MASTER},
        {TYPE_TEXT_KOLMAPRO_PCI_E, 16399, OPERATION_MODE_DP_MASTER},
        {TYPE_TEXT_KOLMAPCI, 64, OPERATION_MODE_DP_FMS_MASTER},
        {TYPE_TEXT_KOLMA104_S, 1, OPERATION_MODE_DP_FMS_MASTER},
        {TYPE_TEXT_KOLMAUSB, 8, OPERATION_MODE_RISTEL_MASTER},
    };
    for (const auto& row : rows) {
        // The trace shows the text's length, since a u16string cannot be streamed into it
        // directly.
        SCOPED_TRACE(std::u16string(row.typeText).size());
        // Cleared each round so no value from the previous row remains; in the first round nothing
        // was written at 5, and deletion must still succeed.
        ASSERT_TRUE(DeleteBoardRecord(5));
        rawreg::SetString(V5BoardKeyPath(5), BoardValue::Type, row.typeText);
        rawreg::SetDword(V5BoardKeyPath(5), BoardValue::SubTypeId, row.subTypeId);
        BoardRecord read;
        ASSERT_TRUE(ReadBoardRecord(5, read));
        EXPECT_EQ(read.operationMode, row.mode);
    }
}

// The match is whole-string and case-sensitive. "kolmapci" differs by case and "KOLMApci2" by a
// trailing character. Longer names come before their prefixes ("KOLMA104-S", "KOLMA104"), so a
// prefix match would fail. The scan candidate's text and the empty text load nothing.
TEST_F(BoardRecordTest, LoaderComparesTypeTextsExactly)
{
    const struct {
        const char16_t* typeText;
        DWORD typeId;
    } rows[] = {
        {u"KOLMA104-S", TYPE_KOLMA104_S},
        {u"KOLMA104", TYPE_KOLMA104},
        {u"KOLMA-PRO-PCI-E", TYPE_KOLMAPRO_PCI_E},
        {u"KOLMA-PRO-PCI", TYPE_KOLMAPRO_PCI},
        {u"KOLMAcard", TYPE_KOLMACARD_2},
        {u"KOLMApci", TYPE_KOLMAPCI},
        {u"kolmapci", 0},
        {u"KOLMApci2", 0},
        {u"KOLMA-GEN-PNP-CARD", 0},
        {u"", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.typeText, row.typeText + std::u16string(row.typeText).size()));
        ASSERT_TRUE(DeleteBoardRecord(6));
        rawreg::SetString(V5BoardKeyPath(6), BoardValue::Type, row.typeText);
        BoardRecord read;
        // The generic reader reports true exactly when it found a known type.
        EXPECT_EQ(ReadGenericValues(6, read), row.typeId != 0);
        EXPECT_EQ(read.typeId, row.typeId);
    }
}

TEST_F(BoardRecordTest, MissingValuesTakeTheAppletsDefaults)
{
    // Only the type text exists, so every other value is missing.
    rawreg::SetString(V5BoardKeyPath(8), BoardValue::Type, TYPE_TEXT_KOLMAGATE);
    BoardRecord read;
    // Preset to show that a missing value leaves the field as it was instead of clearing it.
    read.symbolicLinkName = u"Current";
    ASSERT_TRUE(ReadBoardRecord(8, read));

    BoardRecord expected;
    expected.boardNumber = 8;
    expected.typeId = TYPE_KOLMAGATE;
    expected.typeText = TYPE_TEXT_KOLMAGATE;
    expected.symbolicLinkName = u"Current";
    // The rest of the read record must equal a default BoardRecord. The lines after it fix those
    // gateway defaults as numbers, e.g. ipPort 0xFFFFFFFF and responseTimeout 22000.
    EXPECT_EQ(read, expected);
    EXPECT_EQ(read.ipPort, 0xFFFFFFFFu);
    EXPECT_EQ(read.maxIdleTime, 3000u);
    EXPECT_EQ(read.minDataIntervall, 10u);
    EXPECT_EQ(read.maxDataIntervall, 1000u);
    EXPECT_EQ(read.connectTimeout, 3000u);
    EXPECT_EQ(read.responseTimeout, 22000u);
}

TEST_F(BoardRecordTest, StatusIsReadFromTheKeyOfTheDriverThatRunsTheBoard)
{
    const BoardRecord forwarded = SampleBoard(10, TYPE_KOLMAPRO_PCI, 256, OPERATION_MODE_RISTEL_MASTER);
    ASSERT_TRUE(WriteBoardRecord(forwarded));
    // With no Status in either key the reader gives kNoBoardStatus.
    EXPECT_EQ(ReadBoardStatus(forwarded), kNoBoardStatus);
    rawreg::SetDword(V5BoardKeyPath(10), BoardValue::Status, BOARD_STATUS_NOT_FOUND);
    rawreg::SetDword(V6BoardKeyPath(10), BoardValue::Status, BOARD_STATUS_OK);
    // In mode RISTEL_MASTER a PRO PCI board's status comes from the V6 key, so the V5 NOT_FOUND is
    // ignored.
    EXPECT_EQ(ReadBoardStatus(forwarded), BOARD_STATUS_OK);

    BoardRecord proxy = SampleBoard(11, TYPE_KOLMAGATE, SUBTYPE_KOLMAGATE_PROXY, OPERATION_MODE_RISTEL_MASTER);
    ASSERT_TRUE(WriteBoardRecord(proxy));
    rawreg::SetDword(V5BoardKeyPath(11), BoardValue::Status, BOARD_STATUS_REMOTE_CONFIG_ERROR);
    rawreg::SetDword(V6BoardKeyPath(11), BoardValue::Status, BOARD_STATUS_OK);
    // For a proxy gateway the V5 status is returned even though a V6 status is present.
    EXPECT_EQ(ReadBoardStatus(proxy), BOARD_STATUS_REMOTE_CONFIG_ERROR);
}

TEST_F(BoardRecordTest, NewRecordsFollowTheNodeDefaults)
{
    // Factory defaults: the type text and subtype follow from the type id (PC/104-S gives 1, PRO
    // PCI-E gives 16399), the link name is "Node" plus the number, and a USB serial number is
    // "auto".
    const BoardRecord pc104 = MakeBoardRecord(3, TYPE_KOLMA104_S, OPERATION_MODE_DP_SLAVE);
    EXPECT_EQ(pc104.typeText, u"KOLMA104-S");
    EXPECT_EQ(pc104.subTypeId, 1u);
    EXPECT_EQ(pc104.symbolicLinkName, u"Node3");
    EXPECT_EQ(MakeBoardRecord(0, TYPE_KOLMAPRO_PCI_E, 5).subTypeId, 16399u);
    EXPECT_EQ(MakeBoardRecord(0, TYPE_KOLMAUSB, 1).serialDeviceNumber, u"auto");

    // A new gateway takes its address as its gateway name and leaves the service name empty.
    const BoardRecord gate = MakeGatewayRecord(200, SUBTYPE_KOLMAGATE_PROXY, 6, u"10.1.2.3", 1);
    EXPECT_EQ(gate.typeText, u"KOLMAgate");
    EXPECT_EQ(gate.ipAddress, u"10.1.2.3");
    EXPECT_EQ(gate.kolmaGateName, u"10.1.2.3");
    EXPECT_EQ(gate.serviceName, u"");
    EXPECT_EQ(gate.symbolicLinkName, u"Node200");
}

// A failed write makes the writer's result false; the other values are
// still written.
TEST_F(BoardRecordTest, FailedWriteIsReported)
{
    // A subkey is created under the V5 key before the write.
    rawreg::CreateKey(V5BoardKeyPath(12) + u"\\Stuck");
    const BoardRecord board = SampleBoard(12, TYPE_KOLMAPCI, 64, OPERATION_MODE_RISTEL_MASTER);
    EXPECT_FALSE(WriteBoardRecord(board));
    // In this mode the V6 key holds generic and PCI values, and all of them are there despite the
    // failure.
    EXPECT_EQ(rawreg::ValueNames(V6BoardKeyPath(12)), kGeneric + kPci);
}

TEST_F(BoardRecordTest, FixtureDeclaresABoardInOneCall)
{
    // DeclareBoard writes a whole default record in one call, so the USB serial number is "auto".
    ASSERT_TRUE(olvane::testing::DeclareBoard(0, TYPE_KOLMAUSB, OPERATION_MODE_RISTEL_MASTER));
    EXPECT_EQ(rawreg::String(V6BoardKeyPath(0), BoardValue::SerialDeviceNumber), u"auto");
    // The fixture's status reader gives nullopt until a Status value exists in that driver's key.
    EXPECT_EQ(olvane::testing::BoardStatus(0, olvane::testing::Driver::V6), std::nullopt);
    rawreg::SetDword(V6BoardKeyPath(0), BoardValue::Status, BOARD_STATUS_NOT_FOUND);
    EXPECT_EQ(olvane::testing::BoardStatus(0, olvane::testing::Driver::V6), BOARD_STATUS_NOT_FOUND);

    EXPECT_EQ(olvane::testing::OpenDeviceCounter(olvane::testing::Driver::V5), std::nullopt);
    // The V5 driver's open counter is read from its parameters key, not a board key.
    rawreg::SetDword(TAVLON_PARAMETERS_KEY, BoardValue::OpenDeviceCounter, 2);
    EXPECT_EQ(olvane::testing::OpenDeviceCounter(olvane::testing::Driver::V5), 2u);

    // RemoveBoard removes both the V5 and the V6 key.
    ASSERT_TRUE(olvane::testing::RemoveBoard(0));
    EXPECT_FALSE(rawreg::KeyExists(V5BoardKeyPath(0)));
    EXPECT_FALSE(rawreg::KeyExists(V6BoardKeyPath(0)));
}

} // namespace
