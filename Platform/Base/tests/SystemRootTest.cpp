#include "Platform/Base/SystemRoot.h"
#include "Platform/Testing/TempSystemRoot.h"

#include <gtest/gtest.h>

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
