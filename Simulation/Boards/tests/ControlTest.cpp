// Reset, interrupt enable and the interrupts in both directions, per
// family: commands through the family's doorbell (or the counter), the
// controller's interrupts through the kernel's line to a connected service
// routine, two channels on one register window, the PCI serial EEPROM and
// the record the PnP hardware driver reports.
#include "Platform/Testing/TestNames.h"
#include "Platform/Base/Clock.h"
#include "Simulation/Boards/tests/BoardFixture.h"

#include <chrono>
#include <mutex>

using namespace sim::boards;
using namespace sim::boards::testing;

namespace {

// A service routine shaped like the driver's: not ours while the word is 0;
// PC Card clears its flag; clear the word, count the acknowledgement.
struct HostIsr {
    // The view whose DPRAM the routine reads and writes; ch picks which channel's C2h and HostAck
    // words it uses.
    HostView* host = nullptr;
    unsigned ch = 0;
    PKINTERRUPT interrupt = nullptr;
    std::mutex mutex;
    plat::clock::Condition cv;
    std::vector<uint16_t> types;

    static BOOLEAN Routine(PKINTERRUPT, PVOID context)
    {
        auto* self = static_cast<HostIsr*>(context);
        HostView& h = *self->host;
        uint16_t type = h.R16(self->ch, h.C2h());
        if (type == 0)
            return FALSE;
        // On PC Card this always writes through channel 0, which holds because that family is
        // refused with two channels.
        if (h.family() == Family::PcCard)
            h.W8(0, 0x3E02, 0);
        h.W16(self->ch, h.C2h(), 0);
        h.W16(self->ch, h.HostAck(), static_cast<uint16_t>(h.R16(self->ch, h.HostAck()) + 1));
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->types.push_back(type);
        }
        self->cv.NotifyAll();
        return TRUE;
    }

    // Takes vector, level, mode, sharing and affinity from the board's own PnP record. Mode 1
    // (reported by PC Card) connects as Latched, and any other mode connects as LevelSensitive. A
    // failed ASSERT here returns only from Connect.
    void Connect(const Board& board)
    {
        pnp_device_configuration c = board.Configuration();
        ASSERT_EQ(IoConnectInterrupt(&interrupt, Routine, this, nullptr, c.InterruptVector, c.InterruptLevel,
                                     c.InterruptLevel, c.InterruptMode == 1 ? Latched : LevelSensitive,
                                     c.InterruptShareable, c.InterruptAffinity, FALSE),
                  STATUS_SUCCESS);
    }
    // Nulling the handle makes a second call do nothing, so TearDown can disconnect every routine
    // whatever the test already did.
    void Disconnect()
    {
        if (interrupt)
            IoDisconnectInterrupt(interrupt);
        interrupt = nullptr;
    }
    // The types seen once `count` came, or what came within a generous bound.
    std::vector<uint16_t> WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.WaitForReal(lock, std::chrono::seconds(20), [&] { return types.size() >= count; });
        return types;
    }
    size_t Seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return types.size();
    }
};

class ControlTest : public BoardTest, public ::testing::WithParamInterface<Family> {
protected:
    // Every routine is disconnected before the base fixture's teardown runs, so none is left
    // connected to a board's line at that point.
    void TearDown() override
    {
        for (HostIsr* isr : isrs_)
            isr->Disconnect();
        BoardTest::TearDown();
    }
    // The heap object's address stays fixed because it is passed to the kernel as the routine's
    // context. owned_ keeps it alive for the whole test, and isrs_ lists what TearDown
    // disconnects.
    HostIsr& Isr(Board& board, HostView& host, unsigned ch)
    {
        auto* isr = new HostIsr;
        owned_.emplace_back(isr);
        isr->host = &host;
        isr->ch = ch;
        isr->Connect(board);
        isrs_.push_back(isr);
        return *isr;
    }
    std::vector<HostIsr*> isrs_;
    std::vector<std::unique_ptr<HostIsr>> owned_;
};

TEST_P(ControlTest, CommandsAreTakenFromTheCommandWord)
{
    Board& board = Make(Spec(GetParam()));
    HostView& h = View(board);
    h.SendCommand(0, 0xF0);
    EXPECT_TRUE(board.Channel(0).Commands().empty()) << "no firmware runs yet";
    // The 0xF0 sent before the reset was never taken. Clearing the word means the list below
    // expects only the two commands sent after the handshake.
    h.W16(0, h.Cmd(), 0);
    h.ResetPulse(0);
    ASSERT_TRUE(h.ReadyHandshake(0));
    h.SendCommand(0, 0xF0);
    h.SendCommand(0, 0x0F);
    EXPECT_EQ(board.Channel(0).Commands(), (std::vector<uint16_t>{0xF0, 0x0F}));
    EXPECT_EQ(h.R16(0, h.Cmd()), 0) << "the firmware clears the command word when it takes it";
    // Three SendCommand calls were made, counting the one before the reset. The counter therefore
    // counts the host's sends, not the firmware's takes.
    EXPECT_EQ(h.R16(0, h.HostCounter()), 3) << "the counter is plain memory";
}

TEST_P(ControlTest, InterruptsReachTheHostInOrder)
{
    Board& board = Make(Spec(GetParam()));
    HostView& h = View(board);
    HostIsr& isr = Isr(board, h, 0);
    h.ResetPulse(0);
    ASSERT_TRUE(h.ReadyHandshake(0));   // enables the interrupt
    board.Channel(0).RaiseInterrupt(0x0F);
    board.Channel(0).RaiseInterrupt(0xF0);
    board.Channel(0).RaiseInterrupt(0xE0);
    // Three types raised back to back still arrive one per routine call, in raise order.
    EXPECT_EQ(isr.WaitFor(3), (std::vector<uint16_t>{0x0F, 0xF0, 0xE0}));
    EXPECT_TRUE(plat::kernel::WaitForIdle());
    // One acknowledgement per claimed interrupt: three calls leave HostAck at 3.
    EXPECT_EQ(h.R16(0, h.HostAck()), 3);
    EXPECT_FALSE(board.LineAsserted());
    EXPECT_EQ(board.Channel(0).PendingInterrupts(), 0u);
}

TEST_P(ControlTest, DisabledInterruptWaitsInTheWordUntilEnabled)
{
    Board& board = Make(Spec(GetParam()));
    HostView& h = View(board);
    HostIsr& isr = Isr(board, h, 0);
    h.ResetPulse(0);
    ASSERT_TRUE(h.ReadyHandshake(0));
    // While the interrupt is disabled, raising must neither drive the line nor reach the routine.
    h.DisableInterrupts(0);
    board.Channel(0).RaiseInterrupt(0xB0);
    board.Channel(0).RaiseInterrupt(0x0F);
    // The first type sits in the word; the second waits for the acknowledgement.
    plat::clock::SleepFor(plat::clock::Milliseconds(10));
    EXPECT_TRUE(plat::kernel::WaitForIdle());
    EXPECT_EQ(isr.Seen(), 0u);
    EXPECT_FALSE(board.LineAsserted());
    h.EnableInterrupts(0);
    // Enabling delivers the held type first; its acknowledgement then lets the queued one through.
    EXPECT_EQ(isr.WaitFor(2), (std::vector<uint16_t>{0xB0, 0x0F}));
}

TEST_P(ControlTest, ResetDropsInterruptsNotYetRaised)
{
    Board& board = Make(Spec(GetParam()));
    HostView& h = View(board);
    h.ResetPulse(0);
    ASSERT_TRUE(h.ReadyHandshake(0));
    h.DisableInterrupts(0);
    board.Channel(0).RaiseInterrupt(0x0F);
    board.Channel(0).RaiseInterrupt(0xF0);
    // The pause gives the raises time to settle: one type sits in the word and the other stays
    // pending.
    plat::clock::SleepFor(plat::clock::Milliseconds(10));
    h.HoldReset(0);
    // Holding reset empties the pending queue, which ControlTest's other cases expect at 0 once
    // all are delivered.
    EXPECT_EQ(board.Channel(0).PendingInterrupts(), 0u);
}

// The line follows the board's state after the board's lock is released, so
// it can lag: here the host's routine finds the word already empty (its
// memory write landed, the board has not yet driven the line down) and the
// word fills again before the line was driven. The kernel must still see the
// new interrupt: a level line drops and rises again (an unclaimed level
// line is masked until it drops), a latched one gets a new edge.
TEST_P(ControlTest, AnInterruptRaisedWhileTheLineLagsStillComes)
{
    Board& board = Make(Spec(GetParam()));
    HostView& h = View(board);
    HostIsr& isr = Isr(board, h, 0);
    h.ResetPulse(0);
    ASSERT_TRUE(h.ReadyHandshake(0));
    Controller& controller = board.Channel(0);
    const KIRQL old = KeAcquireInterruptSpinLock(isr.interrupt);   // the routine waits
    controller.RaiseInterrupt(0x0F);
    {
        // Under the board's lock the test empties the word (and the PC Card flag) directly in the
        // controller's DPRAM and drives the line from that state. When the spin lock is released,
        // the routine runs and finds nothing.
        Board::Lock lock(board);
        controller.Dpram().Write16(Traits(GetParam()).c2h, 0);
        if (GetParam() == Family::PcCard)
            controller.Dpram().Write8(0x3E02, 0);
        board.UpdateLineLocked();
        KeReleaseInterruptSpinLock(isr.interrupt, old);
        ASSERT_TRUE(plat::kernel::WaitForIdle()) << "the routine found nothing";
        // Raised while the board's lock is still held, so the line change for 0xF0 follows only
        // after the lock is released.
        controller.RaiseInterrupt(0xF0);
    }
    ASSERT_TRUE(plat::kernel::WaitForIdle());
    // Only 0xF0 came: 0x0F was emptied before the routine could read it, and the new type still
    // reached the kernel.
    EXPECT_EQ(isr.WaitFor(0), std::vector<uint16_t>{0xF0});
}

INSTANTIATE_TEST_SUITE_P(Families, ControlTest,
                         ::testing::Values(Family::PcCard, Family::Pci, Family::ProPci, Family::ProPc104,
                                           Family::ProPcie),
                         plat::testing::CaseName());

// Two-channel boards: one register window, one line, separate bits.
class TwoChannelTest : public ControlTest {};

TEST_P(TwoChannelTest, ChannelsAnswerToTheirOwnBits)
{
    // A two-channel board. Each channel has its own reset, run and enable bits in the one register
    // window, and the board has a single line.
    Board& board = Make(Spec(GetParam(), 2));
    HostView& h = View(board);
    ASSERT_TRUE(h.Mapped(1));
    HostIsr& isr1 = Isr(board, h, 1);
    // Releasing channel 1 alone moves it to Bootblock and leaves channel 0 in Reset.
    h.ReleaseReset(1);
    EXPECT_EQ(board.Channel(0).GetStage(), Stage::Reset);
    EXPECT_EQ(board.Channel(1).GetStage(), Stage::Bootblock);
    ASSERT_TRUE(h.ReadyHandshake(1));
    h.SendCommand(1, 0x0E);
    EXPECT_EQ(board.Channel(1).Commands(), (std::vector<uint16_t>{0x0E}));
    EXPECT_TRUE(board.Channel(0).Commands().empty());

    h.ResetPulse(0);
    ASSERT_TRUE(h.ReadyHandshake(0));
    // Channel 0 was started and is now held again, while channel 1 must stay in Firmware.
    h.HoldReset(0);
    EXPECT_EQ(board.Channel(1).GetStage(), Stage::Firmware) << "holding channel 0 leaves channel 1 running";

    // ProPcie is left out of this enable-bit check.
    if (GetParam() != Family::ProPcie) {
        h.DisableInterrupts(0);
        EXPECT_FALSE(board.Channel(0).InterruptsEnabled());
        EXPECT_TRUE(board.Channel(1).InterruptsEnabled()) << "channel 0's enable bit is its own";
    }
    board.Channel(1).RaiseInterrupt(0xF0);
    EXPECT_EQ(isr1.WaitFor(1), (std::vector<uint16_t>{0xF0}));
}

INSTANTIATE_TEST_SUITE_P(Families, TwoChannelTest, ::testing::Values(Family::Pci, Family::ProPci, Family::ProPcie),
                         plat::testing::CaseName());

using BoardControlTest = ControlTest;

TEST_F(BoardControlTest, BoardsOnOneLineShareIt)
{
    Board& a = Make(Spec(Family::Pci), 11);
    Board& b = Make(Spec(Family::ProPci), 11);
    HostView& ha = View(a);
    HostView& hb = View(b);
    HostIsr& isrA = Isr(a, ha, 0);
    HostIsr& isrB = Isr(b, hb, 0);
    for (HostView* h : {&ha, &hb}) {
        h->ResetPulse(0);
        ASSERT_TRUE(h->ReadyHandshake(0));
    }
    b.Channel(0).RaiseInterrupt(0x90);
    EXPECT_EQ(isrB.WaitFor(1), (std::vector<uint16_t>{0x90}));
    a.Channel(0).RaiseInterrupt(0xD0);
    EXPECT_EQ(isrA.WaitFor(1), (std::vector<uint16_t>{0xD0}));
    EXPECT_TRUE(plat::kernel::WaitForIdle());
    EXPECT_FALSE(plat::kernel::sim::InterruptLevel(11));
}

TEST_F(BoardControlTest, ProPcieResetLocationsReadZeroOnceTaken)
{
    Board& board = Make(Spec(Family::ProPcie));
    HostView& h = View(board);
    // After ReleaseReset the word at 0x7FFFA reads 0, and after HoldReset the word at 0x7FFF8
    // does.
    h.ReleaseReset(0);
    EXPECT_EQ(h.R16(0, 0x7FFFA), 0);
    EXPECT_EQ(board.Channel(0).GetStage(), Stage::Bootblock);
    h.HoldReset(0);
    EXPECT_EQ(h.R16(0, 0x7FFF8), 0);
    EXPECT_EQ(board.Channel(0).GetStage(), Stage::Reset);
    // Any other value written there does nothing.
    h.W16(0, 0x7FFFA, 2);
    EXPECT_EQ(board.Channel(0).GetStage(), Stage::Reset);
}

TEST_F(BoardControlTest, RegistersReadBackWhatTheHostWrote)
{
    Board& board = Make(Spec(Family::ProPci, 2));
    HostView& h = View(board);
    // Register 0x50 also carries the channels' run bits and the EEPROM lines used below; here the
    // values only need to read back unchanged.
    h.SetReg(0x54, 0x00000004);
    EXPECT_EQ(h.Reg(0x54), 0x00000004u);
    h.SetReg(0x50, 0x80054000);
    EXPECT_EQ(h.Reg(0x50), 0x80054000u);
}

// The host's readPciEeprom: chip select, ten command bits, sixteen data bits.
uint16_t ReadEeprom(HostView& h, const int (&command)[10])
{
    constexpr uint32_t clk = 1u << 24, cs = 1u << 25, di = 1u << 26;
    uint32_t r = h.Reg(0x50);
    h.SetReg(0x50, r | cs);
    h.SetReg(0x50, r | cs | di);
    for (int bit : command) {
        uint32_t v = r | cs | (bit ? di : 0);
        h.SetReg(0x50, v | clk);
        h.SetReg(0x50, v);
    }
    uint16_t word = 0;
    for (int i = 0; i < 16; ++i) {
        word = static_cast<uint16_t>(word << 1 | ((h.Reg(0x50) >> 27) & 1));
        h.SetReg(0x50, r | cs | clk);
        h.SetReg(0x50, r | cs);
    }
    h.SetReg(0x50, r);
    h.SetReg(0x50, r);
    return word;
}

// The ten bits clocked in after the start bit that the board answers with the capability word.
constexpr int kReadCommand[10] = {1, 1, 0, 1, 1, 0, 0, 1, 0, 0};

TEST_F(BoardControlTest, EepromGivesTheCapabilityWord)
{
    BoardSpec spec = Spec(Family::Pci, 2);
    spec.eeprom = 0x0201;
    Board& board = Make(spec);
    HostView& h = View(board);
    h.ReleaseReset(1);   // the EEPROM bits share the register with the channels' bits
    EXPECT_EQ(ReadEeprom(h, kReadCommand), 0x0201);
    // The first read ended by dropping chip select, so the second starts from a fresh command.
    EXPECT_EQ(ReadEeprom(h, kReadCommand), 0x0201) << "a second read starts over";
    EXPECT_EQ(board.Channel(1).GetStage(), Stage::Bootblock) << "reading the EEPROM leaves the run bits alone";
    EXPECT_EQ(board.Channel(0).GetStage(), Stage::Reset);
    constexpr int kOther[10] = {1, 0, 1, 1, 1, 0, 0, 1, 0, 0};
    // Differs from the read command in its second and third bits and gets 0.
    EXPECT_EQ(ReadEeprom(h, kOther), 0) << "only the read command is answered";
}

TEST_F(BoardControlTest, ConfigurationRecordOfEachFamily)
{
    // A two-channel ProPci on vector 10: 128-byte register window, two 0x20000-byte DPRAM windows,
    // mode 0 (level) and shareable.
    Board& pro = Make(Spec(Family::ProPci, 2), 10);
    pnp_device_configuration c = pro.Configuration();
    EXPECT_EQ(c.BoardType, 256u);
    EXPECT_EQ(c.SubType, 256);
    EXPECT_EQ(c.CfgRegAddress, pro.Resources().registerAddress);
    EXPECT_EQ(c.CfgRegLength, 128u);
    EXPECT_EQ(c.DprAddress0, pro.Resources().dpramAddress[0]);
    EXPECT_EQ(c.DprAddress1, pro.Resources().dpramAddress[1]);
    EXPECT_EQ(c.DprLength0, 0x20000u);
    EXPECT_EQ(c.DprLength1, 0x20000u);
    EXPECT_EQ(c.InterruptVector, 10u);
    EXPECT_EQ(c.InterruptMode, 0u);
    EXPECT_EQ(c.InterruptShareable, 1);
    EXPECT_EQ(c.PciDevice, pro.Resources().pciDevice);

    // A PC Card on vector 5 has one DPRAM window, mode 1 (latched) and no sharing.
    Board& card = Make(Spec(Family::PcCard), 5);
    c = card.Configuration();
    EXPECT_EQ(c.BoardType, 4u);
    EXPECT_EQ(c.CfgRegAddress, c.DprAddress0) << "a PC Card's DPRAM address is at offset 24";
    EXPECT_EQ(c.DprAddress1, 0u);
    EXPECT_EQ(c.InterruptMode, 1u);
    EXPECT_EQ(c.InterruptShareable, 0);

    // ProPcie has a 512-byte register window, one 0x80000-byte DPRAM window and no second address.
    Board& pcie = Make(Spec(Family::ProPcie));
    c = pcie.Configuration();
    EXPECT_EQ(c.CfgRegLength, 512u);
    EXPECT_EQ(c.DprLength0, 0x80000u);
    EXPECT_EQ(c.DprAddress1, 0u);
}

TEST_F(BoardControlTest, ChannelCountsOutsideTheFamilyAreRefused)
{
    // ProPc104 and PcCard take one channel only, and Pci takes at most two, as the two-channel
    // tests use.
    EXPECT_THROW(Make(Spec(Family::ProPc104, 2)), std::runtime_error);
    EXPECT_THROW(Make(Spec(Family::PcCard, 2)), std::runtime_error);
    EXPECT_THROW(Make(Spec(Family::Pci, 3)), std::runtime_error);
}

} // namespace
