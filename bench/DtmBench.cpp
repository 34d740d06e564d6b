// One DPV1 read (12 bytes, the PA device's directory header) through the
// whole DTM, as a device DTM sees it: the DTM's module loaded as a frame
// loads it, a DTM object online on board 0 of bench_io_channel's machine (the
// real V5 driver, a simulated PCI board, the PA device at station 10), in
// real time.
//  - BM_Dtm_DpvOneRead/<ReadSleepTime>: a ReadRequest document sent through
//    the DTM channel's IFdtCommunication::TransactionRequest, on a connection
//    made once, until its ReadResponse document arrives on the DTM's event
//    thread. The figure includes the request's parsing and validation, the
//    I/O channel's round trip (started by its worker at its next cycle, so
//    the worker's read time-out ReadSleepTime is part of it, as in
//    BM_IoChannel_DpvOneRead), building the response and the hop to the
//    event thread. The channel runs with BM_IoChannel_DpvOneRead's bus
//    parameters (1.5 Mbit/s, slot time 300 bits).
// Compare with bench_io_channel's BM_Kravel_DpvOneRead and
// BM_IoChannel_DpvOneRead run just before or after.
#include "Tools/FrameHost/FrameSession.h"
#include "bench/BenchSupport.h"
#include "bench/DeviceCall.h"
#include "bench/DpvOneRead.h"
#include "bench/SimulatedBoard.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

bench::SimulatedBoardMachine* g_machine = nullptr;

bench::SimulatedBoardMachine& Machine()
{
    if (!g_machine) {
        g_machine = new bench::SimulatedBoardMachine;
        bench::AddPaDevice(*g_machine);
    }
    return *g_machine;
}

// A positive response carries the bytes read and no error code.
bool PositiveRead(const std::string& response)
{
    using framehost::Attribute;
    return Attribute(response, "errorCode").value_or("") == "" &&
           Attribute(response, "byteArray").value_or("").size() == 2u * bench::kDirectoryLength;
}

void BM_Dtm_DpvOneRead(benchmark::State& state)
{
    if (!Machine().Ready()) {
        state.SkipWithError(Machine().Problem().c_str());
        return;
    }
    bench::SetReadSleepTime(DWORD(state.range(0)));
    framehost::FrameSession session([](const std::string&) {});
    try {
        session.LoadModule(QUAMBER_MODULE);
        session.CreateDtm();
        framehost::BusParameters parameters;
        session.SetBusParameters(parameters);
        session.GoOnline();
        const std::string cr = session.Connect(bench::kPaStation);
        bench::DeviceCallRatio ratio;
        for (auto _ : state) {
            const std::string response = session.Read(cr, bench::kDirectorySlot, bench::kDirectoryIndex);
            if (!PositiveRead(response)) {
                state.SkipWithError(("not a positive read: " + response).c_str());
                break;
            }
        }
        ratio.Report(state);
        session.Disconnect(cr);
        session.Release();
    } catch (const framehost::StepFailure& failure) {
        state.SkipWithError(failure.text.c_str());
        session.Abandon();
    }
}
BENCHMARK(BM_Dtm_DpvOneRead)->Arg(20)->Arg(1)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return bench::RunBenchmarks(argc, argv, [] {
        delete g_machine;
        g_machine = nullptr;
    });
}
