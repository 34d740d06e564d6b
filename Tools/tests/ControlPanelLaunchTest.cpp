// The DTM's "showcpapplet" through the real process launcher: the Control
// Panel host, installed into the system directory as rundll32.exe and
// control.exe, is started with the applet's command line, opens the applet
// offscreen on the test's system root, closes it and ends cleanly.
#include "Quamber/Functions/tests/FunctionTestSupport.h"

#include "Platform/Base/SystemRoot.h"
#include "Platform/Testing/TestNames.h"
#include "Platform/Win32/Process.h"
#include "Platform/Win32/Synch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Real time: the host is a program of its own.
constexpr DWORD kHostEndsWithinMs = 120000;

// Sends this process's standard output and error into a file while alive,
// so a program started meanwhile writes there.
class OutputToFile {
public:
    explicit OutputToFile(const std::filesystem::path& file)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    ~OutputToFile()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(savedOut_, 1);
        dup2(savedErr_, 2);
        close(savedOut_);
        close(savedErr_);
    }
    OutputToFile(const OutputToFile&) = delete;
    OutputToFile& operator=(const OutputToFile&) = delete;

private:
    int savedOut_;
    int savedErr_;
};

std::string ReadFile(const std::filesystem::path& file)
{
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct LaunchCase {
    const char* name;
    const char* missing;                      // a program not installed, or null
    std::vector<std::u16string> arguments;    // what the host is started with
};
void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class ControlPanelLaunchTest : public fntest::FunctionTest, public ::testing::WithParamInterface<LaunchCase> {
protected:
    void SetUp() override
    {
        FunctionTest::SetUp();
        if (const char* platform = std::getenv("QT_QPA_PLATFORM"))
            savedPlatform_ = platform;
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    void TearDown() override
    {
        plat::win32::SetProcessStartListener(nullptr);
        if (savedPlatform_)
            setenv("QT_QPA_PLATFORM", savedPlatform_->c_str(), 1);
        else
            unsetenv("QT_QPA_PLATFORM");
        FunctionTest::TearDown();
    }

    // The host's own installer, on the test's system root.
    void InstallHost()
    {
        const std::string command = std::string(PB_CONTROL_PANEL) + " --install > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    std::optional<std::string> savedPlatform_;
};

TEST_P(ControlPanelLaunchTest, TheFunctionStartsTheInstalledHostWhichOpensTheAppletAndEnds)
{
    const LaunchCase& c = GetParam();
    InstallHost();
    const auto modules = plat::SystemRoot() / "Modules";
    if (c.missing)
        std::filesystem::remove(modules / c.missing);

    std::vector<plat::win32::ProcessStart> starts;
    std::vector<HANDLE> processes;
    plat::win32::SetProcessStartListener([&](const plat::win32::ProcessStart& start, HANDLE process) {
        starts.push_back(start);
        processes.push_back(process);
    });
    const auto output = plat::SystemRoot() / "host-output.txt";
    {
        OutputToFile capture(output);
        Invoke(9);
        plat::win32::SetProcessStartListener(nullptr);
        for (HANDLE process : processes)
            EXPECT_EQ(WaitForSingleObject(process, kHostEndsWithinMs), WAIT_OBJECT_0);
    }
    EXPECT_EQ(Finished(), std::vector<std::string>{"7e2d0c1a-3b4f-4e5a-9c6d-0123456789ab:1"});
    ASSERT_EQ(starts.size(), 1u) << "one host started";
    EXPECT_EQ(starts[0].arguments, c.arguments);
    DWORD exitCode = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(processes[0], &exitCode));
    for (HANDLE process : processes)
        CloseHandle(process);
    const std::string text = ReadFile(output);
    EXPECT_EQ(exitCode, 0u) << text;
    for (const char* line : {"1 applet: \"PROFIBUS\" - Configure the PROFIBUS driver",
                             "applet window open: \"PROFIBUS Control Panel\"", "applet closed"})
        EXPECT_NE(text.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << text;
    EXPECT_NE(text.find("system root " + plat::SystemRoot().string()), std::string::npos)
        << "the host runs on the caller's root:\n" << text;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ControlPanelLaunchTest,
    ::testing::Values(
        LaunchCase{"Rundll32", nullptr,
                   {u"C:\\Modules\\rundll32.exe", u"shell32.dll,Control_RunDLL", u"C:\\Modules\\Olvane.cpl"}},
        LaunchCase{"ControlExeWithoutRundll32", "rundll32.exe",
                   {u"C:\\Modules\\control.exe", u"C:\\Modules\\Olvane.cpl"}}),
    plat::testing::CaseName());

} // namespace
