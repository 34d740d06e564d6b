#include "Platform/Base/LastError.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Win32/FaultInjection.h"
#include "Platform/Win32/Files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class FilesTest : public plat::testing::SystemRootTest {
protected:
    fs::path Root() const { return root_.Path(); }
    void WriteFile(const fs::path& p, const std::string& text)
    {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string ReadFile(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(FilesTest, LocalAppDataFolderLiesBelowTheRoot)
{
    WCHAR path[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\Users\\Default\\AppData\\Local");
    EXPECT_EQ(GetFileAttributesW(path), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(fs::is_directory(Root() / "Users" / "Default" / "AppData" / "Local"));
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x001A, nullptr, 0, path), E_INVALIDARG);
    plat::fault::ScopedFault fault(plat::fault::Point::FolderPath);
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path), E_FAIL);
}

TEST_F(FilesTest, CreateDirectoryChain)
{
    const char16_t* path = u"C:\\Users\\Default\\AppData\\Local\\Corvane\\Quamber\\Trace";
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, path, nullptr), static_cast<int>(ERROR_SUCCESS));
    EXPECT_TRUE(fs::is_directory(Root() / "Users/Default/AppData/Local/Corvane/Quamber/Trace"));
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, path, nullptr), static_cast<int>(ERROR_ALREADY_EXISTS));
}

TEST_F(FilesTest, CreateDirectoryResults)
{
    WriteFile(Root() / "plain", "x");
    const std::u16string tooLong = u"C:\\" + std::u16string(kMaxDirectoryPath, u'a');
    struct Case {
        const char16_t* path;
        DWORD result;
    } cases[] = {
        {u"C:\\plain", ERROR_FILE_EXISTS},
        {u"C:\\plain\\below", ERROR_PATH_NOT_FOUND},
        {u"relative\\folder", ERROR_BAD_PATHNAME},
        {u"", ERROR_BAD_PATHNAME},
        {u"C:\\a\\..\\..\\outside", ERROR_INVALID_NAME},
        {tooLong.c_str(), ERROR_FILENAME_EXCED_RANGE},
        {u"\\rooted\\folder", ERROR_SUCCESS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SHCreateDirectoryExW(nullptr, c.path, nullptr), static_cast<int>(c.result)) << "case " << (&c - cases);
    EXPECT_FALSE(fs::exists(Root().parent_path() / "outside"));
}

TEST_F(FilesTest, Attributes)
{
    WriteFile(Root() / "dir" / "file.txt", "x");
    EXPECT_EQ(GetFileAttributesW(u"C:\\dir"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(u"C:\\dir\\file.txt"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesW(u"C:\\dir\\missing"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(u"C:\\dir\\file.txt\\below"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(nullptr), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FilesTest, DeleteFile)
{
    WriteFile(Root() / "dir" / "file.txt", "x");
    EXPECT_FALSE(DeleteFileW(u"C:\\dir"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(DeleteFileW(u"C:\\dir\\file.txt"));
    EXPECT_FALSE(fs::exists(Root() / "dir" / "file.txt"));
    EXPECT_FALSE(DeleteFileW(u"C:\\dir\\file.txt"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, MoveFileNeverReplaces)
{
    WriteFile(Root() / "Quamber.trc", "new");
    WriteFile(Root() / "Quamber.otc", "old");
    EXPECT_FALSE(MoveFileW(u"C:\\Quamber.trc", u"C:\\Quamber.otc"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadFile(Root() / "Quamber.otc"), "old");
    EXPECT_EQ(ReadFile(Root() / "Quamber.trc"), "new");
    ASSERT_TRUE(DeleteFileW(u"C:\\Quamber.otc"));
    EXPECT_TRUE(MoveFileW(u"C:\\Quamber.trc", u"C:\\Quamber.otc"));
    EXPECT_EQ(ReadFile(Root() / "Quamber.otc"), "new");
    EXPECT_FALSE(fs::exists(Root() / "Quamber.trc"));
    EXPECT_FALSE(MoveFileW(u"C:\\Quamber.trc", u"C:\\other"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

} // namespace
