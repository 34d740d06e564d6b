// The board's two hot paths at driver level, in real time: one service round
// trip (write a DP_SLAVE_DIAG request to the Service device, read its
// confirmation) and one process-image read from the DpData device, through
// the Win32 device calls, the kernel layer, the real V5 driver and a simulated
// PCI board whose classic firmware answers over a segment with three slaves.
// Beside each, the same bytes copied by memcpy; the path's counter
// "x_memcpy" is its time over the copy's.
#include "bench/BenchSupport.h"
#include "bench/SimulatedBoard.h"

#include "Include/V5Interface.h"
#include "Platform/Win32/DeviceIo.h"
#include "Simulation/Boards/RequestBlocks.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace {

using bench::ServiceBlock;

constexpr ULONG kReadTimeoutMs = 1000;
constexpr DWORD kConfirmationRoom = 512;

// The board opened through its devices as an application opens it.
class DriverBoard {
public:
    DriverBoard()
    {
        if (!machine_.Ready())
            return;
        service_ = CreateFileW(u"\\\\.\\PROFIBUS\\Board0\\Pb0\\Service", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        dpData_ = CreateFileW(u"\\\\.\\PROFIBUS\\Board0\\Pb0\\DpData", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        service_timeouts timeouts{kReadTimeoutMs, kReadTimeoutMs};
        DWORD n = 0;
        ready_ = service_ != INVALID_HANDLE_VALUE && dpData_ != INVALID_HANDLE_VALUE &&
                 DeviceIoControl(service_, IOCTL_KOLMA_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0, &n,
                                 nullptr) &&
                 machine_.StartMaster([this](ServiceBlock& b) { return Call(b); },
                                      [this](std::vector<UCHAR>& image) {
                                          return ReadImage(image.data(), DWORD(image.size())) == image.size();
                                      });
    }
    ~DriverBoard()
    {
        for (HANDLE h : {service_, dpData_})
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
    }
    bool Ready() const { return ready_; }
    std::string Problem() const { return machine_.Problem().empty() ? "device not opened" : machine_.Problem(); }

    // Sends `request` and reads blocks until its confirmation; blocks that
    // are not it (indications) are counted in `stray`.
    std::optional<ServiceBlock> Call(const ServiceBlock& request, int64_t* stray = nullptr)
    {
        auto send = [this](const ServiceBlock& block) {
            const std::vector<UCHAR> bytes = bench::Encode(block);
            DWORD n = 0;
            return WriteFile(service_, bytes.data(), DWORD(bytes.size()), &n, nullptr) != FALSE;
        };
        auto receive = [this]() -> std::optional<ServiceBlock> {
            DWORD n = 0;
            if (!ReadFile(service_, confirmation_, sizeof confirmation_, &n, nullptr) || n == 0)
                return std::nullopt;
            return bench::Decode(confirmation_, n);
        };
        return bench::SendUntilConfirmed(request, send, receive, stray);
    }

    // Bytes read from the start of the input image.
    DWORD ReadImage(UCHAR* buffer, DWORD length)
    {
        OVERLAPPED position{};
        DWORD n = 0;
        return ReadFile(dpData_, buffer, length, &n, &position) ? n : 0;
    }

private:
    bench::SimulatedBoardMachine machine_;
    HANDLE service_ = INVALID_HANDLE_VALUE;
    HANDLE dpData_ = INVALID_HANDLE_VALUE;
    UCHAR confirmation_[kConfirmationRoom];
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
        std::optional<ServiceBlock> answer = Board().Ready() ? Board().Call(request) : std::nullopt;
        return bench::Encode(request).size() + (answer ? bench::Encode(*answer).size() : SERVICE_DESCR_SIZE);
    }();
    return bytes;
}

void BM_Driver_ServiceRoundTrip(benchmark::State& state)
{
    if (!Board().Ready()) {
        state.SkipWithError(Board().Problem().c_str());
        return;
    }
    const ServiceBlock request = sim::boards::DpSlaveDiag(bench::kDiagStation);
    // Its first call makes a round trip of its own: keep it out of the measured time.
    const size_t bytes = DiagBytes();
    int64_t stray = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::optional<ServiceBlock> answer = Board().Call(request, &stray);
        if (!answer || answer->header.result != 0) {
            state.SkipWithError("no positive confirmation");
            break;
        }
        benchmark::DoNotOptimize(answer->data.data());
    }
    bench::SetCopyRatio(state, std::chrono::steady_clock::now() - start, bytes);
    state.counters["stray_blocks"] = double(stray);
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_Driver_ServiceRoundTrip)->UseRealTime();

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
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (Board().ReadImage(image.data(), size) != size) {
            state.SkipWithError("process image read failed");
            break;
        }
        benchmark::DoNotOptimize(image.data());
    }
    bench::SetCopyRatio(state, std::chrono::steady_clock::now() - start, size);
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
