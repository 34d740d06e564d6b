// Arrivals of different families come on different threads at once; the
// arrival mutex makes them take keys one after the other.
#include "Drivers/HardwareDriver/tests/TavlonFixture.h"

#include "ControlPanel/testing/BoardFixture.h"
#include "Platform/Base/Clock.h"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

namespace tavlon::testing {
namespace {

class ConcurrentArrivalTest : public TavlonTest {};

TEST_F(ConcurrentArrivalTest, BoardsArrivingAtOnceTakeDistinctKeys)
{
    // Key 0 can be claimed by any of the four boards; keys 1 to 4 by one each.
    olvane::BoardRecord generic = olvane::MakeBoardRecord(0, TYPE_KOLMA_GEN_PNP_CARD, OPERATION_MODE_SCAN);
    generic.symbolicLinkName.clear();
    ASSERT_TRUE(olvane::testing::DeclareBoard(generic));
    Declare(1, TYPE_KOLMAPRO_PCI, OPERATION_MODE_DP_MASTER);
    Declare(2, TYPE_KOLMAPRO_PC104, OPERATION_MODE_DP_MASTER);
    Declare(3, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    Declare(4, TYPE_KOLMACARD_2, OPERATION_MODE_DP_FMS_MASTER);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    Machine("pro-pci serial=1 unplugged\npro-pc104 serial=2 unplugged\npci serial=3 unplugged\n"
            "pccard serial=4 unplugged");

    std::barrier start(4);
    std::vector<plat::clock::Thread> threads;
    for (size_t i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            EXPECT_EQ(TheMachine().PlugIn(i), STATUS_SUCCESS);
        });
    for (auto& t : threads)
        t.join();
    Settle();

    // Four boards on four distinct keys: the generic key went to whichever
    // board came first, whose own key stays free.
    std::set<ULONG> types;
    for (ULONG n = 0; n < 5; ++n) {
        SCOPED_TRACE(n);
        if (CtrlExt* board = Board(n)) {
            types.insert(board->Config.BoardType);
            EXPECT_EQ(BoardDword(n, BoardValue::TypeId), board->Config.BoardType);
            EXPECT_EQ(Status(n), BOARD_STATUS_OK);
        }
    }
    EXPECT_EQ(types, (std::set<ULONG>{TYPE_KOLMAPRO_PCI, TYPE_KOLMAPRO_PC104, TYPE_KOLMAPCI, TYPE_KOLMACARD_2}));
    EXPECT_NE(Board(0), nullptr);
}

} // namespace
} // namespace tavlon::testing
