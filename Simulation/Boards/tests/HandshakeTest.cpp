// The classic firmware's start as the host's cmi_init drives it: reset
// pulse, the ready pattern answered with its complement once the header is
// filled, the controller id, configuration mode on request; re-initialisation
// without a reset; and the faults the driver's tests need.
#include "Drivers/HardwareDriver/DpramLayout.h"
#include "Platform/Testing/TestNames.h"
#include "Simulation/Boards/ClassicFirmware.h"
#include "Simulation/Boards/tests/BoardFixture.h"

using namespace sim::boards;
using namespace sim::boards::testing;

namespace {

// The host's reading of a controller address in the header.
uint32_t Area(HostView& h, unsigned ch, size_t field)
{
    return dpram::TranslateAddress(h.R32(ch, field), h.R32(ch, 36), h.R8(ch, 42));
}

class HandshakeTest : public BoardTest, public ::testing::WithParamInterface<Family> {};

TEST_P(HandshakeTest, FirstOpenReachesConfigurationMode)
{
    Board& board = Make(Spec(GetParam()));
    HostView& h = View(board);
    h.ResetPulse(0);
    ASSERT_TRUE(h.ReadyHandshake(0));
    EXPECT_EQ(h.R8(0, 40), 0xCA);
    EXPECT_EQ(h.R16(0, 22), classic::kAreaSize) << "largest request data length";
    // Every area the header names lies inside the usable DPRAM, clear of the handshake words.
    for (size_t field : {12u, 16u, 28u, 44u, 48u}) {
        uint32_t offset = Area(h, 0, field);
        EXPECT_NE(h.R32(0, field), 0u) << "field " << field;
        EXPECT_LT(offset + classic::kAreaSize, h.Usable() - 12) << "field " << field;
    }
    EXPECT_NE(h.R8(0, Area(h, 0, 28)), 0) << "the descriptor table lists the data objects";
    EXPECT_EQ(h.R8(0, 43), 0) << "not in configuration mode before the request";
    EXPECT_EQ(h.EnterConfigurationMode(0), 0);
    EXPECT_EQ(h.R8(0, 57), 0);
    EXPECT_EQ(board.Channel(0).GetStage(), Stage::Firmware);
    EXPECT_EQ(board.Channel(0).Classic()->Initialisations(), 1u);
}

TEST_P(HandshakeTest, ReinitialisesWithoutReset)
{
    Board& board = Make(Spec(GetParam()));
    HostView& h = View(board);
    h.ResetPulse(0);
    ASSERT_TRUE(h.ReadyHandshake(0));
    ASSERT_EQ(h.EnterConfigurationMode(0), 0);
    // The same sequence again, as after an FMB exit confirmation.
    ASSERT_TRUE(h.ReadyHandshake(0));
    EXPECT_EQ(h.R8(0, 43), 0) << "a new initialisation leaves configuration mode";
    EXPECT_EQ(h.EnterConfigurationMode(0), 0);
    EXPECT_EQ(board.Channel(0).Classic()->Initialisations(), 2u);
    EXPECT_EQ(board.Channel(0).Boots(), 1u);
}

TEST_P(HandshakeTest, ResetStopsTheFirmware)
{
    Board& board = Make(Spec(GetParam()));
    HostView& h = View(board);
    h.ResetPulse(0);
    ASSERT_TRUE(h.ReadyHandshake(0));
    h.HoldReset(0);
    EXPECT_EQ(board.Channel(0).GetStage(), Stage::Reset);
    EXPECT_FALSE(h.ReadyHandshake(0)) << "no answer while held in reset";
    h.ReleaseReset(0);
    EXPECT_TRUE(h.ReadyHandshake(0));
}

INSTANTIATE_TEST_SUITE_P(Families, HandshakeTest,
                         ::testing::Values(Family::PcCard, Family::Pci, Family::ProPci, Family::ProPc104,
                                           Family::ProPcie),
                         plat::testing::CaseName());

// Every translation mode: the host's translation of what the firmware
// writes gives the firmware's areas.
class TranslationTest : public BoardTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(TranslationTest, HostFindsTheAreas)
{
    BoardSpec spec = Spec(Family::Pci);
    spec.channel[0].firmware.translationMode = GetParam();
    spec.channel[0].firmware.addressBase = 0x00C01000;
    Board& board = Make(spec);
    HostView& h = View(board);
    h.ResetPulse(0);
    ASSERT_TRUE(h.ReadyHandshake(0));
    EXPECT_EQ(h.R8(0, 42), GetParam());
    EXPECT_EQ(Area(h, 0, 12), classic::kRequestHeader);
    EXPECT_EQ(Area(h, 0, 16), classic::kRequestData);
    EXPECT_EQ(Area(h, 0, 28), classic::kDescriptorTable);
    EXPECT_EQ(Area(h, 0, 44), classic::kConfirmationHeader);
    EXPECT_EQ(Area(h, 0, 48), classic::kConfirmationData);
}

INSTANTIATE_TEST_SUITE_P(Modes, TranslationTest, ::testing::Values(0, 1, 2, 3, 8, 9, 10, 12, 4),
                         plat::testing::CaseName());

using FirmwareFaultTest = BoardTest;

TEST_F(FirmwareFaultTest, SilentInitialisationThenAnswer)
{
    BoardSpec spec = Spec(Family::Pci);
    spec.channel[0].firmware.silentInits = 1;
    Board& board = Make(spec);
    HostView& h = View(board);
    h.ResetPulse(0);
    plat::clock::Ticks start = plat::clock::Now();
    EXPECT_FALSE(h.ReadyHandshake(0));
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Seconds(3)) << "the host waited its 3 s";
    // The next open pulses reset again and gets its answer.
    h.ResetPulse(0);
    EXPECT_TRUE(h.ReadyHandshake(0));
}

TEST_F(FirmwareFaultTest, WrongControllerId)
{
    BoardSpec spec = Spec(Family::ProPci);
    spec.channel[0].firmware.controllerId = 0xCB;
    Board& board = Make(spec);
    HostView& h = View(board);
    h.ResetPulse(0);
    ASSERT_TRUE(h.ReadyHandshake(0));
    EXPECT_EQ(h.R8(0, 40), 0xCB);
}

TEST_F(FirmwareFaultTest, ErrorByteDuringConfigurationMode)
{
    Board& board = Make(Spec(Family::Pci));
    board.Channel(0).Classic()->Update([](ClassicFirmwareSpec& s) { s.configError = 0x24; });
    HostView& h = View(board);
    h.ResetPulse(0);
    ASSERT_TRUE(h.ReadyHandshake(0));
    EXPECT_EQ(h.EnterConfigurationMode(0), 0x24);
    EXPECT_EQ(h.R8(0, 43), 0);
}

TEST_F(FirmwareFaultTest, ConfigurationModeNeverComes)
{
    Board& board = Make(Spec(Family::PcCard));
    board.Channel(0).Classic()->Update([](ClassicFirmwareSpec& s) { s.configSilent = true; });
    HostView& h = View(board);
    h.ResetPulse(0);
    ASSERT_TRUE(h.ReadyHandshake(0));
    EXPECT_EQ(h.EnterConfigurationMode(0), 10);
}

TEST_F(FirmwareFaultTest, DelayedAnswersArriveInVirtualTime)
{
    BoardSpec spec = Spec(Family::Pci);
    spec.channel[0].firmware.readyDelay = plat::clock::Milliseconds(1500);
    spec.channel[0].firmware.configDelay = plat::clock::Milliseconds(2500);
    Board& board = Make(spec);
    HostView& h = View(board);
    h.ResetPulse(0);
    plat::clock::Ticks start = plat::clock::Now();
    ASSERT_TRUE(h.ReadyHandshake(0));
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Milliseconds(1500));
    EXPECT_EQ(h.EnterConfigurationMode(0), 0);
}

TEST_F(FirmwareFaultTest, ProBootblockInFlashModeIgnoresThePatternUntilReset)
{
    Board& board = Make(Spec(Family::ProPc104));
    HostView& h = View(board);
    h.ResetPulse(0);
    h.W32(0, 0, Text4("BOOT"));
    ASSERT_EQ(board.Channel(0).GetStage(), Stage::ProFlash);
    EXPECT_FALSE(h.ReadyHandshake(0));
    // The first open gives a reset pulse and writes the pattern at once.
    h.ResetPulse(0);
    EXPECT_TRUE(h.ReadyHandshake(0));
}

} // namespace
