#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Win32/CrtFile.h"
#include "Platform/Win32/FaultInjection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using plat::crt::CrtFile;

namespace {

class CrtFileTest : public plat::testing::SystemRootTest {
protected:
    std::string Bytes(const char* name)
    {
        std::ifstream in(root_.Path() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void Put(const char* name, const std::string& bytes)
    {
        std::ofstream(root_.Path() / name, std::ios::binary) << bytes;
    }
};

std::string Utf16(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

TEST_F(CrtFileTest, TextModeAppendsWithCrLf)
{
    CrtFile* f = plat::crt::_wfopen(u"C:\\Quamber.trc", u"a+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fputs("\n10:00|first", f), 0);
    EXPECT_EQ(fflush(f), 0);
    EXPECT_EQ(_ftelli64(f), 13);   // the stored size, CR included
    EXPECT_EQ(fclose(f), 0);
    f = plat::crt::_wfopen(u"C:\\Quamber.trc", u"a+");
    EXPECT_EQ(ftell(f), 13);   // appending starts at the end
    EXPECT_EQ(fwrite("\nsecond\n", 1, 8, f), 8u);
    fclose(f);
    EXPECT_EQ(Bytes("Quamber.trc"), "\r\n10:00|first\r\nsecond\r\n");
}

TEST_F(CrtFileTest, BinaryModeKeepsBytes)
{
    CrtFile* f = plat::crt::_wfopen(u"C:\\raw.bin", u"wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fwrite("a\nb\r\n", 1, 5, f), 5u);
    fclose(f);
    EXPECT_EQ(Bytes("raw.bin"), "a\nb\r\n");
}

TEST_F(CrtFileTest, TextModeReadingGivesLineFeeds)
{
    Put("in.txt", "a\r\nb\rc\r\n\r");
    CrtFile* f = plat::crt::_wfopen(u"C:\\in.txt", u"rt");
    ASSERT_NE(f, nullptr);
    char buf[32];
    const size_t n = fread(buf, 1, sizeof(buf), f);
    EXPECT_EQ(std::string(buf, n), "a\nb\rc\n\r");
    EXPECT_TRUE(feof(f));
    fclose(f);
}

TEST_F(CrtFileTest, WideTextOnANarrowFileUsesTheAnsiCodePage)
{
    CrtFile* f = plat::crt::_wfopen(u"C:\\ansi.txt", u"w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fputws(u"\u20AC\u0416\n", f), 0);
    fclose(f);
    EXPECT_EQ(Bytes("ansi.txt"), "\x80?\r\n");
}

TEST_F(CrtFileTest, Utf16FileGetsItsByteOrderMarkOnlyWhenNewOrEmpty)
{
    CrtFile* f = plat::crt::_wfsopen(u"C:\\dump.txt", u"a, ccs=UTF-16LE", _SH_DENYWR);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fputws(u"Config\n\u20AC", f), 0);
    fclose(f);
    const std::string first = "\xFF\xFE" + Utf16(u"Config\r\n\u20AC");
    EXPECT_EQ(Bytes("dump.txt"), first);

    f = plat::crt::_wfsopen(u"C:\\dump.txt", u"a, ccs=UTF-16LE", _SH_DENYWR);
    ASSERT_NE(f, nullptr);
    fputws(u"x", f);
    fclose(f);
    EXPECT_EQ(Bytes("dump.txt"), first + Utf16(u"x"));

    Put("empty.txt", "");
    f = plat::crt::_wfopen(u"C:\\empty.txt", u"at, ccs=UNICODE");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(Bytes("empty.txt"), "\xFF\xFE");

    f = plat::crt::_wfopen(u"C:\\dump.txt", u"w, ccs=UTF-16LE");   // emptied, so marked again
    fclose(f);
    EXPECT_EQ(Bytes("dump.txt"), "\xFF\xFE");
}

TEST_F(CrtFileTest, Utf8File)
{
    CrtFile* f = plat::crt::_wfopen(u"C:\\u8.txt", u"w, ccs=UTF-8");
    ASSERT_NE(f, nullptr);
    fputws(u"\u00E9\n", f);
    fclose(f);
    EXPECT_EQ(Bytes("u8.txt"), "\xEF\xBB\xBF\xC3\xA9\r\n");
}

TEST_F(CrtFileTest, NarrowCallsOnAUnicodeFileAreRefused)
{
    CrtFile* f = plat::crt::_wfopen(u"C:\\u.txt", u"w, ccs=UTF-16LE");
    ASSERT_NE(f, nullptr);
    errno = 0;
    EXPECT_EQ(fputs("x", f), EOF);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fwrite("x", 1, 1, f), 0u);
    fclose(f);
}

TEST_F(CrtFileTest, BadModes)
{
    for (const char16_t* mode : {u"", u"x", u"rw", u"wbt", u"w++", u"wb, ccs=UTF-16LE", u"r, ccs=UTF-16LE",
                                 u"w, ccs=UTF-32", u"w, css=UTF-8"}) {
        errno = 0;
        EXPECT_EQ(plat::crt::_wfopen(u"C:\\m.txt", mode), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(plat::crt::_wfopen(u"C:\\m.txt", nullptr), nullptr);
}

TEST_F(CrtFileTest, OpenFailures)
{
    errno = 0;
    EXPECT_EQ(plat::crt::_wfopen(u"C:\\missing\\folder\\f.txt", u"a"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(plat::crt::_wfopen(u"C:\\nothing.txt", u"r"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    fs::create_directories(root_.Path() / "folder");
    EXPECT_EQ(plat::crt::_wfopen(u"C:\\folder", u"r"), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(plat::crt::_wfopen(u"C:\\..\\escape.txt", u"w"), nullptr);
    EXPECT_FALSE(fs::exists(root_.Path().parent_path() / "escape.txt"));

    plat::fault::ScopedFault fault(plat::fault::Point::FileOpen);
    EXPECT_EQ(plat::crt::_wfopen(u"C:\\ok.txt", u"a+"), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(fs::exists(root_.Path() / "ok.txt"));
}

TEST_F(CrtFileTest, DenyWriteKeepsOtherWritersOut)
{
    CrtFile* holder = plat::crt::_wfsopen(u"C:\\dump.txt", u"a, ccs=UTF-16LE", _SH_DENYWR);
    ASSERT_NE(holder, nullptr);
    fputws(u"kept", holder);
    errno = 0;
    EXPECT_EQ(plat::crt::_wfopen(u"C:\\dump.txt", u"a"), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(plat::crt::_wfsopen(u"C:\\dump.txt", u"w", _SH_DENYWR), nullptr);
    EXPECT_EQ(Bytes("dump.txt"), "\xFF\xFE" + Utf16(u"kept"));   // the refused "w" truncated nothing
    CrtFile* reader = plat::crt::_wfopen(u"C:\\dump.txt", u"rb");
    EXPECT_NE(reader, nullptr);   // readers are welcome
    fclose(reader);
    fclose(holder);
    CrtFile* next = plat::crt::_wfopen(u"C:\\dump.txt", u"a");
    EXPECT_NE(next, nullptr);
    fclose(next);
}

TEST_F(CrtFileTest, SharedWritersExcludeADenyWriteOpen)
{
    CrtFile* writer = plat::crt::_wfopen(u"C:\\t.txt", u"a");
    ASSERT_NE(writer, nullptr);
    CrtFile* second = plat::crt::_wfopen(u"C:\\t.txt", u"a");
    EXPECT_NE(second, nullptr);   // two sharing writers
    EXPECT_EQ(plat::crt::_wfsopen(u"C:\\t.txt", u"a", _SH_DENYWR), nullptr);
    fclose(second);
    fclose(writer);
}

} // namespace
