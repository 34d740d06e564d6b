// The PRO bootblock's flash as the host drives it after "BOOT": chunks from
// 0xC08000, finish, the CRC check in its full and partial form, the status
// codes, and the version block the board shows afterwards.
#include "Platform/Testing/TestNames.h"
#include "Simulation/Boards/ProFlash.h"
#include "Simulation/Boards/tests/BoardFixture.h"
#include "Simulation/Boards/tests/FirmwareHost.h"

using namespace sim::boards;
using namespace sim::boards::testing;
namespace fw = sim::firmware;

namespace {

constexpr char kNewText[] = "PROFIBUS PRO FIRMWARE DP/FDL V2.20";

class ProFlashTest : public BoardTest {
protected:
    // A PRO-PCI board in its flash stage.
    HostView& FlashStage(Family family = Family::ProPci)
    {
        board_ = &Make(Spec(family));
        HostView& h = View(*board_);
        EXPECT_TRUE(FindBootblock(h, 0));
        h.W32(0, 0, Text4("BOOT"));
        EXPECT_EQ(board_->Channel(0).GetStage(), Stage::ProFlash);
        return h;
    }
    ProFlash& Flash() { return *board_->Channel(0).Flash(); }
    static Bytes Padded(Bytes file)
    {
        file.resize(0x38000, 0);
        return file;
    }

    Board* board_ = nullptr;
};

class ProFlashFamilyTest : public ProFlashTest, public ::testing::WithParamInterface<Family> {};

TEST_P(ProFlashFamilyTest, ChunksFinishAndFullCrc)
{
    HostView& h = FlashStage(GetParam());
    Bytes file = fw::BuildProFlashImage(kNewText, 5000);
    FlashOutcome o = HostProFlash(h, 0, file);
    ASSERT_TRUE(o.ok) << o.failure;
    EXPECT_FALSE(o.partial);

    std::vector<ProFlash::Chunk> chunks = Flash().Chunks();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].address, 0xC08000u);
    EXPECT_EQ(chunks[0].length, 2048u);
    EXPECT_EQ(chunks[1].address, 0xC08800u);
    EXPECT_EQ(chunks[1].length, 2048u);
    EXPECT_EQ(chunks[2].address, 0xC09000u);
    EXPECT_EQ(chunks[2].length, 904u);
    EXPECT_EQ(o.chunkStatus, (std::vector<int16_t>{0, 0, 0}));
    EXPECT_EQ(Flash().Image(), Padded(file));
    EXPECT_EQ(o.bootblockSum, fw::FlashImageChecksums(file).full);

    std::vector<ProFlash::Done> history = Flash().History();
    ASSERT_EQ(history.size(), 5u);
    EXPECT_EQ(history[3].command, 4);
    EXPECT_EQ(history[3].flag, 1);
    EXPECT_EQ(history[4].command, 9);
    EXPECT_EQ(history[4].status, 0);

    // The version block is the file's bytes 512..639, now and after every boot.
    Bytes block = fw::VersionBlock(kNewText);
    for (size_t i = 0; i < block.size(); ++i)
        ASSERT_EQ(h.R8(0, 192 + i), block[i]) << i;
    ASSERT_TRUE(FindBootblock(h, 0));
    EXPECT_EQ(h.Text(0, 192, 128), kNewText);
}

INSTANTIATE_TEST_SUITE_P(Families, ProFlashFamilyTest,
                         ::testing::Values(Family::ProPci, Family::ProPc104, Family::ProPcie),
                         plat::testing::CaseName());

TEST_F(ProFlashTest, ANewImageLeavesNothingOfTheOldOne)
{
    HostView& h = FlashStage();
    Bytes full = fw::BuildProFlashImage("PROFIBUS PRO FIRMWARE FMS V1.00", 0x38000, 3);
    FlashOutcome first = HostProFlash(h, 0, full);
    ASSERT_TRUE(first.ok) << first.failure;
    EXPECT_EQ(Flash().Chunks().size(), 112u) << "the largest image fills the flash to its end";

    Bytes small = fw::BuildProFlashImage(kNewText, 5000);
    FlashOutcome second = HostProFlash(h, 0, small);
    ASSERT_TRUE(second.ok) << second.failure << ": bytes beyond the new image must read 0";
    EXPECT_EQ(Flash().Image(), Padded(small));
}

TEST_F(ProFlashTest, MismatchingCrcFailsBothChecks)
{
    HostView& h = FlashStage();
    Flash().Update([](ProFlashSpec& s) { s.badCell = 700; });
    Bytes file = fw::BuildProFlashImage(kNewText, 5000);
    FlashOutcome o = HostProFlash(h, 0, file);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.failure, "checksum");
    std::vector<ProFlash::Done> history = Flash().History();
    ASSERT_EQ(history.size(), 6u);
    EXPECT_EQ(history[4].status, -9);
    EXPECT_EQ(history[5].status, -9);
    Bytes stored = Padded(file);
    stored[700] = static_cast<uint8_t>(~stored[700]);
    EXPECT_EQ(o.bootblockSum, fw::FlashImageChecksums(stored).full) << "the bootblock reports what it found";
}

TEST_F(ProFlashTest, ParameterSectorPassesOnlyThePartialCrc)
{
    HostView& h = FlashStage();
    Flash().Update([](ProFlashSpec& s) { s.parameterSector = true; });
    Bytes file = fw::BuildProFlashImage(kNewText, 0x9000);   // reaches over 0x7000..0x7FFF
    FlashOutcome o = HostProFlash(h, 0, file);
    ASSERT_TRUE(o.ok) << o.failure;
    EXPECT_TRUE(o.partial);
    EXPECT_EQ(o.bootblockSum, fw::FlashImageChecksums(file).partial);
    std::vector<ProFlash::Done> history = Flash().History();
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[history.size() - 2].status, -9) << "the full CRC did not match";
    Bytes image = Flash().Image();
    EXPECT_NE(Bytes(image.begin() + 0x7000, image.begin() + 0x8000), Bytes(file.begin() + 0x7000, file.begin() + 0x8000));
    EXPECT_EQ(Bytes(image.begin() + 0x8000, image.begin() + 0x9000), Bytes(file.begin() + 0x8000, file.end()));
}

TEST_F(ProFlashTest, WriteErrorStopsTheDownload)
{
    HostView& h = FlashStage();
    Flash().Update([](ProFlashSpec& s) { s.failChunk = 1; });
    Bytes file = fw::BuildProFlashImage(kNewText, 5000);
    FlashOutcome o = HostProFlash(h, 0, file);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.chunkStatus, (std::vector<int16_t>{0, -7}));
    EXPECT_EQ(Flash().History().size(), 2u) << "nothing after the failed chunk";
    Bytes image = Flash().Image();
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 2048), Bytes(file.begin(), file.begin() + 2048));
    EXPECT_EQ(Bytes(image.begin() + 2048, image.begin() + 4096), Bytes(2048, 0)) << "the failed chunk was not written";
    EXPECT_EQ(h.Text(0, 192, 128), "PROFIBUS PRO FIRMWARE DP/FDL V2.10") << "no finish, no new version block";
}

TEST_F(ProFlashTest, SilentBootblockRunsTheHostOutOfPolls)
{
    HostView& h = FlashStage();
    Flash().Update([](ProFlashSpec& s) { s.silent = true; });
    plat::clock::Ticks begin = plat::clock::Now();
    FlashOutcome o = HostProFlash(h, 0, fw::BuildProFlashImage(kNewText, 100));
    EXPECT_EQ(o.failure, "chunk not acknowledged");
    EXPECT_GE(plat::clock::Now() - begin, plat::clock::Seconds(1));
    EXPECT_EQ(h.R16(0, 30), 4) << "the command was never taken";
}

TEST_F(ProFlashTest, NothingHappensOutsideTheFlashStage)
{
    board_ = &Make(Spec(Family::ProPci));
    HostView& h = View(*board_);
    ASSERT_TRUE(FindBootblock(h, 0));   // bootblock up, no "BOOT" yet
    h.W32(0, 324, 0xC08000);
    h.W32(0, 328, 16);
    h.W16(0, 322, 0);
    EXPECT_FALSE(ProCommand(h, 0, 4));
    EXPECT_TRUE(Flash().History().empty());
}

// ---- One command at a time, by hand ----
struct StatusCase {
    const char* name;
    void (*fault)(ProFlashSpec&);
    uint16_t command;
    uint16_t flag;
    uint32_t address;
    uint32_t length;
    int16_t status;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ProFlashStatusTest : public ProFlashTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ProFlashStatusTest, CommandAnswersWithItsStatus)
{
    const StatusCase& c = GetParam();
    HostView& h = FlashStage();
    Flash().Update(c.fault);
    h.W16(0, 320, 0x7777);
    h.W32(0, 324, c.address);
    h.W32(0, 328, c.length);
    h.W16(0, 322, c.flag);
    ASSERT_TRUE(ProCommand(h, 0, c.command));
    EXPECT_EQ(ProStatus(h, 0), c.status);
}

constexpr uint32_t kBase = 0xC08000;
constexpr uint32_t kEnd = 0xC08000 + 0x38000;
void NoFault(ProFlashSpec&) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProFlashStatusTest,
    ::testing::Values(StatusCase{"Chunk", NoFault, 4, 0, kBase, 2048, 0},
                      StatusCase{"LastBytesOfTheFlash", NoFault, 4, 0, kEnd - 16, 16, 0},
                      StatusCase{"EmptyChunk", NoFault, 4, 0, kBase, 0, -4},
                      StatusCase{"ChunkTooLong", NoFault, 4, 0, kBase, 2049, -4},
                      StatusCase{"BelowTheFlash", NoFault, 4, 0, kBase - 1, 16, -5},
                      StatusCase{"PastTheFlash", NoFault, 4, 0, kEnd - 16, 17, -5},
                      StatusCase{"FarPastTheFlash", NoFault, 4, 0, 0xFFFFFFF0u, 16, -5},
                      StatusCase{"EraseFails", [](ProFlashSpec& s) { s.eraseFails = true; }, 4, 0, kBase, 16, -6},
                      StatusCase{"WriteFails", [](ProFlashSpec& s) { s.failChunk = 0; }, 4, 0, kBase, 16, -7},
                      StatusCase{"ReadFails", [](ProFlashSpec& s) { s.readFails = true; }, 9, 0, 0, 0, -8},
                      StatusCase{"EmptyFlashChecksZero", NoFault, 9, 0, 0, 0, 0},
                      StatusCase{"WrongCrc", NoFault, 9, 0, 0x1234, 0, -9},
                      StatusCase{"UnknownFlag", NoFault, 4, 2, kBase, 16, -10},
                      StatusCase{"UnknownCommand", NoFault, 7, 0, kBase, 16, -10},
                      StatusCase{"FinishWithoutChunks", NoFault, 4, 1, 0, 0, 0}),
    plat::testing::CaseName());

} // namespace
