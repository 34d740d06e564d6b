#include "Platform/Base/SystemRoot.h"
#include "Platform/Testing/TempSystemRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

class SystemRootPathsTest : public plat::testing::SystemRootTest {};

TEST_F(SystemRootPathsTest, RootComesFromEnvironmentAndFoldersAreCreated)
{
    EXPECT_EQ(plat::SystemRoot(), root_.Path());
    EXPECT_TRUE(std::filesystem::is_directory(plat::FirmwareFolder()));
    EXPECT_TRUE(std::filesystem::is_directory(plat::LocalAppDataFolder()));
    EXPECT_EQ(plat::RegistryDatabasePath().parent_path(), root_.Path());
}

TEST_F(SystemRootPathsTest, WindowsPathsMapBelowTheRoot)
{
    struct Case {
        const char* in;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"C:\\Firmware\\pb.bin", root_.Path() / "Firmware" / "pb.bin"},
        {"Firmware/pb.bin", root_.Path() / "Firmware" / "pb.bin"},
        {"\\a\\.\\b", root_.Path() / "a" / "b"},
        {"C:\\..\\etc\\passwd", {}},
        {"a\\..\\..\\x", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat::MapWindowsPath(c.in), c.expected) << c.in;
}

TEST_F(SystemRootPathsTest, ExistingPathsAreFoundIgnoringCase)
{
    std::filesystem::create_directories(root_.Path() / "Modules" / "drivers");
    std::ofstream(root_.Path() / "Modules" / "Olvane.cpl") << "x";
    EXPECT_EQ(plat::MapExistingWindowsPath("C:\\MODULES\\olvane.CPL"), root_.Path() / "Modules" / "Olvane.cpl");
    EXPECT_EQ(plat::MapExistingWindowsPath("C:\\Modules\\Drivers"), root_.Path() / "Modules" / "drivers");
    EXPECT_TRUE(plat::MapExistingWindowsPath("C:\\Modules\\none.cpl").empty());
    EXPECT_TRUE(plat::MapExistingWindowsPath("C:\\Modules\\..\\Modules\\Olvane.cpl").empty());
}

TEST(SystemRootIsolationTest, TwoTempRootsDiffer)
{
    plat::testing::TempSystemRoot a;
    std::filesystem::path first = plat::SystemRoot();
    {
        plat::testing::TempSystemRoot b;
        EXPECT_NE(plat::SystemRoot(), first);
    }
    EXPECT_EQ(plat::SystemRoot(), first);
}

TEST(TemporarySystemRootTest, KeptRootStaysAndThePreviousRootComesBack)
{
    const std::filesystem::path before = plat::SystemRoot();
    std::filesystem::path kept;
    {
        plat::TemporarySystemRoot root("pbkeep");
        ASSERT_TRUE(root.Ready()) << root.Problem();
        EXPECT_EQ(plat::SystemRoot(), root.Path());
        EXPECT_EQ(root.Path().filename().string().rfind("pbkeep-", 0), 0u) << root.Path();
        root.Keep();
        kept = root.Path();
    }
    EXPECT_TRUE(std::filesystem::is_directory(kept));
    EXPECT_EQ(plat::SystemRoot(), before);
    std::error_code ec;
    std::filesystem::remove_all(kept, ec);
}

TEST(TemporarySystemRootTest, MissingTemporaryFolderIsReportedAndChangesNothing)
{
    const std::filesystem::path before = plat::SystemRoot();
    const char* tmp = std::getenv("TMPDIR");
    const std::string savedTmp = tmp ? tmp : "";
    setenv("TMPDIR", "/nonexistent/pbroot-test", 1);
    {
        plat::TemporarySystemRoot root;
        EXPECT_FALSE(root.Ready());
        EXPECT_FALSE(root.Problem().empty());
        EXPECT_EQ(plat::SystemRoot(), before);
    }
    if (tmp)
        setenv("TMPDIR", savedTmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(plat::SystemRoot(), before);
}
