// The driver as the system meets it: the Ristel module started and stopped
// through the service control manager beside the V5 driver module, a
// shared-memory board arriving and leaving through the simulated PnP
// hardware driver, the board device used through CreateFile,
// DeviceIoControl and CloseHandle, and services written to and read from
// the channel's Service device, answered by the simulated protocol firmware
// from the segment.
#include "ControlPanel/testing/BoardFixture.h"
#include "Drivers/Ristel/ProtocolLayout.h"
#include "Drivers/Ristel/SharedMemoryLayout.h"
#include "Drivers/Ristel/tests/ServiceEntries.h"
#include "Include/V6Interface.h"
#include "Platform/Base/LastError.h"
#include "Platform/Base/WideString.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Kernel/testing/KernelTest.h"
#include "Platform/Testing/RawRegistry.h"
#include "Platform/Win32/DeviceIo.h"
#include "Platform/Win32/ServiceControl.h"
#include "Simulation/Boards/ProFlash.h"
#include "Simulation/Boards/ProtocolFirmware.h"
#include "Simulation/Firmware/FirmwareFiles.h"
#include "Simulation/Machine/Machine.h"
#include "Simulation/Segment/DpConfig.h"
#include "Simulation/Segment/Segment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using olvane::testing::Driver;
using plat::kernel::ObjectExists;
using ristel::testing::Entries;
using ristel::testing::Request;
using ristel::testing::ServiceEntry;
namespace v6 = sim::boards::v6;

// Every Ristel pool allocation carries this tag; a count of zero after a stop shows the driver
// freed all it allocated under it.
constexpr ULONG kPoolTag = plat::kernel::PoolTag("VTXN");
// Raw registry path of the Ristel service: the RECOVER load guard sits directly under it and the
// per-board keys under its Parameters subkey.
const std::u16string kRistelKey = u"SYSTEM\\CurrentControlSet\\Services\\Ristel";

// Both kernel modules are driven through the service control manager against a fresh simulated
// machine; each test loads its own machine description and chooses whether services start before
// or after its boards arrive.
class RistelEndToEndTest : public plat::kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        // The kernel base comes first so the service manager, registry and object namespace exist
        // before the machine and services are created.
        KernelTest::SetUp();
        machine_ = std::make_unique<sim::machine::Machine>();
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
        // Both modules are installed as demand-start kernel drivers but not started here, so every
        // test controls the start order itself.
        ristel_ = Install(u"Ristel", RISTEL_MODULE);
        tavlon_ = Install(u"Tavlon", TAVLON_MODULE);
        ASSERT_NE(ristel_, nullptr);
        ASSERT_NE(tavlon_, nullptr);
    }
    void TearDown() override
    {
        // Tavlon is stopped before Ristel, as in the first test's last step; Stop passes over
        // services that are not running, so tests that stopped one already or never started it
        // also end cleanly.
        Stop(tavlon_);
        Stop(ristel_);
        CloseServiceHandle(tavlon_);
        CloseServiceHandle(ristel_);
        CloseServiceHandle(manager_);
        // The machine is destroyed only after both services are stopped and their handles closed,
        // and before the kernel base is torn down.
        machine_.reset();
        KernelTest::TearDown();
    }
    // The module path is converted to UTF-16 for CreateServiceW and the service name doubles as
    // display name; a failure returns nullptr, which SetUp asserts against.
    SC_HANDLE Install(const char16_t* name, const char* module)
    {
        const std::u16string image = plat::Utf8ToUtf16(module);
        return CreateServiceW(manager_, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                              SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    // Only a running service gets the stop control, and the state must already read
    // SERVICE_STOPPED when ControlService returns, so a stop that only reaches a pending state
    // fails the test.
    void Stop(SC_HANDLE service)
    {
        SERVICE_STATUS status{};
        if (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING) {
            EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
            EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
        }
    }
    // Writes the board key the way the applet does, always in Ristel master mode; a non-empty
    // alias names the board's directory under \DosDevices\RISTEL, as step 3 of the first test
    // checks for Line1.
    void Declare(DWORD board, DWORD typeId, const std::u16string& alias)
    {
        olvane::BoardRecord record = olvane::MakeBoardRecord(board, typeId, OPERATION_MODE_RISTEL_MASTER);
        record.symbolicLinkName = alias;
        ASSERT_TRUE(olvane::testing::DeclareBoard(record));
    }
    // Without a driver argument the status is read as the V6 driver (Ristel) reports it;
    // Driver::V5 reads the Tavlon side of the same board number.
    std::optional<DWORD> Status(DWORD board, Driver driver = Driver::V6)
    {
        return olvane::testing::BoardStatus(board, driver);
    }
    // Waits until the simulated kernel has no queued work, so arrival, removal and interrupt
    // handling triggered by the previous step are complete before anything is checked.
    void Settle() { ASSERT_TRUE(plat::kernel::WaitForIdle()); }
    // Polls the condition and then also waits for idle, so work set off by the condition's own I/O
    // finishes before the next step; if the condition never holds, no idle wait is made and false
    // is returned.
    bool WaitFor(const std::function<bool()>& condition) { return Eventually(condition) && plat::kernel::WaitForIdle(); }
    // The record is zeroed first, so when the control call fails the returned record still holds
    // zeros and the caller's field checks fail instead of reading leftover bytes.
    v6_device_configuration Configuration(HANDLE device)
    {
        v6_device_configuration record{};
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(device, IOCTL_KOLMA_GET_V6_DEVICE_CONFIGURATION, nullptr, 0, &record,
                                    sizeof(record), &bytes, nullptr))
            << GetLastError();
        // The driver must fill the whole record; a shorter byte count means the output layout no
        // longer matches v6_device_configuration.
        EXPECT_EQ(bytes, sizeof(record));
        return record;
    }
    // The hold value travels as a two-byte input buffer; step 5 of the first test shows 1 putting
    // the channel into reset and 0 releasing it. The raw BOOL is returned so callers can print
    // GetLastError.
    BOOL Reset(HANDLE device, USHORT hold)
    {
        DWORD bytes = 0;
        return DeviceIoControl(device, IOCTL_KOLMA_RESET_BOARD, &hold, sizeof(hold), nullptr, 0, &bytes, nullptr);
    }

    // Owned by the fixture and kept alive across unplugs, so references to its boards stay valid
    // until TearDown.
    std::unique_ptr<sim::machine::Machine> machine_;
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE ristel_ = nullptr;
    SC_HANDLE tavlon_ = nullptr;
};

// A full board life cycle: keys written, both drivers started, a dual-channel board plugged in,
// used through the V6 interfaces and interrupts, then removed and both drivers stopped.
TEST_F(RistelEndToEndTest, SharedMemoryBoardArrivesRunsAndLeaves)
{
    // 1. The keys as the applet writes them, and one it does not know.
    Declare(2, TYPE_KOLMAPRO_PCI, u"");
    // Key 5 has an alias, key 2 none; both end up on the same two-channel board, one key per
    // channel.
    Declare(5, TYPE_KOLMAPRO_PCI, u"Line1");
    // A key whose Type cannot be parsed still has to be answered with "not found" rather than
    // being skipped or stopping the load.
    plat::testing::rawreg::SetString(kRistelKey + u"\\Parameters\\7", u"Type", u"gibberish");

    // 2. Both drivers load; every V6 key says "not found" until its board arrives.
    ASSERT_TRUE(StartServiceW(ristel_, 0, nullptr)) << GetLastError();
    // Ristel starts first here; the next test starts Tavlon first to show the order does not
    // matter.
    ASSERT_TRUE(StartServiceW(tavlon_, 0, nullptr)) << GetLastError();
    for (DWORD board : {2u, 5u, 7u})
        EXPECT_EQ(Status(board), BOARD_STATUS_NOT_FOUND) << board;
    // A successful start leaves the load guard at 0, so the following start is not refused.
    EXPECT_EQ(plat::testing::rawreg::Dword(kRistelKey, u"RECOVER"), 0u);

    // 3. A dual-channel PRO-PCI board arrives: both drivers see it; the V6
    //    driver runs it, the V5 driver creates its forwarding devices.
    ASSERT_TRUE(machine_->Load("pro-pci channels=2 mode=1 serial=4711"));
    // The simulated PnP hardware driver has to run before the board is plugged in, or the arrival
    // would never reach either module.
    ASSERT_EQ(machine_->StartOutsideDrivers(), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugInAll(), STATUS_SUCCESS);
    Settle();
    // The machine keeps owning the board after the unplug in step 7, so this reference is still
    // used there to check the reset bits.
    sim::boards::Board& board = machine_->Board(0);
    EXPECT_EQ(Status(2), BOARD_STATUS_OK);
    EXPECT_EQ(Status(5), BOARD_STATUS_OK);
    // The same board number is also live on the V5 side, where Tavlon made its forwarding devices
    // under \Device\PROFIBUS.
    EXPECT_EQ(Status(2, Driver::V5), BOARD_STATUS_OK);
    EXPECT_TRUE(ObjectExists(u"\\Device\\RISTEL\\Board2\\Pb0\\Service"));
    EXPECT_TRUE(ObjectExists(u"\\DosDevices\\RISTEL\\Line1\\Event"));
    EXPECT_TRUE(ObjectExists(u"\\Device\\PROFIBUS\\Board2\\Board"));
    EXPECT_FALSE(board.Channel(0).InReset());
    EXPECT_FALSE(board.Channel(1).InReset());

    // 4. The applet's probe: configuration, serial number, board information.
    HANDLE device = CreateFileW(u"\\\\.\\global\\ristel\\board2\\board", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(olvane::testing::OpenDeviceCounter(Driver::V6), 1u);
    const v6_device_configuration config = Configuration(device);
    EXPECT_EQ(config.HardwareType, V6_HW_PRO_PCI);
    EXPECT_EQ(config.BoardMode, 1u);
    EXPECT_EQ(config.SerialDeviceNumber, 4711u);
    // Key 2 reports PciChannel 0 and key 5, opened next, reports PciChannel 1, so the two keys
    // split the board's two channels.
    EXPECT_EQ(config.PciChannel, 0u);
    HANDLE other = CreateFileW(u"\\\\.\\global\\ristel\\board5\\board", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(Configuration(other).PciChannel, 1u);
    // This second handle is closed before the counter is checked again, so the count of 0 after
    // step 5 covers both opens.
    EXPECT_TRUE(CloseHandle(other));
    ULONG serial = 0;
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KOLMA_GET_SERIAL_NUMBER, nullptr, 0, &serial, sizeof(serial), &bytes,
                                nullptr));
    EXPECT_EQ(serial, 4711u);
    v6_board_info info{};
    ASSERT_TRUE(
        DeviceIoControl(device, IOCTL_KOLMA_GET_BOARD_INFO, nullptr, 0, &info, sizeof(info), &bytes, nullptr));
    EXPECT_EQ(bytes, sizeof(info));
    // The board information text is read as a NUL-terminated string and must match the firmware's
    // version text exactly.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.Text)), "Ristel 6.00 DP/FDL");

    // 5. Key 2 drives hardware channel 1: its run bit follows the reset.
    ASSERT_TRUE(Reset(device, 1)) << GetLastError();
    // Holding reset through key 2 stops simulated channel 1 while channel 0 keeps running, so
    // PciChannel 0 of key 2 maps to hardware channel 1 on this board.
    EXPECT_TRUE(board.Channel(1).InReset());
    EXPECT_FALSE(board.Channel(0).InReset());
    ASSERT_TRUE(Reset(device, 0)) << GetLastError();
    EXPECT_FALSE(board.Channel(1).InReset());
    EXPECT_TRUE(CloseHandle(device));
    EXPECT_EQ(olvane::testing::OpenDeviceCounter(Driver::V6), 0u);

    // 6. An interrupt with the signature is claimed and its word cleared; a
    //    line raised without it is not claimed.
    board.Channel(0).RaiseInterrupt(sharedmem::SIGNATURE);
    ASSERT_TRUE(WaitFor([&] { return board.Channel(0).PendingInterrupts() == 0; }));
    EXPECT_EQ(board.Channel(0).Dpram().Read16(sharedmem::PRO_SIGNATURE_OFFSET), 0);
    EXPECT_FALSE(board.LineAsserted());
    EXPECT_FALSE(plat::kernel::LogContains("no service routine claims it"));
    // The line is raised directly, with no signature written, so the driver's routine declines it
    // and the kernel logs that no routine claimed it.
    plat::kernel::sim::SetInterruptLevel(board.Resources().vector, true);
    Settle();
    // The level is lowered again so the line does not stay asserted for the removal below.
    plat::kernel::sim::SetInterruptLevel(board.Resources().vector, false);
    EXPECT_TRUE(plat::kernel::LogContains("no service routine claims it"));

    // 7. The board leaves: its keys say so, its objects are gone.
    ASSERT_EQ(machine_->Unplug(0), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(Status(2), BOARD_STATUS_NOT_FOUND);
    EXPECT_EQ(Status(5), BOARD_STATUS_NOT_FOUND);
    EXPECT_TRUE(plat::kernel::ListDirectory(u"\\Device\\RISTEL").empty()) << plat::kernel::DumpNamespace();
    EXPECT_TRUE(plat::kernel::ListDirectory(u"\\DosDevices\\RISTEL").empty()) << plat::kernel::DumpNamespace();
    // Removal puts both channels back into reset, the same state an unload leaves behind.
    EXPECT_TRUE(board.Channel(0).InReset());
    EXPECT_TRUE(board.Channel(1).InReset());

    // 8. Both drivers stop and leave no pool behind.
    Stop(tavlon_);
    Stop(ristel_);
    EXPECT_FALSE(ObjectExists(u"\\Device\\RISTEL"));
    EXPECT_EQ(plat::kernel::PoolUsageOfTag(kPoolTag).allocations, 0u);
    // Beyond the pool count, the kernel must record no problems during either module's unload.
    EXPECT_TRUE(plat::kernel::UnloadProblems().empty());
}

// The board is plugged in before either service starts and Tavlon starts first, so both modules
// must find a board that already exists when they load.
TEST_F(RistelEndToEndTest, EachDriverKeepsItsOwnState)
{
    // Same shared modules, built twice: each driver its own load guard,
    // counter and root, and each its own board of the same number.
    Declare(0, TYPE_KOLMAPRO_PC104, u"");
    ASSERT_TRUE(machine_->Load("pro-pc104 mode=1"));
    ASSERT_EQ(machine_->StartOutsideDrivers(), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugInAll(), STATUS_SUCCESS);
    ASSERT_TRUE(StartServiceW(tavlon_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(StartServiceW(ristel_, 0, nullptr)) << GetLastError();
    Settle();
    // Each module keeps its own load guard value: RECOVER under the Ristel key, ZODER under the
    // Tavlon key, and no ZODER under the Ristel key.
    EXPECT_EQ(plat::testing::rawreg::Dword(kRistelKey, u"RECOVER"), 0u);
    EXPECT_EQ(plat::testing::rawreg::Dword(u"SYSTEM\\CurrentControlSet\\Services\\Tavlon", u"ZODER"), 0u);
    EXPECT_FALSE(plat::testing::rawreg::Dword(kRistelKey, u"ZODER").has_value());
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    EXPECT_EQ(Status(0, Driver::V5), BOARD_STATUS_OK);
    HANDLE v6 = CreateFileW(u"\\\\.\\global\\ristel\\board0\\board", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
    ASSERT_NE(v6, INVALID_HANDLE_VALUE) << GetLastError();
    // Opening the Ristel device raises only the V6 counter; the V5 counter stays at 0, so the two
    // drivers do not share the counter.
    EXPECT_EQ(olvane::testing::OpenDeviceCounter(Driver::V6), 1u);
    EXPECT_EQ(olvane::testing::OpenDeviceCounter(Driver::V5), 0u);
    EXPECT_EQ(Configuration(v6).HardwareType, V6_HW_PRO_PC104);
    EXPECT_TRUE(CloseHandle(v6));
    // One driver stops, the other keeps serving its board.
    Stop(tavlon_);
    // Stopping Tavlon removes only its own Board0 objects; Ristel's Board0 device of the same
    // number keeps existing.
    EXPECT_FALSE(ObjectExists(u"\\Device\\PROFIBUS\\Board0"));
    EXPECT_TRUE(ObjectExists(u"\\Device\\RISTEL\\Board0\\Board"));
    Stop(ristel_);
    EXPECT_EQ(plat::kernel::PoolUsageOfTag(kPoolTag).allocations, 0u);
}

// Firmware in the installation newer than the board's flashed one is downloaded on the first
// arrival and not again when the board comes back.
TEST_F(RistelEndToEndTest, ProBoardGetsTheInstalledFirmwareOnce)
{
    // The installation's firmware is newer than what the board was delivered with.
    namespace fw = sim::firmware;
    // The image is built at the full flash image size and carries a version text newer than the
    // one the board is loaded with below.
    fw::WriteFirmwareFile("ristelpro.bin", fw::BuildProFlashImage("Ristel 6.01 DP/FDL", fw::kFlashImageSize));
    // The registry value names the firmware file the driver is expected to read for PRO-PCI
    // boards.
    plat::testing::rawreg::SetString(u"SOFTWARE\\Corvane\\PROFIBUS\\RTS\\KolmaProPci", u"DPMFirmware", u"ristelpro.bin");
    Declare(0, TYPE_KOLMAPRO_PCI, u"");
    ASSERT_TRUE(machine_->Load("pro-pci mode=1 firmware=\"Ristel 6.00 DP/FDL\""));
    ASSERT_EQ(machine_->StartOutsideDrivers(), STATUS_SUCCESS);
    // Ristel runs before the board arrives, so the download happens during its arrival handling.
    ASSERT_TRUE(StartServiceW(ristel_, 0, nullptr)) << GetLastError();
    ASSERT_EQ(machine_->PlugInAll(), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    sim::boards::ProFlash& flash = *machine_->Board(0).Channel(0).Flash();
    // The flash's chunk list records the image written during arrival; the count is the one this
    // image size produces in the simulation.
    EXPECT_EQ(flash.Chunks().size(), 112u);

    HANDLE device = CreateFileW(u"\\\\.\\global\\ristel\\board0\\board", GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    v6_board_info info{};
    DWORD bytes = 0;
    ASSERT_TRUE(
        DeviceIoControl(device, IOCTL_KOLMA_GET_BOARD_INFO, nullptr, 0, &info, sizeof(info), &bytes, nullptr));
    // The board now reports the newer version, so it runs the downloaded image and not the one it
    // was delivered with.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.Text)), "Ristel 6.01 DP/FDL");
    EXPECT_TRUE(CloseHandle(device));

    // The board arrives again: nothing to download.
    const size_t commands = flash.History().size();
    ASSERT_EQ(machine_->Unplug(0), STATUS_SUCCESS);
    ASSERT_EQ(machine_->PlugIn(0), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(flash.History().size(), commands);
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
}

// The channel's service path through the module: the firmware answers a
// DPV1 read of a slave on the segment and a slave diagnosis; the last handle
// closes the channel.
TEST_F(RistelEndToEndTest, ServicesThroughTheChannelDevices)
{
    // The segment holds one DPV1 slave at address 5 with ident 0x1234, one configuration byte and
    // one object whose data is A1 A2.
    auto bus = std::make_shared<sim::segment::Segment>();
    sim::segment::StationConfig slave;
    slave.address = 5;
    slave.ident = 0x1234;
    slave.config = {0x13};
    slave.dpv1 = true;
    slave.objects.push_back(sim::segment::Dpv1Object{1, 2, {0xA1, 0xA2}});
    ASSERT_TRUE(bus->AddStation(slave));
    Declare(0, TYPE_KOLMAPRO_PCI, u"");
    ASSERT_TRUE(machine_->Load("pro-pci mode=1"));
    sim::boards::ProtocolFirmware& firmware = *machine_->Board(0).Channel(0).Protocol();
    // The segment is handed to the channel's firmware before the drivers start, so the firmware
    // serves it from its first run.
    firmware.Update([&](sim::boards::ProtocolFirmwareSpec& s) { s.segment = bus; });
    ASSERT_EQ(machine_->StartOutsideDrivers(), STATUS_SUCCESS);
    ASSERT_TRUE(StartServiceW(ristel_, 0, nullptr)) << GetLastError();
    ASSERT_EQ(machine_->PlugInAll(), STATUS_SUCCESS);
    Settle();

    HANDLE service = CreateFileW(u"\\\\.\\global\\ristel\\board0\\pb0\\service", GENERIC_READ | GENERIC_WRITE, 0,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(service, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE event = CreateFileW(u"\\\\.\\global\\ristel\\board0\\pb0\\event", GENERIC_READ | GENERIC_WRITE, 0,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(event, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD bytes = 0;
    // Before the channel is open a write is refused with "channel not in use".
    const std::vector<UCHAR> early = Encode(Request(CLIENT_ID_FMB, v6::kFmb48, 0, {}));
    EXPECT_FALSE(WriteFile(service, early.data(), DWORD(early.size()), &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(VeskStatus(VESK_ERR_CHANNEL_NOT_IN_USE)));
    // Opening the channel through the Event device is what lets the Service device accept writes.
    v6_channel_open open{1, 1};
    ASSERT_TRUE(DeviceIoControl(event, IOCTL_KOLMA_OPEN_CHANNEL, &open, sizeof open, nullptr, 0, &bytes, nullptr))
        << GetLastError();
    ULONG pending = 100;
    ASSERT_TRUE(DeviceIoControl(service, IOCTL_KOLMA_SET_PENDING_READ, &pending, sizeof pending, nullptr, 0, &bytes,
                                nullptr));

    // Each service: the write ends when the firmware took it, the read
    // returns its confirmation.
    auto call = [&](const ServiceEntry& request) {
        const std::vector<UCHAR> out = Encode(request);
        DWORD n = 0;
        EXPECT_TRUE(WriteFile(service, out.data(), DWORD(out.size()), &n, nullptr)) << GetLastError();
        EXPECT_EQ(n, out.size());
        std::vector<UCHAR> in(sizeof(v6_service_read_block));
        EXPECT_TRUE(ReadFile(service, in.data(), DWORD(in.size()), &n, nullptr)) << GetLastError();
        EXPECT_EQ(n, in.size());
        const std::vector<ServiceEntry> entries = Entries(in);
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? ServiceEntry{} : entries.front();
    };
    // Bus parameters go first; the DP services below are sent only after the master has them.
    EXPECT_EQ(call(Request(CLIENT_ID_FMB, v6::kFmbBusParameters, 0, sim::boards::V6MasterBusParameters(1))).header.Result,
              0u);
    // A 14-byte initiate block whose first byte names station 5.
    std::vector<UCHAR> initiate(14, 0);
    initiate[0] = 5;
    EXPECT_EQ(call(Request(CLIENT_ID_DPV2, v6::kDpInitiate, 1, initiate, 2)).header.Result, 0u);
    const ServiceEntry read = call(Request(CLIENT_ID_DPV2, v6::kDpRead, 1, {5, 2, 1, 2}, 2));
    EXPECT_EQ(read.header.Result, 0u);
    // The confirmation echoes the four request bytes and appends the object's data A1 A2 from the
    // segment.
    EXPECT_EQ(read.data, (std::vector<UCHAR>{5, 2, 1, 2, 0xA1, 0xA2}));
    const ServiceEntry diag = call(Request(CLIENT_ID_DPV2, v6::kDpSlaveDiagnosis, 0, {5, 0}, 5 * 256 + 3));
    EXPECT_EQ(diag.header.Result, 0u);
    ASSERT_GE(diag.data.size(), 8u);
    // Bytes 6 and 7 of the diagnosis carry the slave's ident 0x1234, high byte first: 0x12 then
    // 0x34.
    EXPECT_EQ(diag.data[6], 0x12);
    EXPECT_EQ(diag.data[7], 0x34);

    // The last handle closes the channel: the firmware is told.
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(service));
    Settle();
    EXPECT_FALSE(firmware.Status().running);
    EXPECT_EQ(firmware.Status().signals.back(), protocolmem::SIGNAL_CLOSE);
    Stop(ristel_);
    EXPECT_EQ(plat::kernel::PoolUsageOfTag(kPoolTag).allocations, 0u);
    EXPECT_TRUE(plat::kernel::UnloadProblems().empty());
}

// A DP master cycle through the channel devices: the channel opened in mode
// 0, an event wait completed by the operation-mode change, the slave table
// published, inputs read and outputs written by byte offset while the
// firmware exchanges them with the slave on the segment, and outputs held
// back by a busy semaphore flushed when it frees.
TEST_F(RistelEndToEndTest, ProcessDataThroughTheDataDevice)
{
    namespace pm = protocolmem;
    auto bus = std::make_shared<sim::segment::Segment>();
    // Station 5 with ident 0x1234, 8 input bytes and 5 output bytes, matching the slave table
    // published in step 3.
    ASSERT_TRUE(bus->AddStation(sim::segment::MakeDpSlave(5, 0x1234, 8, 5)));
    const sim::segment::Bytes inputs{1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(bus->SetInputs(5, inputs));
    Declare(0, TYPE_KOLMAPRO_PCI, u"");
    ASSERT_TRUE(machine_->Load("pro-pci mode=1"));
    // Channel 0's controller gives direct access to its DPRAM for the host image checks below.
    sim::boards::Controller& board = machine_->Board(0).Channel(0);
    sim::boards::ProtocolFirmware& firmware = *board.Protocol();
    firmware.Update([&](sim::boards::ProtocolFirmwareSpec& s) { s.segment = bus; });
    ASSERT_EQ(machine_->StartOutsideDrivers(), STATUS_SUCCESS);
    ASSERT_TRUE(StartServiceW(ristel_, 0, nullptr)) << GetLastError();
    ASSERT_EQ(machine_->PlugInAll(), STATUS_SUCCESS);
    Settle();

    const DWORD readWrite = GENERIC_READ | GENERIC_WRITE;
    HANDLE service = CreateFileW(u"\\\\.\\global\\ristel\\board0\\pb0\\service", readWrite, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    // Event and Data are opened overlapped because waits and transfers on them may pend; Service
    // stays synchronous.
    HANDLE event = CreateFileW(u"\\\\.\\global\\ristel\\board0\\pb0\\event", readWrite, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    HANDLE data = CreateFileW(u"\\\\.\\global\\ristel\\board0\\pb0\\data", readWrite, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(service, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_NE(event, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_NE(data, INVALID_HANDLE_VALUE) << GetLastError();
    // Starts an overlapped control call, counts ERROR_IO_PENDING as started and then blocks on its
    // result, so the helper works whether the driver completes at once or pends.
    auto control = [&](HANDLE h, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength) {
        OVERLAPPED o{};
        DWORD n = 0;
        if (!DeviceIoControl(h, code, const_cast<void*>(in), inLength, out, outLength, &n, &o) &&
            GetLastError() != ERROR_IO_PENDING)
            return false;
        return bool(GetOverlappedResult(h, &o, &n, TRUE));
    };
    // The byte offset goes in OVERLAPPED.Offset; the transferred count is returned, or DWORD(-1)
    // on failure, which never equals a count the steps expect.
    auto transfer = [&](bool write, DWORD offset, void* buffer, DWORD length) -> DWORD {
        OVERLAPPED o{};
        o.Offset = offset;
        DWORD n = 0;
        const BOOL started = write ? WriteFile(data, buffer, length, &n, &o) : ReadFile(data, buffer, length, &n, &o);
        if (!started && GetLastError() != ERROR_IO_PENDING)
            return DWORD(-1);
        return GetOverlappedResult(data, &o, &n, TRUE) ? n : DWORD(-1);
    };
    // Reads the host process image straight from DPRAM at PROCESS_IMAGE plus the offset, bypassing
    // the driver, to see what it wrote.
    auto image = [&](size_t offset, size_t length) {
        std::vector<UCHAR> bytes(length);
        board.Dpram().ReadBytes(pm::PROCESS_IMAGE + offset, bytes.data(), length);
        return bytes;
    };

    // 1. Mode 0 with the V5 flag: masks 510 and 0xFFFA.
    const v6_channel_open open{0, 1};
    ASSERT_TRUE(control(event, IOCTL_KOLMA_OPEN_CHANNEL, &open, sizeof open, nullptr, 0)) << GetLastError();
    ASSERT_TRUE(WaitFor([&] { return firmware.Status().eventMask == 510u; }));
    EXPECT_EQ(board.Dpram().Read16(pm::DATA_MASK), 0xFFFAu);
    // The master on the bus (FMB 19), as the forwarding layer does first.
    const std::vector<UCHAR> busParameters =
        Encode(Request(CLIENT_ID_FMB, v6::kFmbBusParameters, 0, sim::boards::V6MasterBusParameters(1)));
    DWORD bytes = 0;
    ASSERT_TRUE(WriteFile(service, busParameters.data(), DWORD(busParameters.size()), &bytes, nullptr));
    std::vector<UCHAR> block(sizeof(v6_service_read_block));
    // The Service read is retried until it succeeds, because the confirmation arrives only after
    // the firmware has processed the request.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(service, block.data(), DWORD(block.size()), &bytes, nullptr); }));

    // 2. A pending event wait ends with the operation-mode event.
    const ULONG pendingRead = 1;
    ASSERT_TRUE(control(event, IOCTL_KOLMA_SET_PENDING_READ, &pendingRead, sizeof pendingRead, nullptr, 0));
    v6_event_record record{};
    OVERLAPPED wait{};
    // The wait is expected to pend, not complete: no event has happened yet.
    EXPECT_FALSE(DeviceIoControl(event, IOCTL_KOLMA_WAIT_EVENT, nullptr, 0, &record, sizeof record, &bytes, &wait));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    const ULONG operate = 3;
    // Switching to operation mode 3 is the event that completes the pending wait with a full
    // record.
    ASSERT_TRUE(control(event, IOCTL_KOLMA_SET_OPERATION_MODE, &operate, sizeof operate, nullptr, 0));
    ASSERT_TRUE(GetOverlappedResult(event, &wait, &bytes, TRUE)) << GetLastError();
    EXPECT_EQ(bytes, V6_EVENT_RECORD_SIZE);
    EXPECT_EQ(record.ResultBits, V6_EVENT_OPERATION_MODE);
    EXPECT_EQ(record.OperationMode, 3u);
    EXPECT_EQ(record.StateCode, 0u);

    // 3. The slave table: station 5 with 8 inputs and 5 outputs.
    ASSERT_TRUE(firmware.PublishSlaves({sim::boards::ProtocolSlave{5, 8, 5}}));
    // The firmware chose where slave 5's outputs lie in the process image; the image checks below
    // use that offset.
    const ULONG outputOffset = *firmware.Slaves().front().outputOffset;
    // Polled until the data info flags new inputs, so the reads below find the slave already
    // mapped.
    ASSERT_TRUE(WaitFor([&] {
        v6_data_info info{};
        return control(data, IOCTL_KOLMA_GET_DATA_INFO, nullptr, 0, &info, sizeof info) && (info.NewInputs[0] & 0x20);
    }));

    // 4. Inputs by byte offset, following the slave; outputs reach it.
    std::vector<UCHAR> in(100);
    // Asking for 100 bytes at 0x0500 returns only 8, the slave's input length.
    ASSERT_EQ(transfer(false, 0x0500, in.data(), DWORD(in.size())), 8u);
    EXPECT_EQ(std::vector<UCHAR>(in.begin(), in.begin() + 8), inputs);
    const sim::segment::Bytes changed{9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_TRUE(bus->SetInputs(5, changed));
    // New inputs on the segment show up only after a firmware exchange cycle, so the read is
    // polled.
    ASSERT_TRUE(WaitFor([&] {
        return transfer(false, 0x0500, in.data(), 8) == 8u && std::vector<UCHAR>(in.begin(), in.begin() + 8) == changed;
    }));
    std::vector<UCHAR> out{0xA1, 0xA2, 0xA3, 0xA4};
    // Four bytes at 0x8501 land in bytes 1 to 4 of the slave's 5-byte output area; byte 0 keeps
    // its 0, as 0x8500 is output byte 0 in step 5.
    ASSERT_EQ(transfer(true, 0x8501, out.data(), DWORD(out.size())), 4u);
    EXPECT_EQ(image(outputOffset, 5), (std::vector<UCHAR>{0, 0xA1, 0xA2, 0xA3, 0xA4}));
    ASSERT_TRUE(WaitFor([&] { return bus->Snapshot(5)->outputs == sim::segment::Bytes{0, 0xA1, 0xA2, 0xA3, 0xA4}; }));

    // 5. Outputs held back by the firmware's semaphore wait in the host
    // image; the mask loses 0x100 until the firmware's output update.
    ASSERT_TRUE(firmware.HoldHalf(5, sim::boards::SemaphoreHalf::Outputs));
    std::vector<UCHAR> held{0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    ASSERT_EQ(transfer(true, 0x8500, held.data(), DWORD(held.size())), 5u);
    // Bit 0x100 leaves the mask while outputs wait: 510 & ~0x100 is 254.
    ASSERT_TRUE(WaitFor([&] { return firmware.Status().eventMask == (510u & ~0x100u); }));
    EXPECT_EQ(bus->Snapshot(5)->outputs, (sim::segment::Bytes{0, 0xA1, 0xA2, 0xA3, 0xA4}));
    // Releasing the half lets the held outputs reach the slave and restores the full mask of 510.
    ASSERT_TRUE(firmware.ReleaseHalf(5, sim::boards::SemaphoreHalf::Outputs));
    ASSERT_TRUE(WaitFor([&] { return bus->Snapshot(5)->outputs == sim::segment::Bytes(held.begin(), held.end()); }));
    ASSERT_TRUE(WaitFor([&] { return firmware.Status().eventMask == 510u; }));

    // All three channel handles are closed before the firmware state is checked, so the channel is
    // closed and the firmware no longer runs.
    EXPECT_TRUE(CloseHandle(data));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(service));
    Settle();
    EXPECT_FALSE(firmware.Status().running);
    Stop(ristel_);
    EXPECT_EQ(plat::kernel::PoolUsageOfTag(kPoolTag).allocations, 0u);
    EXPECT_TRUE(plat::kernel::UnloadProblems().empty());
}

} // namespace
