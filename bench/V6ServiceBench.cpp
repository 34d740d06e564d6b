// The V6 driver's service path in real time: one round trip (write a slave
// diagnosis to the channel's Service device, read the block with its
// confirmation) through the Win32 device calls, the kernel layer, the real
// V6 driver, its protocol layer and the shared memory of a simulated PRO-PCI
// board whose protocol firmware answers from a segment with one DP slave.
// The "Usb" variants run the same on a simulated USB adapter with the same
// protocol firmware: the driver's host image kept in step over bulk messages
// through the simulated USB function driver and the receive thread.
// Beside it, the same bytes copied by memcpy; "x_memcpy" is the round trip's
// time over the copy's. The process-data read reads the slave's 8 input
// bytes through the channel's Data device (ReadFile at the station's byte
// offset, from the driver's host image), beside a memcpy of 8 bytes.
#include "bench/BenchSupport.h"
#include "bench/DeviceCall.h"

#include "ControlPanel/testing/BoardFixture.h"
#include "Drivers/Ristel/DriverEntry.h"
#include "Include/BoardRegistry.h"
#include "Include/V6Interface.h"
#include "Platform/Base/Clock.h"
#include "Platform/Base/LastError.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Win32/DeviceIo.h"
#include "Platform/Win32/Registry.h"
#include "Simulation/Boards/ProtocolFirmware.h"
#include "Simulation/Boards/UsbAdapter.h"
#include "Simulation/Machine/Machine.h"
#include "Simulation/Segment/Segment.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace v6 = sim::boards::v6;

constexpr char16_t kDriverService[] = u"Ristel";
constexpr char16_t kDriverParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\Ristel\\Parameters";
constexpr UCHAR kMaster = 1;
constexpr UCHAR kSlave = 3;
constexpr DWORD kInputs = 8;

std::vector<UCHAR> Entry(USHORT client, UCHAR service, ULONG instance, ULONG reference, std::vector<UCHAR> data)
{
    v6_service_descr h{};
    h.CommReference = reference;
    h.Instance = instance;
    h.Service = service;
    h.Primitive = VESK_PRIMITIVE_REQ;
    h.ClientId = client;
    h.DataLength = static_cast<ULONG>(data.size());
    std::vector<UCHAR> bytes(sizeof h + data.size());
    std::memcpy(bytes.data(), &h, sizeof h);
    std::copy(data.begin(), data.end(), bytes.begin() + sizeof h);
    return bytes;
}

enum class Kind { ProPci, Usb };

// The board in mode 1 with the V6 driver loaded, its channel opened with a
// process image (mode 0, one service per block, pending reads), the slave
// in the firmware's slave table with its inputs delivered.
class V6Board {
public:
    explicit V6Board(Kind kind) : kind_(kind) { Build(); }
    ~V6Board()
    {
        for (HANDLE h : {service_, event_, data_})
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        plat::kernel::WaitForIdle();
        if (driverLoaded_)
            plat::kernel::UnloadDriver(kDriverService);
        machine_.reset();
        plat::kernel::ResetKernel();
        plat::kernel::ClearUnloadProblems();
    }
    Kind GetKind() const { return kind_; }
    bool Ready() const { return problem_.empty(); }
    const std::string& Problem() const { return problem_; }

    // The slave's inputs through the data device; the bytes read, or -1.
    DWORD ReadInputs(UCHAR* buffer, DWORD length)
    {
        OVERLAPPED o{};
        o.Offset = kSlave << V6_DATA_STATION_SHIFT;
        DWORD n = 0;
        if (!ReadFile(data_, buffer, length, &n, &o) && GetLastError() != ERROR_IO_PENDING)
            return DWORD(-1);
        return GetOverlappedResult(data_, &o, &n, TRUE) ? n : DWORD(-1);
    }

    // One service and the first entry of the block read back; nothing on a failure.
    std::optional<v6_service_descr> Call(const std::vector<UCHAR>& request)
    {
        DWORD n = 0;
        if (!WriteFile(service_, request.data(), DWORD(request.size()), &n, nullptr))
            return std::nullopt;
        if (!ReadFile(service_, &block_, sizeof block_, &n, nullptr) || n != sizeof block_ || block_.Count == 0)
            return std::nullopt;
        v6_service_descr h;
        std::memcpy(&h, block_.Entries + block_.Offset[0], sizeof h);
        return h;
    }

private:
    void Fail(std::string what)
    {
        if (problem_.empty())
            problem_ = std::move(what);
    }
    sim::boards::ProtocolFirmware& Firmware()
    {
        return kind_ == Kind::Usb ? machine_->UsbAdapter(0)->Firmware() : *machine_->Board(0).Channel(0).Protocol();
    }
    void Build()
    {
        if (!root_.Ready())
            return Fail("no temporary system root");
        plat::clock::UseRealTime();
        plat::kernel::ResetKernel();
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDriverParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) != 0)
            return Fail("driver key not written");
        RegCloseKey(key);
        if (!olvane::testing::DeclareBoard(0, kind_ == Kind::Usb ? TYPE_KOLMAUSB : TYPE_KOLMAPRO_PCI,
                                           OPERATION_MODE_RISTEL_MASTER))
            return Fail("board keys not written");
        if (std::string why; !bus_->Load("3 dp ident=0x1234 in=8 out=4\n", &why))
            return Fail("segment: " + why);
        machine_ = std::make_unique<sim::machine::Machine>();
        const char* description = kind_ == Kind::Usb ? "usb mode=1 serial=1" : "pro-pci mode=1 serial=1";
        if (std::string why; !machine_->Load(description, &why))
            return Fail("machine: " + why);
        Firmware().Update([this](sim::boards::ProtocolFirmwareSpec& s) { s.segment = bus_; });
        if (machine_->StartOutsideDrivers() != STATUS_SUCCESS || machine_->PlugInAll() != STATUS_SUCCESS)
            return Fail("board not plugged in");
        plat::kernel::WaitForIdle();
        if (plat::kernel::LoadBuiltinDriver(kDriverService, ristel::RistelDriverEntry) != STATUS_SUCCESS)
            return Fail("driver not loaded");
        driverLoaded_ = true;
        plat::kernel::WaitForIdle();
        service_ = CreateFileW(u"\\\\.\\global\\ristel\\board0\\pb0\\service", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        event_ = CreateFileW(u"\\\\.\\global\\ristel\\board0\\pb0\\event", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
        data_ = CreateFileW(u"\\\\.\\global\\ristel\\board0\\pb0\\data", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (service_ == INVALID_HANDLE_VALUE || event_ == INVALID_HANDLE_VALUE || data_ == INVALID_HANDLE_VALUE)
            return Fail("channel devices not opened");
        v6_channel_open open{0, 1};
        ULONG pending = 100;
        DWORD n = 0;
        if (!DeviceIoControl(event_, IOCTL_KOLMA_OPEN_CHANNEL, &open, sizeof open, nullptr, 0, &n, nullptr) ||
            !DeviceIoControl(service_, IOCTL_KOLMA_SET_PENDING_READ, &pending, sizeof pending, nullptr, 0, &n, nullptr))
            return Fail("channel not opened");
        std::optional<v6_service_descr> con =
            Call(Entry(CLIENT_ID_FMB, v6::kFmbBusParameters, 0, 0, sim::boards::V6MasterBusParameters(kMaster)));
        if (!con || con->Result != 0)
            return Fail("the master did not join the bus");
        sim::boards::ProtocolFirmware& firmware = Firmware();
        if (!firmware.PublishSlaves({sim::boards::ProtocolSlave{kSlave, kInputs, 4}}) ||
            !firmware.DeliverInputs(kSlave, std::vector<UCHAR>(kInputs, 0x5A)))
            return Fail("no slave table");
        plat::kernel::WaitForIdle();
        UCHAR inputs[kInputs];
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (ReadInputs(inputs, kInputs) != kInputs || inputs[0] != 0x5A) {
            if (std::chrono::steady_clock::now() > limit)
                return Fail("the slave's inputs did not arrive");
            plat::kernel::WaitForIdle(std::chrono::milliseconds(10));
        }
    }

    Kind kind_;
    plat::TemporarySystemRoot root_{"pbbench"};
    std::shared_ptr<sim::segment::Segment> bus_ = std::make_shared<sim::segment::Segment>();
    std::unique_ptr<sim::machine::Machine> machine_;
    bool driverLoaded_ = false;
    HANDLE service_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = INVALID_HANDLE_VALUE;
    HANDLE data_ = INVALID_HANDLE_VALUE;
    v6_service_read_block block_{};
    std::string problem_;
};

std::unique_ptr<V6Board>& BoardSlot()
{
    static std::unique_ptr<V6Board> board;
    return board;
}

// One machine at a time: the kernel layer is the process's own.
V6Board& Board(Kind kind)
{
    if (BoardSlot() && BoardSlot()->GetKind() != kind)
        BoardSlot().reset();
    if (!BoardSlot())
        BoardSlot() = std::make_unique<V6Board>(kind);
    return *BoardSlot();
}

std::vector<UCHAR> DiagRequest() { return Entry(CLIENT_ID_DPV2, v6::kDpSlaveDiagnosis, 0, kSlave * 256 + 3, {kSlave, 0}); }

// What one round trip moves: the request written and the block read.
size_t RoundTripBytes() { return DiagRequest().size() + sizeof(v6_service_read_block); }

void ServiceRoundTrip(benchmark::State& state, Kind kind)
{
    V6Board& board = Board(kind);
    if (!board.Ready()) {
        state.SkipWithError(board.Problem().c_str());
        return;
    }
    const std::vector<UCHAR> request = DiagRequest();
    bench::DeviceCallRatio ratio;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::optional<v6_service_descr> con = board.Call(request);
        if (!con || con->Result != 0) {
            state.SkipWithError("no positive confirmation");
            break;
        }
        benchmark::DoNotOptimize(con->DataLength);
    }
    bench::SetCopyRatio(state, std::chrono::steady_clock::now() - start, RoundTripBytes());
    ratio.Report(state);
    state.counters["bytes"] = double(RoundTripBytes());
}

void BM_V6Driver_ServiceRoundTrip(benchmark::State& state) { ServiceRoundTrip(state, Kind::ProPci); }
BENCHMARK(BM_V6Driver_ServiceRoundTrip)->UseRealTime();

void BM_Memcpy_V6ServiceBytes(benchmark::State& state)
{
    const size_t bytes = RoundTripBytes();
    std::vector<UCHAR> from(bytes, 0x5A), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_Memcpy_V6ServiceBytes);

void ProcessDataRead(benchmark::State& state, Kind kind)
{
    V6Board& board = Board(kind);
    if (!board.Ready()) {
        state.SkipWithError(board.Problem().c_str());
        return;
    }
    UCHAR inputs[kInputs];
    bench::DeviceCallRatio ratio;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (board.ReadInputs(inputs, kInputs) != kInputs) {
            state.SkipWithError("inputs not read");
            break;
        }
        benchmark::DoNotOptimize(inputs[0]);
    }
    bench::SetCopyRatio(state, std::chrono::steady_clock::now() - start, kInputs);
    ratio.Report(state);
    state.counters["bytes"] = double(kInputs);
}

void BM_V6Driver_ProcessDataRead(benchmark::State& state) { ProcessDataRead(state, Kind::ProPci); }
BENCHMARK(BM_V6Driver_ProcessDataRead)->UseRealTime();

void BM_V6Driver_UsbServiceRoundTrip(benchmark::State& state) { ServiceRoundTrip(state, Kind::Usb); }
BENCHMARK(BM_V6Driver_UsbServiceRoundTrip)->UseRealTime();

void BM_V6Driver_UsbProcessDataRead(benchmark::State& state) { ProcessDataRead(state, Kind::Usb); }
BENCHMARK(BM_V6Driver_UsbProcessDataRead)->UseRealTime();

void BM_Memcpy_V6ProcessDataBytes(benchmark::State& state)
{
    UCHAR from[kInputs] = {}, to[kInputs];
    for (auto _ : state) {
        std::memcpy(to, from, kInputs);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = double(kInputs);
}
BENCHMARK(BM_Memcpy_V6ProcessDataBytes);

} // namespace

int main(int argc, char** argv)
{
    return bench::RunBenchmarks(argc, argv, [] { BoardSlot().reset(); });
}
