// Starting programs and opening help files: the command-line split, the
// full-path rule, the launcher and viewer hooks, and one real start.
#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Base/WideString.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Testing/TestNames.h"
#include "Platform/Win32/Handles.h"
#include "Platform/Win32/Process.h"
#include "Platform/Win32/Synch.h"
#include "Platform/Win32/SystemInfo.h"
#include "Platform/Win32/Threads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using plat::win32::ProcessStart;

struct SplitCase {
    const char* name;
    std::u16string line;
    std::vector<std::u16string> arguments;
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitCommandLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, SplitsAsWindowsProgramsDo)
{
    EXPECT_EQ(plat::win32::SplitCommandLine(GetParam().line), GetParam().arguments);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLineTest,
    ::testing::Values(
        SplitCase{"Empty", u"", {}},
        SplitCase{"QuotedProgramKeepsBlanksAndBackslashes",
                  u"\"C:\\Program Files\\a.exe\" x",
                  {u"C:\\Program Files\\a.exe", u"x"}},
        SplitCase{"AppletLine",
                  u"\"C:\\Modules\\rundll32.exe\" shell32.dll,Control_RunDLL \"C:\\Modules\\Olvane.cpl\"",
                  {u"C:\\Modules\\rundll32.exe", u"shell32.dll,Control_RunDLL", u"C:\\Modules\\Olvane.cpl"}},
        SplitCase{"BackslashesBeforeQuote", u"p a\\\\\"b c\" d\\\"e f\\g", {u"p", u"a\\b c", u"d\"e", u"f\\g"}},
        SplitCase{"DoubledQuoteInsideQuotes", u"p \"a\"\"b\"", {u"p", u"a\"b"}},
        SplitCase{"UnclosedQuoteRunsToTheEnd", u"p \"a b", {u"p", u"a b"}},
        SplitCase{"TabsAndRunsOfBlanks", u"p\t a \t b  ", {u"p", u"a", u"b"}}),
    plat::testing::CaseName());

class ProcessTest : public plat::testing::SystemRootTest {
protected:
    void TearDown() override
    {
        plat::win32::SetProcessLauncher(nullptr);
        plat::win32::SetHelpViewer(nullptr);
    }

    // Starts the command line as the DTM does; the last error on failure.
    DWORD Start(std::u16string line, PROCESS_INFORMATION* out = nullptr)
    {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        SetLastError(0);
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                            &startup, &info))
            return GetLastError();
        if (out) {
            *out = info;
        } else {
            CloseHandle(info.hProcess);
            CloseHandle(info.hThread);
        }
        return ERROR_SUCCESS;
    }

    std::vector<ProcessStart> starts_;
};

TEST_F(ProcessTest, TheRealLauncherRefusesABareProgramNameWithoutAnySearch)
{
    // Programs of that name in the system folder and at the root's top.
    const auto folder = root_.Path() / "Modules";
    std::filesystem::create_directories(folder);
    for (const auto& file : {folder / "control.exe", root_.Path() / "control.exe"}) {
        std::ofstream(file) << "#!/bin/sh\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    EXPECT_EQ(Start(u"\"control.exe\" \"C:\\Modules\\Olvane.cpl\""), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Start(u"control.exe"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Start(u"Modules\\control.exe"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Start(u"..\\control.exe"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Start(u""), ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessTest, AHookSeesBareNamesAsNamed)
{
    plat::win32::SetProcessLauncher([this](const ProcessStart& s) {
        starts_.push_back(s);
        return ERROR_FILE_NOT_FOUND;
    });
    EXPECT_EQ(Start(u"\"control.exe\" x"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(starts_.size(), 1u);
    EXPECT_EQ(starts_[0].program, u"control.exe");
    EXPECT_TRUE(starts_[0].hostPath.empty());
}

TEST_F(ProcessTest, TheLauncherSeesTheFullPathAndTheArgumentsAndItsErrorIsReported)
{
    plat::win32::SetProcessLauncher([this](const ProcessStart& s) {
        starts_.push_back(s);
        return starts_.size() == 1 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    });
    const std::u16string line = u"\"C:\\Modules\\control.exe\" \"C:\\Modules\\Olvane.cpl\"";
    EXPECT_EQ(Start(line), ERROR_ACCESS_DENIED);
    PROCESS_INFORMATION info{};
    ASSERT_EQ(Start(line, &info), ERROR_SUCCESS);
    EXPECT_NE(info.hProcess, nullptr);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_OBJECT_0) << "a recorded start has nothing running";
    EXPECT_TRUE(CloseHandle(info.hProcess));
    EXPECT_TRUE(CloseHandle(info.hThread));
    ASSERT_EQ(starts_.size(), 2u);
    EXPECT_EQ(starts_[1].program, u"C:\\Modules\\control.exe");
    EXPECT_EQ(starts_[1].commandLine, line);
    EXPECT_EQ(starts_[1].arguments, (std::vector<std::u16string>{u"C:\\Modules\\control.exe", u"C:\\Modules\\Olvane.cpl"}));
    EXPECT_EQ(starts_[1].creationFlags, NORMAL_PRIORITY_CLASS);
    EXPECT_TRUE(starts_[1].hostPath.empty()) << "no such file below the root";
}

TEST_F(ProcessTest, TheRealLauncherRunsAnExecutableBelowTheRootWithItsArguments)
{
    const auto folder = root_.Path() / "Modules";
    std::filesystem::create_directories(folder);
    const auto output = root_.Path() / "out.txt";
    const auto program = folder / "tool.exe";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << output.string() << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    PROCESS_INFORMATION info{};
    ASSERT_EQ(Start(u"\"C:\\Modules\\TOOL.exe\" \"a b\" c", &info), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    std::stringstream text;
    text << std::ifstream(output).rdbuf();
    EXPECT_EQ(text.str(), "a b|c|");

    std::filesystem::permissions(program, std::filesystem::perms::owner_read);
    EXPECT_EQ(Start(u"C:\\Modules\\tool.exe"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Start(u"C:\\Modules\\missing.exe"), ERROR_FILE_NOT_FOUND);
}

TEST_F(ProcessTest, AProgramInstalledInTheSystemDirectoryRunsAndTheListenerSeesItEndWithItsCode)
{
    const auto program = root_.Path() / "built-tool";
    std::ofstream(program) << "#!/bin/sh\nexit 3\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ASSERT_TRUE(plat::win32::InstallInSystemDirectory(u"tool.exe", program));
    ASSERT_TRUE(plat::win32::InstallInSystemDirectory(u"tool.exe", program)) << "installing again replaces it";
    EXPECT_TRUE(std::filesystem::is_symlink(root_.Path() / "Modules" / "tool.exe"));
    for (const char16_t* bad : {u"", u"..", u"a\\b.exe", u"a/b.exe", u"C:x.exe"})
        EXPECT_FALSE(plat::win32::InstallInSystemDirectory(bad, program)) << plat::Utf16ToUtf8(bad);

    std::vector<ProcessStart> seen;
    HANDLE observed = nullptr;
    plat::win32::SetProcessStartListener([&](const ProcessStart& s, HANDLE process) {
        seen.push_back(s);
        observed = process;
    });
    ASSERT_EQ(Start(u"\"C:\\Modules\\tool.exe\" x"), ERROR_SUCCESS);   // the starter's handles closed at once
    plat::win32::SetProcessStartListener(nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].hostPath, root_.Path() / "Modules" / "tool.exe");
    ASSERT_NE(observed, nullptr);
    EXPECT_EQ(WaitForSingleObject(observed, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(observed, &code));
    EXPECT_EQ(code, 3u);
    EXPECT_TRUE(CloseHandle(observed));
    EXPECT_FALSE(GetExitCodeProcess(observed, &code)) << "a closed handle";
}

TEST_F(ProcessTest, ARecordedStartHasEndedAndTheListenerOnlySeesRealStarts)
{
    bool listened = false;
    plat::win32::SetProcessStartListener([&](const ProcessStart&, HANDLE process) {
        listened = true;
        CloseHandle(process);
    });
    plat::win32::SetProcessLauncher([](const ProcessStart&) { return DWORD{ERROR_SUCCESS}; });
    PROCESS_INFORMATION info{};
    ASSERT_EQ(Start(u"C:\\Modules\\control.exe", &info), ERROR_SUCCESS);
    plat::win32::SetProcessStartListener(nullptr);
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(listened);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
}

TEST_F(ProcessTest, HelpOpensThroughTheViewerWithWhereTheFileLies)
{
    std::filesystem::create_directories(root_.Path() / "Help");
    std::ofstream(root_.Path() / "Help" / "a.chm") << "x";
    std::vector<std::pair<std::u16string, std::filesystem::path>> seen;
    plat::win32::SetHelpViewer([&](const std::u16string& path, const std::filesystem::path& host) {
        seen.emplace_back(path, host);
        return !host.empty();
    });
    EXPECT_NE(HtmlHelpW(nullptr, u"C:\\Help\\a.chm", HH_DISPLAY_TOPIC, 0), nullptr);
    EXPECT_EQ(HtmlHelpW(nullptr, u"C:\\Help\\b.chm", HH_DISPLAY_TOPIC, 0), nullptr);
    EXPECT_EQ(HtmlHelpW(nullptr, u"C:\\Help\\a.chm", 1, 0), nullptr) << "only the topic command";
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second, root_.Path() / "Help" / "a.chm");
    EXPECT_EQ(seen[1].first, u"C:\\Help\\b.chm");
    EXPECT_TRUE(seen[1].second.empty());
}

} // namespace
