// The firmware step at a shared-memory board's arrival: the version
// comparison with the installed files, the flash download of PRO boards and
// the SBN download of PCI boards through the bootblock's mailbox, and what
// the board's Status says when a download fails.
#include "Drivers/Ristel/tests/RistelFixture.h"

#include "Platform/Testing/RawRegistry.h"
#include "Platform/Testing/TestNames.h"
#include "Simulation/Boards/PciFlash.h"
#include "Simulation/Boards/ProFlash.h"
#include "Simulation/Firmware/FirmwareFiles.h"

#include <gtest/gtest.h>

namespace ristel::testing {
namespace {

namespace fw = sim::firmware;
namespace rawreg = plat::testing::rawreg;
using plat::kernel::LogContains;

constexpr char kBoardText[] = "Ristel 6.00 DP/FDL";
constexpr char kNewText[] = "Ristel 6.01 DP/FDL";
const std::u16string kRts = u"SOFTWARE\\Corvane\\PROFIBUS\\RTS\\";

// An SBN file of the protocol firmware for PCI boards: its code begins with
// the version text, in records of 2048 bytes.
fw::ClassicFirmware SbnSpec(std::string_view text)
{
    fw::ClassicFirmware spec;
    spec.versionText = std::string(text);
    spec.codeSize = 5000;
    spec.recordSize = 2048;
    spec.startRecord = false;
    return spec;
}
fw::Bytes SbnFirmware(std::string_view text) { return fw::BuildClassicFirmware(SbnSpec(text)); }

class FirmwareUpdateTest : public RistelTest {
public:
    // Installs a file under the family's installation key.
    void Install(const char16_t* family, const char16_t* value, const std::string& file, const fw::Bytes& bytes)
    {
        fw::WriteFirmwareFile(file, bytes);
        rawreg::SetString(kRts + family, value, std::u16string(file.begin(), file.end()));
    }

protected:
    // A PRO-PCI board at key 0 that reports kBoardText.
    void ProBoard(std::string_view extra = "")
    {
        Declare(0, TYPE_KOLMAPRO_PCI);
        Machine(std::string("pro-pci mode=1 firmware=\"") + kBoardText + "\" " + std::string(extra), false);
    }
    // A PCI board at key 0 that reports kBoardText.
    void PciBoard()
    {
        Declare(0, TYPE_KOLMAPCI);
        Machine(std::string("pci mode=1 firmware=\"") + kBoardText + "\"", false);
    }
    void Arrive()
    {
        if (!Driver()) {
            ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
        }
        ASSERT_EQ(TheMachine().PlugIn(0), STATUS_SUCCESS);
        Settle();
    }
    void ArriveAgain()
    {
        ASSERT_EQ(TheMachine().Unplug(0), STATUS_SUCCESS);
        Settle();
        Arrive();
    }
    std::string BoardInfo()
    {
        PFILE_OBJECT file = nullptr;
        if (Open(BoardDeviceName(0), FILE_READ_ATTRIBUTES, &file) != STATUS_SUCCESS)
            return "<no board device>";
        v6_board_info info{};
        EXPECT_EQ(Control(file, IOCTL_KOLMA_GET_BOARD_INFO, nullptr, 0, &info, sizeof(info)), STATUS_SUCCESS);
        Close(file);
        return std::string(reinterpret_cast<const char*>(info.Text), strnlen(reinterpret_cast<const char*>(info.Text), 128));
    }
    sim::boards::ProFlash& Flash() { return *TheMachine().Board(0).Channel(0).Flash(); }
    sim::boards::PciFlash& PciFlash() { return *TheMachine().Board(0).Channel(0).PciFlashService(); }
};

TEST_F(FirmwareUpdateTest, ProBoardIsFlashedOnceAndReportsTheNewVersion)
{
    ProBoard();
    Install(u"KolmaProPci", u"DPMFirmware", "ristel.bin", fw::BuildProFlashImage(kNewText, fw::kFlashImageSize));
    Arrive();
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    const std::vector<sim::boards::ProFlash::Chunk> chunks = Flash().Chunks();
    ASSERT_EQ(chunks.size(), 112u);
    for (size_t i = 0; i < chunks.size(); ++i) {
        ASSERT_EQ(chunks[i].address, 0xC08000u + 2048u * i) << i;
        ASSERT_EQ(chunks[i].length, 2048u) << i;
    }
    const auto history = Flash().History();
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[history.size() - 2].flag, 1);        // end of download
    EXPECT_EQ(history.back().command, 9);                  // full CRC, matched at once
    EXPECT_EQ(history.back().status, 0);
    EXPECT_TRUE(LogContains("update firmware\n BoardVersion: Ristel 6.00 DP/FDL\n FileVersion: Ristel 6.01 DP/FDL"));
    EXPECT_TRUE(LogContains("Full-ProtocolFwFlashChecksum"));
    EXPECT_EQ(BoardInfo(), kNewText);

    const size_t commands = Flash().History().size();
    ArriveAgain();
    EXPECT_EQ(Flash().History().size(), commands);
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    EXPECT_EQ(BoardInfo(), kNewText);
}

TEST_F(FirmwareUpdateTest, PartialChecksumIsEnoughWhenTheBootblockKeepsItsSector)
{
    ProBoard();
    Install(u"KolmaProPci", u"DPMFirmware", "ristel.bin", fw::BuildProFlashImage(kNewText, 0x9000));
    Flash().Update([](sim::boards::ProFlashSpec& s) { s.parameterSector = true; });
    Arrive();
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    EXPECT_TRUE(LogContains("Partial-ProtocolFwFlashChecksum"));
    EXPECT_EQ(BoardInfo(), kNewText);
}

TEST_F(FirmwareUpdateTest, ShortImageIsComparedWithinItsBounds)
{
    ProBoard();
    const fw::Bytes image = fw::BuildProFlashImage(kNewText, 600);   // the version block ends with the file
    Install(u"KolmaProPci", u"DPMFirmware", "short.bin", image);
    Arrive();
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    EXPECT_EQ(Flash().Chunks().size(), 1u);
    EXPECT_EQ(BoardInfo(), kNewText);
    const size_t commands = Flash().History().size();
    ArriveAgain();
    EXPECT_EQ(Flash().History().size(), commands);
}

// A download that fails: the board is still created and runs what its flash
// holds; its Status says the download failed.
struct ProFaultCase {
    const char* name;
    size_t imageSize;
    std::function<void(sim::boards::ProFlashSpec&)> fault;
    const char* log;
};
void PrintTo(const ProFaultCase& c, std::ostream* os) { *os << c.name; }

class ProDownloadFaultTest : public FirmwareUpdateTest, public ::testing::WithParamInterface<ProFaultCase> {};

TEST_P(ProDownloadFaultTest, BoardComesUpWithADownloadError)
{
    const ProFaultCase& c = GetParam();
    ProBoard();
    Install(u"KolmaProPci", u"DPMFirmware", "ristel.bin", fw::BuildProFlashImage(kNewText, c.imageSize));
    Flash().Update(c.fault);
    const plat::clock::Ticks before = plat::clock::Now();
    Arrive();
    EXPECT_EQ(Status(0), BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR);
    EXPECT_TRUE(LogContains(c.log)) << plat::kernel::LogText();
    EXPECT_TRUE(plat::kernel::ObjectExists(u"\\Device\\RISTEL\\Board0\\Pb0\\Service"));
    EXPECT_FALSE(TheMachine().Board(0).Channel(0).InReset());
    if (Flash().Settings().silent) {
        EXPECT_GE(plat::clock::Now() - before, plat::clock::Milliseconds(4096));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ProDownloadFaultTest,
    ::testing::Values(
        ProFaultCase{"BothChecksumsWrong", 0x9000, [](sim::boards::ProFlashSpec& s) { s.badCell = 0x100; },
                     "Partial-ProtocolFwFlashChecksum"},
        ProFaultCase{"BlockRefused", 0x9000, [](sim::boards::ProFlashSpec& s) { s.failChunk = 2; },
                     "Ristel/hw_pci_pro_download_firmware() - leave - Status=0xfff9"},
        ProFaultCase{"MailboxSilent", 0x9000, [](sim::boards::ProFlashSpec& s) { s.silent = true; },
                     "Ristel/hw_pci_pro_send_signal_to_controller() wait for Signal Acknowledge failed"},
        ProFaultCase{"ImageOneByteTooLarge", fw::kFlashImageSize + 1, [](sim::boards::ProFlashSpec&) {},
                     "Ristel/hw_pci_pro_download_firmware() - leave - firmware to large  0x38001 "}),
    plat::testing::CaseName());

TEST_F(FirmwareUpdateTest, PciBoardTakesTheSbnFileRecordByRecord)
{
    PciBoard();
    const fw::Bytes sbn = SbnFirmware(kNewText);
    Install(u"KOLMApci", u"DPMFirmware", "ristel.sbn", sbn);
    Install(u"KOLMApci", u"DPMFirmwareVersion", "ristel.ver", fw::BuildVersionFile(kNewText));
    Arrive();
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    const fw::ClassicFirmware spec = SbnSpec(kNewText);
    const fw::Bytes code = fw::ClassicFirmwareCode(spec);
    const auto records = PciFlash().Records();
    ASSERT_EQ(records.size(), 3u);
    fw::Bytes programmed;
    for (const auto& r : records)
        programmed.insert(programmed.end(), r.data.begin(), r.data.end());
    EXPECT_EQ(programmed, code);
    EXPECT_EQ(records[0].address, spec.loadAddress);
    EXPECT_EQ(records[1].address, spec.loadAddress + 2048);
    EXPECT_EQ(PciFlash().Finished(), 1u);
    EXPECT_EQ(BoardInfo(), kNewText);

    ArriveAgain();
    EXPECT_EQ(PciFlash().Finished(), 1u);
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
}

struct SbnFaultCase {
    const char* name;
    std::function<fw::Bytes()> file;
    std::function<void(sim::boards::PciFlashSpec&)> fault;
    const char* log;
};
void PrintTo(const SbnFaultCase& c, std::ostream* os) { *os << c.name; }

class SbnDownloadFaultTest : public FirmwareUpdateTest, public ::testing::WithParamInterface<SbnFaultCase> {};

TEST_P(SbnDownloadFaultTest, BoardComesUpWithADownloadError)
{
    const SbnFaultCase& c = GetParam();
    PciBoard();
    Install(u"KOLMApci", u"DPMFirmware", "ristel.sbn", c.file());
    Install(u"KOLMApci", u"DPMFirmwareVersion", "ristel.ver", fw::BuildVersionFile(kNewText));
    PciFlash().Update(c.fault);
    Arrive();
    EXPECT_EQ(Status(0), BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR);
    EXPECT_TRUE(LogContains(c.log)) << plat::kernel::LogText();
    EXPECT_TRUE(plat::kernel::ObjectExists(u"\\Device\\RISTEL\\Board0\\Board"));
    EXPECT_EQ(BoardInfo(), kBoardText);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SbnDownloadFaultTest,
    ::testing::Values(
        SbnFaultCase{"DataBlockDiffers", [] { return SbnFirmware(kNewText); },
                     [](sim::boards::PciFlashSpec& s) { s.corruptRecord = 1; },
                     "Status=BOOTIF_ERROR_CHECK_SUM_ERROR RecordCheckSum=0x"},
        SbnFaultCase{"EndRefused", [] { return SbnFirmware(kNewText); },
                     [](sim::boards::PciFlashSpec& s) { s.endStatus = -1; },
                     "Ristel/hw_pci_download_firmware() - leave - Status=0xffff"},
        SbnFaultCase{"MailboxSilent", [] { return SbnFirmware(kNewText); },
                     [](sim::boards::PciFlashSpec& s) { s.silent = true; },
                     "Ristel/hw_pci_download_firmware() - leave - Status=ERR_NO_CONTROLLER_SIGNAL_ACK"},
        SbnFaultCase{"HeaderOfTheV5Reader",
                     [] {
                         return fw::SbnWriter().Header("Structured Binary Format, Corvane").Data(0x1000, fw::Pattern(64, 1)).End().Build();
                     },
                     [](sim::boards::PciFlashSpec&) {}, "Status=ERR_FIRMWARE_FILE_IS_NO_SBN_FILE"},
        SbnFaultCase{"NoEndRecord",
                     [] { return fw::SbnWriter().Header().Data(0x1000, fw::Pattern(64, 1)).Build(); },
                     [](sim::boards::PciFlashSpec&) {},
                     "hw_pci_read_sbn_record() - could not read header information"}),
    plat::testing::CaseName());

// Installations that ask for no download: the board keeps its firmware and
// reports it, Status 0.
struct NoUpdateCase {
    const char* name;
    std::function<void(FirmwareUpdateTest&)> install;
    const char* log;   // empty: no line to look for
};
void PrintTo(const NoUpdateCase& c, std::ostream* os) { *os << c.name; }

class NoUpdateTest : public FirmwareUpdateTest, public ::testing::WithParamInterface<NoUpdateCase> {};

TEST_P(NoUpdateTest, BoardKeepsItsFirmware)
{
    PciBoard();
    GetParam().install(*this);
    Arrive();
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    EXPECT_EQ(PciFlash().Records().size(), 0u);
    EXPECT_EQ(BoardInfo(), kBoardText);
    if (*GetParam().log) {
        EXPECT_TRUE(LogContains(GetParam().log)) << plat::kernel::LogText();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Installations, NoUpdateTest,
    ::testing::Values(
        NoUpdateCase{"SameVersion",
                     [](FirmwareUpdateTest& t) {
                         t.Install(u"KOLMApci", u"DPMFirmware", "a.sbn", SbnFirmware(kNewText));
                         t.Install(u"KOLMApci", u"DPMFirmwareVersion", "a.ver", fw::BuildVersionFile(kBoardText));
                     },
                     ""},
        NoUpdateCase{"VersionFileOfOneByte",
                     [](FirmwareUpdateTest& t) {
                         t.Install(u"KOLMApci", u"DPMFirmware", "a.sbn", SbnFirmware(kNewText));
                         t.Install(u"KOLMApci", u"DPMFirmwareVersion", "a.ver", fw::Bytes{'R'});
                     },
                     "firmware version file of 0x1 bytes holds no version text"},
        NoUpdateCase{"VersionFileOf200Bytes",
                     [](FirmwareUpdateTest& t) {
                         t.Install(u"KOLMApci", u"DPMFirmware", "a.sbn", SbnFirmware(kNewText));
                         t.Install(u"KOLMApci", u"DPMFirmwareVersion", "a.ver",
                                   fw::BuildVersionFile(std::string(kNewText) + std::string(180, 'x')));
                     },
                     "firmware version file of 0xc8 bytes holds no version text"},
        NoUpdateCase{"NoVersionFileInTheRegistry",
                     [](FirmwareUpdateTest& t) { t.Install(u"KOLMApci", u"DPMFirmware", "a.sbn", SbnFirmware(kNewText)); },
                     "no firmware version file in the registry"},
        NoUpdateCase{"VersionFileNameWithAPath",
                     [](FirmwareUpdateTest& t) {
                         t.Install(u"KOLMApci", u"DPMFirmware", "a.sbn", SbnFirmware(kNewText));
                         fw::WriteFirmwareFile("a.ver", fw::BuildVersionFile(kNewText));
                         rawreg::SetString(kRts + u"KOLMApci", u"DPMFirmwareVersion", u"..\\Firmware\\a.ver");
                     },
                     "firmware version file name refused"}),
    plat::testing::CaseName());

TEST_F(FirmwareUpdateTest, DownloadNameWithAPathIsRefused)
{
    PciBoard();
    Install(u"KOLMApci", u"DPMFirmwareVersion", "a.ver", fw::BuildVersionFile(kNewText));
    fw::WriteFirmwareFile("a.sbn", SbnFirmware(kNewText));
    rawreg::SetString(kRts + u"KOLMApci", u"DPMFirmware", u"C:\\Firmware\\a.sbn");
    Arrive();
    EXPECT_EQ(Status(0), BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR);
    EXPECT_TRUE(LogContains("firmware file name refused"));
    EXPECT_EQ(PciFlash().Records().size(), 0u);
}

} // namespace
} // namespace ristel::testing
