// The demo's machine set up with a board in mode 1: the V6 driver runs the
// board beside the V5 driver, both loaded through the service control
// manager.
#include "Tools/DemoMachine/DemoMachine.h"

#include "Include/V6Interface.h"
#include "Platform/Base/LastError.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Testing/TestNames.h"
#include "Platform/Win32/DeviceIo.h"

#include <gtest/gtest.h>

namespace {

class DemoMachineModeOneTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DemoMachineModeOneTest, PlacesTheBoardAndLoadsBothDrivers)
{
    demo::MachineOptions options;
    options.family = demo::FindFamily(GetParam());
    options.operationMode = OPERATION_MODE_RISTEL_MASTER;
    demo::DemoMachine machine(options);
    ASSERT_TRUE(machine.Start()) << machine.Error();
    HANDLE board = CreateFileW(u"\\\\.\\global\\ristel\\board0\\board", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
    ASSERT_NE(board, INVALID_HANDLE_VALUE) << GetLastError();
    v6_device_configuration config{};
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(board, IOCTL_KOLMA_GET_V6_DEVICE_CONFIGURATION, nullptr, 0, &config, sizeof(config),
                                &bytes, nullptr));
    EXPECT_EQ(config.HardwareType, options.family->typeId);
    EXPECT_EQ(config.SerialDeviceNumber, 4711u);
    // The V6 driver brought the board's protocol firmware up to the installed one.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(config.BoardInfo.Text)), machine.FirmwareText());
    EXPECT_TRUE(CloseHandle(board));
    // The V5 driver has made its forwarding devices of the board.
    EXPECT_TRUE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS\\Board0\\Board"));
    EXPECT_TRUE(machine.Stop()) << machine.Error();
}

INSTANTIATE_TEST_SUITE_P(Families, DemoMachineModeOneTest, ::testing::Values("pro-pci", "pci", "usb"),
                         plat::testing::CaseName());

TEST(DemoMachineTest, RefusesModeOneForAFamilyWithoutTheProtocolFirmware)
{
    demo::MachineOptions options;
    options.family = demo::FindFamily("pccard");
    options.operationMode = OPERATION_MODE_RISTEL_MASTER;
    demo::DemoMachine machine(options);
    EXPECT_FALSE(machine.Start());
    EXPECT_EQ(machine.Error(), "choosing the board failed: a pccard board does not run in mode 1");
}

TEST(DemoMachineTest, RefusesTheUsbAdapterOutsideModeOne)
{
    demo::MachineOptions options;
    options.family = demo::FindFamily("usb");
    demo::DemoMachine machine(options);
    EXPECT_FALSE(machine.Start());
    EXPECT_EQ(machine.Error(), "choosing the board failed: a usb adapter runs only in mode 1");
}

} // namespace
