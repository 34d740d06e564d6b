// The API library's two hot paths through the Win32 device calls and the
// kernel layer: one service round trip (write a request, read its
// confirmation) and one process-image read, against two servers:
//  - BM_Double_*: the library's test double of the V5 driver, which answers
//    every request with its confirmation at once, so the figures are the
//    library's and the layers' own cost without a controller;
//  - BM_Tavlon_*: the real V5 driver and a simulated PCI board whose classic
//    firmware answers (real time, DP master in OPERATE with three slaves),
//    the same path bench_service measures at driver level.
// Every case reports its time over a plain DeviceIoControl round trip
// measured in the same run ("x_ioctl", "x_ioctl_cpu", see DeviceCall.h); the
// Tavlon cases also over a plain copy of the bytes ("x_memcpy"). The Tavlon
// round trip runs with the kernel's default interrupt delivery (in_thread:0)
// and with in-thread delivery.
#include "ControlPanel/testing/BoardFixture.h"
#include "Kravel/Kravel32/Kravel.h"
#include "Kravel/Kravel32/tests/V5DriverDouble.h"
#include "Platform/Kernel/Control.h"
#include "Simulation/Boards/RequestBlocks.h"
#include "bench/BenchSupport.h"
#include "bench/DeviceCall.h"
#include "bench/SimulatedBoard.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace kravel::testing;
using bench::ServiceBlock;

constexpr ULONG kTavlonTimeoutMs = 1000;

class DoubleMachine {
public:
    DoubleMachine()
    {
        if (!root_.Ready())
            return;
        plat::kernel::ResetKernel();
        ready_ = olvane::testing::DeclareBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER) &&
                 v5double::Load() == STATUS_SUCCESS && v5double::AddBoard(0, OPERATION_MODE_DP_MASTER) == STATUS_SUCCESS &&
                 kolma_init(0, 0, 0) == API_OK;
        v5double::SetEcho(0, true);
        v5double::SetProcessImage(0, kravel::testing::Bytes(512, 0x5A));
    }
    ~DoubleMachine()
    {
        kolma_end();
        plat::kernel::ResetKernel();
    }
    bool Ready() const { return ready_; }
    std::string Problem() const { return "no board"; }

private:
    plat::TemporarySystemRoot root_{"pbbench"};
    bool ready_ = false;
};

class TavlonMachine {
public:
    TavlonMachine()
    {
        opened_ = machine_.Ready() && kolma_init(0, kTavlonTimeoutMs, kTavlonTimeoutMs) == API_OK;
        ready_ = opened_ &&
                 machine_.StartMaster([](ServiceBlock& b) { return Call(b); },
                                      [](std::vector<UCHAR>& image) {
                                          USHORT length = static_cast<USHORT>(image.size());
                                          return kolma_get_data(ID_DP_PROCESS_IMAGE, 0, &length, image.data()) ==
                                                     API_OK &&
                                                 length == image.size();
                                      });
    }
    ~TavlonMachine()
    {
        if (opened_)
            kolma_end();
    }
    bool Ready() const { return ready_; }
    std::string Problem() const
    {
        if (!machine_.Problem().empty())
            return machine_.Problem();
        return opened_ ? "start-up failed" : "kolma_init failed";
    }

    // Sends `request` and receives blocks until its confirmation; others
    // (indications) are counted in `stray`.
    static std::optional<ServiceBlock> Call(ServiceBlock& request, int64_t* stray = nullptr)
    {
        auto send = [](const ServiceBlock& block) {
            ServiceBlock sent = block;
            return kolma_snd_req_res(&sent.header, sent.data.data()) == API_OK;
        };
        auto receive = []() -> std::optional<ServiceBlock> {
            UCHAR data[512];
            ServiceBlock block;
            USHORT length = sizeof data;
            if (kolma_rcv_con_ind(&block.header, data, &length) != KRAVEL_BLOCK)
                return std::nullopt;
            block.data.assign(data, data + length);
            return block;
        };
        return bench::SendUntilConfirmed(request, send, receive, stray);
    }

private:
    bench::SimulatedBoardMachine machine_;
    bool opened_ = false;
    bool ready_ = false;
};

// One server at a time: each has the kernel (and the board numbers) to itself.
struct Machines {
    std::unique_ptr<DoubleMachine> dbl;
    std::unique_ptr<TavlonMachine> tavlon;
};

Machines& TheMachines()
{
    static Machines machines;
    return machines;
}

DoubleMachine& Double()
{
    Machines& m = TheMachines();
    if (!m.dbl) {
        m.tavlon.reset();
        m.dbl = std::make_unique<DoubleMachine>();
    }
    return *m.dbl;
}

TavlonMachine& Tavlon()
{
    Machines& m = TheMachines();
    if (!m.tavlon) {
        m.dbl.reset();
        m.tavlon = std::make_unique<TavlonMachine>();
    }
    return *m.tavlon;
}

template <class Machine>
bool Usable(benchmark::State& state, Machine& machine)
{
    if (machine.Ready())
        return true;
    state.SkipWithError(machine.Problem().c_str());
    return false;
}

void BM_Double_KolmaServiceRoundTrip(benchmark::State& state)
{
    if (!Usable(state, Double()))
        return;
    UCHAR request[40] = {};
    UCHAR confirmation[256];
    bench::DeviceCallRatio ratio;
    for (auto _ : state) {
        service_descr header{};
        header.layer = LAYER_DP;
        header.service = DP_INIT_MASTER;
        header.primitive = PRIMITIVE_REQ;
        if (kolma_snd_req_res(&header, request) != API_OK) {
            state.SkipWithError("send failed");
            break;
        }
        USHORT length = sizeof(confirmation);
        if (kolma_rcv_con_ind(&header, confirmation, &length) != KRAVEL_BLOCK) {
            state.SkipWithError("no confirmation");
            break;
        }
        benchmark::DoNotOptimize(length);
    }
    ratio.Report(state);
}
BENCHMARK(BM_Double_KolmaServiceRoundTrip);

void BM_Double_KolmaProcessImageRead(benchmark::State& state)
{
    if (!Usable(state, Double()))
        return;
    UCHAR image[512];
    const auto size = static_cast<USHORT>(state.range(0));
    bench::DeviceCallRatio ratio;
    for (auto _ : state) {
        USHORT length = size;
        if (kolma_get_data(ID_DP_PROCESS_IMAGE, 0, &length, image) != API_OK) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(image[0]);
    }
    ratio.Report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_Double_KolmaProcessImageRead)->Arg(16)->Arg(244)->Arg(512);

void BM_Tavlon_KolmaServiceRoundTrip(benchmark::State& state)
{
    if (!Usable(state, Tavlon()))
        return;
    ServiceBlock request = sim::boards::DpSlaveDiag(bench::kDiagStation);
    int64_t stray = 0;
    size_t bytes = 0;
    plat::kernel::KernelConfig config;
    config.inThreadInterrupts = state.range(0) != 0;
    plat::kernel::Configure(config);
    bench::DeviceCallRatio ratio;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::optional<ServiceBlock> answer = TavlonMachine::Call(request, &stray);
        if (!answer || answer->header.result != 0) {
            state.SkipWithError("no positive confirmation");
            break;
        }
        bytes = sim::boards::svc::Encode(request).size() + sim::boards::svc::Encode(*answer).size();
        benchmark::DoNotOptimize(answer->data.data());
    }
    bench::SetCopyRatio(state, std::chrono::steady_clock::now() - start, bytes);
    ratio.Report(state);
    plat::kernel::Configure({});
    state.counters["stray_blocks"] = double(stray);
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_Tavlon_KolmaServiceRoundTrip)->ArgName("in_thread")->Arg(0)->Arg(1)->UseRealTime();

void BM_Tavlon_KolmaProcessImageRead(benchmark::State& state)
{
    if (!Usable(state, Tavlon()))
        return;
    UCHAR image[bench::kInputImageLength];
    const auto size = static_cast<USHORT>(state.range(0));
    bench::DeviceCallRatio ratio;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        USHORT length = size;
        if (kolma_get_data(ID_DP_PROCESS_IMAGE, 0, &length, image) != API_OK || length != size) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(image[0]);
    }
    bench::SetCopyRatio(state, std::chrono::steady_clock::now() - start, size);
    ratio.Report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_Tavlon_KolmaProcessImageRead)->Arg(16)->Arg(244)->Arg(bench::kInputImageLength)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return bench::RunBenchmarks(argc, argv, [] {
        TheMachines().tavlon.reset();
        TheMachines().dbl.reset();
    });
}
