// The demo and the example as a user runs them: the programs themselves,
// end to end through the API library, the real driver and the simulation.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct Run {
    int exitCode = -1;
    std::string out;   // stdout and stderr together
};

Run Execute(const std::string& command)
{
    Run r;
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

bool Has(const Run& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

TEST(DemoTest, RunsTheDpMasterScenarioAndExitsCleanly)
{
    Run r = Execute(std::string(PB_DEMO) + " --seconds 2");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    for (const char* line : {"board 0 opened (kravel_init)", "station   3  ident 0x1234", "station   4  ident 0x0815",
                             "station   5  ident 0x4711", "station   8  ident 0x9700", "4 stations found",
                             "master in OPERATE", "inputs of all 4 stations changed during the exchange",
                             "tag \"TT-101 REACTOR INLET\"", "DP master stopped", "board 0 closed (kravel_end)",
                             "drivers stopped, system root removed", "demo finished"})
        EXPECT_TRUE(Has(r, line)) << "missing \"" << line << "\" in:\n" << r.out;
}
