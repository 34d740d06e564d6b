// Driver entry and unload: the board keys at load, the load guard, the
// gateway boards created at once, and what unload leaves behind.
#include "Drivers/HardwareDriver/tests/TavlonFixture.h"

#include "ControlPanel/testing/BoardFixture.h"
#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

namespace tavlon::testing {
namespace {

using plat::kernel::LogContains;
using plat::kernel::ObjectExists;

// Adds nothing to TavlonTest; the tests here load the driver from registry keys alone or with a
// declared machine.
class DriverEntryTest : public TavlonTest {};

// With no board keys, the load still succeeds and logs a zero count. It creates the Hardware
// control device and leaves both the ZODER guard and the open counter at 0.
TEST_F(DriverEntryTest, NoBoardConfiguredLoadsWithSuccessCountZero)
{
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    EXPECT_TRUE(LogContains("Tavlon Driver Entry - enter -\n\n"));
    EXPECT_TRUE(LogContains("Tavlon Driver Entry - leave - SuccessCount=0 Result=0x0 - \n\n"));
    EXPECT_TRUE(ObjectExists(u"\\Device\\PROFIBUS\\Hardware"));
    EXPECT_EQ(ServiceDword(u"ZODER"), 0u);
    EXPECT_EQ(ParametersDword(BoardValue::OpenDeviceCounter), 0u);
}

struct KeyCase {
    const char* name;
    const char16_t* type;   // the Type text of key 0
    DWORD status;           // what the driver writes
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class BoardKeyAtLoadTest : public DriverEntryTest, public ::testing::WithParamInterface<KeyCase> {};

// Each board type is loaded without matching hardware. The driver loads anyway, writes a status
// into key 0, and still counts the key in SuccessCount.
TEST_P(BoardKeyAtLoadTest, StatusByTypeAndTheDriverLoads)
{
    SetBoardString(0, BoardValue::Type, GetParam().type);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    EXPECT_EQ(Status(0), GetParam().status);
    EXPECT_TRUE(LogContains("SuccessCount=1 Result=0x0"));
}

// ISA, PC/104, PC/104-S and unrecognised type texts get OS_NOT_SUPPORTED. The card, USB, PCI and
// other listed types get NOT_FOUND because no simulated hardware is declared.
INSTANTIATE_TEST_SUITE_P(
    Types, BoardKeyAtLoadTest,
    ::testing::Values(KeyCase{"Isa", u"KOLMAboard", BOARD_STATUS_OS_NOT_SUPPORTED},
                      KeyCase{"Pc104", u"KOLMA104", BOARD_STATUS_OS_NOT_SUPPORTED},
                      KeyCase{"Pc104S", u"KOLMA104-S", BOARD_STATUS_OS_NOT_SUPPORTED},
                      KeyCase{"Unknown", u"Something", BOARD_STATUS_OS_NOT_SUPPORTED},
                      KeyCase{"PcCard", u"KOLMAcard", BOARD_STATUS_NOT_FOUND},
                      KeyCase{"Usb", u"KOLMAusb", BOARD_STATUS_NOT_FOUND},
                      KeyCase{"Pci", u"KOLMApci", BOARD_STATUS_NOT_FOUND},
                      KeyCase{"ProPci", u"KOLMA-PRO-PCI", BOARD_STATUS_NOT_FOUND},
                      KeyCase{"ProPc104", u"KOLMA-PRO-PC104", BOARD_STATUS_NOT_FOUND},
                      KeyCase{"ProPcie", u"KOLMA-PRO-PCI-E", BOARD_STATUS_NOT_FOUND},
                      KeyCase{"GenericPnp", u"KOLMA-GEN-PNP-CARD", BOARD_STATUS_NOT_FOUND}),
    plat::testing::CaseName());

// Key 7 has a TypeId but no Type text and is marked unsupported. Key 6 was never declared and is
// skipped without being created.
TEST_F(DriverEntryTest, KeyWithoutTypeIsUnsupportedAndMissingKeysAreSkipped)
{
    SetBoardDword(7, BoardValue::TypeId, TYPE_KOLMAPCI);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    EXPECT_EQ(Status(7), BOARD_STATUS_OS_NOT_SUPPORTED);
    EXPECT_FALSE(BoardKeyExists(6));
}

TEST_F(DriverEntryTest, LoadGuardLeftByAFailedStartRefusesOnceAndIsCleared)
{
    // ZODER = 1 refuses this load with STATUS_SERVER_DISABLED and is reset to 0 without creating
    // the PROFIBUS directory. The next load then succeeds.
    SetServiceDword(u"ZODER", 1);
    EXPECT_EQ(LoadTavlon(), STATUS_SERVER_DISABLED);
    EXPECT_EQ(ServiceDword(u"ZODER"), 0u);
    EXPECT_FALSE(ObjectExists(u"\\Device\\PROFIBUS"));
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    EXPECT_EQ(ServiceDword(u"ZODER"), 0u);
}

TEST_F(DriverEntryTest, GatewayOnlyFailureStopsTheLoadAndLeavesNothing)
{
    // A gateway board is the only board, its link name is cleared and its MaxIdleTime value cannot
    // be read, so its setup fails.
    olvane::BoardRecord gate = olvane::MakeGatewayRecord(2, SUBTYPE_KOLMAGATE_ETH, 0, u"192.168.1.20", 0);
    gate.symbolicLinkName.clear();
    ASSERT_TRUE(olvane::testing::DeclareBoard(gate));
    SetBoardString(2, BoardValue::MaxIdleTime, u"not a number");   // present but unreadable
    NTSTATUS status = LoadTavlon();
    // With no other board, the gateway's failure becomes the load result; the log shows it as
    // 0xc000000d. The load leaves no device directory, no DOS link and no pool allocated under
    // kPoolTag.
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Status(2), BOARD_STATUS_REGISTRY_ERROR);
    EXPECT_TRUE(LogContains("Result=0xc000000d"));
    EXPECT_FALSE(ObjectExists(u"\\Device\\PROFIBUS"));
    EXPECT_FALSE(ObjectExists(u"\\DosDevices\\PROFIBUS"));
    EXPECT_EQ(plat::kernel::PoolUsageOfTag(kPoolTag).allocations, 0u);
}

TEST_F(DriverEntryTest, AGatewayFailureDoesNotStopALoadWithOtherBoards)
{
    olvane::BoardRecord gate = olvane::MakeGatewayRecord(2, SUBTYPE_KOLMAGATE_ETH, 0, u"192.168.1.20", 0);
    ASSERT_TRUE(olvane::testing::DeclareBoard(gate));
    SetBoardString(2, BoardValue::MaxIdleTime, u"not a number");
    // The same failing gateway sits beside PCI key 3. The load succeeds and key 3 is NOT_FOUND
    // because no machine is declared.
    Declare(3, TYPE_KOLMAPCI, 0);
    EXPECT_EQ(LoadTavlon(), STATUS_SUCCESS);
    EXPECT_EQ(Status(3), BOARD_STATUS_NOT_FOUND);
}

TEST_F(DriverEntryTest, UnloadLeavesNoDeviceLinkDirectoryOrPool)
{
    Declare(0, TYPE_KOLMAPCI, 0, u"Line1");
    Declare(1, TYPE_KOLMAPCI, 0);
    // Two keys share one two-channel PCI board, with key 0 named Line1.
    Machine("pci serial=1 channels=2 eeprom=0x0303");
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    ASSERT_NE(Board(0), nullptr);
    ASSERT_NE(Board(1), nullptr);
    // The counter is preset to 3 so the check after unload shows unload writes 0 rather than just
    // leaving the value alone.
    SetParametersDword(BoardValue::OpenDeviceCounter, 3);
    UnloadTavlon();
    // Only the protocol driver's device is left in the shared directory.
    auto entries = plat::kernel::ListDirectory(u"\\Device\\PROFIBUS");
    // On failure the whole namespace is dumped to show what unload left behind.
    ASSERT_EQ(entries.size(), 1u) << plat::kernel::DumpNamespace();
    EXPECT_EQ(entries[0].name, u"Protocol");
    EXPECT_FALSE(ObjectExists(u"\\DosDevices\\PROFIBUS")) << plat::kernel::DumpNamespace();
    EXPECT_EQ(plat::kernel::PoolUsageOfTag(kPoolTag).allocations, 0u);
    EXPECT_EQ(ParametersDword(BoardValue::OpenDeviceCounter), 0u);
    // No interrupt remains connected on the vector of simulated board 0.
    EXPECT_EQ(plat::kernel::sim::ConnectedInterrupts(TheMachine().Board(0).Resources().vector), 0u);
}

TEST_F(DriverEntryTest, HardwareControlDeviceOpensButServesNothing)
{
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    PFILE_OBJECT file = nullptr;
    // The Hardware device is opened by its kernel path directly, since it is not a board device
    // that Open builds a name for.
    ASSERT_EQ(plat::kernel::io::OpenFile(u"\\Device\\PROFIBUS\\Hardware", GENERIC_READ, 0,
                                         FILE_SYNCHRONOUS_IO_NONALERT, &file),
              STATUS_SUCCESS);
    // The control device accepts the open but refuses statistics with
    // STATUS_INVALID_DEVICE_REQUEST.
    EXPECT_EQ(Control(file, IOCTL_KOLMA_GET_STATISTICS), STATUS_INVALID_DEVICE_REQUEST);
    Close(file);
}

} // namespace
} // namespace tavlon::testing
