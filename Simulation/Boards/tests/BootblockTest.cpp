// The bootblock as the host's check finds it: hold reset, clear the host
// word, "NOBB" at 112, release, poll 112 for "BOOT"; then version digits,
// PRO identity and the firmware's version text or block.
#include "Platform/Testing/TestNames.h"
#include "Simulation/Boards/tests/BoardFixture.h"

using namespace sim::boards;
using namespace sim::boards::testing;

namespace {

class BootblockTest : public BoardTest, public ::testing::WithParamInterface<Family> {};

// The host's CheckBootblock up to the poll; true when "BOOT" came within 3 s.
bool CheckBootblock(HostView& h, unsigned ch)
{
    h.HoldReset(ch);
    h.W32(ch, 0, 0);
    // Planting "NOBB" means only the bootblock's own write to 112 can end the poll.
    h.W32(ch, 112, Text4("NOBB"));
    h.ReleaseReset(ch);
    plat::clock::Ticks deadline = plat::clock::DeadlineAfter(plat::clock::Seconds(3));
    // The poll reads every 10 ms until "BOOT" appears or the 3 s deadline passes.
    while (h.R32(ch, 112) != Text4("BOOT")) {
        if (plat::clock::Now() >= deadline)
            return false;
        plat::clock::SleepFor(plat::clock::Milliseconds(10));
    }
    return true;
}

TEST_P(BootblockTest, AnswersAfterReleaseWithVersionAndIdentity)
{
    BoardSpec spec = Spec(GetParam());
    spec.serial = 0x12345;
    spec.channel[0].bootblock.version = "251";
    Board& board = Make(spec);
    HostView& h = View(board);

    EXPECT_EQ(board.Channel(0).GetStage(), Stage::Reset) << "a new board holds its controller in reset";
    ASSERT_TRUE(CheckBootblock(h, 0));
    EXPECT_EQ(h.Text(0, 117, 3), "251");
    EXPECT_EQ(board.Channel(0).GetStage(), Stage::Bootblock);
    // PRO bootblocks also fill in the serial at 104, a non-zero word at 108, 0x0100 at 110 and the
    // bootblock text at 120, with the firmware text at 192.
    if (Traits(GetParam()).pro) {
        EXPECT_EQ(h.R32(0, 104), 0x12345u);
        EXPECT_NE(h.R16(0, 108), 0);
        EXPECT_EQ(h.R16(0, 110), 0x0100);
        EXPECT_EQ(h.Text(0, 120, 72), "BOOTBLOCK V2.60");
        EXPECT_EQ(h.Text(0, 192, 128), "PROFIBUS PRO FIRMWARE DP/FDL V2.10");
        // The host then switches the bootblock to flash commands until the next reset.
        h.W32(0, 0, Text4("BOOT"));
        EXPECT_EQ(board.Channel(0).GetStage(), Stage::ProFlash);
    } else {
        EXPECT_EQ(h.Text(0, 192, 64), "PROFIBUS FIRMWARE FMS/DPV1 V5.21");
        EXPECT_EQ(h.R32(0, 104), 0u) << "classic bootblocks write no serial number";
    }
}

TEST_P(BootblockTest, StaysSilentWhileHeldInReset)
{
    Board& board = Make(Spec(GetParam()));
    HostView& h = View(board);
    // While reset is held, neither the marker nor the ready pattern gets an answer: 112 keeps
    // "NOBB", word 32 stays 0 and no boot is counted.
    h.HoldReset(0);
    h.W32(0, 112, Text4("NOBB"));
    h.W32(0, 0, kReadyPattern);
    EXPECT_EQ(h.R32(0, 112), Text4("NOBB"));
    EXPECT_EQ(h.R32(0, 32), 0u);
    EXPECT_EQ(board.Channel(0).Boots(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, BootblockTest,
                         ::testing::Values(Family::PcCard, Family::Pci, Family::ProPci, Family::ProPc104,
                                           Family::ProPcie),
                         plat::testing::CaseName());

struct FaultCase {
    const char* name;
    void (*set)(BootblockSpec&);
    // The absent bootblock leaves the host's "NOBB" in place. The faulty one writes its garbage
    // marker instead of "BOOT". Either way the stage becomes Dead.
    uint32_t marker;   // what the host finds at 112 after 3 s
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

using BootblockStageTest = BoardTest;

class BootblockFaultTest : public BoardTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(BootblockFaultTest, HostFindsNoBootblock)
{
    BoardSpec spec = Spec(Family::Pci);
    GetParam().set(spec.channel[0].bootblock);
    Board& board = Make(spec);
    HostView& h = View(board);
    EXPECT_FALSE(CheckBootblock(h, 0));
    EXPECT_EQ(h.R32(0, 112), GetParam().marker);
    EXPECT_EQ(board.Channel(0).GetStage(), Stage::Dead);
    // A dead bootblock does not start firmware either.
    EXPECT_FALSE(h.ReadyHandshake(0));
}

INSTANTIATE_TEST_SUITE_P(Faults, BootblockFaultTest,
                         ::testing::Values(FaultCase{"Absent", [](BootblockSpec& b) { b.present = false; },
                                                     Text4("NOBB")},
                                           FaultCase{"AccessError",
                                                     [](BootblockSpec& b) {
                                                         b.garbage = true;
                                                         b.garbageMarker = 0xFFFF0000;
                                                     },
                                                     0xFFFF0000}),
                         plat::testing::CaseName());

TEST_F(BootblockStageTest, SlowBootblockAnswersWithinTheHostsWait)
{
    BoardSpec spec = Spec(Family::Pci);
    spec.channel[0].bootblock.bootDelay = plat::clock::Milliseconds(800);
    Board& board = Make(spec);
    HostView& h = View(board);
    plat::clock::Ticks start = plat::clock::Now();
    ASSERT_TRUE(CheckBootblock(h, 0));
    // The 800 ms boot delay fits within the 3 s wait, and the check takes at least that long.
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Milliseconds(800));
}

TEST_F(BootblockStageTest, ResetDuringBootCancelsIt)
{
    BoardSpec spec = Spec(Family::Pci);
    spec.channel[0].bootblock.bootDelay = plat::clock::Milliseconds(100);
    Board& board = Make(spec);
    HostView& h = View(board);
    h.W32(0, 112, Text4("NOBB"));
    // Reset comes back before the 100 ms delay runs out. Even after 500 ms, "BOOT" never appears
    // and the stage is back to Reset.
    h.ReleaseReset(0);
    h.HoldReset(0);
    plat::clock::SleepFor(plat::clock::Milliseconds(500));
    EXPECT_EQ(h.R32(0, 112), Text4("NOBB"));
    EXPECT_EQ(board.Channel(0).GetStage(), Stage::Reset);
}

TEST_F(BootblockStageTest, ClassicDownloadWordSwitchesTheBootblock)
{
    Board& board = Make(Spec(Family::PcCard));
    HostView& h = View(board);
    ASSERT_TRUE(CheckBootblock(h, 0));
    // "PROG" in word 0 switches a classic bootblock to download. After a reset pulse, the PRO word
    // "BOOT" leaves the stage at Bootblock.
    h.W32(0, 0, Text4("PROG"));
    EXPECT_EQ(board.Channel(0).GetStage(), Stage::ClassicDownload);
    // A classic board ignores the PRO flash word.
    h.ResetPulse(0);
    h.W32(0, 0, Text4("BOOT"));
    EXPECT_EQ(board.Channel(0).GetStage(), Stage::Bootblock);
}

} // namespace
