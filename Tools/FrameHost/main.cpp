// The frame host: a small command-line FDT frame on the demo's machine. It
// loads the DTM's module from the build, registers it in the machine's
// registry, creates a DTM object as a frame does, takes it through its life
// cycle online on board 0, runs a topology scan and prints the stations,
// then acts as the device DTM of the PA device (connect, read its tag from
// the physical block, disconnect) and releases everything. With --show it
// shows one of the DTM's controls in a window instead. See --help.
#include "Platform/Ui/UiThread.h"
#include "Tools/DemoMachine/DemoMachine.h"
#include "Tools/FrameHost/ControlFrame.h"
#include "Tools/FrameHost/FrameSession.h"
#include "Tools/FrameHost/PersonScript.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Built on each call because the list of control names comes from ControlFunctionNames(); main
// prints it to stdout for --help and after the parse error on stderr for a refused command line.
std::string Help()
{
    return "usage: pb_frame_host [--family pci|pccard|pro-pci|pro-pc104|pro-pcie|gateway] [--keep-root]\n"
           "                     [--show " + framehost::ControlFunctionNames() + " [--close-after MS]]\n"
           "Sets up the demo's simulated machine (board 0 of the family in DP-master mode, the\n"
           "drivers loaded), loads the DTM's module as an FDT frame does, registers it, takes a\n"
           "DTM object online on board 0, scans the bus and prints the stations found, reads the\n"
           "PA device's tag as its device DTM through the DTM's channel, and releases everything.\n"
           "--show opens the function's control in a window instead, the DTM online at 1.5 MBit/s,\n"
           "until the control closes itself or the window is closed. On the offscreen platform a\n"
           "script stands in for the person: the about box and the live list (after a scan)\n"
           "are closed with their Close buttons, the other controls by closing the window.\n"
           "--close-after starts the control's operation (the live list's scan, the set-address\n"
           "control's Set from 5 to 7, the bus configuration's Apply) and closes the window MS\n"
           "milliseconds later, while it runs; the DTM is then released as always.\n";
}

// Filled only by Parse; family stays null when --family is not given and is handed to the machine
// as it is.
struct Options {
    const demo::FamilyInfo* family = nullptr;
    bool keepRoot = false;
    const framehost::ControlFunction* show = nullptr;
    int closeAfter = -1;   // milliseconds; -1: the script's or the person's close
};

// Walks the arguments left to right, and a later option overwrites an earlier one. An option that
// takes a value consumes the next argument only when one follows; otherwise it falls through to
// the last branch. So a bare "--show" is reported as "unknown option: --show". Stops with error
// set at the first bad argument.
bool Parse(const std::vector<std::string>& args, Options& options, std::string& error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--keep-root") {
            options.keepRoot = true;
        } else if (args[i] == "--show" && i + 1 < args.size()) {
            options.show = framehost::FindControlFunction(args[++i]);
            if (!options.show) {
                error = "unknown control: " + args[i];
                return false;
            }
        } else if (args[i] == "--close-after" && i + 1 < args.size()) {
            const std::string& text = args[++i];
            // Only 1 to 6 decimal digits pass, so the value is at most 999999 and std::stoi cannot
            // overflow or see a sign. "0" gives 0; "soon" and "-1" are refused.
            if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
                error = "bad --close-after: " + text;
                return false;
            }
            options.closeAfter = std::stoi(text);
        } else if (args[i] == "--family" && i + 1 < args.size()) {
            options.family = demo::FindFamily(args[++i]);
            // A family that runs only in mode 1 is refused with the same message as a name
            // FindFamily does not know, e.g. "--family usb".
            if (!options.family || demo::OnlyInModeOne(*options.family)) {
                error = "unknown family: " + args[i];
                return false;
            }
        } else {
            error = "unknown option: " + args[i];
            return false;
        }
    }
    // Checked after the loop so that "--close-after 5 --show about" is accepted in either order.
    if (options.closeAfter >= 0 && !options.show) {
        error = "--close-after needs --show";
        return false;
    }
    return true;
}

// Used as the log sink for the session and the frame. The flush makes each line reach a pipe
// reader at once and keeps it in order with the messages written to stderr.
void Print(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Gives the address of the first plant station flagged pa; 0 when no station is.
UCHAR PaStation()
{
    for (const demo::PlantStation& s : demo::Plant())
        if (s.pa)
            return s.address;
    return 0;
}

// True only for the exact value "offscreen"; when the variable is unset or holds anything else, a
// person is expected to close the window.
bool Offscreen()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return platform && std::string_view(platform) == "offscreen";
}

// What the script does in place of a person; the close it expects.
framehost::ControlFrame::Closed ActAsPerson(const framehost::ControlFunction& function, HWND frameWindow,
                                            HWND controlWindow, const fdtframe::FrameLog& log)
{
    constexpr int kPageLoad = 10000;
    constexpr int kScan = 120000;
    // Copied into a std::string so that the == tests below compare characters.
    const std::string name = function.name;
    if (name == "about") {
        if (!framehost::ClickAboutBoxClose(controlWindow, kPageLoad))
            throw framehost::StepFailure{"clicking the about box's Close failed: the page has none or did not load"};
        Print("script: clicked the about box's Close");
        return framehost::ControlFrame::Closed::ByControl;
    }
    if (name == "livelist") {
        // Counted before the scan: any UserDialog call during it raises the count, and the scan
        // then fails even though rows came back.
        const size_t messages = log.Count("UserDialog");
        const std::optional<std::vector<std::string>> rows = framehost::ScanWithLiveList(controlWindow, kScan);
        if (!rows)
            throw framehost::StepFailure{"the live list's scan failed: Start Scan is disabled or the scan did not end"};
        if (log.Count("UserDialog") > messages)
            throw framehost::StepFailure{"the live list's scan failed: the DTM showed a message"};
        Print("script: Start Scan; the live list shows " + std::to_string(rows->size()) + " stations");
        for (const std::string& row : *rows)
            Print("  " + row);
        if (!framehost::ClickLiveListClose(controlWindow))
            throw framehost::StepFailure{"clicking the live list's Close failed: the button is disabled"};
        Print("script: clicked the live list's Close");
        return framehost::ControlFrame::Closed::ByControl;
    }
    // Posted rather than sent, so the close is handled by the frame's loop inside WaitForClose.
    // The ByPerson result is what Show compares WaitForClose's answer with.
    PostMessageW(frameWindow, WM_CLOSE, 0, 0);
    Print("script: closed the window");
    return framehost::ControlFrame::Closed::ByPerson;
}

// Shows the function's control until it is closed.
void Show(framehost::FrameSession& session, const framehost::ControlFunction& function, int closeAfter)
{
    framehost::ControlFrame frame(session, Print);
    frame.Open(function);
    // If StartOperation returns false, only the message is skipped; the window is still closed
    // after closeAfter ms.
    if (closeAfter >= 0) {
        if (framehost::StartOperation(function.name, frame.ControlWindow()))
            Print("script: started the control's operation");
        // The predicate is never true, so this returns only once closeAfter ms have passed,
        // serving the window thread's events meanwhile.
        plat::ui::PumpEventsUntil([] { return false; }, closeAfter);
        PostMessageW(frame.Window(), WM_CLOSE, 0, 0);
        Print("script: closed the window " + std::to_string(closeAfter) + " ms later");
        // Any result other than ByPerson within 30 s throws, and Run turns the throw into exit
        // code 1.
        if (frame.WaitForClose(30000) != framehost::ControlFrame::Closed::ByPerson)
            throw framehost::StepFailure{"closing the control failed: the window did not close"};
    } else if (Offscreen()) {
        const auto expected = ActAsPerson(function, frame.Window(), frame.ControlWindow(), session.Log());
        if (frame.WaitForClose(30000) != expected)
            throw framehost::StepFailure{"closing the control failed: it did not close as the script did"};
    } else {
        Print("close the window (or use the control's Close) to end");
        // With a person at the window, it waits in 60 s slices until the window closes in any way.
        while (frame.WaitForClose(60000) == framehost::ControlFrame::Closed::No) {
        }
    }
    // Releases the control after any of the three ways of closing above.
    frame.Close();
}

// Exit codes: 0 when every step worked, 1 when the machine did not start, a step threw
// StepFailure, or the machine did not stop.
int Run(const Options& options)
{
    demo::MachineOptions machineOptions;
    machineOptions.family = options.family;
    machineOptions.keepRoot = options.keepRoot;
    demo::DemoMachine machine(machineOptions);
    if (!machine.Start()) {
        std::fprintf(stderr, "pb_frame_host: %s\n", machine.Error().c_str());
        // Stop is called even after a failed Start, so a partly set-up machine is taken down.
        machine.Stop();
        return 1;
    }
    Print("machine: " + std::string(machine.Family().description) + ", board " + std::to_string(demo::kBoard) +
          ", firmware \"" + machine.FirmwareText() + "\"");
    int code = 0;
    {
        // The session lives in its own block, so it is destroyed before machine.Stop below.
        framehost::FrameSession session(Print);
        try {
            session.LoadModule(QUAMBER_MODULE);
            session.CreateDtm();
            if (options.show) {
                // Only the --show path sets bus parameters, from a default-constructed value,
                // before going online.
                session.SetBusParameters({});
                session.GoOnline();
                Show(session, *options.show, options.closeAfter);
            } else {
                session.GoOnline();
                session.ScanTopology();
                session.ReadPaTag(PaStation());
            }
            session.Release();
        } catch (const framehost::StepFailure& failure) {
            std::fprintf(stderr, "pb_frame_host: %s\n", failure.text.c_str());
            // After a failure, Abandon is used in place of Release; the machine is still stopped
            // below.
            session.Abandon();
            code = 1;
        }
    }
    if (!machine.Stop()) {
        std::fprintf(stderr, "pb_frame_host: %s\n", machine.Error().c_str());
        code = 1;
    }
    // Printed after Stop, so the path names the root as it was left.
    if (options.keepRoot)
        Print("system root kept: " + machine.Root().string());
    return code;
}

} // namespace

// A usage error exits with 2; --help or -h counts only as the sole argument and anywhere else is
// an unknown option.
int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(Help().c_str(), stdout);
        return 0;
    }
    Options options;
    std::string error;
    if (!Parse(args, options, error)) {
        std::fprintf(stderr, "pb_frame_host: %s\n%s", error.c_str(), Help().c_str());
        return 2;
    }
    const int code = Run(options);
    // Checked after Run so that an output that could not be written turns even a successful run
    // into exit code 1.
    if (!demo::OutputProblem().empty()) {
        std::fprintf(stderr, "pb_frame_host: cannot write the output: %s\n", demo::OutputProblem().c_str());
        return 1;
    }
    return code;
}
