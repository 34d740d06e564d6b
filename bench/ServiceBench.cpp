// The board's two hot paths at driver level, in real time: one service round
// trip (write a DP_SLAVE_DIAG request to the Service device, read its
// confirmation) and one process-image read from the DpData device, through
// the Win32 device calls, the kernel layer, the real V5 driver and a simulated
// PCI board whose classic firmware answers over a segment with three slaves.
// Each reports its time over a plain DeviceIoControl round trip measured in
// the same run ("x_ioctl", "x_ioctl_cpu", see DeviceCall.h) and over a plain
// copy of its bytes ("x_memcpy"). The round trip runs with the kernel's
// default interrupt delivery (in_thread:0) and with in-thread delivery.
#include "bench/BenchSupport.h"
#include "bench/DeviceCall.h"
#include "bench/SimulatedBoard.h"

#include "Include/V5Interface.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Win32/DeviceIo.h"
#include "Simulation/Boards/RequestBlocks.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace {

using bench::ServiceBlock;

// The machine with board 0 opened and its DP master in OPERATE.
class DriverBoard {
public:
    DriverBoard()
    {
        if (!machine_.Ready())
            return;
        devices_ = std::make_unique<bench::BoardDevices>(0);
        ready_ = devices_->Opened() &&
                 machine_.StartMaster([this](ServiceBlock& b) { return devices_->Call(b); },
                                      [this](std::vector<UCHAR>& image) { return devices_->ReadImage(image); });
    }
    bool Ready() const { return ready_; }
    std::string Problem() const { return machine_.Problem().empty() ? "device not opened" : machine_.Problem(); }
    bench::BoardDevices& Devices() { return *devices_; }

private:
    bench::SimulatedBoardMachine machine_;
    std::unique_ptr<bench::BoardDevices> devices_;
    bool ready_ = false;
};

std::unique_ptr<DriverBoard>& BoardSlot()
{
    static std::unique_ptr<DriverBoard> board;
    return board;
}

DriverBoard& Board()
{
    if (!BoardSlot())
        BoardSlot() = std::make_unique<DriverBoard>();
    return *BoardSlot();
}

// Request and confirmation of one DP_SLAVE_DIAG, as the round trip moves them.
size_t DiagBytes()
{
    static const size_t bytes = [] {
        ServiceBlock request = sim::boards::DpSlaveDiag(bench::kDiagStation);
        std::optional<ServiceBlock> answer = Board().Ready() ? Board().Devices().Call(request) : std::nullopt;
        using sim::boards::svc::Encode;
        return Encode(request).size() + (answer ? Encode(*answer).size() : SERVICE_DESCR_SIZE);
    }();
    return bytes;
}

// Interrupt delivery for the benchmark's duration.
class Delivery {
public:
    explicit Delivery(bool inThread)
    {
        plat::kernel::KernelConfig config;
        config.inThreadInterrupts = inThread;
        plat::kernel::Configure(config);
    }
    ~Delivery() { plat::kernel::Configure({}); }
};

void BM_Driver_DeviceIoControl(benchmark::State& state)
{
    if (!Board().Ready()) {
        state.SkipWithError(Board().Problem().c_str());
        return;
    }
    HANDLE device = CreateFileW(u"\\\\.\\BenchEcho", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t out[16];
    DWORD n = 0;
    bench::DeviceCallRatio ratio;
    for (auto _ : state) {
        DeviceIoControl(device, bench::kEchoControl, data, sizeof data, out, sizeof out, &n, nullptr);
        benchmark::DoNotOptimize(out);
    }
    ratio.Report(state);
    CloseHandle(device);
}
BENCHMARK(BM_Driver_DeviceIoControl)->UseRealTime();

void BM_Driver_ServiceRoundTrip(benchmark::State& state)
{
    if (!Board().Ready()) {
        state.SkipWithError(Board().Problem().c_str());
        return;
    }
    const ServiceBlock request = sim::boards::DpSlaveDiag(bench::kDiagStation);
    // Its first call makes a round trip of its own: keep it out of the measured time.
    const size_t bytes = DiagBytes();
    Delivery delivery(state.range(0) != 0);
    int64_t stray = 0;
    bench::DeviceCallRatio ratio;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::optional<ServiceBlock> answer = Board().Devices().Call(request, &stray);
        if (!answer || answer->header.result != 0) {
            state.SkipWithError("no positive confirmation");
            break;
        }
        benchmark::DoNotOptimize(answer->data.data());
    }
    bench::SetCopyRatio(state, std::chrono::steady_clock::now() - start, bytes);
    ratio.Report(state);
    state.counters["stray_blocks"] = double(stray);
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_Driver_ServiceRoundTrip)->ArgName("in_thread")->Arg(0)->Arg(1)->UseRealTime();

void BM_Memcpy_ServiceBlocks(benchmark::State& state)
{
    const size_t bytes = Board().Ready() ? DiagBytes() : 2 * SERVICE_DESCR_SIZE;
    std::vector<UCHAR> from(bytes, 0x5A), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_Memcpy_ServiceBlocks);

void BM_Driver_ProcessImageRead(benchmark::State& state)
{
    if (!Board().Ready()) {
        state.SkipWithError(Board().Problem().c_str());
        return;
    }
    const auto size = static_cast<DWORD>(state.range(0));
    std::vector<UCHAR> image(size);
    bench::DeviceCallRatio ratio;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (Board().Devices().ReadImage(image.data(), size) != size) {
            state.SkipWithError("process image read failed");
            break;
        }
        benchmark::DoNotOptimize(image.data());
    }
    bench::SetCopyRatio(state, std::chrono::steady_clock::now() - start, size);
    ratio.Report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_Driver_ProcessImageRead)->Arg(16)->Arg(244)->Arg(bench::kInputImageLength)->UseRealTime();

void BM_Memcpy_ProcessImage(benchmark::State& state)
{
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<UCHAR> from(size, 0x5A), to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Memcpy_ProcessImage)->Arg(16)->Arg(244)->Arg(bench::kInputImageLength);

} // namespace

int main(int argc, char** argv)
{
    return bench::RunBenchmarks(argc, argv, [] { BoardSlot().reset(); });
}
