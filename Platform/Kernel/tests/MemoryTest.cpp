// Mapping a simulated board's memory and register access with its hooks.
#include "Platform/Kernel/tests/Helpers.h"

namespace kerneltest {
namespace {

class MemoryTest : public plat::kernel::testing::KernelTest {};

TEST_F(MemoryTest, MappedRegistersReachTheBoardAtTheirWidth)
{
    auto window = sim::CreateMemoryWindow(0xD0000000, 0x200);
    ASSERT_TRUE(window);
    EXPECT_FALSE(sim::CreateMemoryWindow(0xD0000100, 0x10)) << "windows do not overlap";
    std::vector<std::tuple<size_t, unsigned, uint32_t>> writes;
    window->OnWrite(0x4C, 8, [&](size_t offset, unsigned width, uint32_t value) { writes.emplace_back(offset, width, value); });
    window->OnRead(0x68, 4, [](size_t, unsigned, uint32_t& value) {
        value = 1u << 27;
        return true;
    });

    PHYSICAL_ADDRESS physical;
    physical.QuadPart = 0xD0000040;
    auto* regs = static_cast<volatile UCHAR*>(MmMapIoSpace(physical, 0x40, MmNonCached));
    ASSERT_TRUE(regs);
    EXPECT_EQ(sim::MappingsOf(window), 1u);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(regs + 0x0C), 0x11223344);   // offset 0x4C
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(regs + 0x10), 0x5566);     // offset 0x50
    WRITE_REGISTER_UCHAR(regs + 0x20, 0x77);                                            // no hook there
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], std::make_tuple(size_t{0x4C}, 4u, 0x11223344u));
    EXPECT_EQ(writes[1], std::make_tuple(size_t{0x50}, 2u, 0x5566u));
    EXPECT_EQ(window->Read32(0x4C), 0x11223344u);
    EXPECT_EQ(window->Read8(0x60), 0x77);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(regs + 0x28)), 1u << 27);
    window->Write16(0x42, 0xABCD);
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(regs + 0x02)), 0xABCD);

    // Removal of the board leaves existing mappings usable; new ones fail.
    sim::RemoveMemoryWindow(window);
    EXPECT_EQ(MmMapIoSpace(physical, 0x40, MmNonCached), nullptr);
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(regs + 0x02)), 0xABCD);
    MmUnmapIoSpace(const_cast<UCHAR*>(regs), 0x40);
    EXPECT_EQ(sim::MappingsOf(window), 0u);
}

TEST_F(MemoryTest, UnknownAddressesAndPortsAreRefused)
{
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = 0xC0000000;
    EXPECT_EQ(MmMapIoSpace(physical, 0x1000, MmNonCached), nullptr);
    EXPECT_TRUE(LogContains("no board answers there"));
    EXPECT_EQ(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x300)), 0xFF);
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x300), 1);
    EXPECT_TRUE(LogContains("write of I/O port 0x300 refused"));
}

} // namespace
} // namespace kerneltest
