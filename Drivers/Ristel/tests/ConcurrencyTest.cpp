// Boards of three bus layers arriving and leaving at the same time: their
// arrival handlers run on different threads, each under its own layer's
// mutex, and every claim, Status and device must land on its own board.
#include "Drivers/Ristel/tests/RistelFixture.h"

#include <gtest/gtest.h>

namespace ristel::testing {
namespace {

using plat::kernel::ObjectExists;

class ConcurrentArrivalTest : public RistelTest {};

TEST_F(ConcurrentArrivalTest, ThreeLayersArriveAndLeaveTogether)
{
    struct Key {
        DWORD board;
        DWORD typeId;
        ULONG serial;
    };
    const Key keys[] = {{0, TYPE_KOLMAPCI, 101},   {1, TYPE_KOLMAPCI, 101},   {2, TYPE_KOLMAPRO_PCI, 102},
                        {3, TYPE_KOLMAPRO_PCI, 102}, {4, TYPE_KOLMAPRO_PC104, 103}};
    for (const Key& key : keys)
        Declare(key.board, key.typeId);
    ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
    Machine("pci channels=2 mode=1 serial=101; pro-pci channels=2 mode=1 serial=102; pro-pc104 mode=1 serial=103",
            false);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(TheMachine().PlugInAll(), STATUS_SUCCESS);
        Settle();
        for (const Key& key : keys) {
            EXPECT_EQ(Status(key.board), BOARD_STATUS_OK) << key.board;
            EXPECT_EQ(hw_table[key.board].HardwareType, key.typeId) << key.board;
            EXPECT_EQ(hw_table[key.board].Context.SerialDeviceNumber, key.serial) << key.board;
        }
        EXPECT_EQ(plat::kernel::ListDirectory(u"\\Device\\RISTEL").size(), 5u) << plat::kernel::DumpNamespace();
        for (size_t board = 0; board < TheMachine().BoardCount(); ++board)
            ASSERT_EQ(TheMachine().Unplug(board), STATUS_SUCCESS);
        Settle();
        for (const Key& key : keys)
            EXPECT_EQ(Status(key.board), BOARD_STATUS_NOT_FOUND) << key.board;
        EXPECT_TRUE(plat::kernel::ListDirectory(u"\\Device\\RISTEL").empty()) << plat::kernel::DumpNamespace();
    }
}

} // namespace
} // namespace ristel::testing
