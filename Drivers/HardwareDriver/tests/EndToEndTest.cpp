// The driver as a user meets it: declared boards, the driver module loaded
// and stopped through the service control manager, boards arriving and
// leaving through the simulated outside drivers, and devices used through
// CreateFile, DeviceIoControl and CloseHandle.
#include "Drivers/HardwareDriver/tests/TavlonFixture.h"

#include "ControlPanel/testing/BoardFixture.h"
#include "Platform/Base/LastError.h"
#include "Platform/Base/WideString.h"
#include "Platform/Win32/DeviceIo.h"
#include "Platform/Win32/ServiceControl.h"
#include "Simulation/Drivers/Nesbor.h"

#include <gtest/gtest.h>

namespace tavlon::testing {
namespace {

using plat::kernel::ObjectExists;
using sim::boards::Stage;

// Fixture that drives the driver through the service control manager and Win32 handle calls. Each
// test gets a new simulated machine and a newly created demand-start kernel service "Tavlon",
// whose image path is TAVLON_MODULE converted to UTF-16.
class EndToEndTest : public DriverKeysTest {
protected:
    void SetUp() override
    {
        DriverKeysTest::SetUp();
        machine_ = std::make_unique<sim::machine::Machine>();
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
        std::u16string image = plat::Utf8ToUtf16(TAVLON_MODULE);
        service_ = CreateServiceW(manager_, u"Tavlon", u"Tavlon", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                  nullptr, nullptr, nullptr);
        ASSERT_NE(service_, nullptr) << GetLastError();
    }
    void TearDown() override
    {
        // The service is stopped before its handle closes and before the machine is destroyed, so
        // the simulated boards still exist while the driver unloads.
        Stop();
        CloseServiceHandle(service_);
        CloseServiceHandle(manager_);
        machine_.reset();
        DriverKeysTest::TearDown();
    }
    // Declares a board the way the applet does. The default empty alias leaves symbolicLinkName
    // empty, so no link name is declared.
    void Declare(DWORD board, DWORD typeId, DWORD mode, const std::u16string& alias = u"")
    {
        olvane::BoardRecord record = olvane::MakeBoardRecord(board, typeId, mode);
        record.symbolicLinkName = alias;
        ASSERT_TRUE(olvane::testing::DeclareBoard(record));
    }
    bool Start() { return StartServiceW(service_, 0, nullptr) != FALSE; }
    // Acts only on a running service, so a test that already stopped it, or never started it, gets
    // no second stop from TearDown. The stop here must finish at once with SERVICE_STOPPED.
    // StopWhileAHandleIsOpenUnloadsAtItsClose drives the pending case itself.
    void Stop()
    {
        SERVICE_STATUS status{};
        if (QueryServiceStatus(service_, &status) && status.dwCurrentState == SERVICE_RUNNING) {
            EXPECT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
            EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
        }
    }
    // Board status and open-board counter as the V5 driver reports them. Both are optionals, so a
    // value that cannot be read compares unequal to any expected number.
    std::optional<DWORD> Status(DWORD board) { return olvane::testing::BoardStatus(board, olvane::testing::Driver::V5); }
    std::optional<DWORD> OpenBoards() { return olvane::testing::OpenDeviceCounter(olvane::testing::Driver::V5); }
    HANDLE Open(const char16_t* name, DWORD access)
    {
        // Opens only an existing device with read and write sharing. On failure it returns
        // INVALID_HANDLE_VALUE and the reason is left in GetLastError.
        return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // Waits until the simulated kernel is idle, so queued arrival, removal and unload work has run
    // before the test checks results.
    void Settle() { ASSERT_TRUE(plat::kernel::WaitForIdle()); }
    sim::machine::Machine& Machine() { return *machine_; }

    std::unique_ptr<sim::machine::Machine> machine_;
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

TEST_F(EndToEndTest, BoardsArriveRunAndLeave)
{
    // 1. The boards as the applet declares them.
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    Declare(1, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    // Board 2 is declared as a generic PnP card in scan mode with no alias. After arrival it takes
    // the type and mode of the board found, PRO-PC/104 and DP master, as checked below.
    olvane::BoardRecord generic = olvane::MakeBoardRecord(2, TYPE_KOLMA_GEN_PNP_CARD, OPERATION_MODE_SCAN);
    generic.symbolicLinkName.clear();
    ASSERT_TRUE(olvane::testing::DeclareBoard(generic));
    Declare(3, TYPE_KOLMA104, OPERATION_MODE_DP_FMS_MASTER);
    Declare(4, TYPE_KOLMAUSB, OPERATION_MODE_RISTEL_MASTER);
    Declare(5, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER, u"Line1");

    // 2. The driver loads.
    ASSERT_TRUE(Start()) << GetLastError();
    // With no hardware present yet, board 3 (TYPE_KOLMA104) is refused as unsupported at load,
    // while boards 0, 1, 2, 4 and 5 are only not found.
    EXPECT_EQ(Status(3), BOARD_STATUS_OS_NOT_SUPPORTED);
    for (DWORD n : {0u, 1u, 2u, 4u, 5u})
        EXPECT_EQ(Status(n), BOARD_STATUS_NOT_FOUND) << n;
    EXPECT_EQ(OpenBoards(), 0u);

    // 3. and 4. A two-channel PCI board, a PRO-PC/104 board and a USB board arrive.
    std::string error;
    // Three physical boards arrive. The two-channel PCI board serves boards 0 and 1, then board 2
    // and board 4 follow, as the device names checked below show. Nothing is left for board 5.
    ASSERT_TRUE(Machine().Load("pci serial=1 channels=2 eeprom=0x0303\npro-pc104 serial=2\nusb serial=3", &error))
        << error;
    ASSERT_EQ(Machine().StartOutsideDrivers(), STATUS_SUCCESS);
    ASSERT_EQ(Machine().PlugInAll(), STATUS_SUCCESS);
    Settle();
    for (DWORD n : {0u, 1u, 2u, 4u})
        EXPECT_EQ(Status(n), BOARD_STATUS_OK) << n;
    EXPECT_EQ(Status(5), BOARD_STATUS_NOT_FOUND);
    EXPECT_EQ(olvane::testing::BoardStatus(2, olvane::testing::Driver::V5), BOARD_STATUS_OK);
    EXPECT_EQ(BoardDword(2, BoardValue::TypeId), TYPE_KOLMAPRO_PC104);
    EXPECT_EQ(BoardDword(2, BoardValue::OperationMode), OPERATION_MODE_DP_MASTER);
    EXPECT_TRUE(ObjectExists(u"\\Device\\PROFIBUS\\Board2\\Pb0\\DpData"));
    EXPECT_TRUE(ObjectExists(u"\\Device\\PROFIBUS\\Board4\\Pb0\\Service"));
    // Board 5 stays not found, so its alias Line1 never gets a \DosDevices link.
    EXPECT_FALSE(ObjectExists(u"\\DosDevices\\PROFIBUS\\Line1"));
    sim::boards::Board& pci = Machine().Board(0);
    // Arrival alone leaves the channel in its bootblock; firmware starts only on the first open.
    EXPECT_EQ(pci.Channel(0).GetStage(), Stage::Bootblock);

    // 5. The first open starts board 0's controller (channel 0 of the PCI board).
    HANDLE service = Open(u"\\\\.\\PROFIBUS\\Board0\\Pb0\\Service", GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(service, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(pci.Channel(0).GetStage(), Stage::Firmware);
    EXPECT_EQ(pci.Channel(0).Dpram().Read8(dpram::HDR_CONTROLLER_STATE), dpram::STATE_CONFIG_MODE);
    EXPECT_EQ(pci.Channel(1).GetStage(), Stage::Bootblock);
    EXPECT_EQ(OpenBoards(), 1u);
    // Board 1, channel 1 of the same board, starts beside it on the shared registers.
    HANDLE board1 = Open(u"\\\\.\\global\\profibus\\board1\\board", GENERIC_READ);
    ASSERT_NE(board1, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(pci.Channel(1).GetStage(), Stage::Firmware);
    EXPECT_EQ(pci.Channel(0).GetStage(), Stage::Firmware);
    EXPECT_EQ(OpenBoards(), 2u);
    // Requests the device does not serve fail with the driver's status as the last error.
    HANDLE second = Open(u"\\\\.\\PROFIBUS\\Board0\\Pb0\\Service", GENERIC_READ);
    // A second open of the same Service device fails while the first handle is still open.
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(service));
    // Closing board 0's only handle puts channel 0 back in reset. Channel 1, still held through
    // board1, keeps running its firmware.
    EXPECT_TRUE(pci.Channel(0).InReset());
    EXPECT_EQ(pci.Channel(1).GetStage(), Stage::Firmware);
    EXPECT_EQ(OpenBoards(), 1u);

    // 6. The PCI board leaves: board 0 goes at once, board 1 stays until its handle closes.
    ASSERT_EQ(Machine().Unplug(0), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(sim::drivers::nesbor::RemovalNotices(), std::vector<ULONG>{0});
    EXPECT_FALSE(ObjectExists(u"\\Device\\PROFIBUS\\Board0\\Board"));
    EXPECT_TRUE(ObjectExists(u"\\Device\\PROFIBUS\\Board1\\Board"));
    EXPECT_EQ(Status(1), BOARD_STATUS_NOT_FOUND);
    DWORD bytes = 0;
    board_statistics statistics{};
    EXPECT_FALSE(DeviceIoControl(board1, IOCTL_KOLMA_GET_STATISTICS, nullptr, 0, &statistics, sizeof(statistics),
                                 &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(IfErrorStatus(E_IF_NO_CNTRL_RES)));
    ASSERT_TRUE(CloseHandle(board1));
    Settle();
    // The removal notices follow the order in which devices are actually deleted: 0 at the unplug,
    // and 1 only once board1's last handle has closed.
    EXPECT_EQ(sim::drivers::nesbor::RemovalNotices(), (std::vector<ULONG>{0, 1}));
    EXPECT_FALSE(ObjectExists(u"\\Device\\PROFIBUS\\Board1"));
    EXPECT_EQ(OpenBoards(), 0u);

    // 7. Unload leaves no device, link, directory or pool of the driver.
    Stop();
    auto entries = plat::kernel::ListDirectory(u"\\Device\\PROFIBUS");
    // Exactly one entry, Protocol, may remain under \Device\PROFIBUS. DumpNamespace prints the
    // whole namespace when that fails.
    ASSERT_EQ(entries.size(), 1u) << plat::kernel::DumpNamespace();
    EXPECT_EQ(entries[0].name, u"Protocol");
    EXPECT_FALSE(ObjectExists(u"\\DosDevices\\PROFIBUS")) << plat::kernel::DumpNamespace();
    EXPECT_EQ(plat::kernel::PoolUsageOfTag(kPoolTag).allocations, 0u);
    EXPECT_TRUE(plat::kernel::UnloadProblems().empty());
}

// Here the board is plugged in before the service starts, so it is found at load. A stop request
// while a handle is open leaves the service pending until that handle closes.
TEST_F(EndToEndTest, StopWhileAHandleIsOpenUnloadsAtItsClose)
{
    Declare(0, TYPE_KOLMAPRO_PCI, OPERATION_MODE_DP_MASTER);
    ASSERT_TRUE(Machine().Load("pro-pci serial=1"));
    ASSERT_EQ(Machine().StartOutsideDrivers(), STATUS_SUCCESS);
    ASSERT_EQ(Machine().PlugInAll(), STATUS_SUCCESS);
    ASSERT_TRUE(Start());
    Settle();
    HANDLE board = Open(u"\\\\.\\PROFIBUS\\Board0\\Board", GENERIC_READ);
    ASSERT_NE(board, INVALID_HANDLE_VALUE) << GetLastError();
    SERVICE_STATUS status{};
    // The return value is not checked; only the state written to status matters here.
    ControlService(service_, SERVICE_CONTROL_STOP, &status);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
    // While the stop is pending, new opens of the board device are refused.
    EXPECT_EQ(Open(u"\\\\.\\PROFIBUS\\Board0\\Board", GENERIC_READ), INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(board));
    Settle();
    ASSERT_TRUE(QueryServiceStatus(service_, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(ObjectExists(u"\\DosDevices\\PROFIBUS"));
    EXPECT_EQ(plat::kernel::PoolUsageOfTag(kPoolTag).allocations, 0u);
    // A start after the stop finds the board again.
    ASSERT_TRUE(Start());
    Settle();
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
}

} // namespace
} // namespace tavlon::testing
