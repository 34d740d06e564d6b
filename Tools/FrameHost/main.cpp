// The frame host: a small command-line FDT frame on the demo's machine. It
// loads the DTM's module from the build, registers it in the machine's
// registry, creates a DTM object as a frame does, takes it through its life
// cycle online on board 0, runs a topology scan and prints the stations,
// then acts as the device DTM of the PA device (connect, read its tag from
// the physical block, disconnect) and releases everything. See --help.
#include "Tools/DemoMachine/DemoMachine.h"
#include "Tools/FrameHost/FrameSession.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr char kHelp[] =
    "usage: pb_frame_host [--family pci|pccard|pro-pci|pro-pc104|pro-pcie|gateway] [--keep-root]\n"
    "Sets up the demo's simulated machine (board 0 of the family in DP-master mode, the\n"
    "drivers loaded), loads the DTM's module as an FDT frame does, registers it, takes a\n"
    "DTM object online on board 0, scans the bus and prints the stations found, reads the\n"
    "PA device's tag as its device DTM through the DTM's channel, and releases everything.\n";

struct Options {
    const demo::FamilyInfo* family = nullptr;
    bool keepRoot = false;
};

bool Parse(const std::vector<std::string>& args, Options& options, std::string& error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--keep-root") {
            options.keepRoot = true;
        } else if (args[i] == "--family" && i + 1 < args.size()) {
            options.family = demo::FindFamily(args[++i]);
            if (!options.family || demo::OnlyInModeOne(*options.family)) {
                error = "unknown family: " + args[i];
                return false;
            }
        } else {
            error = "unknown option: " + args[i];
            return false;
        }
    }
    return true;
}

void Print(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

UCHAR PaStation()
{
    for (const demo::PlantStation& s : demo::Plant())
        if (s.pa)
            return s.address;
    return 0;
}

int Run(const Options& options)
{
    demo::MachineOptions machineOptions;
    machineOptions.family = options.family;
    machineOptions.keepRoot = options.keepRoot;
    demo::DemoMachine machine(machineOptions);
    if (!machine.Start()) {
        std::fprintf(stderr, "pb_frame_host: %s\n", machine.Error().c_str());
        machine.Stop();
        return 1;
    }
    Print("machine: " + std::string(machine.Family().description) + ", board " + std::to_string(demo::kBoard) +
          ", firmware \"" + machine.FirmwareText() + "\"");
    int code = 0;
    {
        framehost::FrameSession session(Print);
        try {
            session.LoadModule(QUAMBER_MODULE);
            session.CreateDtm();
            session.GoOnline();
            session.ScanTopology();
            session.ReadPaTag(PaStation());
            session.Release();
        } catch (const framehost::StepFailure& failure) {
            std::fprintf(stderr, "pb_frame_host: %s\n", failure.text.c_str());
            session.Abandon();
            code = 1;
        }
    }
    if (!machine.Stop()) {
        std::fprintf(stderr, "pb_frame_host: %s\n", machine.Error().c_str());
        code = 1;
    }
    if (options.keepRoot)
        Print("system root kept: " + machine.Root().string());
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    Options options;
    std::string error;
    if (!Parse(args, options, error)) {
        std::fprintf(stderr, "pb_frame_host: %s\n%s", error.c_str(), kHelp);
        return 2;
    }
    const int code = Run(options);
    if (!demo::OutputProblem().empty()) {
        std::fprintf(stderr, "pb_frame_host: cannot write the output: %s\n", demo::OutputProblem().c_str());
        return 1;
    }
    return code;
}
