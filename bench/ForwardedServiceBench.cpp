// A V5 service round trip on a board in operation mode 1, in real time:
// DP_SLAVE_DIAG written to the V5 Service device and its confirmation read,
// through the Win32 device calls, the kernel layer, the real V5 driver's
// forwarding layer, the real V6 driver, its protocol layer and a simulated
// PCI board whose protocol firmware answers from a segment with one slave.
// Compare with bench_service's BM_Driver_ServiceRoundTrip (the same round
// trip on a DPRAM board); "x_memcpy" is the time over a copy of the bytes.
#include "bench/BenchSupport.h"
#include "bench/DeviceCall.h"
#include "bench/SimulatedBoard.h"

#include "ControlPanel/testing/BoardFixture.h"
#include "Drivers/HardwareDriver/DriverEntry.h"
#include "Drivers/Ristel/DriverEntry.h"
#include "Include/BoardRegistry.h"
#include "Platform/Base/Clock.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Win32/DeviceIo.h"
#include "Platform/Win32/Registry.h"
#include "Simulation/Boards/ProtocolFirmware.h"
#include "Simulation/Boards/RequestBlocks.h"
#include "Simulation/Machine/Machine.h"
#include "Simulation/Segment/Segment.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

using bench::ServiceBlock;

constexpr UCHAR kMaster = 1;
constexpr UCHAR kSlave = 3;
constexpr ULONG kReadTimeoutMs = 1000;

class ForwardedBoard {
public:
    ForwardedBoard() { Build(); }
    ~ForwardedBoard()
    {
        if (service_ != INVALID_HANDLE_VALUE)
            CloseHandle(service_);
        plat::kernel::WaitForIdle();
        for (const char16_t* driver : {u"Tavlon", u"Ristel"})
            plat::kernel::UnloadDriver(driver);
        machine_.reset();
        plat::kernel::ResetKernel();
        plat::kernel::ClearUnloadProblems();
    }
    bool Ready() const { return problem_.empty(); }
    const std::string& Problem() const { return problem_; }

    std::optional<ServiceBlock> Call(const ServiceBlock& request)
    {
        auto send = [this](const ServiceBlock& block) {
            const std::vector<UCHAR> bytes = sim::boards::svc::Encode(block);
            DWORD n = 0;
            return WriteFile(service_, bytes.data(), DWORD(bytes.size()), &n, nullptr) != FALSE;
        };
        auto receive = [this]() -> std::optional<ServiceBlock> {
            DWORD n = 0;
            if (!ReadFile(service_, confirmation_, sizeof confirmation_, &n, nullptr) || n == 0)
                return std::nullopt;
            return bench::Decode(confirmation_, n);
        };
        return bench::SendUntilConfirmed(request, send, receive);
    }

private:
    void Fail(std::string what)
    {
        if (problem_.empty())
            problem_ = std::move(what);
    }
    bool DriverKey(const char16_t* service)
    {
        const std::u16string path = std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + service + u"\\Parameters";
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
            return false;
        RegCloseKey(key);
        return true;
    }
    bool Confirmed(const ServiceBlock& request)
    {
        std::optional<ServiceBlock> answer = Call(request);
        return answer && answer->header.result == 0;
    }
    void Build()
    {
        if (!root_.Ready())
            return Fail("no temporary system root");
        plat::clock::UseRealTime();
        plat::kernel::ResetKernel();
        if (!DriverKey(u"Ristel") || !DriverKey(u"Tavlon") ||
            !olvane::testing::DeclareBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_RISTEL_MASTER))
            return Fail("keys not written");
        if (std::string why; !bus_->Load("3 dp ident=0x1234 in=8 out=4\n", &why))
            return Fail("segment: " + why);
        machine_ = std::make_unique<sim::machine::Machine>();
        if (std::string why; !machine_->Load("pci mode=1 serial=1", &why))
            return Fail("machine: " + why);
        machine_->Board(0).Channel(0).Protocol()->Update([this](sim::boards::ProtocolFirmwareSpec& s) { s.segment = bus_; });
        if (plat::kernel::LoadBuiltinDriver(u"Ristel", ristel::RistelDriverEntry) != STATUS_SUCCESS)
            return Fail("V6 driver not loaded");
        if (machine_->StartOutsideDrivers() != STATUS_SUCCESS || machine_->PlugInAll() != STATUS_SUCCESS)
            return Fail("board not plugged in");
        plat::kernel::WaitForIdle();
        if (plat::kernel::LoadBuiltinDriver(u"Tavlon", tavlon::TavlonDriverEntry) != STATUS_SUCCESS)
            return Fail("V5 driver not loaded");
        plat::kernel::WaitForIdle();
        service_ = CreateFileW(u"\\\\.\\PROFIBUS\\Board0\\Pb0\\Service", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (service_ == INVALID_HANDLE_VALUE)
            return Fail("Service not opened");
        service_timeouts timeouts{kReadTimeoutMs, 0};
        DWORD n = 0;
        if (!DeviceIoControl(service_, IOCTL_KOLMA_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0, &n, nullptr))
            return Fail("time-outs not set");
        if (!Confirmed(sim::boards::FmbSetConfiguration()) || !Confirmed(sim::boards::FmbSetBusParameter(kMaster)) ||
            !Confirmed(sim::boards::DpInitMaster(kMaster)))
            return Fail("the master did not start");
    }

    plat::TemporarySystemRoot root_{"pbbench"};
    std::shared_ptr<sim::segment::Segment> bus_ = std::make_shared<sim::segment::Segment>();
    std::unique_ptr<sim::machine::Machine> machine_;
    HANDLE service_ = INVALID_HANDLE_VALUE;
    UCHAR confirmation_[512];
    std::string problem_;
};

std::unique_ptr<ForwardedBoard>& BoardSlot()
{
    static std::unique_ptr<ForwardedBoard> board;
    return board;
}

ForwardedBoard& Board()
{
    if (!BoardSlot())
        BoardSlot() = std::make_unique<ForwardedBoard>();
    return *BoardSlot();
}

void BM_Forwarded_ServiceRoundTrip(benchmark::State& state)
{
    if (!Board().Ready()) {
        state.SkipWithError(Board().Problem().c_str());
        return;
    }
    const ServiceBlock request = sim::boards::DpSlaveDiag(kSlave);
    std::optional<ServiceBlock> first = Board().Call(request);
    const size_t bytes = sim::boards::svc::Encode(request).size() + (first ? sim::boards::svc::Encode(*first).size() : SERVICE_DESCR_SIZE);
    bench::DeviceCallRatio ratio;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::optional<ServiceBlock> answer = Board().Call(request);
        if (!answer || answer->header.result != 0) {
            state.SkipWithError("no positive confirmation");
            break;
        }
        benchmark::DoNotOptimize(answer->data.data());
    }
    bench::SetCopyRatio(state, std::chrono::steady_clock::now() - start, bytes);
    ratio.Report(state);
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_Forwarded_ServiceRoundTrip)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return bench::RunBenchmarks(argc, argv, [] { BoardSlot().reset(); });
}
