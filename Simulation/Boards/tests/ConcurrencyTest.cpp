// CONCURRENCY: the controller raises interrupts while the host writes the
// DPRAM, sends commands and switches the interrupt on and off; every
// interrupt reaches the service routine once and in order, every command is
// taken, and nothing deadlocks between the host's writes (which run the
// board's hooks), the sim thread and the kernel's interrupt thread.
#include "Platform/Testing/TestNames.h"
#include "Platform/Base/Clock.h"
#include "Simulation/Boards/tests/BoardFixture.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace sim::boards;
using namespace sim::boards::testing;

namespace {

// The controller thread raises this many types, the routine must record exactly this many, and the
// host's acknowledgement counter must end at this value (400 fits in its 16 bits).
constexpr int kInterrupts = 400;
constexpr int kCommands = 400;

// Shared between the kernel's interrupt thread, which appends each type it takes under the mutex
// and notifies cv, and the test thread, which waits on cv until every raised type has come.
struct Isr {
    HostView* host;
    std::mutex mutex;
    plat::clock::Condition cv;
    std::vector<uint16_t> types;

    static BOOLEAN Routine(PKINTERRUPT, PVOID context)
    {
        auto* self = static_cast<Isr*>(context);
        HostView& h = *self->host;
        uint16_t type = h.R16(0, h.C2h());
        // A zero word means nothing is waiting on this board, so the routine does not claim the
        // interrupt.
        if (type == 0)
            return FALSE;
        if (h.family() == Family::PcCard)
            h.W8(0, 0x3E02, 0);
        // Clearing the word and then counting one more in HostAck is the acknowledgement, so after
        // N routine calls that claimed an interrupt HostAck reads N.
        h.W16(0, h.C2h(), 0);
        h.W16(0, h.HostAck(), static_cast<uint16_t>(h.R16(0, h.HostAck()) + 1));
        std::lock_guard<std::mutex> lock(self->mutex);
        self->types.push_back(type);
        self->cv.NotifyAll();
        return TRUE;
    }
};

class BoardConcurrencyTest : public BoardTest, public ::testing::WithParamInterface<Family> {};

TEST_P(BoardConcurrencyTest, InterruptsWhileTheHostWrites)
{
    Board& board = Make(Spec(GetParam()));
    HostView& h = View(board);
    Isr isr{&h, {}, {}, {}};
    pnp_device_configuration c = board.Configuration();
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(IoConnectInterrupt(&interrupt, Isr::Routine, &isr, nullptr, c.InterruptVector, c.InterruptLevel,
                                 c.InterruptLevel, c.InterruptMode == 1 ? Latched : LevelSensitive,
                                 c.InterruptShareable, c.InterruptAffinity, FALSE),
              STATUS_SUCCESS);
    h.ResetPulse(0);
    ASSERT_TRUE(h.ReadyHandshake(0));
    ASSERT_EQ(h.EnterConfigurationMode(0), 0);

    // Only the host thread touches sent until it is joined, so it needs no lock.
    std::vector<uint16_t> sent;
    plat::clock::Thread host([&] {
        for (int i = 0; i < kCommands; ++i) {
            // Commands cycle through 1 to 250 and are never 0: i = 249 sends 250, and i = 250
            // sends 1 again.
            uint16_t command = static_cast<uint16_t>(1 + i % 250);
            // Walks 64 consecutive 32-bit slots from 0x0810, so i = 63 writes 0x090C and i = 64
            // starts at 0x0810 again. These DPRAM writes interleave with the commands and with the
            // controller's interrupts.
            h.W32(0, 0x0810 + (i % 64) * 4, static_cast<uint32_t>(i));
            h.SendCommand(0, command);
            sent.push_back(command);
            // Every 16th command (i = 0, 16, ..., 384, 25 times) switches the interrupt off and on
            // again while the controller may be raising.
            if (i % 16 == 0) {
                h.DisableInterrupts(0);
                h.EnableInterrupts(0);
            }
        }
    });
    plat::clock::Thread controller([&] {
        for (int i = 0; i < kInterrupts; ++i)
            board.Channel(0).RaiseInterrupt(static_cast<uint16_t>(0x100 + i));
    });
    // The joins only mean that raising and sending are done. Delivery through the kernel's
    // interrupt thread can still be under way, hence the wait below.
    host.join();
    controller.join();

    {
        std::unique_lock<std::mutex> lock(isr.mutex);
        // The wait is bounded at 60 s of real time, so a lost interrupt fails the size check below
        // instead of hanging the test.
        isr.cv.WaitForReal(lock, std::chrono::seconds(60), [&] { return isr.types.size() >= kInterrupts; });
        ASSERT_EQ(isr.types.size(), static_cast<size_t>(kInterrupts));
        for (int i = 0; i < kInterrupts; ++i)
            ASSERT_EQ(isr.types[i], 0x100 + i) << "interrupt " << i;
    }
    // Commands must be taken in the order sent, with none lost or repeated.
    EXPECT_EQ(board.Channel(0).Commands(), sent);
    EXPECT_TRUE(plat::kernel::WaitForIdle());
    // Checked only after the kernel is idle, so no routine call is still counting.
    EXPECT_EQ(h.R16(0, h.HostAck()), static_cast<uint16_t>(kInterrupts));
    EXPECT_FALSE(board.LineAsserted());
    IoDisconnectInterrupt(interrupt);
}

INSTANTIATE_TEST_SUITE_P(Families, BoardConcurrencyTest,
                         ::testing::Values(Family::PcCard, Family::Pci, Family::ProPcie),
                         plat::testing::CaseName());

} // namespace
