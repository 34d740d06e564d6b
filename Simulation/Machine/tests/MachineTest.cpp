// A machine set up from a description: resources given out so that the
// PnP hardware driver's records match what the kernel maps, boards plugged
// in and out through the outside drivers.
#include "Platform/Kernel/Control.h"
#include "Platform/Kernel/Kernel.h"
#include "Platform/Kernel/testing/KernelTest.h"
#include "Simulation/Drivers/Sulmek.h"
#include "Simulation/Machine/Machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using namespace sim::machine;
using sim::boards::Family;

namespace {

// The machine is destroyed in TearDown before KernelTest::TearDown runs, so it is gone before the
// kernel is reset.
class MachineTest : public plat::kernel::testing::KernelTest {
protected:
    void TearDown() override
    {
        machine_.reset();
        KernelTest::TearDown();
    }
    Machine& M() { return *machine_; }
    std::unique_ptr<Machine> machine_ = std::make_unique<Machine>();
};

TEST_F(MachineTest, ResourcesAreDistinctAndMapped)
{
    std::string error;
    // Six boards across the families. The last gives irq=11 itself, which board 2 is also given.
    ASSERT_TRUE(M().Load("pci channels=2\npro-pci channels=2\npro-pc104\npro-pcie\npccard\npci irq=11", &error))
        << error;
    ASSERT_EQ(M().BoardCount(), 6u);
    std::set<uint64_t> addresses;
    std::set<std::pair<ULONG, ULONG>> locations;
    for (size_t i = 0; i < M().BoardCount(); ++i) {
        const pnp_device_configuration c = M().Board(i).Configuration();
        for (uint64_t a : {c.CfgRegAddress, c.DprAddress0, c.DprAddress1}) {
            // Zero addresses are skipped, and so is the CfgRegAddress of a BoardType 4 record.
            if (a == 0 || (c.BoardType == 4 && a == c.CfgRegAddress))
                continue;
            EXPECT_TRUE(addresses.insert(a).second) << "board " << i << " address 0x" << std::hex << a;
            // The kernel maps what the record names.
            PHYSICAL_ADDRESS pa;
            pa.QuadPart = static_cast<LONGLONG>(a);
            // Mapping 16 bytes must succeed, so the kernel has a window at every address a record
            // names.
            PVOID p = MmMapIoSpace(pa, 16, MmNonCached);
            EXPECT_NE(p, nullptr) << "board " << i;
            if (p)
                MmUnmapIoSpace(p, 16);
        }
        if (c.BoardType != 4) {
            // Every board except BoardType 4 must have its own PCI bus/device pair.
            EXPECT_TRUE(locations.emplace(c.PciBus, c.PciDevice).second) << "board " << i;
        }
        // No serial= is given, so serials go out as 1001, 1002 and so on in line order.
        EXPECT_EQ(M().Board(i).Spec().serial, 1001u + i) << "serials are given out in order";
    }
    // Lines with an interrupt code of their own go first, one per board
    // unless the description shares one.
    EXPECT_EQ(M().Board(0).Configuration().InterruptVector, 5u);
    EXPECT_EQ(M().Board(1).Configuration().InterruptVector, 10u);
    EXPECT_EQ(M().Board(2).Configuration().InterruptVector, 11u);
    EXPECT_EQ(M().Board(3).Configuration().InterruptVector, 12u);
    EXPECT_EQ(M().Board(4).Configuration().InterruptVector, 15u);
    // Board 5's irq=11 equals board 2's given-out vector; the shared value is accepted.
    EXPECT_EQ(M().Board(5).Configuration().InterruptVector, 11u);
}

TEST_F(MachineTest, LoadIsAllOrNothing)
{
    ASSERT_TRUE(M().Load("pci serial=1"));
    std::string error;
    // The first board was given PCI bus 1 device 1. The clash is with an earlier Load, so the
    // message names no line.
    EXPECT_FALSE(M().Load("pro-pci bus=1 device=1", &error));
    EXPECT_EQ(error, "line 1: PCI bus 1 device 1 is taken");
    EXPECT_FALSE(M().Load("pci\npci colour=red", &error));
    EXPECT_EQ(M().BoardCount(), 1u);
    EXPECT_TRUE(M().Load("pci"));
    EXPECT_EQ(M().BoardCount(), 2u);
}

TEST_F(MachineTest, FileThatCannotBeReadIsNamed)
{
    std::string error;
    // The message is the path followed by ": cannot be read".
    EXPECT_FALSE(M().LoadFile("/nonexistent/machine.txt", &error));
    EXPECT_EQ(error, "/nonexistent/machine.txt: cannot be read");
}

TEST_F(MachineTest, PlugInPublishesTheBoardsRecord)
{
    ASSERT_TRUE(M().Load("pro-pci serial=9 channels=2\npccard unplugged\nusb serial=3"));
    ASSERT_EQ(M().StartOutsideDrivers(), STATUS_SUCCESS);
    EXPECT_EQ(M().StartOutsideDrivers(), STATUS_SUCCESS) << "drivers that run are left running";
    ASSERT_EQ(M().PlugInAll(), STATUS_SUCCESS);
    EXPECT_TRUE(M().PluggedIn(0));
    // PlugInAll skips a board declared unplugged.
    EXPECT_FALSE(M().PluggedIn(1)) << "declared unplugged";
    EXPECT_FALSE(M().UsbLinkName(0).empty());
    // The protocol driver is loaded by default, and its device object exists.
    EXPECT_TRUE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS\\Protocol"));

    // What the driver gets for the board's link name is the board's record.
    pnp_device_configuration got{};
    // The IOCTL sent through the link name must return a record byte-equal to
    // Board(0).Configuration().
    ASSERT_EQ(plat::kernel::testing::CallDriver(M().LinkName(0), IOCTL_KOLMA_PNP_GET_CONFIGURATION, nullptr, 0, &got,
                                                sizeof got),
              STATUS_SUCCESS);
    const pnp_device_configuration expected = M().Board(0).Configuration();
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0);
    EXPECT_EQ(got.BoardType, 256u);
    EXPECT_NE(got.DprAddress1, 0u);

    ASSERT_EQ(M().Unplug(0), STATUS_SUCCESS);
    EXPECT_TRUE(M().LinkName(0).empty());
    // PlugIn works on a board declared unplugged.
    ASSERT_EQ(M().PlugIn(1), STATUS_SUCCESS);
    EXPECT_FALSE(M().LinkName(1).empty());
}

TEST_F(MachineTest, UsbAdapterInModeOneIsServedByTheFunctionDriver)
{
    ASSERT_TRUE(M().Load("usb serial=3\nusb serial=8 mode=1 pro"));
    ASSERT_EQ(M().StartOutsideDrivers(), STATUS_SUCCESS);
    ASSERT_EQ(M().PlugInAll(), STATUS_SUCCESS);
    // A usb line without mode=1 gets no adapter.
    EXPECT_EQ(M().UsbAdapter(0), nullptr);
    ASSERT_NE(M().UsbAdapter(1), nullptr);
    EXPECT_FALSE(M().UsbAdapter(1)->BigEndian());
    // The adapter's serial is the serial part of its interface name.
    const std::u16string link = M().UsbLinkName(1);
    // PID_0820 is followed by the serial 8 between '#' marks.
    EXPECT_NE(link.find(u"&PID_0820#8#"), std::u16string::npos) << std::string(link.begin(), link.end());
    ASSERT_EQ(M().UnplugUsb(1), STATUS_SUCCESS);
    EXPECT_TRUE(M().UsbLinkName(1).empty());
}

TEST_F(MachineTest, WithoutProtocolDriver)
{
    ASSERT_TRUE(M().Load("pci"));
    ASSERT_EQ(M().StartOutsideDrivers(false), STATUS_SUCCESS);
    ASSERT_EQ(M().PlugInAll(), STATUS_SUCCESS);
    // With false, no protocol device object is created.
    EXPECT_FALSE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS\\Protocol"));
}

TEST_F(MachineTest, PlugInNeedsThePnpDriver)
{
    ASSERT_TRUE(M().Load("pci"));
    // Before StartOutsideDrivers, PlugIn fails with STATUS_NO_SUCH_DEVICE and the board stays
    // unplugged.
    EXPECT_EQ(M().PlugIn(0), STATUS_NO_SUCH_DEVICE);
    EXPECT_FALSE(M().PluggedIn(0));
}

} // namespace
