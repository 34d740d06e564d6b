// PnP arrival and removal of PCI-family, PC Card and USB boards against the
// simulated machine: key search, generic keys, channel choice, EEPROM
// capability, aliases, the PnP hardware driver's faults, removal with and
// without open handles.
#include "Drivers/HardwareDriver/tests/TavlonFixture.h"

#include "ControlPanel/testing/BoardFixture.h"
#include "Platform/Kernel/Pnp.h"
#include "Platform/Testing/TestNames.h"
#include "Simulation/Drivers/Nesbor.h"
#include "Simulation/Drivers/Sulmek.h"

#include <gtest/gtest.h>

namespace tavlon::testing {
namespace {

using plat::kernel::LogContains;
using plat::kernel::ObjectExists;

class PnpArrivalTest : public TavlonTest {
protected:
    std::u16string LinkTarget(const std::u16string& directory, const std::u16string& name)
    {
        for (const auto& entry : plat::kernel::ListDirectory(directory))
            if (entry.name == name)
                return entry.target;
        return u"";
    }
};

TEST_F(PnpArrivalTest, TwoChannelPciBoardTakesTwoKeysAndSharesItsRegisterLock)
{
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    Declare(1, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    EXPECT_EQ(Status(0), BOARD_STATUS_NOT_FOUND);
    Machine("pci serial=1 channels=2 eeprom=0x0303");

    CtrlExt* b0 = Board(0);
    CtrlExt* b1 = Board(1);
    ASSERT_NE(b0, nullptr);
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(b0->Config.PciChannel, 0u);
    EXPECT_EQ(b1->Config.PciChannel, 1u);
    EXPECT_EQ(b0->SecondChannel, 0u);
    EXPECT_EQ(b1->SecondChannel, 1u);
    EXPECT_NE(b0->PciLock, nullptr);
    EXPECT_EQ(b0->PciLock, b1->PciLock);
    EXPECT_EQ(b0->Config.PhysicalDpramAddr, TheMachine().Board(0).Resources().dpramAddress[0]);
    EXPECT_EQ(b1->Config.PhysicalDpramAddr, TheMachine().Board(0).Resources().dpramAddress[1]);
    EXPECT_EQ(b0->Config.ChannelCapability, 3u);
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    EXPECT_EQ(Status(1), BOARD_STATUS_OK);
    for (const char16_t* name : {u"\\Device\\PROFIBUS\\Board0\\Board", u"\\Device\\PROFIBUS\\Board0\\Pb0\\Service",
                                 u"\\Device\\PROFIBUS\\Board1\\Pb0\\DpData",
                                 u"\\DosDevices\\PROFIBUS\\Board1\\Pb0\\Service"})
        EXPECT_TRUE(ObjectExists(name)) << plat::kernel::DumpNamespace();
    // Both channels share the one interrupt line.
    EXPECT_EQ(plat::kernel::sim::ConnectedInterrupts(TheMachine().Board(0).Resources().vector), 2u);
    // The bootblock check left both controllers in their bootblock.
    EXPECT_EQ(TheMachine().Board(0).Channel(0).GetStage(), sim::boards::Stage::Bootblock);
    EXPECT_EQ(TheMachine().Board(0).Channel(1).GetStage(), sim::boards::Stage::Bootblock);
}

TEST_F(PnpArrivalTest, BoardsPresentBeforeTheDriverAreReportedAtRegistration)
{
    Declare(0, TYPE_KOLMAPRO_PCI, OPERATION_MODE_DP_MASTER);
    Machine("pro-pci serial=5");
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    ASSERT_NE(Board(0), nullptr);
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    EXPECT_EQ(Board(0)->Config.ChannelCapability, 1u);   // PRO boards are not read
}

TEST_F(PnpArrivalTest, OperationModeDefaultsWithoutTheValue)
{
    for (DWORD n : {0u, 1u}) {
        SetBoardDword(n, BoardValue::TypeId, n == 0 ? TYPE_KOLMAPRO_PCI : TYPE_KOLMAPCI);
        SetBoardString(n, BoardValue::Type, n == 0 ? u"KOLMA-PRO-PCI" : u"KOLMApci");
    }
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("pro-pci serial=1\npci serial=2 eeprom=0x0001");
    ASSERT_NE(Board(0), nullptr);
    ASSERT_NE(Board(1), nullptr);
    EXPECT_EQ(Board(0)->Config.OperationMode, OPERATION_MODE_DP_MASTER);
    EXPECT_EQ(Board(1)->Config.OperationMode, OPERATION_MODE_DP_FMS_MASTER);
    EXPECT_EQ(Board(0)->Config.DpramSize, 0x20000u);
    EXPECT_EQ(Board(0)->Config.PciCfgRegSize, 128u);
}

struct ChannelCase {
    const char* name;
    DWORD function0;                 // PciFunction of key 0
    DWORD function1;                 // of key 1
    std::optional<ULONG> channel0;   // channel of board 0; nothing: not created
    std::optional<ULONG> channel1;
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class ChannelChoiceTest : public PnpArrivalTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelChoiceTest, ByPciFunction)
{
    const ChannelCase& c = GetParam();
    for (DWORD n : {0u, 1u}) {
        olvane::BoardRecord record = olvane::MakeBoardRecord(n, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
        record.symbolicLinkName.clear();
        record.pciFunction = n == 0 ? c.function0 : c.function1;
        ASSERT_TRUE(olvane::testing::DeclareBoard(record));
    }
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("pci serial=1 channels=2 eeprom=0x0303");
    const std::optional<ULONG> expected[2] = {c.channel0, c.channel1};
    for (ULONG n : {0u, 1u}) {
        SCOPED_TRACE(n);
        CtrlExt* board = Board(n);
        if (!expected[n]) {
            EXPECT_EQ(board, nullptr);
            EXPECT_EQ(Status(n), BOARD_STATUS_NOT_FOUND);
            continue;
        }
        ASSERT_NE(board, nullptr);
        EXPECT_EQ(board->Config.PciChannel, *expected[n]);
    }
}

constexpr DWORD kAuto = BOARD_VALUE_AUTOMATIC;
INSTANTIATE_TEST_SUITE_P(Functions, ChannelChoiceTest,
                         ::testing::Values(ChannelCase{"BothAutomatic", kAuto, kAuto, 0u, 1u},
                                           ChannelCase{"OneThenAutomatic", 1, kAuto, 1u, 0u},
                                           ChannelCase{"ZeroTaken", 0, 0, 0u, std::nullopt},
                                           ChannelCase{"OneTaken", 1, 1, 1u, std::nullopt},
                                           // The key the lowest number does not fit is tried again for the
                                           // second channel: keys are taken in ascending order only.
                                           ChannelCase{"NoSuchFunction", 2, kAuto, std::nullopt, std::nullopt}),
                         plat::testing::CaseName());

TEST_F(PnpArrivalTest, ChannelOneOfASingleChannelBoardIsNotFound)
{
    olvane::BoardRecord record = olvane::MakeBoardRecord(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    record.pciFunction = 1;
    ASSERT_TRUE(olvane::testing::DeclareBoard(record));
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("pci serial=1");
    EXPECT_EQ(Board(0), nullptr);
    EXPECT_TRUE(LogContains("Tavlon/pcicard/getPciConfiguration() - configured PCI interface not found \n"));
}

TEST_F(PnpArrivalTest, TwoSingleChannelBoardsEachTakeTheLowestFreeKey)
{
    Declare(3, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    Declare(5, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("pci serial=1\npci serial=2");
    ASSERT_NE(Board(3), nullptr);
    ASSERT_NE(Board(5), nullptr);
    EXPECT_EQ(Board(3)->Config.PciChannel, 0u);
    EXPECT_EQ(Board(5)->Config.PciChannel, 0u);
    EXPECT_NE(Board(3)->PciLock, Board(5)->PciLock);
}

// The EEPROM of channel 1 is read while channel 0's board exists: a reset or
// doorbell change that channel 0 makes between two EEPROM steps stays.
TEST_F(PnpArrivalTest, EepromReadKeepsTheOtherChannelsBits)
{
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    Declare(1, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("pci serial=1 channels=2 eeprom=0x0303", false);
    std::shared_ptr<plat::kernel::sim::MemoryWindow> registers = TheMachine().Board(0).Registers();
    int sessions = 0;
    int steps = 0;
    bool chipSelected = false;
    registers->OnWrite(dpram::PCI_REG_CONTROL, 4, [&](size_t, unsigned, uint32_t value) {
        const bool selected = (value & dpram::EEPROM_CHIP_SELECT) != 0;
        if (selected && !chipSelected) {
            ++sessions;
            steps = 0;
        }
        chipSelected = selected;
        // Channel 0 holds its controller in reset in the middle of channel 1's read.
        if (sessions == 2 && ++steps == 3)
            registers->Write32(dpram::PCI_REG_CONTROL,
                               registers->Read32(dpram::PCI_REG_CONTROL) & ~dpram::PCI_RESET_BIT[0]);
    });
    ASSERT_EQ(TheMachine().PlugInAll(), STATUS_SUCCESS);
    Settle();
    ASSERT_NE(Board(0), nullptr);
    ASSERT_NE(Board(1), nullptr);
    EXPECT_EQ(sessions, 2);
    EXPECT_EQ(Board(1)->Config.ChannelCapability, dpram::CAPABILITY_EITHER);
    EXPECT_EQ(registers->Read32(dpram::PCI_REG_CONTROL) & dpram::PCI_RESET_BIT[0], 0u);
    EXPECT_TRUE(TheMachine().Board(0).Channel(0).InReset());
    EXPECT_EQ(Board(0)->PciLock, Board(1)->PciLock);
}

// A board whose creation fails on the way leaves its Status, no board, no
// device and nothing allocated (the unload at the end checks the pool).
struct CreationFault {
    const char* name;
    plat::kernel::FaultRule rule;
    DWORD status;
};

void PrintTo(const CreationFault& c, std::ostream* os) { *os << c.name; }

class CreationFaultTest : public PnpArrivalTest, public ::testing::WithParamInterface<CreationFault> {};

TEST_P(CreationFaultTest, BoardIsNotCreatedAndStatusSaysWhy)
{
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER, u"Line1");
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    plat::kernel::InjectFault(GetParam().rule);
    Machine("pci serial=1");
    EXPECT_EQ(Board(0), nullptr);
    EXPECT_EQ(Status(0), GetParam().status);
    EXPECT_FALSE(ObjectExists(u"\\Device\\PROFIBUS\\Board0\\Board")) << plat::kernel::DumpNamespace();
    EXPECT_FALSE(ObjectExists(u"\\DosDevices\\PROFIBUS\\Line1\\Board")) << plat::kernel::DumpNamespace();
    EXPECT_EQ(plat::kernel::sim::ConnectedInterrupts(TheMachine().Board(0).Resources().vector), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CreationFaultTest,
    ::testing::Values(
        CreationFault{"InterruptNotConnected", {.api = "IoConnectInterrupt"}, BOARD_STATUS_IRQ_MAPPING_ERROR},
        CreationFault{"DpramNotMapped", {.api = "MmMapIoSpace", .function = "::Map("}, BOARD_STATUS_DPRAM_MAPPING_ERROR},
        CreationFault{"NoRegisterLock", {.api = "ExAllocatePoolWithTag", .function = "sharePciRegisterLock"},
                      BOARD_STATUS_RESOURCE_IN_USE},
        CreationFault{"NoControllerObject", {.api = "IoCreateController"}, BOARD_STATUS_NO_MEMORY},
        CreationFault{"BoardDeviceNotCreated", {.api = "IoCreateDevice", .function = "createDeviceAndSymbolicLink", .status = STATUS_OBJECT_NAME_COLLISION},
                      BOARD_STATUS_CREATE_DEVICE_ERROR},
        CreationFault{"ServiceDeviceNotCreated",
                      {.api = "IoCreateDevice", .function = "createDeviceAndSymbolicLink", .skip = 1,
                       .status = STATUS_OBJECT_NAME_COLLISION},
                      BOARD_STATUS_CREATE_DEVICE_ERROR}),
    plat::testing::CaseName());

struct CapabilityCase {
    const char* name;
    USHORT eeprom;
    DWORD mode;
    DWORD status;                 // Status after the arrival
    std::optional<DWORD> runs;    // the operation mode the board runs in; nothing: not created
};

void PrintTo(const CapabilityCase& c, std::ostream* os) { *os << c.name; }

class EepromCapabilityTest : public PnpArrivalTest, public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(EepromCapabilityTest, AgainstTheOperationMode)
{
    const CapabilityCase& c = GetParam();
    Declare(0, TYPE_KOLMAPCI, c.mode);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("pci serial=1 eeprom=" + std::to_string(c.eeprom));
    EXPECT_EQ(Status(0), c.status);
    CtrlExt* board = Board(0);
    if (!c.runs) {
        EXPECT_EQ(board, nullptr);
        return;
    }
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->Config.OperationMode, *c.runs);
}

INSTANTIATE_TEST_SUITE_P(
    Capabilities, EepromCapabilityTest,
    ::testing::Values(CapabilityCase{"MasterOnlyMaster", 0x0001, 0, BOARD_STATUS_OK, 0u},
                      CapabilityCase{"MasterOnlyAnalyzer", 0x0001, 3, BOARD_STATUS_OK, 3u},
                      CapabilityCase{"MasterOnlySlave", 0x0001, 2, BOARD_STATUS_NO_DP_SLAVE, std::nullopt},
                      CapabilityCase{"MasterOnlyScan", 0x0001, 255, BOARD_STATUS_OK, 0u},
                      CapabilityCase{"SlaveOnlyMaster", 0x0002, 0, BOARD_STATUS_NO_DP_FMS_MASTER, std::nullopt},
                      CapabilityCase{"SlaveOnlySlave", 0x0002, 2, BOARD_STATUS_OK, 2u},
                      CapabilityCase{"SlaveOnlyScan", 0x0002, 255, BOARD_STATUS_OK, 2u},
                      CapabilityCase{"EitherSlave", 0x0003, 2, BOARD_STATUS_OK, 2u},
                      CapabilityCase{"NoCapability", 0x0000, 0, BOARD_STATUS_NO_OPERATION_MODE, std::nullopt},
                      CapabilityCase{"SecondChannelByteIsNotTheFirst", 0x0300, 0, BOARD_STATUS_NO_OPERATION_MODE,
                                     std::nullopt}),
    plat::testing::CaseName());

TEST_F(PnpArrivalTest, GenericPnpKeyClaimedByAProPc104BoardIsRewritten)
{
    olvane::BoardRecord generic = olvane::MakeBoardRecord(2, TYPE_KOLMA_GEN_PNP_CARD, OPERATION_MODE_SCAN);
    generic.symbolicLinkName.clear();
    ASSERT_TRUE(olvane::testing::DeclareBoard(generic));
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    EXPECT_EQ(Status(2), BOARD_STATUS_NOT_FOUND);
    Machine("pro-pc104 serial=2");
    ASSERT_NE(Board(2), nullptr);
    EXPECT_EQ(Board(2)->Config.OperationMode, OPERATION_MODE_DP_MASTER);
    EXPECT_EQ(BoardDword(2, BoardValue::TypeId), TYPE_KOLMAPRO_PC104);
    EXPECT_EQ(BoardDword(2, BoardValue::SubTypeId), TYPE_KOLMAPRO_PC104);
    EXPECT_EQ(BoardDword(2, BoardValue::OperationMode), OPERATION_MODE_DP_MASTER);
    EXPECT_EQ(BoardString(2, BoardValue::Type), u"KOLMA-PRO-PC104");
    EXPECT_EQ(Status(2), BOARD_STATUS_OK);
}

TEST_F(PnpArrivalTest, UsbArrivalDoesNotTakeAGenericKey)
{
    olvane::BoardRecord generic = olvane::MakeBoardRecord(0, TYPE_KOLMA_GEN_PNP_CARD, OPERATION_MODE_SCAN);
    ASSERT_TRUE(olvane::testing::DeclareBoard(generic));
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("usb serial=7");
    EXPECT_EQ(Board(0), nullptr);
    EXPECT_EQ(BoardDword(0, BoardValue::TypeId), TYPE_KOLMA_GEN_PNP_CARD);
    EXPECT_TRUE(LogContains("not configured"));
}

TEST_F(PnpArrivalTest, UsbBoardIsForwardedWithDevicesOnly)
{
    Declare(4, TYPE_KOLMAUSB, OPERATION_MODE_RISTEL_MASTER);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("usb serial=7");
    CtrlExt* board = Board(4);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->Config.OperationMode, OPERATION_MODE_RISTEL_MASTER);
    EXPECT_EQ(board->Config.BoardType, TYPE_KOLMAUSB);
    EXPECT_EQ(board->Interrupt, nullptr);
    EXPECT_EQ(board->Dpram, nullptr);
    EXPECT_TRUE(ObjectExists(u"\\Device\\PROFIBUS\\Board4\\Pb0\\Service"));
    EXPECT_TRUE(ObjectExists(u"\\Device\\PROFIBUS\\Board4\\Pb0\\DpData"));
    EXPECT_EQ(Status(4), BOARD_STATUS_OK);
    EXPECT_TRUE(LogContains("Tavlon/Kolmausb/KolmausbOnPnpNotify() - new Kolmausb2 device -> Board 4\n"));
    // Without the V6 driver's board there is nothing to forward to: the open
    // fails with the look-up's status and the log says which device.
    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(Open(u"PROFIBUS\\Board4\\Pb0\\Service", GENERIC_READ, &file), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_TRUE(LogContains("Tavlon/RistelServiceCreate() - leave - can not open service device"));
}

TEST_F(PnpArrivalTest, ForwardedBoardBeyondWhatTheV6DriverServesIsRefused)
{
    Declare(12, TYPE_KOLMAUSB, OPERATION_MODE_RISTEL_MASTER);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("usb serial=7");
    EXPECT_EQ(Board(12), nullptr);
    EXPECT_EQ(Status(12), BOARD_STATUS_TOO_MANY_NODES);
    EXPECT_FALSE(ObjectExists(u"\\Device\\PROFIBUS\\Board12\\Board"));
}

TEST_F(PnpArrivalTest, PcCardBoardTakesTypeAndInterruptFromTheAnswer)
{
    Declare(0, TYPE_KOLMACARD_2, OPERATION_MODE_DP_FMS_MASTER);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("pccard serial=3 irq=5");
    CtrlExt* board = Board(0);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->Config.PcCardSocket, 0u);
    EXPECT_EQ(board->Config.InterruptLine, 5u);
    EXPECT_EQ(board->UsableSize, 0x3E00u);
    EXPECT_EQ(board->Config.PhysicalDpramAddr, TheMachine().Board(0).Resources().dpramAddress[0]);
    EXPECT_TRUE(LogContains("Tavlon/Kolmacard/KolmacardOnPnpNotify() - new KOLMAcard2 device -> Board 0\n"));
}

TEST_F(PnpArrivalTest, AliasGivesEveryDeviceASecondLink)
{
    Declare(3, TYPE_KOLMAPCI, OPERATION_MODE_DP_SLAVE, u"Line1");
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("pci serial=1 eeprom=0x0003");
    ASSERT_NE(Board(3), nullptr);
    for (const char16_t* name : {u"Board", u"Service", u"DpSlaveInputData", u"DpSlaveOutputData"})
        EXPECT_EQ(LinkTarget(u"\\DosDevices\\PROFIBUS\\Line1", name),
                  name == std::u16string(u"Board") ? u"\\Device\\PROFIBUS\\Board3\\Board"
                                                   : u"\\Device\\PROFIBUS\\Board3\\Pb0\\" + std::u16string(name));
    EXPECT_FALSE(ObjectExists(u"\\Device\\PROFIBUS\\Board3\\Pb0\\DpData"));
    EXPECT_FALSE(ObjectExists(u"\\DosDevices\\PROFIBUS\\Line1\\DpData"));
}

TEST_F(PnpArrivalTest, AliasCollisionGivesStatus27AndNoBoard)
{
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER, u"Line1");
    Declare(1, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER, u"Line1");
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("pci serial=1\npci serial=2");
    ASSERT_NE(Board(0), nullptr);
    EXPECT_EQ(Board(1), nullptr);
    EXPECT_EQ(Status(1), BOARD_STATUS_CREATE_LINK_ERROR);
    EXPECT_EQ(LinkTarget(u"\\DosDevices\\PROFIBUS\\Line1", u"Board"), u"\\Device\\PROFIBUS\\Board0\\Board");
    EXPECT_FALSE(ObjectExists(u"\\Device\\PROFIBUS\\Board1\\Board"));
    EXPECT_FALSE(ObjectExists(u"\\DosDevices\\PROFIBUS\\Board1\\Board"));
}

struct AliasCase {
    const char* name;
    const char16_t* alias;
    bool usable;
};

void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }

class AliasNameTest : public PnpArrivalTest, public ::testing::WithParamInterface<AliasCase> {};

TEST_P(AliasNameTest, OnlyPlainNamesBecomeLinks)
{
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER, GetParam().alias);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("pci serial=1");
    if (GetParam().usable) {
        ASSERT_NE(Board(0), nullptr);
        EXPECT_TRUE(ObjectExists(u"\\DosDevices\\PROFIBUS\\" + std::u16string(GetParam().alias) + u"\\Service"));
    } else {
        EXPECT_EQ(Board(0), nullptr);
        EXPECT_EQ(Status(0), BOARD_STATUS_CREATE_LINK_ERROR);
        EXPECT_EQ(plat::kernel::ListDirectory(u"\\DosDevices\\PROFIBUS").size(), 0u)
            << plat::kernel::DumpNamespace();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, AliasNameTest,
    ::testing::Values(AliasCase{"Plain", u"Line_1-A", true}, AliasCase{"Longest", u"abcdefghijklmnopqrstuvwxyz012345", true},
                      AliasCase{"TooLong", u"abcdefghijklmnopqrstuvwxyz0123456", false},
                      AliasCase{"Space", u"Line 1", false}, AliasCase{"Separator", u"Line1\\Board", false},
                      AliasCase{"Parent", u"..", false}, AliasCase{"OtherBoard", u"Board7", false},
                      AliasCase{"OtherBoardLowerCase", u"board12", false}, AliasCase{"Analyzer", u"Analyzer", false},
                      AliasCase{"Hardware", u"HARDWARE", false}, AliasCase{"Protocol", u"protocol", false},
                      AliasCase{"BoardWithoutNumber", u"Boards", true}),
    plat::testing::CaseName());

TEST_F(PnpArrivalTest, AnalyzerLinkLeadsToTheFirstAnalyzerAndGoesWithEither)
{
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_ANALYZER);
    Declare(1, TYPE_KOLMAPCI, OPERATION_MODE_ANALYZER);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("pci serial=1 eeprom=0x0001");
    ASSERT_EQ(TheMachine().AddBoard(TheMachine().Board(0).Spec()), 1u);
    ASSERT_EQ(TheMachine().PlugIn(1), STATUS_SUCCESS);
    Settle();
    ASSERT_NE(Board(0), nullptr);
    ASSERT_NE(Board(1), nullptr);
    EXPECT_EQ(LinkTarget(u"\\DosDevices\\PROFIBUS", u"Analyzer"), u"\\Device\\PROFIBUS\\Board0\\Pb0\\Analyzer");
    EXPECT_TRUE(ObjectExists(u"\\Device\\PROFIBUS\\Board1\\Pb0\\Analyzer"));
    ASSERT_EQ(TheMachine().Unplug(1), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(Board(1), nullptr);
    EXPECT_FALSE(ObjectExists(u"\\DosDevices\\PROFIBUS\\Analyzer"));
}

TEST_F(PnpArrivalTest, AnalyzerNeedsBootblock250)
{
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_ANALYZER);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("pci serial=1 bootblock=249");
    EXPECT_EQ(Board(0), nullptr);
    EXPECT_EQ(Status(0), BOARD_STATUS_NO_ANALYZER);
}

TEST_F(PnpArrivalTest, BoardWithoutBootblockIsNotCreatedAndHeldInReset)
{
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    size_t pool = plat::kernel::PoolUsageOfTag(kPoolTag).allocations;
    Machine("pci serial=1 bootblock=none");
    EXPECT_EQ(Board(0), nullptr);
    EXPECT_EQ(Status(0), BOARD_STATUS_DPRAM_UNUSABLE);
    EXPECT_TRUE(LogContains("Tavlon/FwLoad/CheckBootblock() - No Bootblock found - \n"));
    EXPECT_TRUE(TheMachine().Board(0).Channel(0).InReset());
    EXPECT_EQ(plat::kernel::PoolUsageOfTag(kPoolTag).allocations, pool);
}

TEST_F(PnpArrivalTest, ProBoardBootblockIsLoggedAndLeftInFlashMode)
{
    Declare(0, TYPE_KOLMAPRO_PCI, OPERATION_MODE_DP_MASTER);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("pro-pci serial=77 bootblock=261");
    ASSERT_NE(Board(0), nullptr);
    EXPECT_EQ(Board(0)->BootblockVersion, 261u);
    EXPECT_TRUE(LogContains("\nTAVLON/Fwload/CheckBootblock() Bootblock version 261 found"));
    EXPECT_TRUE(LogContains("TAVLON/Fwload/CheckBootblock() SerialNumber           77\n"));
    EXPECT_EQ(TheMachine().Board(0).Channel(0).GetStage(), sim::boards::Stage::ProFlash);
}

TEST_F(PnpArrivalTest, RepeatedArrivalLogsAlreadyExists)
{
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    Declare(1, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("pci serial=1");
    ASSERT_NE(Board(0), nullptr);
    std::u16string link = TheMachine().LinkName(0);
    UNICODE_STRING name{static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(link.size() * 2), link.data()};
    DEVICE_INTERFACE_CHANGE_NOTIFICATION arrival{1, sizeof(arrival), GUID_DEVICE_INTERFACE_ARRIVAL,
                                                 INTERFACE_KOLMA_PCI, &name};
    EXPECT_EQ(PciOnPnpNotify(&arrival, Driver()), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_TRUE(LogContains("Tavlon/Pcicard/SearchConfiguredBoardNumber() leave - BoardNumber=0x1 PciChannel=0x0 "
                            "already exists"));
    EXPECT_EQ(Board(1), nullptr);
}

TEST_F(PnpArrivalTest, NoFreeKeyLogsNotConfigured)
{
    Declare(0, TYPE_KOLMAPRO_PCI, OPERATION_MODE_DP_MASTER);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("pci serial=1");
    EXPECT_EQ(Board(0), nullptr);
    EXPECT_TRUE(LogContains("Tavlon/Pcicard/SearchConfiguredBoardNumber() leave - BoardNumber=0x100 "
                            "PciChannel=0x0 not configured"));
}

struct SulmekCase {
    const char* name;
    sim::drivers::sulmek::FaultSpec fault;
    const char* log;
};

void PrintTo(const SulmekCase& c, std::ostream* os) { *os << c.name; }

class SulmekFaultTest : public PnpArrivalTest, public ::testing::WithParamInterface<SulmekCase> {};

TEST_P(SulmekFaultTest, BoardIsNotCreated)
{
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    Machine("pci serial=1");
    sim::drivers::sulmek::SetFault(TheMachine().SulmekId(0), GetParam().fault);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    EXPECT_EQ(Board(0), nullptr);
    EXPECT_EQ(Status(0), BOARD_STATUS_NOT_FOUND);
    EXPECT_TRUE(LogContains(GetParam().log)) << plat::kernel::LogText();
    EXPECT_FALSE(ObjectExists(u"\\Device\\PROFIBUS\\Board0"));
}

using sim::drivers::sulmek::Fault;
INSTANTIATE_TEST_SUITE_P(
    Faults, SulmekFaultTest,
    ::testing::Values(
        SulmekCase{"NotRunning", {Fault::Missing}, "Tavlon/sendIoctlToPnp() - SULMEK driver is not running - Status=0x"},
        SulmekCase{"QueryFailsAtCreation", {.kind = Fault::QueryFails, .skip = 1},
                   "Tavlon/pcicard/getPciConfiguration() SendIoctlToPnp failt: "},
        SulmekCase{"WrongTypeAtCreation", {.kind = Fault::WrongType, .reportedType = TYPE_KOLMAPRO_PCI, .skip = 1},
                   "Tavlon/pcicard/getPciConfiguration() no valid PROFIBUS PCI interface: Configured 40  real 100"}),
    plat::testing::CaseName());

TEST_F(PnpArrivalTest, RemovalWithoutHandlesDeletesTheBoardAndTellsTheProtocolDriver)
{
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER, u"Line1");
    Machine("pci serial=1");
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    ASSERT_NE(Board(0), nullptr);
    ASSERT_EQ(TheMachine().Unplug(0), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(Board(0), nullptr);
    EXPECT_EQ(Status(0), BOARD_STATUS_NOT_FOUND);
    EXPECT_EQ(sim::drivers::nesbor::RemovalNotices(), std::vector<ULONG>{0});
    EXPECT_FALSE(ObjectExists(u"\\Device\\PROFIBUS\\Board0")) << plat::kernel::DumpNamespace();
    EXPECT_FALSE(ObjectExists(u"\\DosDevices\\PROFIBUS\\Line1")) << plat::kernel::DumpNamespace();
    EXPECT_EQ(plat::kernel::sim::ConnectedInterrupts(TheMachine().Board(0).Resources().vector), 0u);
    EXPECT_TRUE(LogContains("Tavlon/Pcicard/PciOnPnpNotify() - remove PCI device -> Board 0 PciChannel 0\n"));

    // The board arrives again and takes its number back.
    ASSERT_EQ(TheMachine().PlugIn(0), STATUS_SUCCESS);
    Settle();
    ASSERT_NE(Board(0), nullptr);
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
}

TEST_F(PnpArrivalTest, RemovalWithoutProtocolDriverGoesOnSilently)
{
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    Machine("pci serial=1", true, false);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    ASSERT_NE(Board(0), nullptr);
    ASSERT_EQ(TheMachine().Unplug(0), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(Board(0), nullptr);
    EXPECT_EQ(Status(0), BOARD_STATUS_NOT_FOUND);
}

TEST_F(PnpArrivalTest, RemovalWithAHandleOpenKeepsTheBoardGoneUntilItsLastClose)
{
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    Machine("pci serial=1");
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(Open(u"PROFIBUS\\Board0\\Board", GENERIC_READ, &file), STATUS_SUCCESS);

    ASSERT_EQ(TheMachine().Unplug(0), STATUS_SUCCESS);
    Settle();
    CtrlExt* board = Board(0);
    ASSERT_NE(board, nullptr);
    EXPECT_TRUE(board->Gone);
    EXPECT_EQ(Status(0), BOARD_STATUS_NOT_FOUND);
    EXPECT_TRUE(sim::drivers::nesbor::RemovalNotices().empty());
    EXPECT_EQ(plat::kernel::sim::ConnectedInterrupts(TheMachine().Board(0).Resources().vector), 0u);
    // Every request fails; no new handle opens.
    EXPECT_EQ(Control(file, IOCTL_KOLMA_GET_STATISTICS), IfErrorStatus(E_IF_NO_CNTRL_RES));
    PFILE_OBJECT second = nullptr;
    EXPECT_EQ(Open(u"PROFIBUS\\Board0\\Board", GENERIC_READ, &second), IfErrorStatus(E_IF_NO_CNTRL_RES));

    Close(file);
    Settle();
    EXPECT_EQ(Board(0), nullptr);
    EXPECT_EQ(sim::drivers::nesbor::RemovalNotices(), std::vector<ULONG>{0});
    EXPECT_EQ(ParametersDword(BoardValue::OpenDeviceCounter), 0u);
    EXPECT_FALSE(ObjectExists(u"\\Device\\PROFIBUS\\Board0"));

    ASSERT_EQ(TheMachine().PlugIn(0), STATUS_SUCCESS);
    Settle();
    ASSERT_NE(Board(0), nullptr);
    EXPECT_FALSE(Board(0)->Gone);
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
}

} // namespace
} // namespace tavlon::testing
