// Board deletion: handles that outlive their board, the count of boards in
// use, and requests inside a device routine while the board goes.
#include "Drivers/Ristel/tests/RistelFixture.h"

#include "Drivers/Ristel/SharedMemoryLayout.h"
#include "Platform/Base/Clock.h"
#include "Platform/Kernel/testing/CallLatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace ristel::testing {
namespace {

using plat::kernel::ObjectExists;

// Board opens with read and write access take both of the board's slots, so a second such open of
// the same board is refused as busy.
constexpr ACCESS_MASK kReadWrite = GENERIC_READ | GENERIC_WRITE;

class BoardDeletionTest : public RistelTest {
protected:
    // Both keys are declared before the driver loads, and the machine is assembled afterwards.
    // Machine board 0 (serial 31) appears as key 3 and board 1 (serial 32) as key 4, and both must
    // report OK before any test body runs.
    void SetUp() override
    {
        RistelTest::SetUp();
        Declare(3, TYPE_KOLMAPRO_PC104);
        Declare(4, TYPE_KOLMAPRO_PC104);
        ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
        Machine("pro-pc104 mode=1 serial=31; pro-pc104 mode=1 serial=32");
        ASSERT_EQ(Status(3), BOARD_STATUS_OK);
        ASSERT_EQ(Status(4), BOARD_STATUS_OK);
    }
    void Unplug(size_t board)
    {
        // The simulated machine must accept the change. Settle then lets the driver finish its
        // removal or arrival handling before the test looks at names, statuses or counts.
        ASSERT_EQ(TheMachine().Unplug(board), STATUS_SUCCESS);
        Settle();
    }
    void PlugIn(size_t board)
    {
        ASSERT_EQ(TheMachine().PlugIn(board), STATUS_SUCCESS);
        Settle();
    }
    // This read-only control has no input and a 4-byte output, which makes it a cheap probe of
    // whether a handle still reaches a live board.
    NTSTATUS Serial(PFILE_OBJECT file, ULONG* serial)
    {
        return Control(file, IOCTL_KOLMA_GET_SERIAL_NUMBER, nullptr, 0, serial, sizeof(*serial));
    }
};

TEST_F(BoardDeletionTest, HandlesThatOutliveTheirBoardAreRefusedAndCloseSafely)
{
    PFILE_OBJECT board = nullptr, service = nullptr;
    ASSERT_EQ(Open(BoardDeviceName(3), kReadWrite, &board), STATUS_SUCCESS);
    ASSERT_EQ(Open(u"RISTEL\\Board3\\Pb0\\Service", kReadWrite, &service), STATUS_SUCCESS);
    // The board device and the Service channel device of one board count as a single open board.
    EXPECT_EQ(OpenBoards(), 1u);

    Unplug(0);
    EXPECT_EQ(Status(3), BOARD_STATUS_NOT_FOUND);
    EXPECT_FALSE(ObjectExists(u"\\Device\\RISTEL\\Board3")) << plat::kernel::DumpNamespace();
    EXPECT_FALSE(ObjectExists(u"\\DosDevices\\RISTEL\\Board3"));
    // The count falls to zero at removal even though both handles are still open.
    EXPECT_EQ(OpenBoards(), 0u);
    ULONG serial = 0;
    EXPECT_EQ(Serial(board, &serial), STATUS_DEVICE_DOES_NOT_EXIST);
    UCHAR buffer[8];
    ULONG_PTR information = 0;
    EXPECT_EQ(plat::kernel::io::Read(service, buffer, sizeof(buffer), nullptr, {}, &information),
              STATUS_DEVICE_DOES_NOT_EXIST);

    // The board arrives again; the old handles' closes touch nothing of it.
    PlugIn(0);
    // The same name now leads to a new board, which the stale handles must not affect.
    PFILE_OBJECT fresh = nullptr;
    ASSERT_EQ(Open(BoardDeviceName(3), kReadWrite, &fresh), STATUS_SUCCESS);
    EXPECT_EQ(OpenBoards(), 1u);
    Close(board);
    Close(service);
    // Closing the two stale handles leaves the count at 1, because they belonged to the deleted
    // board and not to the new one.
    EXPECT_EQ(OpenBoards(), 1u);
    PFILE_OBJECT second = nullptr;
    // The fresh read-write handle still holds both slots, which shows the stale closes released
    // nothing of the new board.
    EXPECT_EQ(Open(BoardDeviceName(3), kReadWrite, &second), STATUS_DEVICE_BUSY);
    ASSERT_EQ(Serial(fresh, &serial), STATUS_SUCCESS);
    EXPECT_EQ(serial, 31u);
    Close(fresh);
    EXPECT_EQ(OpenBoards(), 0u);
}

// Unplugging key 4, which has no handles, must leave the count of 1 held by key 3.
TEST_F(BoardDeletionTest, DeletingABoardWithoutHandlesLeavesTheCountOfTheOthers)
{
    PFILE_OBJECT board = nullptr;
    ASSERT_EQ(Open(BoardDeviceName(3), kReadWrite, &board), STATUS_SUCCESS);
    EXPECT_EQ(OpenBoards(), 1u);
    Unplug(1);
    EXPECT_EQ(Status(4), BOARD_STATUS_NOT_FOUND);
    EXPECT_EQ(OpenBoards(), 1u);
    Close(board);
    EXPECT_EQ(OpenBoards(), 0u);
}

// Holds the controller reset of one register write until released.
class ResetLatch {
public:
    explicit ResetLatch(plat::kernel::sim::MemoryWindow& registers)
    {
        // The write hook watches the 4-byte control register. The first write after Arm that
        // clears RUN_BIT[0] blocks the writing thread in hold_ until Release, and exchange(false)
        // lets only one write per Arm be held.
        registers.OnWrite(sharedmem::REG_PRO_CONTROL, 4, [this](size_t, unsigned, uint32_t value) {
            if (!(value & sharedmem::RUN_BIT[0]) && armed_.exchange(false))
                hold_();
        });
    }
    void Arm() { armed_ = true; }
    bool Entered() { return latch_.Entered(); }
    void Release() { latch_.Release(); }

private:
    plat::kernel::testing::CallLatch latch_;
    // hold_ is built from latch_, so latch_ must stay declared before it.
    std::function<void()> hold_ = latch_.Hold();
    std::atomic<bool> armed_{false};
};

TEST_F(BoardDeletionTest, DeletionWaitsForARequestInsideTheRoutine)
{
    sim::boards::Board& simBoard = TheMachine().Board(0);
    ResetLatch latch(*simBoard.Registers());
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(Open(BoardDeviceName(3), kReadWrite, &file), STATUS_SUCCESS);
    // The extension is taken before the unplug so its remove lock can be watched during deletion.
    PDEVICE_EXTENSION extension = DeviceExtension(file->DeviceObject);

    latch.Arm();
    std::atomic<NTSTATUS> resetStatus{STATUS_PENDING};
    plat::clock::Thread reset([&] {
        USHORT hold = 1;
        // A hold of 1 makes the reset write clear the run bit, which parks this thread inside the
        // device routine.
        resetStatus = Control(file, IOCTL_KOLMA_RESET_BOARD, &hold, sizeof(hold), nullptr, 0);
    });
    // The unplug starts only once the request is known to be inside the routine.
    ASSERT_TRUE(WaitFor([&] { return latch.Entered(); }));
    ASSERT_EQ(TheMachine().Unplug(0), STATUS_SUCCESS);
    // The deletion has reached the board device and waits for the request.
    const bool waiting =
        WaitFor([&] { return std::atomic_ref<BOOLEAN>(extension->RemoveLock.Common.Removed).load() != 0; });
    EXPECT_TRUE(waiting);
    // While the request is held, the board device object and its DPRAM mapping survive, and the
    // request has not ended.
    EXPECT_TRUE(ObjectExists(u"\\Device\\RISTEL\\Board3\\Board"));
    EXPECT_GT(plat::kernel::sim::MappingsOf(simBoard.Channel(0).DpramWindow()), 0u);
    EXPECT_EQ(resetStatus.load(), STATUS_PENDING);

    // Releasing the latch lets the reset end with success. Only then does deletion remove the
    // names and unmap the DPRAM.
    latch.Release();
    reset.join();
    Settle();
    EXPECT_EQ(resetStatus.load(), STATUS_SUCCESS);
    EXPECT_FALSE(ObjectExists(u"\\Device\\RISTEL\\Board3")) << plat::kernel::DumpNamespace();
    EXPECT_EQ(plat::kernel::sim::MappingsOf(simBoard.Channel(0).DpramWindow()), 0u);
    ULONG serial = 0;
    // The handle kept past deletion is refused.
    EXPECT_EQ(Serial(file, &serial), STATUS_DEVICE_DOES_NOT_EXIST);
    Close(file);
}

} // namespace
} // namespace ristel::testing
