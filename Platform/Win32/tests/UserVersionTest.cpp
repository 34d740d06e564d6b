// Version information of module files: the record a built module carries,
// a record without the value asked for, a file without any, and records
// that do not check out.
#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Win32/Version.h"
#include "Platform/Win32/VersionRecord.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace version = plat::win32::version;

namespace {

class VersionInfoTest : public plat::testing::SystemRootTest {
protected:
    void Write(const fs::path& relative, const std::vector<uint8_t>& bytes)
    {
        const fs::path p = root_.Path() / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    }
    // The file version as a program reads it; nothing when a call fails.
    std::optional<std::u16string> FileVersion(const char16_t* file, const char16_t* key = version::kFileVersionKey)
    {
        DWORD handle = 1;
        const DWORD size = GetFileVersionInfoSizeW(file, &handle);
        EXPECT_EQ(handle, 0u);
        if (size == 0)
            return std::nullopt;
        std::vector<uint8_t> block(size);
        if (!GetFileVersionInfoW(file, 0, size, block.data()))
            return std::nullopt;
        void* value = nullptr;
        UINT chars = 0;
        if (!VerQueryValueW(block.data(), key, &value, &chars))
            return std::nullopt;
        EXPECT_GT(chars, 0u);
        return std::u16string(static_cast<const char16_t*>(value), chars - 1);
    }
};

TEST_F(VersionInfoTest, ABuiltModuleCarriesItsFileVersion)
{
    // This program is built with a version record, as the modules are.
    fs::create_directories(root_.Path() / "Modules");
    fs::copy_file("/proc/self/exe", root_.Path() / "Modules" / "Test.exe");
    const auto text = FileVersion(u"C:\\MODULES\\test.EXE");
    ASSERT_TRUE(text) << "error " << GetLastError();
    EXPECT_EQ(*text, u"" PB_EXPECTED_FILE_VERSION);
}

TEST_F(VersionInfoTest, AMissingFileAFileWithoutRecordAndAMissingValueAreTold)
{
    EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\Modules\\none.dll", nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    Write("Modules/plain.dll", {0x7F, 'E', 'L', 'F', 1, 2, 3});
    EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\Modules\\plain.dll", nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);

    Write("Modules/other.dll", version::EncodeRecord({{u"\\StringFileInfo\\040904B0\\FileVersion", u"1.0"},
                                                      {u"\\StringFileInfo\\000004B0\\ProductName", u"PROFIBUS"}}));
    EXPECT_FALSE(FileVersion(u"C:\\Modules\\other.dll")) << "another language's value is not this one";
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(FileVersion(u"C:\\Modules\\other.dll", u"\\stringfileinfo\\000004b0\\productname"), u"PROFIBUS");
}

TEST_F(VersionInfoTest, ARecordThatDoesNotCheckOutIsPassedOverForTheNextOne)
{
    std::vector<uint8_t> bytes = version::EncodeRecord({{version::kFileVersionKey, u"9.9"}});
    bytes[16] = 0xFF;   // a size beyond the file: not a record
    const std::vector<uint8_t> good = version::EncodeRecord({{version::kFileVersionKey, u"2.5.0.1"}});
    std::vector<uint8_t> truncated = good;
    truncated.resize(good.size() - 3);
    bytes.insert(bytes.end(), truncated.begin(), truncated.end());
    bytes.insert(bytes.end(), good.begin(), good.end());
    Write("Modules/mixed.sys", bytes);
    EXPECT_EQ(FileVersion(u"C:\\Modules\\mixed.sys"), u"2.5.0.1");

    const DWORD size = GetFileVersionInfoSizeW(u"C:\\Modules\\mixed.sys", nullptr);
    std::vector<uint8_t> small(size - 1);
    EXPECT_FALSE(GetFileVersionInfoW(u"C:\\Modules\\mixed.sys", 0, size - 1, small.data()));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(VersionInfoTest, PathsOutsideTheRootAreNotRead)
{
    EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\Modules\\..\\..\\etc\\passwd", nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(VersionRecordTest, TheCompileTimeRecordEqualsTheRunTimeOne)
{
    // The module's own text: should the compiler keep this record in the
    // program's data, the search above still finds the same value.
    constexpr std::u16string_view text = u"" PB_EXPECTED_FILE_VERSION;
    constexpr auto built = version::EncodeFileVersion<version::FileVersionRecordSize(text.size())>(text);
    const std::vector<uint8_t> made = version::EncodeRecord({{version::kFileVersionKey, std::u16string(text)}});
    EXPECT_EQ(std::vector<uint8_t>(built.begin(), built.end()), made);
}

} // namespace
