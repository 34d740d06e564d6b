// The demo and the example as a user runs them: the programs themselves,
// end to end through the API library, the real driver and the simulation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace {

struct ProgramRun {
    int exitCode = -1;
    std::string out;   // stdout and stderr together
};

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

#define EXPECT_LINE(run, text) EXPECT_TRUE(Has(run, text)) << "missing \"" << (text) << "\" in:\n" << (run).out

std::string Demo(const std::string& args) { return std::string(PB_DEMO) + " " + args; }

TEST(DemoTest, RunsTheDpMasterScenarioAndExitsCleanly)
{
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

struct FamilyCase {
    const char* family;
    const char* baud;
    const char* code;   // the baud-rate code the master runs with
};

class DemoFamilyTest : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(DemoFamilyTest, EveryDpramFamilyRunsTheScenario)
{
    const FamilyCase& c = GetParam();
    ProgramRun r = Execute(Demo(std::string("--seconds 1 --family ") + c.family + " --baud " + c.baud));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_LINE(r, std::string(c.family) + " board, ");
    EXPECT_LINE(r, std::string("baud code ") + c.code + ",");
    EXPECT_LINE(r, "all 4 slaves in data exchange");
    EXPECT_LINE(r, "demo finished");
}

INSTANTIATE_TEST_SUITE_P(Families, DemoFamilyTest,
                         ::testing::Values(FamilyCase{"pccard", "9.6k", "0"}, FamilyCase{"pro-pci", "12M", "9"},
                                           FamilyCase{"pro-pc104", "500000", "4"},
                                           FamilyCase{"pro-pcie", "45.45k", "11"}),
                         [](const auto& info) {
                             std::string name = info.param.family;
                             std::erase(name, '-');
                             return name;
                         });

TEST(DemoTest, KeptRootHoldsTheMachineState)
{
    ProgramRun r = Execute(Demo("--seconds 1 --keep-root"));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::string marker = "system root kept at ";
    const size_t at = r.out.find(marker);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::filesystem::path root = r.out.substr(at + marker.size(), r.out.find('\n', at) - at - marker.size());
    EXPECT_TRUE(std::filesystem::exists(root / "registry.db")) << root;
    EXPECT_TRUE(std::filesystem::exists(root / "Firmware")) << root;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

TEST(DemoTest, HelpExplainsTheOptions)
{
    ProgramRun r = Execute(Demo("--help"));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    for (const char* text : {"usage: pb_demo", "--family NAME", "--baud RATE", "--seconds N", "--keep-root", "pccard",
                             "pro-pcie", "45.45k", "12M"})
        EXPECT_LINE(r, text);
    EXPECT_FALSE(Has(r, "machine ready")) << "help sets nothing up";
}

struct BadCase {
    const char* name;
    const char* args;
    const char* message;
};

class DemoBadOptionTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(DemoBadOptionTest, IsRefusedWithOneClearLine)
{
    const BadCase& c = GetParam();
    ProgramRun r = Execute(Demo(c.args));
    EXPECT_EQ(r.exitCode, 2) << r.out;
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
                "unknown board family \"isa\" (choose one of: pci, pccard, pro-pci, pro-pc104, pro-pcie)"},
        BadCase{"SecondsZero", "--seconds 0", "--seconds takes a whole number from 1 to 3600, not \"0\""},
        BadCase{"SecondsNotANumber", "--seconds 2x", "--seconds takes a whole number from 1 to 3600, not \"2x\""},
        BadCase{"ValueMissing", "--baud", "option --baud needs a value (see --help)"},
        BadCase{"OptionUnknown", "--verbose", "unknown option \"--verbose\" (see --help)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DemoTest, FailedStepIsNamedWithItsCause)
{
    // No place for the temporary system root.
    ProgramRun r = Execute("TMPDIR=/nonexistent/pbdemo " + Demo("--seconds 1"));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_LINE(r, "pb_demo: creating the system root failed: No such file or directory\n");
    EXPECT_FALSE(Has(r, "machine ready")) << r.out;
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
