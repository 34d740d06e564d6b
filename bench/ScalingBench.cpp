// How the system scales with the bus, in real time, through the Win32 device
// calls, the kernel layer, the real V5 driver and simulated PCI boards at
// 1.5 Mbit/s, each slave with 8 bytes of inputs and 8 of outputs:
//  - BM_StartUp: one board with 1, 8, 32 or 125 slaves; the start sequence
//    (configuration, bus parameters, DP_INIT_MASTER, each slave's parameter
//    download, STOP, OPERATE) as "startup_ms", and until every slave's inputs
//    show in the process image as "first_image_ms" (that adds bus cycles,
//    which take what the telegrams take on the bus);
//  - BM_BusScan: the live list and a DP_SLAVE_DIAG for each station in it;
//  - BM_CycleCost: 1, 4 or 12 boards of 125 slaves, every board its own
//    master and segment, all exchanging data at once; the CPU time of the
//    whole process (boards and driver) per bus cycle of each board,
//    "cpu_per_cycle_us", beside the cycle itself, "cycle_us", and their
//    ratio, "core_share" (the share of one core the exchange takes).
// At the end the program prints the start-up growth per slave.
#include "bench/BenchSupport.h"
#include "bench/DeviceCall.h"
#include "bench/SimulatedBoard.h"

#include "Simulation/Boards/ClassicFirmware.h"
#include "Simulation/Boards/RequestBlocks.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

namespace {

using bench::ServiceBlock;
using Clock = std::chrono::steady_clock;

constexpr size_t kSlaveBytes = 8;
constexpr unsigned kFullBoard = 125;

double MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A machine of `boards` boards with `slaves` slaves each, every board opened
// through its devices.
struct Rig {
    Rig(unsigned boards, unsigned slaves) : machine(boards, bench::ManySlaves(slaves, kSlaveBytes))
    {
        if (!machine.Ready())
            return;
        for (unsigned b = 0; b < boards; ++b)
            devices.push_back(std::make_unique<bench::BoardDevices>(b));
    }
    bool Opened() const
    {
        for (const auto& d : devices)
            if (!d->Opened())
                return false;
        return machine.Ready() && !devices.empty();
    }
    bench::ServiceCall CallOf(unsigned board)
    {
        return [this, board](ServiceBlock& b) { return devices[board]->Call(b); };
    }
    bench::ImageRead ReadOf(unsigned board)
    {
        return [this, board](std::vector<UCHAR>& image) { return devices[board]->ReadImage(image); };
    }
    uint64_t BusCycles(unsigned board)
    {
        std::optional<sim::boards::EngineStatus> s = machine.Machine().Board(board).Channel(0).Classic()->Status();
        return s ? s->busCycles : 0;
    }

    bench::SimulatedBoardMachine machine;
    std::vector<std::unique_ptr<bench::BoardDevices>> devices;
};

bool Usable(benchmark::State& state, const Rig& rig)
{
    if (rig.Opened())
        return true;
    state.SkipWithError(rig.machine.Problem().empty() ? "devices not opened" : rig.machine.Problem().c_str());
    return false;
}

// Start-up of one board by slave count, for the summary.
std::map<unsigned, double>& StartUps()
{
    static std::map<unsigned, double> startUps;
    return startUps;
}

void BM_StartUp(benchmark::State& state)
{
    const auto slaves = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        Rig rig(1, slaves);
        if (!Usable(state, rig))
            return;
        const auto start = Clock::now();
        if (!rig.machine.StartSequence(rig.CallOf(0))) {
            state.SkipWithError(rig.machine.Problem().c_str());
            return;
        }
        const double startup = MillisecondsSince(start);
        if (!rig.machine.WaitForInputs(rig.ReadOf(0))) {
            state.SkipWithError(rig.machine.Problem().c_str());
            return;
        }
        const double firstImage = MillisecondsSince(start);
        state.SetIterationTime(startup / 1000);
        state.counters["startup_ms"] = startup;
        state.counters["first_image_ms"] = firstImage;
        StartUps()[slaves] = startup;
    }
}
BENCHMARK(BM_StartUp)->ArgName("slaves")->Arg(1)->Arg(8)->Arg(32)->Arg(kFullBoard)->Iterations(1)->UseManualTime();

void BM_BusScan(benchmark::State& state)
{
    const auto slaves = static_cast<unsigned>(state.range(0));
    Rig rig(1, slaves);
    if (!Usable(state, rig) || !rig.machine.StartMaster(rig.CallOf(0), rig.ReadOf(0))) {
        state.SkipWithError(rig.machine.Problem().c_str());
        return;
    }
    bench::DeviceCallRatio ratio;
    size_t found = 0;
    for (auto _ : state) {
        ServiceBlock live = sim::boards::Request(LAYER_FMB, sim::boards::svc::fmb::FMB_LIVE_LIST);
        std::optional<ServiceBlock> list = rig.devices[0]->Call(live);
        if (!list || list->data.size() < sim::boards::svc::fmb::kLivePairs) {
            state.SkipWithError("no live list");
            return;
        }
        found = 0;
        for (size_t at = sim::boards::svc::fmb::kLivePairs; at + 1 < list->data.size(); at += 2) {
            const UCHAR station = list->data[at];
            if (station == rig.machine.Master())
                continue;
            ServiceBlock diag = sim::boards::DpSlaveDiag(station);
            std::optional<ServiceBlock> answer = rig.devices[0]->Call(diag);
            if (!answer || answer->header.result != 0) {
                state.SkipWithError("no diagnosis");
                return;
            }
            ++found;
        }
    }
    ratio.Report(state);
    state.counters["stations"] = double(found);
}
BENCHMARK(BM_BusScan)->ArgName("slaves")->Arg(1)->Arg(8)->Arg(32)->Arg(kFullBoard)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CycleCost(benchmark::State& state)
{
    const auto boards = static_cast<unsigned>(state.range(0));
    Rig rig(boards, kFullBoard);
    if (!Usable(state, rig))
        return;
    for (unsigned b = 0; b < boards; ++b) {
        if (!rig.machine.StartMaster(rig.CallOf(b), rig.ReadOf(b))) {
            state.SkipWithError(rig.machine.Problem().c_str());
            return;
        }
    }
    uint64_t cycles = 0;
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        uint64_t before = 0;
        for (unsigned b = 0; b < boards; ++b)
            before += rig.BusCycles(b);
        const auto start = Clock::now();
        const double startCpu = bench::ProcessCpuNanoseconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu += bench::ProcessCpuNanoseconds() - startCpu;
        wall += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        uint64_t after = 0;
        for (unsigned b = 0; b < boards; ++b)
            after += rig.BusCycles(b);
        cycles += after - before;
    }
    if (cycles == 0) {
        state.SkipWithError("no bus cycles");
        return;
    }
    // Per bus cycle of each board: the boards cycle side by side.
    const double perBoardCycles = double(cycles) / boards;
    state.counters["cycle_us"] = wall / perBoardCycles / 1000;
    state.counters["cpu_per_cycle_us"] = cpu / perBoardCycles / 1000;
    state.counters["core_share"] = cpu / wall;
}
BENCHMARK(BM_CycleCost)->ArgName("boards")->Arg(1)->Arg(4)->Arg(12)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintSummary()
{
    const auto& s = StartUps();
    if (s.size() < 2)
        return;
    const auto& [fewest, first] = *s.begin();
    const auto& [most, last] = *s.rbegin();
    std::printf("start-up growth: %.3f ms per slave (%u to %u slaves)\n", (last - first) / double(most - fewest), fewest,
                most);
}

} // namespace

int main(int argc, char** argv) { return bench::RunBenchmarks(argc, argv, PrintSummary); }
