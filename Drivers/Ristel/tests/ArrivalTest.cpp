// Boards of the shared-memory layers arriving and leaving: which key an
// arriving channel claims, the hardware channel and register bits it drives,
// the devices and links of the board, channel initialisations that fail, and
// the interrupt with its deferred call.
#include "Drivers/Ristel/tests/RistelFixture.h"

#include "Drivers/Ristel/SharedMemoryLayout.h"
#include "Platform/Testing/RawRegistry.h"
#include "Platform/Testing/TestNames.h"
#include "Simulation/Drivers/Sulmek.h"

#include <gtest/gtest.h>

namespace ristel::testing {
namespace {

using plat::kernel::LogContains;
using plat::kernel::ObjectExists;

// Adds access to a key's HW_CONTEXT in hw_table and a read of the configuration that a board
// reports.
class ArrivalTest : public RistelTest {
protected:
    const HW_CONTEXT& Entry(ULONG channel) { return hw_table[channel].Context; }
    // Opens the board device with read-attributes access only and sends the configuration query.
    // If the open fails, it returns the zero-filled record, so later field checks fail as
    // mismatches rather than reading through a null file.
    v6_device_configuration Configuration(DWORD board)
    {
        v6_device_configuration record{};
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(Open(BoardDeviceName(board), FILE_READ_ATTRIBUTES, &file), STATUS_SUCCESS);
        if (file) {
            EXPECT_EQ(Control(file, IOCTL_KOLMA_GET_V6_DEVICE_CONFIGURATION, nullptr, 0, &record, sizeof(record)),
                      STATUS_SUCCESS);
            Close(file);
        }
        return record;
    }
};

// One board of each layer: the key each channel claims and the hardware
// channel (window and register bits) it drives, and what the board reports
// as its order of arrival.
struct FamilyCase {
    const char* name;
    const char* description;
    DWORD typeId;
    std::vector<DWORD> keys;
    std::vector<ULONG> hardwareChannel;   // by key
    std::vector<ULONG> pciChannel;        // offset 168 by key
    NTSTATUS handlerResult;               // of the arrival handler, last channel
};
// Gives gtest the case name, so failures print that name instead of the struct's bytes.
void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

class FamilyArrivalTest : public ArrivalTest, public ::testing::WithParamInterface<FamilyCase> {
protected:
    // The case's keys declared, the driver loaded, the board plugged in.
    void Arrive()
    {
        // The keys are declared and the driver loaded before the board is created from the
        // description, so the board arrives at a driver that already sees its keys.
        for (DWORD key : GetParam().keys)
            Declare(key, GetParam().typeId);
        ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
        Machine(GetParam().description);
    }
};

TEST_P(FamilyArrivalTest, ClaimsKeysAndDrivesTheirHardwareChannels)
{
    const FamilyCase& c = GetParam();
    Arrive();
    sim::boards::Board& board = TheMachine().Board(0);
    // Each key i is checked against hardwareChannel[i] and pciChannel[i]: in
    // DualProPciSwapsChannels key 2 drives hardware channel 1 and reports PCI channel 0, and key 5
    // drives hardware channel 0 and reports PCI channel 1.
    for (size_t i = 0; i < c.keys.size(); ++i) {
        const DWORD key = c.keys[i];
        SCOPED_TRACE(key);
        EXPECT_EQ(Status(key), BOARD_STATUS_OK);
        EXPECT_EQ(hw_table[key].HardwareType, c.typeId);
        EXPECT_EQ(Entry(key).HardwareChannel, c.hardwareChannel[i]);
        sim::boards::Controller& controller = board.Channel(c.hardwareChannel[i]);
        EXPECT_FALSE(controller.InReset());
        EXPECT_TRUE(controller.InterruptsEnabled());
        EXPECT_EQ(Entry(key).SerialDeviceNumber, board.Spec().serial);
        // BoardInfo.Text is read as a zero-terminated string.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(Entry(key).BoardInfo.Text)), "Ristel 6.00 DP/FDL");
        const v6_device_configuration record = Configuration(key);
        EXPECT_EQ(record.HardwareType, c.typeId);
        EXPECT_EQ(record.BoardMode, 1u);
        EXPECT_EQ(record.SerialDeviceNumber, board.Spec().serial);
        EXPECT_EQ(record.PciBus, board.Resources().pciBus);
        EXPECT_EQ(record.PciDevice, board.Resources().pciDevice);
        EXPECT_EQ(record.PciChannel, c.pciChannel[i]);
    }
    // The arrival handler's log name follows the type: V6_HW_PCI, then V6_HW_PRO_PCI, and the
    // PC/104 handler for any other type.
    const std::string leave = std::string("Ristel/") + (c.typeId == V6_HW_PCI      ? "PciOnPnpNotify"
                                                          : c.typeId == V6_HW_PRO_PCI ? "PciProOnPnpNotify"
                                                                                      : "Pc104ProOnPnpNotify");
    char status[16];
    // The status is printed as bare lower-case hex, with no prefix and no padding: STATUS_SUCCESS
    // gives "0". The 16-byte buffer holds eight digits and the terminator.
    std::snprintf(status, sizeof status, "%x", static_cast<unsigned>(c.handlerResult));
    EXPECT_TRUE(LogContains(leave + "() leave - Status=" + status)) << plat::kernel::LogText();
}

// Unplugged: every channel the board drove is held in reset with its
// interrupt off, whichever hardware channel its key drove.
TEST_P(FamilyArrivalTest, UnplugStopsEveryChannelTheBoardDrove)
{
    const FamilyCase& c = GetParam();
    Arrive();
    // Settle lets the driver's removal handling finish before the keys are checked.
    ASSERT_EQ(TheMachine().Unplug(0), STATUS_SUCCESS);
    Settle();
    for (size_t i = 0; i < c.keys.size(); ++i) {
        SCOPED_TRACE(c.keys[i]);
        EXPECT_EQ(Status(c.keys[i]), BOARD_STATUS_NOT_FOUND);
        // A null Buffer shows that the key's interface name was released.
        EXPECT_EQ(Entry(c.keys[i]).InterfaceName.Buffer, nullptr);
        const sim::boards::Controller& controller = TheMachine().Board(0).Channel(c.hardwareChannel[i]);
        EXPECT_TRUE(controller.InReset());
        EXPECT_FALSE(controller.InterruptsEnabled());
    }
}

// The single PRO-PCI case expects its arrival handler to end with STATUS_DEVICE_DOES_NOT_EXIST,
// yet ClaimsKeys still requires its key 4 to reach BOARD_STATUS_OK. The classic PCI case keeps
// hardware channels in key order, while the dual PRO-PCI case swaps them.
INSTANTIATE_TEST_SUITE_P(
    Layers, FamilyArrivalTest,
    ::testing::Values(
        FamilyCase{"DualProPciSwapsChannels", "pro-pci channels=2 mode=1", TYPE_KOLMAPRO_PCI, {2, 5}, {1, 0}, {0, 1},
                   STATUS_SUCCESS},
        FamilyCase{"SingleProPciSecondPassFails", "pro-pci mode=1", TYPE_KOLMAPRO_PCI, {4}, {0}, {0},
                   STATUS_DEVICE_DOES_NOT_EXIST},
        FamilyCase{"DualPciKeepsChannels", "pci channels=2 mode=1", TYPE_KOLMAPCI, {0, 1}, {0, 1}, {0, 1},
                   STATUS_SUCCESS},
        FamilyCase{"ProPc104OneChannel", "pro-pc104 mode=1", TYPE_KOLMAPRO_PC104, {3}, {0}, {0}, STATUS_SUCCESS}),
    plat::testing::CaseName());

TEST_F(ArrivalTest, BoardHasItsDevicesLinksAndAliasLinks)
{
    // Key 5 gets the alias Line1 in addition to its board link.
    Declare(2, TYPE_KOLMAPRO_PCI);
    Declare(5, TYPE_KOLMAPRO_PCI, u"Line1");
    ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
    Machine("pro-pci channels=2 mode=1");
    // Device objects sit under the Pb0 level, while the alias links drop that level
    // (Line1\Service, not Line1\Pb0\Service).
    for (const char16_t* name : {u"Board", u"Pb0\\Service", u"Pb0\\Data", u"Pb0\\Event"}) {
        EXPECT_TRUE(ObjectExists(std::u16string(u"\\Device\\RISTEL\\Board2\\") + name)) << plat::kernel::DumpNamespace();
        EXPECT_TRUE(ObjectExists(std::u16string(u"\\DosDevices\\RISTEL\\Board5\\") + name));
    }
    for (const char16_t* name : {u"Board", u"Service", u"Data", u"Event"})
        EXPECT_TRUE(ObjectExists(std::u16string(u"\\DosDevices\\RISTEL\\Line1\\") + name));
    // Exactly three entries sit under the DosDevices RISTEL directory, the alias Line1 among them.
    EXPECT_EQ(plat::kernel::ListDirectory(u"\\DosDevices\\RISTEL").size(), 3u) << plat::kernel::DumpNamespace();
}

TEST_F(ArrivalTest, KeysTheLayerDoesNotServeAreNeverClaimed)
{
    Declare(0, TYPE_KOLMAPRO_PCI, u"", OPERATION_MODE_DP_MASTER);   // no V6 key
    // Key 1 is written straight to the registry instead of through Declare.
    plat::testing::rawreg::SetDword(BoardKey(1), u"TypeId", TYPE_KOLMAPRO_PCI);    // in mode 5
    plat::testing::rawreg::SetDword(BoardKey(1), u"OperationMode", OPERATION_MODE_DP_MASTER);
    Declare(3, TYPE_KOLMAPCI);                                      // another layer
    Declare(14, TYPE_KOLMAPRO_PCI);                                 // beyond the twelve channels
    ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
    Machine("pro-pci mode=1");
    EXPECT_EQ(Status(1), BOARD_STATUS_NOT_FOUND);
    EXPECT_EQ(Status(3), BOARD_STATUS_NOT_FOUND);
    EXPECT_EQ(Status(14), BOARD_STATUS_NOT_FOUND);
    EXPECT_FALSE(ObjectExists(u"\\Device\\RISTEL\\Board14"));
    // The PRO-PCI layer's channel lookup fails and logs this status, and no board directory is
    // created at all.
    EXPECT_TRUE(LogContains("Ristel/hw_pci_pro_get_channel_id() Status: c00000c0"));
    EXPECT_EQ(plat::kernel::ListDirectory(u"\\Device\\RISTEL").size(), 0u) << plat::kernel::DumpNamespace();
}

TEST_F(ArrivalTest, SecondBoardFindsNoKeyUntilTheFirstLeaves)
{
    // Only key 0 is declared, so the second board, serial 12, finds no key and its channel stays
    // in reset.
    Declare(0, TYPE_KOLMAPRO_PCI);
    ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
    Machine("pro-pci mode=1 serial=11; pro-pci mode=1 serial=12");
    EXPECT_EQ(Entry(0).SerialDeviceNumber, 11u);
    EXPECT_TRUE(TheMachine().Board(1).Channel(0).InReset());
    ASSERT_EQ(TheMachine().Unplug(0), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(Status(0), BOARD_STATUS_NOT_FOUND);
    EXPECT_FALSE(ObjectExists(u"\\Device\\RISTEL\\Board0")) << plat::kernel::DumpNamespace();
    EXPECT_FALSE(ObjectExists(u"\\DosDevices\\RISTEL\\Board0"));
    // After the unplug, the first board's channel is held in reset as well.
    EXPECT_TRUE(TheMachine().Board(0).Channel(0).InReset());
    // The second board's interface arrives again and now finds the key.
    ASSERT_EQ(TheMachine().Unplug(1), STATUS_SUCCESS);
    // Unplug followed by PlugIn makes the second board arrive again; key 0 is now free, so that
    // board takes it and reports serial 12.
    ASSERT_EQ(TheMachine().PlugIn(1), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    EXPECT_EQ(Entry(0).SerialDeviceNumber, 12u);
}

// An alias another board holds, or one that is no plain name, makes the
// board's creation fail with Status 27 and gives its key back.
struct AliasCase {
    const char* name;
    std::u16string alias;
};
void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }

class RefusedAliasTest : public ArrivalTest, public ::testing::WithParamInterface<AliasCase> {};

TEST_P(RefusedAliasTest, BoardIsNotCreated)
{
    Declare(0, TYPE_KOLMAPCI, u"Line1");
    Declare(1, TYPE_KOLMAPRO_PCI, GetParam().alias);
    ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
    // The machine is built with false and the boards are then plugged in one at a time, settling
    // in between, so the PCI board holds Line1 before the PRO-PCI board asks for its alias.
    Machine("pci mode=1; pro-pci mode=1", false);
    ASSERT_EQ(TheMachine().PlugIn(0), STATUS_SUCCESS);
    Settle();
    ASSERT_EQ(TheMachine().PlugIn(1), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    EXPECT_EQ(Status(1), BOARD_STATUS_CREATE_LINK_ERROR);
    EXPECT_FALSE(ObjectExists(u"\\Device\\RISTEL\\Board1")) << plat::kernel::DumpNamespace();
    EXPECT_EQ(Entry(1).InterfaceName.Buffer, nullptr);
    // The refused board's channel is left in reset.
    EXPECT_TRUE(TheMachine().Board(1).Channel(0).InReset());
    // The other board keeps its alias.
    for (const char16_t* name : {u"Board", u"Service", u"Data", u"Event"})
        EXPECT_TRUE(ObjectExists(std::u16string(u"\\DosDevices\\RISTEL\\Line1\\") + name));
}

// The refused aliases are one already held, a relative path that climbs out of the root, a name of
// the form of a board directory, and one 33 characters long.
INSTANTIATE_TEST_SUITE_P(Aliases, RefusedAliasTest,
                         ::testing::Values(AliasCase{"HeldByAnotherBoard", u"Line1"},
                                           AliasCase{"LeavesTheRoot", u"..\\Device"},
                                           AliasCase{"NamesABoardDirectory", u"board0"},
                                           AliasCase{"TooLong", std::u16string(33, u'x')}),
                         plat::testing::CaseName());

// A channel that cannot be initialised: no board, a Status that says why,
// and its key given back so that the board arriving again is tried again.
struct InitFaultCase {
    const char* name;
    // Applied after the machine is described and before the driver loads, so the fault hits the
    // first initialisation of the channel.
    std::function<void(sim::machine::Machine&)> inject;
    ULONG status;
    const char* log;
};
void PrintTo(const InitFaultCase& c, std::ostream* os) { *os << c.name; }

class ChannelInitFaultTest : public ArrivalTest, public ::testing::WithParamInterface<InitFaultCase> {};

TEST_P(ChannelInitFaultTest, FailsWithAStatusAndIsTriedAgain)
{
    const InitFaultCase& c = GetParam();
    Declare(6, TYPE_KOLMAPRO_PCI);
    Machine("pro-pci mode=1");
    c.inject(TheMachine());
    const plat::clock::Ticks before = plat::clock::Now();
    // Loading still succeeds; only the channel's initialisation fails.
    ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
    EXPECT_EQ(Status(6), c.status);
    EXPECT_TRUE(LogContains(c.log)) << plat::kernel::LogText();
    EXPECT_FALSE(ObjectExists(u"\\Device\\RISTEL\\Board6")) << plat::kernel::DumpNamespace();
    EXPECT_EQ(Entry(6).InterfaceName.Buffer, nullptr);
    EXPECT_TRUE(TheMachine().Board(0).Channel(0).InReset());
    // After the failure, no mapping of the channel's shared-memory window remains.
    EXPECT_EQ(plat::kernel::sim::MappingsOf(TheMachine().Board(0).Channel(0).DpramWindow()), 0u);
    // Only with a silent bootblock does the driver wait at least 8192 ms of clock time before it
    // gives up; the other faults are not held to any duration.
    if (c.status == BOARD_STATUS_FIRMWARE_NOT_RUNNING) {
        EXPECT_GE(plat::clock::Now() - before, plat::clock::Milliseconds(8192));
    }

    // The faults are cleared and the bootblock made present, so the second arrival succeeds. Key 6
    // reaching OK shows that the failed attempt gave its key back.
    plat::kernel::ClearFaults();
    TheMachine().Board(0).Channel(0).UpdateBootblock([](sim::boards::BootblockSpec& b) { b.present = true; });
    ASSERT_EQ(TheMachine().Unplug(0), STATUS_SUCCESS);
    ASSERT_EQ(TheMachine().PlugIn(0), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(Status(6), BOARD_STATUS_OK);
    EXPECT_TRUE(ObjectExists(u"\\Device\\RISTEL\\Board6\\Board"));
}

// Each case pairs a fault with the Status the key must end in and a line the log must hold.
INSTANTIATE_TEST_SUITE_P(
    Faults, ChannelInitFaultTest,
    ::testing::Values(
        InitFaultCase{"QueryFails",
                      [](sim::machine::Machine& m) {
                          sim::drivers::sulmek::SetFault(m.SulmekId(0),
                                                         {sim::drivers::sulmek::Fault::QueryFails, 0, 0, 1, 1});
                      },
                      BOARD_STATUS_DEVICE_INFO_ERROR,
                      "Ristel/hw_pci_pro_channel_init()  Channel=0x6 - getting device configuration failt"},
        InitFaultCase{"MappingFails",
                      [](sim::machine::Machine&) { plat::kernel::InjectFault({.api = "MmMapIoSpace", .skip = 1}); },
                      BOARD_STATUS_DPRAM_MAPPING_ERROR,
                      "Ristel/hw_pci_pro_map_memory() - mapping of host shared memory failt."},
        InitFaultCase{"InterruptFails", [](sim::machine::Machine&) { plat::kernel::InjectFault({.api = "IoConnectInterrupt"}); },
                      BOARD_STATUS_IRQ_MAPPING_ERROR,
                      "Ristel/hw_pci_pro_channel_init() Channel=0x6 - connecting interrupt failt"},
        InitFaultCase{"BootblockSilent",
                      [](sim::machine::Machine& m) {
                          // With the bootblock absent, the firmware never shows as running.
                          m.Board(0).Channel(0).UpdateBootblock(
                              [](sim::boards::BootblockSpec& b) { b.present = false; });
                      },
                      BOARD_STATUS_FIRMWARE_NOT_RUNNING,
                      "Ristel/hw_pci_pro_start_device () - leave - Status=ERR_BOOTBLOCK_NOT_EXIST"}),
    plat::testing::CaseName());

// Each case starts from a loaded driver and one two-channel PRO-PCI board on keys 2 and 5.
class InterruptTest : public ArrivalTest {
protected:
    void SetUp() override
    {
        ArrivalTest::SetUp();
        Declare(2, TYPE_KOLMAPRO_PCI);
        Declare(5, TYPE_KOLMAPRO_PCI);
        ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
        Machine("pro-pci channels=2 mode=1");
    }
    sim::boards::Board& TheBoard() { return TheMachine().Board(0); }
};

TEST_F(InterruptTest, SignatureIsClaimedOnEachHardwareChannel)
{
    // Key 2 drives hardware channel 1, key 5 hardware channel 0.
    for (unsigned hw : {1u, 0u}) {
        // A signature on either channel must be claimed: the pending interrupt is taken, the
        // signature word in shared memory is cleared to 0 and the board's line drops.
        TheBoard().Channel(hw).RaiseInterrupt(sharedmem::SIGNATURE);
        // WaitFor covers the interrupt being taken; Settle then lets the deferred call run before
        // the memory is checked.
        ASSERT_TRUE(WaitFor([&] { return TheBoard().Channel(hw).PendingInterrupts() == 0; }));
        Settle();
        EXPECT_EQ(TheBoard().Channel(hw).Dpram().Read16(sharedmem::PRO_SIGNATURE_OFFSET), 0);
        EXPECT_FALSE(TheBoard().LineAsserted());
    }
    // Across both channels, nothing may be logged as unclaimed.
    EXPECT_FALSE(LogContains("no service routine claims it")) << plat::kernel::LogText();
}

TEST_F(InterruptTest, SpuriousInterruptIsNotClaimed)
{
    const ULONG vector = TheBoard().Resources().vector;
    // The board's vector is raised directly, with no signature on any channel, so no routine
    // claims it and the kernel logs that. The level is lowered again afterwards.
    plat::kernel::sim::SetInterruptLevel(vector, true);
    Settle();
    plat::kernel::sim::SetInterruptLevel(vector, false);
    EXPECT_TRUE(LogContains("no service routine claims it")) << plat::kernel::LogText();
}

TEST_F(InterruptTest, DoorbellRingsTheKeysHardwareChannel)
{
    // hw_send_signal takes the key, not the hardware channel: key 2 rings only channel 1, and two
    // signals on key 5 ring channel 0 twice.
    hw_send_signal(2);
    EXPECT_EQ(TheBoard().Channel(1).Doorbells(), 1u);
    EXPECT_EQ(TheBoard().Channel(0).Doorbells(), 0u);
    hw_send_signal(5);
    hw_send_signal(5);
    EXPECT_EQ(TheBoard().Channel(0).Doorbells(), 2u);
}

} // namespace
} // namespace ristel::testing
