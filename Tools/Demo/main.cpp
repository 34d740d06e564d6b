// The system's demo: a DP master on a simulated machine, run through the API
// library Kravel and the tool library Dremic. See --help.
#include "Tools/Demo/DpMaster.h"
#include "Tools/Demo/Interrupt.h"
#include "Tools/Demo/Options.h"
#include "Tools/DemoMachine/DemoMachine.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// After a clean stop: one line, and the exit code a shell gives a process the signal ended.
int Interrupted()
{
    std::fflush(stdout);
    std::fprintf(stderr, "pb_demo: interrupted by %s\n", demo::InterruptName());
    return 128 + demo::InterruptSignal();
}

// Output that cannot be written (a full disk) is an error, not a quiet run.
int OutputFailed(const std::string& problem)
{
    std::fprintf(stderr, "pb_demo: cannot write the output: %s\n", problem.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Line by line also into a pipe, so progress and failures keep their order.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string error;
    std::optional<demo::Options> options = demo::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &error);
    if (!options) {
        std::fprintf(stderr, "pb_demo: %s\n", error.c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(demo::HelpText().c_str(), stdout);
        return 0;
    }

    demo::CatchInterrupts();
    std::printf("PROFIBUS host software demo: %s board%s, %s, %u s of cyclic data\n", options->family->name,
                options->forwarded ? " run by the V6 driver" : "", options->baud.name, options->seconds);
    if (const std::string problem = demo::OutputProblem(); !problem.empty())
        return demo::Interrupted() ? Interrupted() : OutputFailed(problem);
    demo::DemoMachine machine({.family = options->family,
                               .operationMode = options->forwarded ? OPERATION_MODE_RISTEL_MASTER : OPERATION_MODE_DP_MASTER,
                               .keepRoot = options->keepRoot});
    if (!machine.Start()) {
        std::fprintf(stderr, "pb_demo: %s\n", machine.Error().c_str());
        machine.Stop();
        return demo::Interrupted() ? Interrupted() : 1;
    }
    // The firmware is shown once, as the application reads it (the controller line).
    if (options->forwarded)
        std::printf("machine ready in %s: board 0 (%s board) in mode 1, run by the V6 driver, drivers loaded\n",
                    machine.Root().c_str(), machine.Family().name);
    else
        std::printf("machine ready in %s: board 0 (%s) in DP-master mode, drivers loaded\n", machine.Root().c_str(),
                    machine.Family().description);
    std::fflush(stdout);

    demo::DpMasterSession session({.board = demo::kBoard,
                                   .baudCode = options->baud.code,
                                   .seconds = options->seconds,
                                   .stopRequested = demo::Interrupted,
                                   .boardDataSource = machine.IsGateway() ? "the gateway's node" : nullptr});
    const bool ran = session.Run();
    const bool stopped = machine.Stop();
    if (!ran && !session.Error().empty())
        std::fprintf(stderr, "pb_demo: %s\n", session.Error().c_str());
    if (!stopped)
        std::fprintf(stderr, "pb_demo: %s\n", machine.Error().c_str());
    if (stopped && (ran || demo::Interrupted()))
        std::printf("drivers stopped%s\n", options->keepRoot ? (", system root kept at " + machine.Root().string()).c_str()
                                                             : ", system root removed");
    if (demo::Interrupted())
        return Interrupted();
    if (!ran || !stopped)
        return 1;
    std::printf("demo finished\n");
    if (const std::string problem = demo::OutputProblem(); !problem.empty())
        return OutputFailed(problem);
    return 0;
}
