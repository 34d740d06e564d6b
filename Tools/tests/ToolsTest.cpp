// The demo and the example as a user runs them: the programs themselves,
// end to end through the API library, the real driver and the simulation.
#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Read by RunningDemo to copy this process's environment for the spawned demo.
extern char** environ;

namespace {

// exitCode stays -1 when the pipe cannot be opened or the program did not exit normally, for
// example when it was killed by a signal.
struct ProgramRun {
    int exitCode = -1;
    std::string out;   // stdout and stderr together
};

// Runs the command through the shell, so the text may carry variable assignments, redirections and
// subshells. Standard error is merged into the output. Everything is read to end of file before
// pclose, which waits for the program.
ProgramRun Execute(const std::string& command)
{
    ProgramRun r;
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        r.out.append(buffer, n);
    const int status = pclose(pipe);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool Has(const ProgramRun& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

// A substring test, not a whole-line match; on failure it prints the whole output.
#define EXPECT_LINE(run, text) EXPECT_TRUE(Has(run, text)) << "missing \"" << (text) << "\" in:\n" << (run).out

std::string Demo(const std::string& args) { return std::string(PB_DEMO) + " " + args; }

TEST(DemoTest, RunsTheDpMasterScenarioAndExitsCleanly)
{
    // The default run: a pci board at 1.5M (baud code 6), four stations, a two-second live table,
    // and the word "failed" nowhere.
    ProgramRun r = Execute(Demo("--seconds 2"));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    for (const char* line :
         {"pci board, 1.5M", "board 0 opened (kravel_init)", "baud code 6,", "station   3  ident 0x1234",
          "station   4  ident 0x0815", "station   5  ident 0x4711", "station   8  ident 0x9700", "4 stations found",
          "master in OPERATE", "all 4 slaves in data exchange", "t= 2.0 s",
          "inputs of all 4 stations changed during the exchange", "status 80)", "tag \"TT-101 REACTOR INLET\"",
          "DP master stopped", "board 0 closed (kravel_end)", "drivers stopped, system root removed", "demo finished"})
        EXPECT_LINE(r, line);
    EXPECT_FALSE(Has(r, "failed")) << r.out;
}

// option defaults to forwarded's value. Six values give neither; {..., true} gives both; {...,
// true, false} gives a board run by the V6 driver started without --forwarded, as a usb adapter
// is.
struct FamilyCase {
    const char* family;
    const char* baud;
    const char* code;   // the baud-rate code the master runs with
    const char* controller;   // the firmware as the application reads it
    const char* serial;
    bool forwarded = false;   // run by the V6 driver (operation mode 1)
    bool option = forwarded;  // --forwarded given (a USB adapter needs none)
};

// Appends "Forwarded" only when --forwarded is given, so the two pro-pc104 cases and the two usb
// cases print under different names.
void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.family << (c.option ? "Forwarded" : ""); }

class DemoFamilyTest : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(DemoFamilyTest, EveryBoardFamilyRunsTheScenario)
{
    const FamilyCase& c = GetParam();
    ProgramRun r = Execute(Demo(std::string("--seconds 1 --family ") + c.family + " --baud " + c.baud +
                                (c.option ? " --forwarded" : "")));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The header line differs for a board run by the V6 driver.
    EXPECT_LINE(r, std::string(c.family) + (c.forwarded ? " board run by the V6 driver, " : " board, "));
    // The firmware is shown once, whole lines without trailing blanks.
    EXPECT_LINE(r, std::string("  controller: ") + c.controller + "\n");
    EXPECT_LINE(r, std::string("  serial:     ") + c.serial + "\n");
    // The firmware may appear only in the controller and serial lines, never in a "firmware
    // \"...\"" form.
    EXPECT_FALSE(Has(r, "firmware \"")) << r.out;
    EXPECT_LINE(r, std::string("baud code ") + c.code + ",");
    EXPECT_LINE(r, "all 4 slaves in data exchange");
    EXPECT_LINE(r, "demo finished");
}

// Each baud rate fixes the code the master runs with: 9.6k is 0, 500000 (given in plain digits) is
// 4, 1.5M is 6, 12M is 9, 45.45k is 11.
INSTANTIATE_TEST_SUITE_P(Families, DemoFamilyTest,
                         ::testing::Values(
                             FamilyCase{"pccard", "9.6k", "0", "PROFIBUS FIRMWARE DP/FMS pccard 5.20", "4711"},
                             FamilyCase{"pro-pci", "12M", "9", "PROFIBUS PRO FIRMWARE DP/FDL pro-pci 2.10", "4711"},
                             FamilyCase{"pro-pc104", "500000", "4", "PROFIBUS PRO FIRMWARE DP/FDL pro-pc104 2.10",
                                        "4711"},
                             FamilyCase{"pro-pcie", "45.45k", "11", "PROFIBUS PRO FIRMWARE DP/FDL pro-pcie 2.10", "4711"},
                             // A gateway's node answers board information and serial over the link; it has no serial.
                             FamilyCase{"gateway", "1.5M", "6", "PROFIBUS FIRMWARE DP/FMS KOLMAgate 5.20",
                                        "none (reported by the gateway's node)"},
                             FamilyCase{"pci", "1.5M", "6", "Ristel 6.01 DP/FDL", "4711", true},
                             FamilyCase{"pro-pc104", "12M", "9", "Ristel 6.01 DP/FDL", "4711", true},
                             FamilyCase{"usb", "1.5M", "6", "Ristel 6.01 DP/FDL", "4711", true, false},
                             FamilyCase{"usb", "12M", "9", "Ristel 6.01 DP/FDL", "4711", true, true}),
                         plat::testing::CaseName());

TEST(DemoTest, KeptRootHoldsTheMachineState)
{
    ProgramRun r = Execute(Demo("--seconds 1 --keep-root"));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::string marker = "system root kept at ";
    const size_t at = r.out.find(marker);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Takes the rest of the marker's line as the path. With no newline after it, the count wraps
    // to a huge value and substr takes the text to the end.
    const std::filesystem::path root = r.out.substr(at + marker.size(), r.out.find('\n', at) - at - marker.size());
    EXPECT_TRUE(std::filesystem::exists(root / "registry.db")) << root;
    EXPECT_TRUE(std::filesystem::exists(root / "Firmware")) << root;
    std::error_code ec;
    // Removes the kept root; any error is ignored through ec.
    std::filesystem::remove_all(root, ec);
}

TEST(DemoTest, HelpExplainsTheOptions)
{
    ProgramRun r = Execute(Demo("--help"));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    for (const char* text : {"usage: pb_demo", "--family NAME", "--forwarded", "--baud RATE", "--seconds N", "--keep-root", "pccard",
                             "pro-pcie", "45.45k", "12M", "SIGINT"})
        EXPECT_LINE(r, text);
    // Help must exit before the machine is set up.
    EXPECT_FALSE(Has(r, "machine ready")) << "help sets nothing up";
}

struct BadCase {
    const char* name;
    const char* args;
    const char* message;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class DemoBadOptionTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(DemoBadOptionTest, IsRefusedWithOneClearLine)
{
    const BadCase& c = GetParam();
    ProgramRun r = Execute(Demo(c.args));
    EXPECT_EQ(r.exitCode, 2) << r.out;
    // The whole merged output must equal the one message line: no usage text and nothing else.
    EXPECT_EQ(r.out, std::string("pb_demo: ") + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Options, DemoBadOptionTest,
    ::testing::Values(
        BadCase{"BaudUnknown", "--baud 5",
                "baud rate \"5\" is not supported (choose one of: 9.6k, 19.2k, 45.45k, 93.75k, 187.5k, "
                "500k, 1.5M, 3M, 6M, 12M)"},
        BadCase{"BaudNotOnTheList", "--baud 2M",
                "baud rate \"2M\" is not supported (choose one of: 9.6k, 19.2k, 45.45k, 93.75k, 187.5k, "
                "500k, 1.5M, 3M, 6M, 12M)"},
        BadCase{"FamilyUnknown", "--family isa",
                "unknown board family \"isa\" (choose one of: pci, pccard, pro-pci, pro-pc104, pro-pcie, gateway, usb)"},
        BadCase{"SecondsZero", "--seconds 0", "--seconds takes a whole number from 1 to 3600, not \"0\""},
        BadCase{"SecondsNotANumber", "--seconds 2x", "--seconds takes a whole number from 1 to 3600, not \"2x\""},
        BadCase{"ValueMissing", "--baud", "option --baud needs a value (see --help)"},
        BadCase{"OptionUnknown", "--verbose", "unknown option \"--verbose\" (see --help)"},
        BadCase{"ForwardedGateway", "--family gateway --forwarded",
                "--forwarded needs a board that carries the protocol firmware (pci, pro-pci, pro-pc104, usb), not "
                "gateway"}),
    plat::testing::CaseName());

TEST(DemoTest, FailedStepIsNamedWithItsCause)
{
    // No place for the temporary system root.
    ProgramRun r = Execute("TMPDIR=/nonexistent/pbdemo " + Demo("--seconds 1"));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_LINE(r, "pb_demo: creating the system root failed: No such file or directory\n");
    EXPECT_FALSE(Has(r, "machine ready")) << r.out;
}

// The demo started without a shell, its output read as it comes, so the test
// can signal it at a chosen point of its run.
class RunningDemo {
public:
    // Spawns the demo without a shell, so pid_ is the demo itself and a signal reaches it
    // directly. The child's environment is this process's with any TMPDIR entry replaced by
    // tmpdir, so the system root is made where the test looks.
    RunningDemo(const std::vector<std::string>& args, const std::filesystem::path& tmpdir)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        std::vector<std::string> env = {"TMPDIR=" + tmpdir.string()};
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "TMPDIR=", 7) != 0)
                env.emplace_back(*e);
        }
        std::vector<std::string> argv = {PB_DEMO};
        argv.insert(argv.end(), args.begin(), args.end());

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both stdout and stderr of the child go to the pipe's write end, and the child closes
        // both original pipe descriptors.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        // A runner may start tests with SIGINT ignored (background jobs); the demo gets the defaults.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        // SETSIGDEF resets SIGINT and SIGTERM to their default actions, and SETSIGMASK with the
        // empty set unblocks every signal in the child.
        posix_spawnattr_setsigdefault(&attr, &signals);
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&attr, &signals);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        // Each Pointers() result is a temporary that lives until the end of this statement; it
        // points into argv and env, which outlive the call.
        const int started = posix_spawn(&pid_, PB_DEMO, &actions, &attr, Pointers(argv).data(), Pointers(env).data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write end, so a read sees end of file once the child and its
        // copies of the descriptor are gone.
        close(fds[1]);
        out_ = fds[0];
        // When spawning fails, Started() is false; out_ is still closed by the destructor.
        if (started != 0)
            pid_ = -1;
    }

    // Kills and reaps only a demo that Finish has not collected, so no process or zombie outlives
    // the test.
    ~RunningDemo()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }

    bool Started() const { return pid_ > 0; }
    const std::string& Output() const { return text_; }
    void Signal(int signal) { kill(pid_, signal); }

    // Reads until `text` shows up; false at the end of the output or after the bound.
    bool ReadUntil(const std::string& text)
    {
        // The 120 s bound counts from this call; ReadSome returns true on a quiet poll, so the
        // loop keeps waiting until the text, end of file or the bound.
        const auto bound = std::chrono::steady_clock::now() + kBound;
        while (text_.find(text) == std::string::npos) {
            if (!ReadSome(bound))
                return false;
        }
        return true;
    }

    // Reads to the end of the output and collects the exit; -1 when the program
    // did not end within the bound or did not exit normally.
    int Finish()
    {
        const auto bound = std::chrono::steady_clock::now() + kBound;
        while (ReadSome(bound)) {
        }
        // Without end of file, pid_ stays set, so the destructor kills the demo that is still
        // running.
        if (!eof_)
            return -1;
        int status = 0;
        const pid_t pid = pid_;
        // Cleared before waitpid so the destructor neither kills nor waits for the same pid again.
        pid_ = -1;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

private:
    // Generous: a sanitised build on a busy machine starts slowly.
    static constexpr auto kBound = std::chrono::seconds(120);

    // Builds the null-terminated pointer array that posix_spawn takes; it is valid only while the
    // strings are unchanged.
    static std::vector<char*> Pointers(std::vector<std::string>& strings)
    {
        std::vector<char*> p;
        for (std::string& s : strings)
            p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    }

    // False at end of file or once past the bound. A poll that times out after 200 ms or fails
    // returns true, so the caller checks the bound again. A read of 0 or an error counts as end of
    // file.
    bool ReadSome(std::chrono::steady_clock::time_point bound)
    {
        if (eof_ || std::chrono::steady_clock::now() > bound)
            return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            return true;
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        text_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool eof_ = false;
    std::string text_;
};

// exitCode is 128 plus the signal's number: SIGHUP 1 gives 129, SIGINT 2 gives 130, SIGPIPE 13
// gives 141, SIGTERM 15 gives 143.
struct SignalCase {
    const char* name;
    int signal;
    int exitCode;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class DemoSignalTest : public ::testing::TestWithParam<SignalCase> {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pbdemo-signal-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in pattern in place, so pattern then holds the created
        // folder's name.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        tmpdir_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(tmpdir_, ec);
    }
    std::filesystem::path tmpdir_;   // the demo makes its system root in here
};

TEST_P(DemoSignalTest, StopsTheMasterAndTheDriversAndRemovesTheRoot)
{
    const SignalCase& c = GetParam();
    RunningDemo demo({"--seconds", "3600"}, tmpdir_);
    ASSERT_TRUE(demo.Started());
    // Waiting for the live table makes the signal arrive while the master exchanges data, not
    // during setup.
    ASSERT_TRUE(demo.ReadUntil("  t=")) << "the live table never started:\n" << demo.Output();
    EXPECT_FALSE(std::filesystem::is_empty(tmpdir_)) << "the root is expected in the test's TMPDIR";
    demo.Signal(c.signal);
    const int exitCode = demo.Finish();
    const std::string& out = demo.Output();

    // Finish gives -1 for a demo killed by the signal, so the 128-plus codes show that the demo
    // caught it and exited by itself.
    EXPECT_EQ(exitCode, c.exitCode) << out;
    const std::string interrupted = std::string("pb_demo: interrupted by ") + c.name + "\n";
    size_t at = 0;
    for (const std::string& line : {std::string("DP master stopped\n"), std::string("board 0 closed (kravel_end)\n"),
                                    std::string("drivers stopped, system root removed\n"), interrupted}) {
        // Each search starts where the previous line was found, so the lines must come in this
        // order. A missing line leaves at unchanged, so the later lines are still checked.
        const size_t found = out.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order \"" << line << "\" in:\n" << out;
        if (found != std::string::npos)
            at = found;
    }
    EXPECT_TRUE(out.ends_with(interrupted)) << out;
    for (const char* absent : {"failed", "demo finished", "changed during the exchange", "DPV1 read"})
        EXPECT_EQ(out.find(absent), std::string::npos) << "\"" << absent << "\" in:\n" << out;
    // An empty tmpdir means the demo removed the system root it had made there.
    EXPECT_TRUE(std::filesystem::is_empty(tmpdir_)) << "the system root is left in " << tmpdir_;
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoSignalTest,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT, 130}, SignalCase{"SIGTERM", SIGTERM, 143},
                                           SignalCase{"SIGHUP", SIGHUP, 129}, SignalCase{"SIGPIPE", SIGPIPE, 141}),
                         plat::testing::CaseName());

// A folder for the temporary system roots of one test's runs, removed after.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pbtools-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        tmpdir_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(tmpdir_, ec);
    }
    // The command run with its temporary folder in tmpdir_.
    std::string InTmp(const std::string& command) const { return "TMPDIR=" + tmpdir_.string() + " " + command; }
    std::filesystem::path tmpdir_;
};

using DemoOutputTest = TempFolderTest;

TEST_F(DemoOutputTest, ClosedPipeStopsTheDemoAndRemovesTheRoot)
{
    // As `pb_demo | head`: the demo meets the closed pipe during the live table.
    const std::string errors = tmpdir_.string() + ".err";
    // PIPESTATUS[0] gives the demo's exit code rather than head's. head stops reading after 12
    // lines, which closes the pipe during the live table. The stderr file sits beside tmpdir, not
    // inside it, so the emptiness check below is unaffected.
    ProgramRun r = Execute("bash -c '" + InTmp(Demo("--seconds 3600")) + " 2>" + errors +
                           " | head -n 12 >/dev/null; echo \"demo exit ${PIPESTATUS[0]}\"'");
    std::ifstream in(errors);
    const std::string stderrText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(errors);
    EXPECT_LINE(r, "demo exit 141");
    // Stopped by itself, not killed by the signal.
    EXPECT_EQ(stderrText, "pb_demo: interrupted by SIGPIPE\n");
    EXPECT_TRUE(std::filesystem::is_empty(tmpdir_)) << "the system root is left in " << tmpdir_;
}

TEST_F(DemoOutputTest, FullOutputIsAnError)
{
    // Writes to /dev/full fail with ENOSPC. The parentheses keep that redirection on the demo's
    // stdout while its stderr still reaches the pipe.
    ProgramRun r = Execute("(" + InTmp(Demo("--seconds 1")) + " >/dev/full)");
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.out, "pb_demo: cannot write the output: No space left on device\n");
    EXPECT_TRUE(std::filesystem::is_empty(tmpdir_)) << "nothing is set up for an output that takes nothing";
}

TEST_F(DemoOutputTest, RootsOfEndedRunsAreRemovedAtStart)
{
    // A run killed with -9: its root names a process that is gone.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    auto makeRoot = [&](const std::string& name, std::optional<pid_t> owner) {
        const std::filesystem::path root = tmpdir_ / name;
        std::filesystem::create_directories(root / "Firmware");
        if (owner)
            std::ofstream(root / "owner.pid") << *owner << "\n";
        return root;
    };
    const auto stale = makeRoot("profibus-demo-stale1", gone);
    const auto running = makeRoot("profibus-demo-alive1", getpid());
    // Only a root named profibus-demo-* whose owner.pid names an ended process may go. A living
    // owner (this test), a missing owner.pid, or another prefix keep the root.
    const auto kept = makeRoot("profibus-demo-kept01", std::nullopt);
    const auto other = makeRoot("other-stale1", gone);

    ProgramRun r = Execute(InTmp(Demo("--seconds 1")));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_FALSE(std::filesystem::exists(stale));
    for (const auto& root : {running, kept, other})
        EXPECT_TRUE(std::filesystem::exists(root)) << root;
}

TEST_F(DemoOutputTest, ExampleReportsAnOutputItCannotWrite)
{
    ProgramRun full = Execute("(" + InTmp(PB_EXAMPLE) + " >/dev/full)");
    EXPECT_EQ(full.exitCode, 1) << full.out;
    EXPECT_LINE(full, "pb_example: cannot write the output: No space left on device\n");

    // A reader that is gone before the example writes its first line.
    ProgramRun closed = Execute("bash -c '" + InTmp(PB_EXAMPLE) + " 2>/dev/null | true; echo \"example exit ${PIPESTATUS[0]}\"'");
    EXPECT_LINE(closed, "example exit 1");
    EXPECT_TRUE(std::filesystem::is_empty(tmpdir_)) << "the system root is left in " << tmpdir_;
}

TEST(ExampleTest, OpensSendsReadsAndCloses)
{
    ProgramRun r = Execute(PB_EXAMPLE);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    for (const char* line : {"board 0 open", "PROFIBUS Windows API 5.47.0.2019", "FMB_SET_CONFIGURATION confirmed: result 0",
                             "process image: no DP data yet (result 242)", "kravel_end: result 0"})
        EXPECT_LINE(r, line);
}

} // namespace

// The Control Panel host loads the applet module and asks it what the
// Control Panel shows; the module binds to the host's platform layers.
TEST(ControlPanelHostTest, LoadsTheAppletAndReadsItsDescription)
{
    // The offscreen platform is set only for the first run; the second fails at loading the
    // applet.
    ProgramRun r = Execute("QT_QPA_PLATFORM=offscreen " + std::string(PB_CONTROL_PANEL) + " --inquire-only");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_LINE(r, "1 applet: \"PROFIBUS\" - Configure the PROFIBUS driver");
    ProgramRun bad = Execute(std::string(PB_CONTROL_PANEL) + " --applet /nonexistent/olvane.cpl --inquire-only");
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_LINE(bad, "does not load");
}

namespace {

struct RefusedHostCase {
    const char* name;
    const char* arguments;
    const char* message;
};
void PrintTo(const RefusedHostCase& c, std::ostream* os) { *os << c.name; }

class ControlPanelHostRefusesTest : public ::testing::TestWithParam<RefusedHostCase> {};

// The forms rundll32.exe and control.exe are started with, and nothing
// else: no applet is looked up by a bare or relative name.
TEST_P(ControlPanelHostRefusesTest, AnythingButTheLauncherFormsAndItsOptions)
{
    const RefusedHostCase& c = GetParam();
    // The arguments pass through the shell, so the single quotes keep the backslashes of the
    // Windows paths literal.
    ProgramRun r = Execute(std::string(PB_CONTROL_PANEL) + " " + c.arguments);
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_LINE(r, std::string("pb_control_panel: ") + c.message);
    EXPECT_LINE(r, "usage: pb_control_panel");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlPanelHostRefusesTest,
    ::testing::Values(
        RefusedHostCase{"RunDllWithoutApplet", "shell32.dll,Control_RunDLL",
                        "shell32.dll,Control_RunDLL takes exactly one applet path"},
        RefusedHostCase{"RunDllWithTwoApplets", "shell32.dll,Control_RunDLL 'C:\\a.cpl' 'C:\\b.cpl'",
                        "shell32.dll,Control_RunDLL takes exactly one applet path"},
        RefusedHostCase{"OtherRunDllEntry", "shell32.dll,Control_RunDLLAsUser 'C:\\a.cpl'", "unexpected arguments"},
        RefusedHostCase{"BareAppletName", "Olvane.cpl", "the applet must be named by its full path"},
        RefusedHostCase{"RelativeAppletPath", "'Modules\\Olvane.cpl'", "the applet must be named by its full path"},
        RefusedHostCase{"HostPathAsApplet", "/tmp/olvane.cpl", "the applet must be named by its full path"},
        RefusedHostCase{"NotAnApplet", "'C:\\Modules\\rundll32.exe'", "not a Control Panel applet (.cpl)"},
        RefusedHostCase{"InstallWithDemoOptions", "--install --family pci", "--install takes only --applet"},
        RefusedHostCase{"UnknownOption", "--open", "unknown option: --open"}),
    plat::testing::CaseName());

// Started with the applet of a system root that has none installed: a
// clear error, nothing set up, the root left alone.
TEST(ControlPanelHostTest, AnAppletMissingFromTheSystemRootIsReported)
{
    // The folder is unique to this process through its pid and is left empty, so the host finds no
    // applet there.
    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("pb-cphost-missing-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    ProgramRun r = Execute("PROFIBUS_SYSTEM_ROOT=" + root.string() + " " + std::string(PB_CONTROL_PANEL) +
                           " shell32.dll,Control_RunDLL 'C:\\Modules\\Olvane.cpl'");
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_LINE(r, "pb_control_panel: no such applet: C:\\Modules\\Olvane.cpl (system root " + root.string() + ")");
    // The root must stay as it was: the host creates no Modules folder in it.
    EXPECT_FALSE(std::filesystem::exists(root / "Modules"));
    std::filesystem::remove_all(root);
}

} // namespace


// ---- the frame host ----

TEST(FrameHostTest, TakesTheDtmOnlineScansAndReadsThePaTagAsItsDeviceDtm)
{
    ProgramRun r = Execute(PB_FRAME_HOST);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    for (const char* line :
         {"loaded and registered", "DTM object: created", "online: the DTM's channel runs on board 0",
          "4 stations", "station   3  ident 0x1234  counter module", "station   4  ident 0x0815",
          "station   5  ident 0x4711", "station   8  ident 0x9700  PA temperature", "(station 8): connected",
          "tag \"TT-101 REACTOR INLET\"", "(station 8): disconnected", "released: the DTM object"})
        EXPECT_LINE(r, line);
    EXPECT_FALSE(Has(r, "failed")) << r.out;
}

// A control shown through the frame, the offscreen script in place of the person.
struct ShownControlCase {
    const char* name;
    std::vector<const char*> lines;
};

void PrintTo(const ShownControlCase& c, std::ostream* os) { *os << c.name; }

class FrameHostShowTest : public ::testing::TestWithParam<ShownControlCase> {};

TEST_P(FrameHostShowTest, ShowsTheControlInAWindowAndLetsItGoWhenClosed)
{
    const ShownControlCase& c = GetParam();
    // The offscreen setting applies only to this command, so the frame host's script acts in place
    // of the person.
    ProgramRun r = Execute(std::string("QT_QPA_PLATFORM=offscreen ") + PB_FRAME_HOST + " --show " + c.name);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_LINE(r, "online: the DTM's channel runs on board 0");
    EXPECT_LINE(r, "made through the module's class factory");
    EXPECT_LINE(r, "control " + std::string(c.name) + ": shown in a window of");
    for (const char* line : c.lines)
        EXPECT_LINE(r, line);
    EXPECT_LINE(r, "control " + std::string(c.name) + ": released, the frame told OnApplicationClosed");
    EXPECT_LINE(r, "released: the DTM object");
    // With --show, the frame host goes online but runs no topology scan.
    EXPECT_FALSE(Has(r, "topology scan")) << r.out;
}

// The live list's rows are printed with a two-space indent and hex idents without leading zeros,
// e.g. "  4 | 0x815". busconfig has no Close that the script uses, so the script closes the
// window.
INSTANTIATE_TEST_SUITE_P(
    Controls, FrameHostShowTest,
    ::testing::Values(
        ShownControlCase{"about",
                         {"clicked the about box's Close",
                          "the control asked to be closed (CloseActiveXControlRequest), answered yes"}},
        ShownControlCase{"livelist",
                         {"the live list shows 4 stations", "  3 | 0x1234", "  4 | 0x815", "  5 | 0x4711",
                          "  8 | 0x9700", "clicked the live list's Close",
                          "the control asked to be closed (CloseActiveXControlRequest), answered yes"}},
        ShownControlCase{"busconfig", {"script: closed the window", "frame: the window was closed"}}),
    plat::testing::CaseName());

// A person closes the window while the live list scans: the DTM is released
// and the module unloads all the same.
TEST(FrameHostTest, ClosesTheLiveListWhileItScansAndReleasesTheDtm)
{
    // --close-after 0 starts the scan and closes the window at once, while the scan runs.
    ProgramRun r = Execute(std::string("QT_QPA_PLATFORM=offscreen ") + PB_FRAME_HOST + " --show livelist --close-after 0");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_LINE(r, "script: started the control's operation");
    EXPECT_LINE(r, "frame: the window was closed");
    EXPECT_LINE(r, "released: the DTM object, its channel and the module");
}

TEST(FrameHostTest, RefusesUnknownOptionsAndFamiliesOnlyTheV6DriverRuns)
{
    // Each form is refused with 2: an unknown option, a family only mode 1 runs, a missing value,
    // an unknown control, --close-after without --show, and a value that is not digits.
    for (const char* arguments : {"--bogus", "--family usb", "--family", "--show gateway", "--show",
                                  "--close-after 5", "--show livelist --close-after soon"}) {
        ProgramRun r = Execute(std::string(PB_FRAME_HOST) + " " + arguments);
        EXPECT_EQ(r.exitCode, 2) << arguments << "\n" << r.out;
        EXPECT_LINE(r, "usage: pb_frame_host");
    }
}
