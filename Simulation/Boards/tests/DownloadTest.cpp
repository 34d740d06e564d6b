// The classic bootblock's download as the host drives it: boot and
// update-loader images straight into DPRAM, "PROG", records acknowledged with
// their sums, the start command; then the board runs the new firmware and
// reports its version. Failed downloads leave the old firmware in place.
#include "Platform/Testing/TestNames.h"
#include "Simulation/Boards/Download.h"
#include "Simulation/Boards/tests/BoardFixture.h"
#include "Simulation/Boards/tests/FirmwareHost.h"
#include "Simulation/Boards/tests/HostProtocol.h"

using namespace sim::boards;
using namespace sim::boards::testing;
namespace fw = sim::firmware;

namespace {

// The text the default board shows at DPRAM 192 before any download; each failed download must
// leave it there.
constexpr char kOldText[] = "PROFIBUS FIRMWARE FMS/DPV1 V5.21";

fw::ClassicFirmware NewFirmware()
{
    fw::ClassicFirmware spec;
    spec.versionText = "PROFIBUS FIRMWARE DP/FMS V5.27";
    spec.codeSize = 5000;   // three records of at most 1760 bytes
    spec.loadAddress = 0x00100000;
    spec.startAddress = 0x00100100;
    return spec;
}

// The firmware's version as the board shows it after the host's next open.
struct AfterOpen {
    std::string text;        // at 192
    std::string boardInfo;   // object 241
};

// The text at 192 is read before the handshake. If the handshake fails, boardInfo stays empty, and
// otherwise it is object 241 cut at its first zero byte.
AfterOpen OpenBoard(HostView& h)
{
    AfterOpen out;
    EXPECT_TRUE(FindBootblock(h, 0));
    out.text = h.Text(0, 192, 64);
    if (!h.ReadyHandshake(0))
        return out;
    HostCmi cmi(h);
    std::vector<uint8_t> info = cmi.Object(241);
    out.boardInfo.assign(info.begin(), std::find(info.begin(), info.end(), 0));
    return out;
}

// For "A\nB\n5.27\n" it returns "5.27". With fewer than two newlines it returns empty, and a third
// line without a newline is returned whole.
std::string ThirdLine(const std::string& text)
{
    size_t first = text.find('\n');
    size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    if (second == std::string::npos)
        return {};
    return text.substr(second + 1, text.find('\n', second + 1) - second - 1);
}

class DownloadTest : public BoardTest, public ::testing::WithParamInterface<Family> {};

TEST_P(DownloadTest, NewFirmwareRunsAfterTheDownload)
{
    Board& board = Make(Spec(GetParam()));
    HostView& h = View(board);
    Controller& c = board.Channel(0);
    ClassicFirmware* classic = c.Classic();
    fw::ClassicFirmware spec = NewFirmware();
    Bytes bootBytes = fw::Pattern(900, 11);
    // The loader image is built for address 0x80000, and the check below finds it at DPRAM offset
    // 2048.
    Bytes loaderBytes = fw::Pattern(3000, 12);   // two records

    ASSERT_TRUE(FindBootblock(h, 0));
    EXPECT_EQ(h.Text(0, 192, 64), kOldText);
    Outcome o = HostClassicDownload(h, 0, fw::BuildClassicFirmware(spec), fw::BuildMemoryImage(0x2800, bootBytes),
                                    fw::BuildMemoryImage(0x80000, loaderBytes));
    ASSERT_EQ(o, Outcome::Ok) << OutcomeName(o);

    // What the bootblock took is the code as the file carries it.
    std::vector<LoadedRecord> records = c.Download()->Records();
    // 5000 bytes split as 1760, 1760 and 1480.
    ASSERT_EQ(records.size(), 3u);
    Bytes loaded;
    for (const LoadedRecord& r : records) {
        // Records must follow each other without gaps: the second starts at 0x100000 + 1760 =
        // 0x1006E0.
        EXPECT_EQ(r.address, spec.loadAddress + loaded.size());
        EXPECT_LE(r.data.size(), 1760u);
        loaded.insert(loaded.end(), r.data.begin(), r.data.end());
    }
    EXPECT_EQ(loaded, fw::ClassicFirmwareCode(spec));
    EXPECT_EQ(c.Download()->StartAddress(), spec.startAddress);
    EXPECT_EQ(c.Download()->Completed(), 1u);
    EXPECT_EQ(h.Text(0, 192, 64), spec.versionText) << "the new firmware reports itself at once";
    // The images written straight into DPRAM were left as written.
    for (size_t i = 0; i < bootBytes.size(); ++i)
        ASSERT_EQ(h.R8(0, 0x2800 + i), bootBytes[i]) << i;
    for (size_t i = 0; i < loaderBytes.size(); ++i)
        ASSERT_EQ(h.R8(0, 2048 + i), loaderBytes[i]) << i;

    // Held in reset until the first open, which finds the new firmware.
    h.HoldReset(0);
    AfterOpen after = OpenBoard(h);
    EXPECT_EQ(after.text, spec.versionText);
    EXPECT_EQ(ThirdLine(after.boardInfo), "5.27") << after.boardInfo;
    // The same classic firmware object runs; the download changed only its text.
    EXPECT_EQ(c.Classic(), classic) << "the same classic firmware runs, with the new text";
    EXPECT_EQ(c.GetStage(), Stage::Firmware);
}

INSTANTIATE_TEST_SUITE_P(Families, DownloadTest, ::testing::Values(Family::PcCard, Family::Pci),
                         plat::testing::CaseName());

// ---- Failures: the host gives up, the board keeps the firmware it had ----
struct FailureCase {
    const char* name;
    Outcome outcome;
    void (*board)(ClassicDownloadSpec&);
    Bytes (*file)();
};

// Lets gtest print a case by its name.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

Bytes GoodFile() { return fw::BuildClassicFirmware(NewFirmware()); }

// The second data record's stored sum is one off: the host's reader refuses it.
Bytes WrongSumFile()
{
    fw::ClassicFirmware spec = NewFirmware();
    Bytes code = fw::ClassicFirmwareCode(spec);
    fw::SbnWriter w;
    w.Header().Data(spec.loadAddress, std::span(code).first(1760));
    fw::Record bad = fw::MakeRecord(fw::kRecordData, spec.loadAddress + 1760, Bytes(code.begin() + 1760, code.end()));
    bad.WithSum(static_cast<uint16_t>(fw::RecordSum(bad) + 1));
    return w.Add(bad).Start(spec.startAddress).End().Build();
}

Bytes NoStartFile()
{
    fw::ClassicFirmware spec = NewFirmware();
    spec.startRecord = false;
    return fw::BuildClassicFirmware(spec);
}

class DownloadFailureTest : public BoardTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailureTest, OldFirmwareStays)
{
    Board& board = Make(Spec(Family::Pci));
    HostView& h = View(board);
    Controller& c = board.Channel(0);
    c.Download()->Update(GetParam().board);
    plat::clock::Ticks begin = plat::clock::Now();

    ASSERT_TRUE(FindBootblock(h, 0));
    Outcome o = HostClassicDownload(h, 0, GetParam().file());
    EXPECT_EQ(o, GetParam().outcome) << OutcomeName(o);
    if (GetParam().outcome == Outcome::NoAnswer) {
        // A silent bootblock is detected only after the host's 25 s timeout, so that case must
        // take at least that long.
        EXPECT_GE(plat::clock::Now() - begin, plat::clock::Seconds(25)) << "the host waited its 25 s";
    }
    // No failed case may count a completed download.
    EXPECT_EQ(c.Download()->Completed(), 0u);

    h.HoldReset(0);
    AfterOpen after = OpenBoard(h);
    EXPECT_EQ(after.text, kOldText);
    EXPECT_EQ(ThirdLine(after.boardInfo), "5.21");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFailureTest,
    ::testing::Values(
        FailureCase{"WrongSumRecordInFile", Outcome::BadFile, [](ClassicDownloadSpec&) {}, WrongSumFile},
        FailureCase{"NoStartRecord", Outcome::NoStart, [](ClassicDownloadSpec&) {}, NoStartFile},
        FailureCase{"SumReportedWrong", Outcome::SumMismatch, [](ClassicDownloadSpec& s) { s.wrongSumAt = 1; },
                    GoodFile},
        FailureCase{"BadAcknowledge", Outcome::BadAck, [](ClassicDownloadSpec& s) { s.badAckAt = 0; }, GoodFile},
        FailureCase{"SilentBootblock", Outcome::NoAnswer, [](ClassicDownloadSpec& s) { s.silentAt = 2; },
                    GoodFile},
        FailureCase{"StartRefused", Outcome::BadAck, [](ClassicDownloadSpec& s) { s.refuseStart = true; },
                    GoodFile}),
    plat::testing::CaseName());

// ---- The command block's own checks ----
struct BlockCase {
    const char* name;
    uint32_t word;
    uint16_t length;
    uint8_t flag;
    uint8_t ack;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class CommandBlockTest : public BoardTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(CommandBlockTest, DataRecordIsCheckedBeforeItIsTaken)
{
    Board& board = Make(Spec(Family::PcCard));
    HostView& h = View(board);
    ASSERT_TRUE(FindBootblock(h, 0));
    // Clears the signal byte at 2016 and the ack byte at 2032 before "PROG" is written, so the
    // first ack seen belongs to this download.
    h.W8(0, 2016, 0);
    h.W8(0, 2032, 0);
    h.W32(0, 0, Text4("PROG"));
    ASSERT_EQ(WaitForAck(h, 0, std::nullopt), Outcome::Ok) << "ready for the first record";

    // Every byte is 1, so an accepted record's reported sum equals its length: Largest reports
    // 1760.
    for (size_t i = 0; i < 1760; ++i)
        h.W8(0, 256 + i, 1);
    h.W32(0, 2018, GetParam().word);
    h.W32(0, 2022, 0x100000);
    h.W16(0, 2026, GetParam().length);
    h.W8(0, 2028, GetParam().flag);
    // The ack is cleared and the signal at 2016 set last, so the block at 2018 to 2028 is complete
    // before the bootblock is told to take it.
    h.W8(0, 2032, 0);
    h.W8(0, 2016, 1);
    // Polls real time in 1 ms steps for up to 25 s until the ack byte is nonzero.
    ASSERT_TRUE(PollFor(plat::clock::Seconds(25), plat::clock::Milliseconds(1), [&] { return h.R8(0, 2032) != 0; }));
    EXPECT_EQ(h.R8(0, 2032), GetParam().ack);
    if (GetParam().ack == 1) {
        EXPECT_EQ(h.R16(0, 2034), GetParam().length) << "the sum of the bytes taken";
    }
    EXPECT_EQ(board.Channel(0).Download()->Records().size(), GetParam().ack == 1 ? 1u : 0u);
}

// Only Largest is taken (ack 1). One byte too long, zero length, a word differing in its lowest
// bit, or flag 0 each give ack 2 and no record.
INSTANTIATE_TEST_SUITE_P(Cases, CommandBlockTest,
                         ::testing::Values(BlockCase{"Largest", 0x00120100, 1760, 1, 1},
                                           BlockCase{"TooLong", 0x00120100, 1761, 1, 2},
                                           BlockCase{"Empty", 0x00120100, 0, 1, 2},
                                           BlockCase{"WrongWord", 0x00120101, 16, 1, 2},
                                           BlockCase{"FlagMissing", 0x00120100, 16, 0, 2}),
                         plat::testing::CaseName());

// ---- A download that changes the firmware's kind ----
using DownloadKindTest = BoardTest;

TEST_F(DownloadKindTest, DownloadOfAnalyzerFirmwareSwitchesKindAndBack)
{
    Board& board = Make(Spec(Family::Pci));
    HostView& h = View(board);
    Controller& c = board.Channel(0);
    ClassicFirmware* classic = c.Classic();

    // Differs from NewFirmware only in its version text, which is what makes the channel switch to
    // the analyzer kind.
    fw::ClassicFirmware analyzerSpec = NewFirmware();
    analyzerSpec.versionText = "PROFIBUS FIRMWARE Analyzer V1.10";
    ASSERT_TRUE(FindBootblock(h, 0));
    ASSERT_EQ(HostClassicDownload(h, 0, fw::BuildClassicFirmware(analyzerSpec)), Outcome::Ok);
    ASSERT_NE(c.Analyzer(), nullptr);
    EXPECT_EQ(c.Classic(), nullptr);

    // It now answers the analyzer's restart.
    AnalyzerHost host(board, h);
    EXPECT_TRUE(host.Restart());
    EXPECT_EQ(h.Text(0, 192, 64), analyzerSpec.versionText);
    EXPECT_TRUE(c.Analyzer()->Running());

    ASSERT_TRUE(FindBootblock(h, 0));
    // Downloading the classic file again brings back the classic firmware object the channel had
    // before.
    ASSERT_EQ(HostClassicDownload(h, 0, GoodFile()), Outcome::Ok);
    EXPECT_EQ(c.Classic(), classic) << "the classic firmware it ran before comes back";
    h.HoldReset(0);
    EXPECT_EQ(ThirdLine(OpenBoard(h).boardInfo), "5.27");
}

TEST_F(DownloadKindTest, ProgWordMeansNothingToAProBoard)
{
    Board& board = Make(Spec(Family::ProPci));
    HostView& h = View(board);
    ASSERT_TRUE(FindBootblock(h, 0));
    // On a Pro board "PROG" starts no download: the channel stays in Bootblock and has no download
    // state.
    h.W32(0, 0, Text4("PROG"));
    EXPECT_EQ(board.Channel(0).GetStage(), Stage::Bootblock);
    EXPECT_EQ(board.Channel(0).Download(), nullptr);
}

} // namespace
