#include "bench/SimulatedBoard.h"

#include "ControlPanel/testing/BoardFixture.h"
#include "Drivers/HardwareDriver/DriverEntry.h"
#include "Include/BoardRegistry.h"
#include "Platform/Base/Clock.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Win32/Registry.h"
#include "Simulation/Boards/ClassicFirmware.h"
#include "Simulation/Boards/RequestBlocks.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace bench {
namespace {

constexpr char16_t kDriverService[] = u"Tavlon";
constexpr char16_t kDriverParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\Tavlon\\Parameters";

// Inputs 244 + 244 + 24 = kInputImageLength.
struct Slave {
    UCHAR station;
    USHORT ident;
    size_t inputs;
};
constexpr Slave kSlaves[] = {{3, 0x1234, 244}, {4, 0x0815, 244}, {5, 0x0B0B, 24}};
constexpr char kSegment[] = "3 dp ident=0x1234 in=244 out=4\n"
                            "4 dp ident=0x0815 in=244 out=4\n"
                            "5 dp ident=0x0B0B in=24 out=4\n";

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

std::vector<UCHAR> InputsOf(const Slave& s)
{
    std::vector<UCHAR> in(s.inputs);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<UCHAR>(s.station * 16 + i);
    return in;
}

bool CreateDriverKey()
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDriverParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
        return false;
    RegCloseKey(key);
    return true;
}

} // namespace

SimulatedBoardMachine::SimulatedBoardMachine() { Build(); }

void SimulatedBoardMachine::Build()
{
    if (!root_.Ready())
        return Fail("no temporary system root");
    plat::clock::UseRealTime();
    plat::kernel::ResetKernel();
    if (!CreateDriverKey() || !olvane::testing::DeclareBoard(0, TYPE_KOLMAPCI, OPERATION_MODE_DP_MASTER))
        return Fail("board keys not written");
    if (std::string why; !bus_->Load(kSegment, &why))
        return Fail("segment: " + why);
    for (const Slave& s : kSlaves)
        if (!bus_->SetInputs(s.station, InputsOf(s)))
            return Fail("slave inputs not set");

    machine_ = std::make_unique<sim::machine::Machine>();
    if (std::string why; !machine_->Load("pci serial=1 eeprom=0x0303", &why))
        return Fail("machine: " + why);
    machine_->Board(0).Channel(0).Classic()->Update([this](sim::boards::ClassicFirmwareSpec& s) { s.segment = bus_; });
    if (machine_->StartOutsideDrivers() != STATUS_SUCCESS || machine_->PlugInAll() != STATUS_SUCCESS)
        return Fail("board not plugged in");
    plat::kernel::WaitForIdle();
    if (plat::kernel::LoadBuiltinDriver(kDriverService, tavlon::TavlonDriverEntry) != STATUS_SUCCESS)
        return Fail("driver not loaded");
    driverLoaded_ = true;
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

bool SimulatedBoardMachine::Download(const ServiceCall& call, UCHAR station)
{
    const Slave* slave = nullptr;
    for (const Slave& s : kSlaves)
        if (s.station == station)
            slave = &s;
    std::optional<sim::segment::StationSnapshot> snapshot = bus_->Snapshot(station);
    if (!slave || !snapshot)
        return false;
    using namespace sim::boards;
    const std::vector<UCHAR> set = SlaveParameterSet(Prm(slave->ident), snapshot->config.config);
    return ConfirmedOk(call, DownloadBegin(station)) && ConfirmedOk(call, DownloadPiece(station, 0, set)) &&
           ConfirmedOk(call, DownloadEnd(station));
}

bool SimulatedBoardMachine::StartMaster(const ServiceCall& call,
                                        const std::function<bool(std::vector<UCHAR>&)>& readImage)
{
    if (!Ready())
        return false;
    using namespace sim::boards;
    if (!Confirmed(call, FmbSetConfiguration()) || !Confirmed(call, FmbSetBusParameter(kMasterStation)) ||
        !Confirmed(call, DpInitMaster(kMasterStation))) {
        Fail("the master did not start");
        return false;
    }
    for (const Slave& s : kSlaves)
        if (!Download(call, s.station)) {
            Fail("parameter download refused");
            return false;
        }
    if (!Confirmed(call, DpActParamLoc(svc::dp::kStateStop)) || !Confirmed(call, DpActParamLoc(svc::dp::kStateOperate))) {
        Fail("the master did not reach OPERATE");
        return false;
    }
    std::vector<UCHAR> expected;
    for (const Slave& s : kSlaves) {
        std::vector<UCHAR> in = InputsOf(s);
        expected.insert(expected.end(), in.begin(), in.end());
    }
    // The first data cycles bring the slaves into data exchange.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<UCHAR> image(kInputImageLength);
    while (!(readImage(image) && image == expected)) {
        if (std::chrono::steady_clock::now() > limit) {
            Fail("the slaves' inputs never reached the process image");
            return false;
        }
        plat::clock::SleepFor(plat::clock::Milliseconds(1));
    }
    return true;
}

std::vector<UCHAR> Encode(const ServiceBlock& block)
{
    std::vector<UCHAR> bytes(SERVICE_DESCR_SIZE + block.data.size());
    std::memcpy(bytes.data(), &block.header, SERVICE_DESCR_SIZE);
    if (!block.data.empty())
        std::memcpy(bytes.data() + SERVICE_DESCR_SIZE, block.data.data(), block.data.size());
    return bytes;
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
