#include "bench/SimulatedBoard.h"

#include "bench/DeviceCall.h"

#include "ControlPanel/testing/BoardFixture.h"
#include "Drivers/HardwareDriver/DriverEntry.h"
#include "Include/BoardRegistry.h"
#include "Platform/Base/Clock.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Win32/DeviceIo.h"
#include "Platform/Win32/Registry.h"
#include "Simulation/Boards/ClassicFirmware.h"
#include "Simulation/Boards/RequestBlocks.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace bench {
namespace {

constexpr char16_t kDriverService[] = u"Tavlon";
constexpr char16_t kDriverParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\Tavlon\\Parameters";
constexpr ULONG kReadTimeoutMs = 1000;

bool Confirmed(const ServiceCall& call, ServiceBlock request)
{
    std::optional<ServiceBlock> answer = call(request);
    return answer && answer->header.result == 0;
}

bool ConfirmedOk(const ServiceCall& call, ServiceBlock request)
{
    std::optional<ServiceBlock> answer = call(request);
    return answer && answer->header.result == 0 && sim::boards::StatusOf(*answer) == 0;
}

std::vector<UCHAR> InputsOf(const SlaveSpec& s)
{
    std::vector<UCHAR> in(s.inputs);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<UCHAR>(s.station * 16 + i);
    return in;
}

std::string SegmentOf(const std::vector<SlaveSpec>& slaves)
{
    std::string text;
    char line[96];
    for (const SlaveSpec& s : slaves) {
        std::snprintf(line, sizeof line, "%u dp ident=0x%04X in=%zu out=%zu\n", unsigned(s.station), unsigned(s.ident),
                      s.inputs, s.outputs);
        text += line;
    }
    return text;
}

bool CreateDriverKey()
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDriverParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
        return false;
    RegCloseKey(key);
    return true;
}

std::u16string DevicePath(unsigned board, const char16_t* device)
{
    std::u16string path = u"\\\\.\\PROFIBUS\\Board";
    for (char c : std::to_string(board))
        path += char16_t(c);
    return path + u"\\Pb0\\" + device;
}

} // namespace

std::vector<SlaveSpec> ThreeSlaves() { return {{3, 0x1234, 244, 4}, {4, 0x0815, 244, 4}, {5, 0x0B0B, 24, 4}}; }

std::vector<SlaveSpec> ManySlaves(unsigned count, size_t bytes)
{
    std::vector<SlaveSpec> slaves;
    for (unsigned i = 0; i < count; ++i)
        slaves.push_back({static_cast<UCHAR>(1 + i), static_cast<USHORT>(0x1000 + i), bytes, bytes});
    return slaves;
}

UCHAR MasterStation(const std::vector<SlaveSpec>& slaves)
{
    for (const SlaveSpec& s : slaves)
        if (s.station == 1)
            return 0;
    return 1;
}

SimulatedBoardMachine::SimulatedBoardMachine(unsigned boards, std::vector<SlaveSpec> slaves)
    : boardCount_(boards), slaves_(std::move(slaves))
{
    Build();
}

void SimulatedBoardMachine::Build()
{
    if (!root_.Ready())
        return Fail("no temporary system root");
    plat::clock::UseRealTime();
    plat::kernel::ResetKernel();
    if (!CreateDriverKey())
        return Fail("driver key not written");
    std::string description;
    for (unsigned b = 0; b < boardCount_; ++b) {
        if (!olvane::testing::DeclareBoard(b, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER))
            return Fail("board keys not written");
        auto bus = std::make_shared<sim::segment::Segment>();
        if (std::string why; !bus->Load(SegmentOf(slaves_), &why))
            return Fail("segment: " + why);
        for (const SlaveSpec& s : slaves_)
            if (!bus->SetInputs(s.station, InputsOf(s)))
                return Fail("slave inputs not set");
        buses_.push_back(bus);
        description += "pci serial=" + std::to_string(1 + b) + " eeprom=0x0303\n";
    }

    machine_ = std::make_unique<sim::machine::Machine>();
    if (std::string why; !machine_->Load(description, &why))
        return Fail("machine: " + why);
    for (unsigned b = 0; b < boardCount_; ++b) {
        auto bus = buses_[b];
        machine_->Board(b).Channel(0).Classic()->Update([bus](sim::boards::ClassicFirmwareSpec& s) { s.segment = bus; });
    }
    if (machine_->StartOutsideDrivers() != STATUS_SUCCESS || machine_->PlugInAll() != STATUS_SUCCESS)
        return Fail("boards not plugged in");
    plat::kernel::WaitForIdle();
    if (plat::kernel::LoadBuiltinDriver(kDriverService, tavlon::TavlonDriverEntry) != STATUS_SUCCESS)
        return Fail("driver not loaded");
    driverLoaded_ = true;
    if (!LoadEchoDriver())
        return Fail("echo driver not loaded");
    plat::kernel::WaitForIdle();
}

SimulatedBoardMachine::~SimulatedBoardMachine()
{
    plat::kernel::WaitForIdle();
    if (driverLoaded_)
        plat::kernel::UnloadDriver(kDriverService);
    machine_.reset();
    plat::kernel::ResetKernel();
    // A figure from a driver that leaks is worth a warning, not a failure.
    for (const std::string& problem : plat::kernel::UnloadProblems())
        std::fprintf(stderr, "unload problem: %s\n", problem.c_str());
    plat::kernel::ClearUnloadProblems();
}

void SimulatedBoardMachine::Fail(std::string what)
{
    if (problem_.empty())
        problem_ = std::move(what);
}

std::vector<UCHAR> SimulatedBoardMachine::ExpectedInputs() const
{
    std::vector<UCHAR> expected;
    for (const SlaveSpec& s : slaves_) {
        std::vector<UCHAR> in = InputsOf(s);
        expected.insert(expected.end(), in.begin(), in.end());
    }
    return expected;
}

bool SimulatedBoardMachine::Download(const ServiceCall& call, const SlaveSpec& slave)
{
    std::optional<sim::segment::StationSnapshot> snapshot = buses_.front()->Snapshot(slave.station);
    if (!snapshot)
        return false;
    using namespace sim::boards;
    const std::vector<UCHAR> set = SlaveParameterSet(Prm(slave.ident), snapshot->config.config);
    return ConfirmedOk(call, DownloadBegin(slave.station)) && ConfirmedOk(call, DownloadPiece(slave.station, 0, set)) &&
           ConfirmedOk(call, DownloadEnd(slave.station));
}

bool SimulatedBoardMachine::StartSequence(const ServiceCall& call)
{
    if (!Ready())
        return false;
    using namespace sim::boards;
    if (!Confirmed(call, FmbSetConfiguration()) || !Confirmed(call, FmbSetBusParameter(Master())) ||
        !Confirmed(call, DpInitMaster(Master()))) {
        Fail("the master did not start");
        return false;
    }
    for (const SlaveSpec& s : slaves_)
        if (!Download(call, s)) {
            Fail("parameter download refused");
            return false;
        }
    if (!Confirmed(call, DpActParamLoc(svc::dp::kStateStop)) || !Confirmed(call, DpActParamLoc(svc::dp::kStateOperate))) {
        Fail("the master did not reach OPERATE");
        return false;
    }
    return true;
}

bool SimulatedBoardMachine::WaitForInputs(const ImageRead& read)
{
    const std::vector<UCHAR> expected = ExpectedInputs();
    // The first data cycles bring the slaves into data exchange.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<UCHAR> image(expected.size());
    while (!(read(image) && image == expected)) {
        if (std::chrono::steady_clock::now() > limit) {
            Fail("the slaves' inputs never reached the process image");
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

BoardDevices::BoardDevices(unsigned board)
{
    service_ = CreateFileW(DevicePath(board, u"Service").c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    dpData_ = CreateFileW(DevicePath(board, u"DpData").c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    service_timeouts timeouts{kReadTimeoutMs, kReadTimeoutMs};
    DWORD n = 0;
    opened_ = service_ != INVALID_HANDLE_VALUE && dpData_ != INVALID_HANDLE_VALUE &&
              DeviceIoControl(service_, IOCTL_KOLMA_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0, &n, nullptr);
}

BoardDevices::~BoardDevices()
{
    for (HANDLE h : {service_, dpData_})
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
}

std::optional<ServiceBlock> BoardDevices::Call(const ServiceBlock& request, int64_t* stray)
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
        return Decode(confirmation_, n);
    };
    return SendUntilConfirmed(request, send, receive, stray);
}

DWORD BoardDevices::ReadImage(UCHAR* buffer, DWORD length)
{
    OVERLAPPED position{};
    DWORD n = 0;
    return ReadFile(dpData_, buffer, length, &n, &position) ? n : 0;
}

ServiceBlock Decode(const UCHAR* bytes, size_t length)
{
    ServiceBlock b;
    if (length < SERVICE_DESCR_SIZE)
        return b;
    std::memcpy(&b.header, bytes, SERVICE_DESCR_SIZE);
    b.data.assign(bytes + SERVICE_DESCR_SIZE, bytes + length);
    return b;
}

bool Confirms(const ServiceBlock& block, const ServiceBlock& request)
{
    // Confirmations come back on the layer's user code (5 -> 8, 11 -> 12).
    const UCHAR userLayer = request.header.layer == LAYER_FMB ? LAYER_FMB_USR : UCHAR(request.header.layer + 1);
    return block.header.primitive == PRIMITIVE_CON && block.header.service == request.header.service &&
           block.header.layer == userLayer;
}

double CopyNanoseconds(size_t bytes)
{
    std::vector<UCHAR> from(bytes, 0x5A), to(bytes);
    constexpr int kCopies = 200000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCopies; ++i) {
        std::memcpy(to.data(), from.data(), bytes);
        // Keeps the copy: the compiler must assume the bytes are looked at.
        asm volatile("" : : "r"(to.data()), "r"(from.data()) : "memory");
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / kCopies;
}

} // namespace bench
