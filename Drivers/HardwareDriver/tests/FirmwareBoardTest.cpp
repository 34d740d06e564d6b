// Board creation's firmware step (classic download, PRO flash), the board
// device and the analyzer device, against the simulated boards.
#include "Drivers/HardwareDriver/tests/TavlonFixture.h"

#include "Drivers/HardwareDriver/Analyzer.h"

#include "Platform/Testing/RawRegistry.h"
#include "Platform/Testing/TestNames.h"
#include "Simulation/Boards/AnalyzerFirmware.h"
#include "Simulation/Boards/Download.h"
#include "Simulation/Boards/ProFlash.h"
#include "Simulation/Firmware/FirmwareFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace tavlon::testing {
namespace {

namespace fw = sim::firmware;

// The two texts differ only in the version. A board carrying kOldText with a file carrying
// kNewText makes the file look newer.
constexpr char kOldText[] = "PROFIBUS FIRMWARE V5.10 DP/FMS";
constexpr char kNewText[] = "PROFIBUS FIRMWARE V5.20 DP/FMS";

class FirmwareBoardTest : public TavlonTest {
protected:
    // Writes one string value under the installation key of a board family in the raw registry.
    // The firmware file names the driver uses are set through it.
    void InstallationValue(const char16_t* family, const char16_t* name, const std::u16string& value)
    {
        plat::testing::rawreg::SetString(std::u16string(u"SOFTWARE\\Corvane\\PROFIBUS\\RTS\\") + family, name,
                                         value);
    }
    // Boot, update loader and firmware files for the PCI family.
    void ClassicFiles(const fw::ClassicFirmware& spec)
    {
        // The boot image is 300 bytes of pattern 1, placed at 0x1000. The update loader is 200
        // bytes of pattern 2, placed at 0x80000 + 0x1800. NewerFirmwareIsDownloadedAtArrival finds
        // their first bytes at DPRAM 0x1000 and 0x2000.
        fw::WriteFirmwareFile("boot.sbn", fw::BuildMemoryImage(0x1000, fw::Pattern(300, 1)));
        fw::WriteFirmwareFile("loader.sbn", fw::BuildMemoryImage(0x80000 + 0x1800, fw::Pattern(200, 2)));
        fw::WriteFirmwareFile("pcifw.sbn", fw::BuildClassicFirmware(spec));
        InstallationValue(u"KOLMApci", u"Boot", u"boot.sbn");
        InstallationValue(u"KOLMApci", u"UpdateLoader", u"loader.sbn");
        InstallationValue(u"KOLMApci", u"Firmware", u"pcifw.sbn");
    }
    // Declares board 0 as a classic PCI board. It then either sets FirmwareFlag or deletes the
    // value, so that the driver finds no flag at all. Finally it loads the machine with the extra
    // keys and the driver, and requires that board 0's context exists.
    void PciBoard(DWORD mode, const std::string& keys, std::optional<DWORD> firmwareFlag = std::nullopt)
    {
        Declare(0, TYPE_KOLMAPCI, mode);
        if (firmwareFlag)
            SetBoardDword(0, u"FirmwareFlag", *firmwareFlag);
        else
            RemoveFirmwareFlag();
        Machine("pci serial=1 eeprom=0x0303 " + keys);
        ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
        ASSERT_NE(Board(0), nullptr);
    }
    void RemoveFirmwareFlag()
    {
        plat::testing::rawreg::DeleteValue(std::u16string(kTavlonServiceKey) + u"\\Parameters\\0", u"FirmwareFlag");
    }
    sim::boards::Controller& Ctl() { return TheMachine().Board(0).Channel(0); }
    // Reads NUL-terminated text from DPRAM offset 192, at most 64 bytes. It stops early at the
    // first zero byte, so a full 64-byte text comes back without a terminator.
    std::string BoardText()
    {
        std::string text;
        for (ULONG i = 0; i < 64; ++i) {
            char ch = static_cast<char>(Ctl().Dpram().Read8(192 + i));
            if (!ch)
                break;
            text += ch;
        }
        return text;
    }
    NTSTATUS Io(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                ULONG_PTR* bytes)
    {
        *bytes = 0;
        // Clears the byte count first, because tests reuse one bytes variable across calls, then
        // sends the device control straight to the file object.
        return plat::kernel::io::DeviceControl(file, code, in, inLength, out, outLength, {}, bytes);
    }
};

// ---- Classic download at board arrival ----

TEST_F(FirmwareBoardTest, NewerFirmwareIsDownloadedAtArrival)
{
    fw::ClassicFirmware spec;
    spec.versionText = kNewText;
    ClassicFiles(spec);
    // PciBoard gets no flag here, so the value is deleted and the driver compares versions. The
    // board's V5.10 against the file's V5.20 leads to exactly one completed download.
    PciBoard(OPERATION_MODE_DP_FMS_MASTER, std::string("firmware=\"") + kOldText + "\"");
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    ASSERT_NE(Ctl().Download(), nullptr);
    EXPECT_EQ(Ctl().Download()->Completed(), 1u);
    EXPECT_EQ(BoardText(), kNewText);
    // Boot and update-loader images went straight into DPRAM.
    EXPECT_EQ(Ctl().Dpram().Read8(0x1000), fw::Pattern(300, 1)[0]);
    EXPECT_EQ(Ctl().Dpram().Read8(0x2000), fw::Pattern(200, 2)[0]);
    // The new firmware starts at the first open.
    PFILE_OBJECT board = nullptr;
    // Opening the board device after the download must succeed with the new firmware.
    ASSERT_EQ(Open(u"PROFIBUS\\Board0\\Board", GENERIC_READ, &board), STATUS_SUCCESS);
    Close(board);
}

struct ClassicCase {
    const char* name;
    // The FirmwareFlag value to store, or nullopt to delete it.
    std::optional<DWORD> flag;
    const char* boardText;
    // Whether the built firmware file carries a start record.
    bool startRecord;
    // When false, the Firmware value is pointed at missing.sbn, a name for which no file is
    // written.
    bool fileThere;
    DWORD status;
    unsigned downloads;
};

void PrintTo(const ClassicCase& c, std::ostream* os) { *os << c.name; }

class ClassicStepTest : public FirmwareBoardTest, public ::testing::WithParamInterface<ClassicCase> {};

TEST_P(ClassicStepTest, StatusAndDownloads)
{
    const ClassicCase& k = GetParam();
    fw::ClassicFirmware spec;
    spec.versionText = kNewText;
    spec.startRecord = k.startRecord;
    ClassicFiles(spec);
    if (!k.fileThere)
        InstallationValue(u"KOLMApci", u"Firmware", u"missing.sbn");
    PciBoard(OPERATION_MODE_DP_FMS_MASTER, std::string("firmware=\"") + k.boardText + "\"", k.flag);
    EXPECT_EQ(Status(0), k.status);
    // A controller without a download simulator counts as zero completed downloads.
    EXPECT_EQ(Ctl().Download() ? Ctl().Download()->Completed() : 0u, k.downloads);
}

// Read across the table: flag 2 never downloads, even to an older board. Flag 0 downloads only
// when the versions differ, and a missing flag acts like 0. Flag 1 downloads even the same
// version. A file without a start record fails under flag 1 with no completed download. A missing
// file is FIRMWARE_NOT_FOUND under flag 0 but a download error under flag 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassicStepTest,
    ::testing::Values(ClassicCase{"NeverDownloads", 2, kOldText, true, true, BOARD_STATUS_OK, 0},
                      ClassicCase{"SameVersionStays", 0, kNewText, true, true, BOARD_STATUS_OK, 0},
                      ClassicCase{"MissingFlagCompares", std::nullopt, kOldText, true, true, BOARD_STATUS_OK, 1},
                      ClassicCase{"AlwaysDownloads", 1, kNewText, true, true, BOARD_STATUS_OK, 1},
                      ClassicCase{"NoStartRecordFails", 1, kOldText, false, true,
                                  BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR, 0},
                      ClassicCase{"MissingFileIsNotFound", 0, kOldText, true, false,
                                  BOARD_STATUS_FIRMWARE_NOT_FOUND, 0},
                      ClassicCase{"MissingFileAlwaysFails", 1, kOldText, true, false,
                                  BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR, 0}),
    plat::testing::CaseName());

// A bootblock that refuses or never answers: Status 15, the board keeps its
// firmware and stays held in reset until its first open.
struct BootblockFault {
    const char* name;
    // Edits the download simulator's spec, which shapes how the simulated bootblock answers.
    std::function<void(sim::boards::ClassicDownloadSpec&)> fault;
};

void PrintTo(const BootblockFault& c, std::ostream* os) { *os << c.name; }
class BootblockFaultTest : public FirmwareBoardTest, public ::testing::WithParamInterface<BootblockFault> {};

TEST_P(BootblockFaultTest, DownloadFails)
{
    fw::ClassicFirmware spec;
    spec.versionText = kNewText;
    ClassicFiles(spec);
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    // Flag 1 forces a download attempt even though the versions would already differ.
    SetBoardDword(0, u"FirmwareFlag", 1);
    Machine(std::string("pci serial=1 eeprom=0x0303 firmware=\"") + kOldText + "\"", false);
    // The fault goes onto the download simulator before PlugInAll, so the board arrives with a
    // faulty bootblock and the driver's load meets it.
    Ctl().Download()->Update(GetParam().fault);
    ASSERT_EQ(TheMachine().PlugInAll(), STATUS_SUCCESS);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    EXPECT_EQ(Status(0), BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR);
    EXPECT_EQ(Ctl().Download()->Completed(), 0u);
}

// Each fault sets one field of the spec: badAckAt = 1, wrongSumAt = 0, silentAt = 1 or
// refuseStart. Every case must end with a download error and no completed download.
INSTANTIATE_TEST_SUITE_P(
    Faults, BootblockFaultTest,
    ::testing::Values(BootblockFault{"BadAcknowledge", [](auto& s) { s.badAckAt = 1; }},
                      BootblockFault{"SumMismatch", [](auto& s) { s.wrongSumAt = 0; }},
                      BootblockFault{"SilentBootblock", [](auto& s) { s.silentAt = 1; }},
                      BootblockFault{"StartRefused", [](auto& s) { s.refuseStart = true; }}),
    plat::testing::CaseName());

TEST_F(FirmwareBoardTest, NameWithAPathIsRefused)
{
    fw::ClassicFirmware spec;
    ClassicFiles(spec);
    // A firmware name containing a path is refused as not found. With no flag, the board keeps its
    // old text.
    InstallationValue(u"KOLMApci", u"Firmware", u"..\\pcifw.sbn");
    PciBoard(OPERATION_MODE_DP_FMS_MASTER, std::string("firmware=\"") + kOldText + "\"");
    EXPECT_EQ(Status(0), BOARD_STATUS_FIRMWARE_NOT_FOUND);
    EXPECT_EQ(BoardText(), kOldText);
}

// ---- PRO flash ----

class ProFlashTest : public FirmwareBoardTest {
protected:
    void ProBoard(const fw::Bytes& image)
    {
        // Writes the image as pro.bin and registers it as DPSFirmware for the PRO PCI family. The
        // board carries V2.00 and no FirmwareFlag is set.
        fw::WriteFirmwareFile("pro.bin", image);
        InstallationValue(u"KolmaProPci", u"DPSFirmware", u"pro.bin");
        Declare(0, TYPE_KOLMAPRO_PCI, OPERATION_MODE_DP_FMS_MASTER);
        RemoveFirmwareFlag();
        Machine("pro-pci firmware=\"PROFIBUS PRO FIRMWARE V2.00\"");
        ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    }
};

TEST_F(ProFlashTest, ChangedVersionBlockFlashesInChunks)
{
    // Worked example for a 5000-byte image. It is flashed in 2048-byte chunks starting at
    // 0xC08000. The chunks go to 0xC08000, 0xC08800 (+0x800) and 0xC09000, and the last holds 5000
    // - 2 * 2048 = 904 bytes.
    fw::Bytes image = fw::BuildProFlashImage("PROFIBUS PRO FIRMWARE V2.10", 5000);
    ProBoard(image);
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    auto chunks = Ctl().Flash()->Chunks();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].address, 0xC08000u);
    EXPECT_EQ(chunks[0].length, 2048u);
    EXPECT_EQ(chunks[1].address, 0xC08800u);
    EXPECT_EQ(chunks[2].address, 0xC09000u);
    EXPECT_EQ(chunks[2].length, 904u);
    fw::Bytes block = fw::VersionBlock("PROFIBUS PRO FIRMWARE V2.10");
    // After flashing, the new version block must appear byte for byte at DPRAM offset 192.
    for (size_t i = 0; i < block.size(); ++i)
        ASSERT_EQ(Ctl().Dpram().Read8(192 + i), block[i]) << i;
    EXPECT_TRUE(plat::kernel::LogContains("\nTavlon/pb_pro_compare_firmware_version() - update firmware"
                                          "\n BoardVersion: PROFIBUS PRO FIRMWARE V2.00"
                                          "\n FileVersion: PROFIBUS PRO FIRMWARE V2.10"));
}

// Each step at which reading the firmware file stops has its own log line:
// in the version compare the board keeps its firmware, in the download the
// board gets Status 15.
struct ProFileCase {
    const char* name;
    bool fileThere;
    size_t fileSize;
    // Makes the named API fail inside the named function; an empty api means no fault. The cases
    // with .skip = 1 fail in pb_pro_download_firmware, and those without fail in the version
    // compare, as their log lines show.
    plat::kernel::FaultRule fault;
    DWORD status;
    const char* log;
};

void PrintTo(const ProFileCase& c, std::ostream* os) { *os << c.name; }

class ProFileFailureTest : public ProFlashTest, public ::testing::WithParamInterface<ProFileCase> {};

TEST_P(ProFileFailureTest, IsLoggedWithItsStep)
{
    const ProFileCase& c = GetParam();
    // The file is written only when fileThere is set. A size of 0 writes an empty file instead of
    // an image.
    if (c.fileThere)
        fw::WriteFirmwareFile("pro.bin", c.fileSize ? fw::BuildProFlashImage("PROFIBUS PRO FIRMWARE V2.10", c.fileSize)
                                                    : fw::Bytes{});
    InstallationValue(u"KolmaProPci", u"DPSFirmware", u"pro.bin");
    Declare(0, TYPE_KOLMAPRO_PCI, OPERATION_MODE_DP_FMS_MASTER);
    Machine("pro-pci firmware=\"PROFIBUS PRO FIRMWARE V2.00\"");
    // The fault is injected after the machine is built but before LoadTavlon, so it hits the
    // driver's file reads during board creation.
    if (!c.fault.api.empty())
        plat::kernel::InjectFault(c.fault);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    EXPECT_EQ(Status(0), c.status);
    EXPECT_TRUE(plat::kernel::LogContains(c.log)) << plat::kernel::LogText();
    // No case flashes anything, whether it stops in the compare or in the download.
    EXPECT_TRUE(Ctl().Flash()->Chunks().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ProFileFailureTest,
    ::testing::Values(
        ProFileCase{"VersionFileMissing", false, 0, {}, BOARD_STATUS_OK,
                    "\nTavlon/pb_pro_compare_firmware_version() - leave - can not open firmware pro.bin file Status=0x"},
        ProFileCase{"VersionFileEmpty", true, 0, {}, BOARD_STATUS_OK,
                    "\nTavlon/pb_pro_compare_firmware_version() - leave - empty firmware version file"},
        ProFileCase{"VersionFileSizeUnknown", true, 5000,
                    {.api = "ZwQueryInformationFile", .function = "firmware_query_file_size"}, BOARD_STATUS_OK,
                    "\nTavlon/pb_pro_compare_firmware_version() - leave - can not query firmware version file "
                    "information Status=0xc0000001"},
        ProFileCase{"VersionFileUnreadable", true, 5000, {.api = "ZwReadFile", .function = "firmware_read_file"},
                    BOARD_STATUS_OK,
                    "\nTavlon/pb_pro_compare_firmware_version() - could not read firmware version file "
                    "Status=0xc0000001 Length=0x0"},
        ProFileCase{"NoMemoryForTheVersionFile", true, 5000,
                    {.api = "ExAllocatePoolWithTag", .function = "firmware_load_file"}, BOARD_STATUS_OK,
                    "\nTavlon/pb_pro_compare_firmware_version() - leave - can not allocate DataBuffer"},
        ProFileCase{"ImageSizeUnknown", true, 5000,
                    {.api = "ZwQueryInformationFile", .function = "firmware_query_file_size", .skip = 1},
                    BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR,
                    "\nTavlon/pb_pro_download_firmware() - leave - can not query firmware file information "
                    "Status=0xc0000001"},
        ProFileCase{"ImageUnreadable", true, 5000, {.api = "ZwReadFile", .function = "firmware_read_file", .skip = 1},
                    BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR,
                    "\nTavlon/pb_pro_download_firmware() - could not read firmware file Status=0xc0000001 Length=0x0"},
        ProFileCase{"NoMemoryForTheImage", true, 5000,
                    {.api = "ExAllocatePoolWithTag", .function = "firmware_load_file", .skip = 1},
                    BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR,
                    "\nTavlon/pb_pro_download_firmware() - leave - can not allocate DataBuffer"}),
    plat::testing::CaseName());

TEST_F(ProFlashTest, OversizedFileIsRefused)
{
    // One byte beyond kFlashImageSize is refused before any chunk is written.
    fw::Bytes image = fw::BuildProFlashImage("PROFIBUS PRO FIRMWARE V2.10", fw::kFlashImageSize + 1);
    ProBoard(image);
    EXPECT_EQ(Status(0), BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR);
    EXPECT_TRUE(Ctl().Flash()->Chunks().empty());
}

TEST_F(ProFlashTest, WriteErrorStopsTheDownload)
{
    fw::WriteFirmwareFile("pro.bin", fw::BuildProFlashImage("PROFIBUS PRO FIRMWARE V2.10", 5000));
    InstallationValue(u"KolmaProPci", u"DPSFirmware", u"pro.bin");
    Declare(0, TYPE_KOLMAPRO_PCI, OPERATION_MODE_DP_FMS_MASTER);
    Machine("pro-pci firmware=\"PROFIBUS PRO FIRMWARE V2.00\"", false);
    // failChunk = 1 is set before the board arrives. Chunks() then holds two entries, so the third
    // chunk of the 5000-byte image is never sent.
    TheMachine().Board(0).Channel(0).Flash()->Update([](sim::boards::ProFlashSpec& s) { s.failChunk = 1; });
    ASSERT_EQ(TheMachine().PlugInAll(), STATUS_SUCCESS);
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    EXPECT_EQ(Status(0), BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR);
    EXPECT_EQ(Ctl().Flash()->Chunks().size(), 2u);
}

// ---- Board device ----

class BoardDeviceTest : public FirmwareBoardTest {
protected:
    void SetUp() override
    {
        FirmwareBoardTest::SetUp();
        // Flag 2 means no download, so the board keeps V5.10. The board device is opened for read
        // and write, and TearDown closes it only if the open succeeded.
        PciBoard(OPERATION_MODE_DP_FMS_MASTER, std::string("firmware=\"") + kOldText + "\"", 2);
        ASSERT_EQ(Open(u"PROFIBUS\\Board0\\Board", GENERIC_READ | GENERIC_WRITE, &board_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (board_)
            Close(board_);
        FirmwareBoardTest::TearDown();
    }
    PFILE_OBJECT board_ = nullptr;
};

struct GetDataCase {
    const char* name;
    std::vector<UCHAR> input;
    ULONG outLength;
    NTSTATUS status;
    ULONG bytes;
};

void PrintTo(const GetDataCase& c, std::ostream* os) { *os << c.name; }
class GetDataTest : public BoardDeviceTest, public ::testing::WithParamInterface<GetDataCase> {};

// The input bytes go in unchanged as the request. Cases with other lengths show that exactly 6
// bytes are required.
TEST_P(GetDataTest, Answers)
{
    const GetDataCase& k = GetParam();
    UCHAR out[512]{};
    ULONG_PTR bytes;
    EXPECT_EQ(Io(board_, IOCTL_KOLMA_GET_DATA, k.input.data(), ULONG(k.input.size()), out, k.outLength, &bytes),
              k.status);
    EXPECT_EQ(bytes, k.bytes);
}

// The first byte selects the object. The Serial object gives 4 bytes and the 240 object gives 6,
// so 5 output bytes are too small. A 5-byte request, a nonzero byte four, an unknown object 243
// and byte two set to 4 are each refused, with the statuses given.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetDataTest,
    ::testing::Values(GetDataCase{"Serial", {242, 0, 0, 0, 0, 0}, 4, STATUS_SUCCESS, 4},
                      GetDataCase{"ExceptionInfo", {240, 0, 0, 0, 0, 0}, 6, STATUS_SUCCESS, 6},
                      GetDataCase{"ExceptionInfoShort", {240, 0, 0, 0, 0, 0}, 5, STATUS_BUFFER_TOO_SMALL, 0},
                      GetDataCase{"NoSuchObject", {243, 0, 0, 0, 0, 0}, 4, NTSTATUS(0xE0000018), 0},
                      GetDataCase{"FiveBytes", {242, 0, 0, 0, 0}, 4, STATUS_INVALID_PARAMETER, 0},
                      GetDataCase{"ByteFourSet", {242, 0, 0, 0, 1, 0}, 4, STATUS_INVALID_PARAMETER, 0},
                      GetDataCase{"OffsetPastTheObject", {242, 0, 4, 0, 0, 0}, 4, NTSTATUS(0xE000000F), 0}),
    plat::testing::CaseName());

TEST_F(BoardDeviceTest, BoardInformationTextHoldsTheVersion)
{
    UCHAR request[6] = {241, 0, 0, 0, 0, 0};
    char text[256]{};
    ULONG_PTR bytes;
    // The output length is one short of the buffer, so the zeroed last byte keeps the text
    // terminated.
    ASSERT_EQ(Io(board_, IOCTL_KOLMA_GET_DATA, request, 6, text, sizeof text - 1, &bytes), STATUS_SUCCESS);
    EXPECT_GT(bytes, 0u);
    EXPECT_NE(std::string(text, bytes).find("5.10"), std::string::npos);
    // The read of the board device gives the same text.
    char read[256]{};
    ULONG_PTR readBytes = 0;
    // A plain read of the board device must give exactly the same text as object 241.
    ASSERT_EQ(plat::kernel::io::Read(board_, read, sizeof read - 1, nullptr, {}, &readBytes), STATUS_SUCCESS);
    EXPECT_EQ(std::string(read, readBytes), std::string(text, bytes));
}

TEST_F(BoardDeviceTest, ObjectHeldByTheControllerIsBusy)
{
    // The controller's lock byte of the serial number's descriptor.
    CtrlExt* c = Board(0);
    // Walks the controller's descriptor table. The start comes from the DPRAM header through
    // cmi_translate, and entries are 10 bytes apart. The walk stops at an entry whose first byte
    // is 0, or at the one whose first byte is 242.
    ULONG at = cmi_translate(c, DpramRead32(c, dpram::HDR_DESCRIPTOR_TABLE));
    while (DpramRead8(c, at) && DpramRead8(c, at) != 242)
        at += 10;
    ASSERT_EQ(DpramRead8(c, at), 242);
    // Setting the controller's lock byte at offset +2 makes the driver answer E_IF_BUSY. Clearing
    // it again lets the same request succeed.
    Ctl().Dpram().Write8(at + 2, 1);
    UCHAR request[6] = {242, 0, 0, 0, 0, 0};
    UCHAR out[4];
    ULONG_PTR bytes;
    EXPECT_EQ(Io(board_, IOCTL_KOLMA_GET_DATA, request, 6, out, 4, &bytes), IfErrorStatus(E_IF_BUSY));
    EXPECT_EQ(Ctl().Dpram().Read8(at + 3), 0);   // the host lock is free again
    Ctl().Dpram().Write8(at + 2, 0);
    EXPECT_EQ(Io(board_, IOCTL_KOLMA_GET_DATA, request, 6, out, 4, &bytes), STATUS_SUCCESS);
}

struct DpramReadCase {
    ULONG offset;
    ULONG outLength;
    NTSTATUS status;
    ULONG bytes;
};

void PrintTo(const DpramReadCase& c, std::ostream* os)
{
    *os << "Offset" << std::hex << std::uppercase << c.offset << std::dec << "Length" << c.outLength;
}

class ReadDpramTest : public BoardDeviceTest, public ::testing::WithParamInterface<DpramReadCase> {};

TEST_P(ReadDpramTest, Range)
{
    const DpramReadCase& k = GetParam();
    ULONG in = k.offset;
    // The buffer is one byte longer than the length passed in, so a read past outLength would not
    // run off the vector.
    std::vector<UCHAR> out(k.outLength + 1);
    ULONG_PTR bytes;
    EXPECT_EQ(Io(board_, IOCTL_KOLMA_READ_DPRAM, &in, 4, out.data(), k.outLength, &bytes), k.status);
    EXPECT_EQ(bytes, k.bytes);
}

// Offset 0x3FF0 with 64 requested returns only 16 bytes, because 0x4000 - 0x3FF0 = 16. Offset
// 0x4000 itself is refused.
INSTANTIATE_TEST_SUITE_P(Cases, ReadDpramTest,
                         ::testing::Values(DpramReadCase{0, 64, STATUS_SUCCESS, 64},
                                           DpramReadCase{0x3FF0, 64, STATUS_SUCCESS, 16},
                                           DpramReadCase{0x4000, 64, STATUS_INVALID_PARAMETER, 0}),
                         plat::testing::CaseName());

TEST_F(BoardDeviceTest, WriteDpramWidthsAndReadBack)
{
    struct Case {
        std::vector<UCHAR> data;
    };
    for (const Case& k : {Case{{0x11}}, Case{{0x21, 0x22}}, Case{{0x31, 0x32, 0x33, 0x34}}, Case{{1, 2, 3, 4, 5, 6}}}) {
        // The input is a 4-byte little-endian offset followed by the data. Here the bytes 0x00,
        // 0x30 give 0x3000, and data widths of 1, 2, 4 and 6 bytes are written and read back.
        std::vector<UCHAR> in = {0x00, 0x30, 0, 0};
        in.insert(in.end(), k.data.begin(), k.data.end());
        ULONG_PTR bytes;
        ASSERT_EQ(Io(board_, IOCTL_KOLMA_WRITE_DPRAM, in.data(), ULONG(in.size()), nullptr, 0, &bytes),
                  STATUS_SUCCESS);
        for (size_t i = 0; i < k.data.size(); ++i)
            EXPECT_EQ(Ctl().Dpram().Read8(0x3000 + i), k.data[i]);
    }
    ULONG_PTR bytes;
    UCHAR offsetOnly[4] = {0, 0x30, 0, 0};
    // An offset with no data is too small. Bytes {0, 0x40, 0, 0} give offset 0x4000, where even
    // one byte is refused.
    EXPECT_EQ(Io(board_, IOCTL_KOLMA_WRITE_DPRAM, offsetOnly, 4, nullptr, 0, &bytes), STATUS_BUFFER_TOO_SMALL);
    UCHAR past[5] = {0, 0x40, 0, 0, 1};
    EXPECT_EQ(Io(board_, IOCTL_KOLMA_WRITE_DPRAM, past, 5, nullptr, 0, &bytes), STATUS_INVALID_PARAMETER);
}

TEST_F(BoardDeviceTest, StatisticsAndConfiguration)
{
    ULONG stats[60]{};
    ULONG_PTR bytes;
    // Statistics come back in whole ULONGs. An output length of 10 gives 8 bytes, the 60-ULONG
    // buffer gives 240, and 3 bytes cannot hold even one ULONG.
    EXPECT_EQ(Io(board_, IOCTL_KOLMA_GET_STATISTICS, nullptr, 0, stats, 10, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(Io(board_, IOCTL_KOLMA_GET_STATISTICS, nullptr, 0, stats, sizeof stats, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 240u);
    EXPECT_EQ(stats[14], 1u);   // this handle
    EXPECT_EQ(Io(board_, IOCTL_KOLMA_GET_STATISTICS, nullptr, 0, stats, 3, &bytes), STATUS_BUFFER_TOO_SMALL);

    v5_board_configuration config{};
    EXPECT_EQ(Io(board_, IOCTL_KOLMA_GET_BOARD_CONFIGURATION, nullptr, 0, &config, sizeof config, &bytes),
              STATUS_SUCCESS);
    // The board configuration copy is capped at 128 bytes, or at the structure's size if that is
    // smaller.
    EXPECT_EQ(bytes, sizeof config < 128 ? sizeof config : 128u);
    EXPECT_EQ(config.BoardType, TYPE_KOLMAPCI);
    device_configuration device{};
    // 47 bytes is too small for the device configuration; the full structure succeeds.
    EXPECT_EQ(Io(board_, IOCTL_KOLMA_GET_DEVICE_CONFIGURATION, nullptr, 0, &device, 47, &bytes),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Io(board_, IOCTL_KOLMA_GET_DEVICE_CONFIGURATION, nullptr, 0, &device, sizeof device, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(device.BoardType, TYPE_KOLMAPCI);
}

// ---- Other drivers' internal queries ----

class InternalQueryTest : public FirmwareBoardTest {
protected:
    // One internal device-control request to the board device, as another
    // driver sends it.
    NTSTATUS Query(ULONG code, void* out, ULONG outLength, ULONG_PTR* bytes)
    {
        // Sends the request with no input, through the device name, as a call from another driver
        // rather than from a file handle.
        return plat::kernel::testing::CallDriver(u"\\Device\\PROFIBUS\\Board0\\Board", code, nullptr, 0, out,
                                                 outLength, bytes);
    }
};

// The name's text follows the 16-byte header; the header's pointer is 0, as
// the request's own buffer is gone by the time the caller reads it.
TEST_F(InternalQueryTest, SymbolicNodeNameOperationModeAndBoardType)
{
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER, u"Line_1");
    Machine("pci serial=1 eeprom=0x0303");
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);

    UCHAR out[64];
    // Filling with 0xAA means the zero check below proves the driver wrote zeros into the pointer
    // bytes.
    std::memset(out, 0xAA, sizeof out);
    ULONG_PTR bytes = 0;
    ASSERT_EQ(Query(IOCTL_KOLMA_GET_SYMBOLIC_NODE_NAME, out, sizeof out, &bytes), STATUS_SUCCESS);
    // "Line_1" is 6 UTF-16 characters, 12 bytes, after the 16-byte header: 28 bytes in all. The
    // capacity field is 64 - 16 = 48.
    ASSERT_EQ(bytes, 16u + 12u);
    USHORT length, capacity;
    std::memcpy(&length, out, 2);
    std::memcpy(&capacity, out + 2, 2);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(capacity, sizeof out - 16);
    UCHAR zeros[12] = {};
    EXPECT_EQ(std::memcmp(out + 4, zeros, 12), 0) << "no pointer leaves the driver";
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out + 16), 6), u"Line_1");

    // Too small for the text: only the header, and the request fails.
    EXPECT_EQ(Query(IOCTL_KOLMA_GET_SYMBOLIC_NODE_NAME, out, 16 + 11, &bytes), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(bytes, 16u);

    ULONG value = 0;
    ASSERT_EQ(Query(IOCTL_KOLMA_GET_OPERATION_MODE, &value, 4, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(value, OPERATION_MODE_DP_FMS_MASTER);
    ASSERT_EQ(Query(IOCTL_KOLMA_GET_BOARD_TYPE, &value, 4, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(value, TYPE_KOLMAPCI);
}

TEST_F(InternalQueryTest, BoardWithoutSymbolicNodeNameGivesAnEmptyText)
{
    Declare(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER);
    Machine("pci serial=1 eeprom=0x0303");
    ASSERT_EQ(LoadTavlon(), STATUS_SUCCESS);
    UCHAR out[32];
    ULONG_PTR bytes = 0;
    ASSERT_EQ(Query(IOCTL_KOLMA_GET_SYMBOLIC_NODE_NAME, out, sizeof out, &bytes), STATUS_SUCCESS);
    // With no alias the answer is just the header, with length 0.
    EXPECT_EQ(bytes, 16u);
    USHORT length;
    std::memcpy(&length, out, 2);
    EXPECT_EQ(length, 0u);
}

// ---- Analyzer ----

class AnalyzerDeviceTest : public FirmwareBoardTest {
protected:
    void SetUp() override
    {
        FirmwareBoardTest::SetUp();
        // Analyzer mode with the analyzer firmware text. Flag 2 keeps that firmware in place.
        PciBoard(OPERATION_MODE_ANALYZER, "bootblock=260 firmware=\"PROFIBUS FIRMWARE Analyzer V1.00\"", 2);
        ASSERT_EQ(Open(u"PROFIBUS\\Board0\\Pb0\\Analyzer", GENERIC_READ | GENERIC_WRITE, &analyzer_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (analyzer_)
            Close(analyzer_);
        FirmwareBoardTest::TearDown();
    }
    NTSTATUS Restart()
    {
        // A 12-byte header carrying only the reset command, with a 12-byte answer buffer.
        analyzer_telegram_header h{};
        h.request.command = ANALYZER_COMMAND_RESET;
        UCHAR answer[12];
        ULONG_PTR bytes;
        return Io(analyzer_, IOCTL_KOLMA_ANALYZER_SEND, &h, 12, answer, 12, &bytes);
    }
    PFILE_OBJECT analyzer_ = nullptr;
};

TEST_F(AnalyzerDeviceTest, RecordsArriveInOrder)
{
    ASSERT_EQ(Restart(), STATUS_SUCCESS);
    auto* firmware = Ctl().Analyzer();
    ASSERT_NE(firmware, nullptr);
    for (UCHAR i = 0; i < 5; ++i)
        firmware->Emit(sim::boards::AnalyzerRecord{111, {i, UCHAR(i + 1), UCHAR(i + 2)}});
    for (UCHAR i = 0; i < 5; ++i) {
        UCHAR out[64]{};
        ULONG_PTR bytes;
        ASSERT_EQ(Io(analyzer_, IOCTL_KOLMA_ANALYZER_READ, nullptr, 0, out, sizeof out, &bytes), STATUS_SUCCESS);
        // 15 bytes = a 12-byte header plus 3 data bytes. The kind is at offset 8 and the data
        // starts at 12, so out[12] checks the order.
        ASSERT_EQ(bytes, 15u);
        ULONG kind;
        std::memcpy(&kind, out + 8, 4);
        EXPECT_EQ(kind, 111u);
        EXPECT_EQ(out[12], i);
    }
}

TEST_F(AnalyzerDeviceTest, RequestChecks)
{
    ULONG_PTR bytes;
    UCHAR out[16];
    // An output length of 11 is refused; every successful read in these tests returns at least 12
    // bytes.
    EXPECT_EQ(Io(analyzer_, IOCTL_KOLMA_ANALYZER_READ, nullptr, 0, out, 11, &bytes), STATUS_INVALID_PARAMETER);
    UCHAR send[16]{};
    analyzer_telegram_header h{};
    h.request.dpram_offset = 20;
    h.request.data_length = 4;
    h.request.command = 2;
    std::memcpy(send, &h, 12);
    // A send with dpram_offset 20 is refused. It differs from EchoRequestGetsItsAnswer in that
    // offset and in having no Restart before it.
    EXPECT_EQ(Io(analyzer_, IOCTL_KOLMA_ANALYZER_SEND, send, 16, out, 16, &bytes), STATUS_INVALID_PARAMETER);
    ULONG timeout = 3000;
    // The timeout that is set is read back unchanged.
    EXPECT_EQ(Io(analyzer_, IOCTL_KOLMA_ANALYZER_SET_TIMEOUT, &timeout, 4, nullptr, 0, &bytes), STATUS_SUCCESS);
    ULONG back = 0;
    EXPECT_EQ(Io(analyzer_, IOCTL_KOLMA_ANALYZER_GET_TIMEOUT, nullptr, 0, &back, 4, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(back, 3000u);
}

TEST_F(AnalyzerDeviceTest, EchoRequestGetsItsAnswer)
{
    ASSERT_EQ(Restart(), STATUS_SUCCESS);
    UCHAR send[16]{};
    analyzer_telegram_header h{};
    h.request.dpram_offset = 0x1000;
    h.request.data_length = 4;
    h.request.command = 2;   // echo
    std::memcpy(send, &h, 12);
    send[12] = 0xA1;
    send[13] = 0xB2;
    UCHAR out[64]{};
    ULONG_PTR bytes;
    ASSERT_EQ(Io(analyzer_, IOCTL_KOLMA_ANALYZER_SEND, send, 16, out, sizeof out, &bytes), STATUS_SUCCESS);
    ULONG kind;
    std::memcpy(&kind, out + 8, 4);
    // The echo answer has kind 51 at offset 8 and carries more than the 12-byte header.
    EXPECT_EQ(kind, 51u);
    EXPECT_GT(bytes, 12u);
}

// More records than the ring holds: the ring fills (the board keeps its
// record), reads free room, and every record arrives once, in order, across
// the ring's wrap.
TEST_F(AnalyzerDeviceTest, FullRingRecoversAndWrapsInOrder)
{
    ASSERT_EQ(Restart(), STATUS_SUCCESS);
    auto* firmware = Ctl().Analyzer();
    ASSERT_NE(firmware, nullptr);
    constexpr ULONG kRecords = 1400;   // about 1.4 MB of entries
    for (ULONG i = 0; i < kRecords; ++i) {
        // Each record is 1000 bytes, with its index in the first 4. A read returns 12 + 1000 =
        // 1012 bytes and the index sits at offset 12, so each one proves no record was lost or
        // repeated.
        std::vector<UCHAR> data(1000, UCHAR(i));
        std::memcpy(data.data(), &i, 4);
        firmware->Emit(sim::boards::AnalyzerRecord{111, data});
    }
    // The reads start only once the driver has set RingFull, so the full-ring path is taken.
    ASSERT_TRUE(WaitFor([&] { return Board(0)->Analyzer && Board(0)->Analyzer->RingFull; }));
    std::vector<UCHAR> out(2048);
    for (ULONG i = 0; i < kRecords; ++i) {
        ULONG_PTR bytes;
        ASSERT_EQ(Io(analyzer_, IOCTL_KOLMA_ANALYZER_READ, nullptr, 0, out.data(), ULONG(out.size()), &bytes),
                  STATUS_SUCCESS);
        ASSERT_EQ(bytes, 1012u) << i;
        ULONG sequence;
        std::memcpy(&sequence, out.data() + 12, 4);
        ASSERT_EQ(sequence, i);
    }
}

TEST_F(AnalyzerDeviceTest, BoardUnpluggedWhileOpenIsLeftAloneAtTheLastCloseAndServesWhenItArrivesAgain)
{
    ASSERT_EQ(Restart(), STATUS_SUCCESS);
    ASSERT_FALSE(Ctl().InReset());
    ASSERT_TRUE(Ctl().InterruptsEnabled());
    ASSERT_EQ(TheMachine().Unplug(0), STATUS_SUCCESS);
    Settle();
    ASSERT_NE(Board(0), nullptr);
    // After the unplug the context stays, marked Gone, while the analyzer handle is open.
    EXPECT_TRUE(Board(0)->Gone);

    Close(analyzer_);
    analyzer_ = nullptr;
    Settle();
    // The last close removes the context. The channel is not reset and its interrupts stay
    // enabled.
    EXPECT_EQ(Board(0), nullptr);
    // The last close wrote nothing to the board that had left.
    EXPECT_FALSE(Ctl().InReset());
    EXPECT_TRUE(Ctl().InterruptsEnabled());

    // Plugging the same board in again creates a fresh context that opens, restarts and delivers a
    // 15-byte record.
    ASSERT_EQ(TheMachine().PlugIn(0), STATUS_SUCCESS);
    Settle();
    ASSERT_NE(Board(0), nullptr);
    EXPECT_EQ(Status(0), BOARD_STATUS_OK);
    ASSERT_EQ(Open(u"PROFIBUS\\Board0\\Pb0\\Analyzer", GENERIC_READ | GENERIC_WRITE, &analyzer_), STATUS_SUCCESS);
    ASSERT_EQ(Restart(), STATUS_SUCCESS);
    Ctl().Analyzer()->Emit(sim::boards::AnalyzerRecord{111, {7, 8, 9}});
    UCHAR out[64];
    ULONG_PTR bytes;
    ASSERT_EQ(Io(analyzer_, IOCTL_KOLMA_ANALYZER_READ, nullptr, 0, out, sizeof out, &bytes), STATUS_SUCCESS);
    ASSERT_EQ(bytes, 15u);
    EXPECT_EQ(out[12], 7);
}

} // namespace
} // namespace tavlon::testing
