// The root's and the groups' rows: versions from the installed modules' own
// version records, and firmware versions from the firmware files the
// installation key names.
#include "ControlPanel/VersionInfo.h"

#include "Platform/Base/SystemRoot.h"
#include "Platform/Testing/RawRegistry.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Testing/TestNames.h"
#include "Platform/Win32/ServiceControl.h"
#include "Platform/Win32/VersionRecord.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>

namespace fs = std::filesystem;

namespace {

using namespace olvane;
namespace rawreg = plat::testing::rawreg;

std::u16string Padded(std::u16string label)
{
    // Pads the label with blanks to 33 characters. resize would also cut a longer label down to
    // 33.
    label.resize(33, u' ');
    return label;
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    // Binary mode keeps "\r\n" in the test bytes unchanged on Windows.
    std::ofstream(path, std::ios::binary) << bytes;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

// A firmware file named in the family's installation key (a file is
// written when it has bytes).
void Firmware(const std::u16string& family, const std::u16string& value, const std::u16string& file,
              const std::string& bytes)
{
    // Registers the file name under the family's subkey of the installation key.
    rawreg::SetString(std::u16string(kInstallationKey) + u"\\" + family, value, file);
    // Only the part after the last slash or backslash names the file on disk, so
    // "C:\Firmware\pbdps.sbn" becomes pbdps.sbn in the firmware folder. With no slash,
    // find_last_of gives npos, and npos + 1 wraps to 0, keeping the whole string.
    const std::u16string name = file.substr(file.find_last_of(u"\\/") + 1);
    // Empty bytes leave a registry entry that names a file which does not exist.
    if (!bytes.empty())
        WriteFile(plat::FirmwareFolder() / std::string(name.begin(), name.end()), bytes);
}

class VersionInfoTest : public plat::testing::SystemRootTest {
protected:
    // Fills a fresh list for one group through ShowFirmwareInfo.
    static PropertyList FirmwareRows(const std::u16string& group)
    {
        PropertyList rows;
        ShowFirmwareInfo(group, rows);
        return rows;
    }
};

TEST_F(VersionInfoTest, TheRootShowsTheInstalledVersionAndTheModulesOwnVersions)
{
    const fs::path modules = plat::ModulesFolder();
    // One module is installed as a driver and two are linked in under their file names. Of the two
    // driver files, one has a version record and one has none.
    ASSERT_TRUE(plat::win32::InstallDriverModule(u"Tavlon", TAVLON_MODULE));
    fs::create_symlink(KRAVEL_MODULE, modules / "Kravel.dll");
    fs::create_symlink(OLVANE_MODULE, modules / "Olvane.cpl");   // found whatever its letter case
    WriteFile(modules / "drivers" / "Ristel.sys",
              plat::win32::version::EncodeRecord({{u"\\StringFileInfo\\040904B0\\FileVersion", u"1.0"}}));
    WriteFile(modules / "drivers" / "Nesbor.sys", std::string("no version record here"));
    // The first row's value comes straight from this registry string, not from any file.
    rawreg::SetString(kInstallationKey, u"RTSVersion", u"6.1 SP2");

    PropertyList rows;
    std::u16string title;
    ShowInstallationInfo(rows, title);
    // Joining u"" to the build's version macro turns it into a UTF-16 literal.
    const std::u16string version = u"" PB_EXPECTED_FILE_VERSION;
    // Ten rows in a fixed order: two blank rows split the drivers from the rest, and every
    // labelled row is padded to 33 characters. A module with no version record, or none installed,
    // yields an empty value.
    const PropertyList expected = {
        {Padded(u"Installation API and Driver"), u"6.1 SP2"},
        {u"", u""},
        {Padded(u"Protocol Driver"), u""},
        {Padded(u"V5 Hardware Driver"), version},
        {Padded(u"V6 Hardware Driver"), u"Hallo"},
        {Padded(u"PnP Hardware Driver"), u""},
        {Padded(u"USB Hardware Driver"), u""},
        {u"", u""},
        {Padded(u"Application Program Interface"), version},
        {Padded(u"Control Panel Applet"), version},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(title, u"PROFIBUS");
}

TEST_F(VersionInfoTest, ANewMachineShowsEmptyValues)
{
    PropertyList rows;
    std::u16string title;
    // Even with nothing installed, all ten rows are present; only their values are empty.
    ShowInstallationInfo(rows, title);
    ASSERT_EQ(rows.size(), 10u);
    for (const PropertyRow& row : rows)
        EXPECT_EQ(row.value, u"");
}

struct GroupCase {
    const char* name;
    std::u16string group;
    // Runs inside the fixture's fresh root before the rows are read, writing the registry values
    // and files the case needs.
    std::function<void()> install;
    PropertyList rows;
};
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class FirmwareGroupTest : public VersionInfoTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(FirmwareGroupTest, RowsOfTheFamilysFirmwareFiles)
{
    GetParam().install();
    EXPECT_EQ(FirmwareRows(GetParam().group), GetParam().rows);
}

// A USB firmware file: 4 bytes, the text's length, the text, more.
std::string UsbFile(uint32_t length, const std::string& text)
{
    // Layout: a 4-byte marker, the length as 4 raw bytes in host order, the text, then 64 filler
    // bytes. The length can be set apart from the text, for example 5000 against a 79-byte file,
    // to test how the reader guards its bounds.
    std::string file = "KUSB";
    file.append(reinterpret_cast<const char*>(&length), 4);
    return file + text + std::string(64, 'z');
}

// A version is taken from the text that follows a marker in the firmware file. When no file is
// present, or a file holds no marker, no row is written. When nothing at all is found, the only
// row reads "<not available>". A group with only a slave firmware gets the "Firmware Version"
// heading rather than "Available Firmware:".
INSTANTIATE_TEST_SUITE_P(
    Families, FirmwareGroupTest,
    ::testing::Values(
        GroupCase{"Classic", u"KOLMAboard PCI",
                  [] {
                      Firmware(u"KOLMApci", u"Firmware", u"pbdpfms.sbn", "....PROFIBUS FIRMWARE DP/FMS V5.20\r\n..");
                      Firmware(u"KOLMApci", u"DPSFirmware", u"C:\\Firmware\\pbdps.sbn", "KOLMAboard DPS V5.10\r");
                      Firmware(u"KOLMApci", u"DPMFirmware", u"pbdpm.sbn", "no marker in here");
                  },
                  {{u"Available Firmware:", u""},
                   {u"Master", u" DP/FMS V5.20"},
                   {u"Slave", u" DPS V5.10"}}},
        GroupCase{"ClassicSlaveOnlyGetsAHeading", u"ROVIZadez 2",
                  [] { Firmware(u"KOLMAcard-2", u"DPSFirmware", u"pcdps.sbn", "KOLMAcard DPS V1.2"); },
                  {{u"Firmware Version", u""}, {u"Slave", u" DPS V1.2"}}},
        GroupCase{"Pro", u"Lindar PCI / Lindar cPCI",
                  [] {
                      Firmware(u"KolmaProPci", u"DPMFirmware", u"prodpm.bin", "xx Ristel V2.10.0033\r");
                      Firmware(u"KolmaProPci", u"FmsFirmware", u"profms.bin", "..FMS V1.1\r");
                      // An empty byte string means missing.bin is named but absent, so no row
                      // appears for it.
                      Firmware(u"KolmaProPci", u"DPSFirmware", u"missing.bin", "");
                  },
                  {{u"Firmware Version", u""},
                   {u"Master", u"Ristel  V2.10.0033"},
                   {u"      ", u"FMS V1.1"}}},
        GroupCase{"Usb", u"Lindar USB / KOLMAusb",
                  [] {
                      Firmware(u"KOLMAusb", u"DPMFirmwareProUSB", u"usb.bin", UsbFile(7, "V3.0.12"));
                      Firmware(u"KOLMAusb", u"DPMFirmwareVersion", u"usbver.txt", "USB DPM 3.0\r\n");
                  },
                  {{u"Firmware Version", u""},
                   {u"Lindar USB: Master", u"V3.0.12"},
                   {u"KOLMAusb:  Master", u"USB DPM 3.0"}}},
        GroupCase{"UsbLengthPastTheFile", u"Lindar USB / KOLMAusb",
                  [] { Firmware(u"KOLMAusb", u"DPMFirmwareProUSB", u"usb.bin", UsbFile(5000, "V3.0.12")); },
                  {{u"Firmware Version", u"<not available>"}}},
        GroupCase{"UsbHeaderShorterThanEight", u"Lindar USB / KOLMAusb",
                  [] { Firmware(u"KOLMAusb", u"DPMFirmwareProUSB", u"usb.bin", "KUS"); },
                  {{u"Firmware Version", u"<not available>"}}},
        GroupCase{"UsbLineFeedInTheLength", u"Lindar USB / KOLMAusb",
                  [] { Firmware(u"KOLMAusb", u"DPMFirmwareProUSB", u"usb.bin", UsbFile(0x0A03, "V3")); },
                  {{u"Firmware Version", u"<not available>"}}},
        GroupCase{"GatewaysHaveNone", u"Lindar ETH / HX series", [] {},
                  {{u"Firmware Version", u"<not available>"}}},
        GroupCase{"PathsOutsideTheFirmwareFolderAreNotRead", u"KOLMAboard PCI",
                  [] {
                      Firmware(u"KOLMApci", u"Firmware", u"..\\registry.db", "");
                      Firmware(u"KOLMApci", u"DPSFirmware", u"C:\\Modules\\pbdps.sbn", "");
                      // A file does exist where the registry value points, but outside the
                      // firmware folder, so it must not be read.
                      WriteFile(plat::ModulesFolder() / "pbdps.sbn", std::string("KOLMAboard DPS V5.10"));
                  },
                  {{u"Firmware Version", u"<not available>"}}}),
    plat::testing::CaseName());

TEST_F(VersionInfoTest, FirmwarePathsStayInTheFirmwareFolder)
{
    const fs::path folder = plat::FirmwareFolder();
    // Bare names and paths under C:\Firmware both map into the fake root's firmware folder, and
    // subfolders are kept.
    EXPECT_EQ(FirmwareFilePath(u"pb.bin"), folder / "pb.bin");
    EXPECT_EQ(FirmwareFilePath(u"C:\\Firmware\\pb.bin"), folder / "pb.bin");
    EXPECT_EQ(FirmwareFilePath(u"C:\\Firmware\\sub\\pb.bin"), folder / "sub" / "pb.bin");
    // Refused are the empty string, "..", any climb out through "..", other folders, the firmware
    // folder itself, slash-rooted paths and relative paths that escape.
    for (const char16_t* refused : {u"", u"..", u"C:\\Firmware\\..\\registry.db", u"C:\\Windows\\pb.bin",
                                    u"C:\\Firmware", u"/etc/passwd", u"sub/../../x"})
        EXPECT_FALSE(FirmwareFilePath(refused)) << std::string(refused, refused + std::char_traits<char16_t>::length(refused));
}

TEST(FirmwareFamilyKeyTest, GroupNamesChooseTheFamilyKey)
{
    // Group names map to registry family keys. Any unknown name, including a known one written in
    // another letter case, falls back to "OtherInterfaceType".
    EXPECT_EQ(FirmwareFamilyKey(u"DUVIDadidi ZUD"), u"KOLMAboard");
    EXPECT_EQ(FirmwareFamilyKey(u"ROVIZadez 2"), u"KOLMAcard-2");
    EXPECT_EQ(FirmwareFamilyKey(u"Lindar PC104+ / Lindar PCI104"), u"KolmaProPc104");
    EXPECT_EQ(FirmwareFamilyKey(u"Ardwyn PB / Velmor PB"), u"OtherInterfaceType");
    EXPECT_EQ(FirmwareFamilyKey(u"lindar pcie"), u"OtherInterfaceType") << "compared exactly";
}

} // namespace
