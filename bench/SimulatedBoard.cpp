#include "bench/SimulatedBoard.h"

#include "ControlPanel/testing/BoardFixture.h"
#include "Drivers/HardwareDriver/DriverEntry.h"
#include "Include/BoardRegistry.h"
#include "Include/BusParameters.h"
#include "Platform/Base/Clock.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Win32/Registry.h"
#include "Simulation/Boards/ClassicFirmware.h"
#include "Simulation/Boards/ServiceBlocks.h"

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

void Put16(std::vector<UCHAR>& b, size_t at, USHORT v)
{
    b[at] = static_cast<UCHAR>(v);
    b[at + 1] = static_cast<UCHAR>(v >> 8);
}

ServiceBlock FmbSetConfiguration()
{
    std::vector<UCHAR> d(46, 0);
    d[1] = 0xFF;
    Put16(d, 4, 0x0008);
    Put16(d, 6, 0x00FF);
    Put16(d, 32, 0x0600);
    Put16(d, 36, 0x0042);
    Put16(d, 38, 0x0020);
    return MakeRequest(LAYER_FMB, FMB_SET_CONFIGURATION, d);
}

ServiceBlock FmbSetBusParameter()
{
    fdl_bus_param f{};
    f.station = kMasterStation;
    f.reserved_ff = 0xFF;
    f.baud_rate = BAUDRATE_1M5;
    f.tsl = 300;
    f.min_tsdr = 11;
    f.max_tsdr = 150;
    f.tset = 1;
    f.ttr = 25000;
    f.g = 10;
    f.flag = 0xFF;
    f.hsa = 126;
    f.retry_limit = 1;
    std::vector<UCHAR> d(sizeof f);
    std::memcpy(d.data(), &f, sizeof f);
    return MakeRequest(LAYER_FMB, FMB_SET_BUSPARAMETER, d);
}

ServiceBlock DpInitMaster()
{
    std::vector<UCHAR> d(DP_INIT_MASTER_DATA_LENGTH, 0);
    d[0] = kMasterStation;
    d[1] = 0xFF;
    std::memcpy(d.data() + 2, "CORVANE                         ", 32);
    d[DP_INIT_MASTER_MODE_BYTE] = 0x03;
    return MakeRequest(LAYER_DP, DP_INIT_MASTER, d);
}

ServiceBlock DpActParamLoc(UCHAR mode) { return MakeRequest(LAYER_DP, DP_ACT_PARAM_LOC, {0, 0x80, mode, 0}); }

// A slave's parameter set as the download carries it: big-endian part lengths.
std::vector<UCHAR> SlaveParameterSet(USHORT ident, const std::vector<UCHAR>& config)
{
    const std::vector<UCHAR> prm{0x80, 1, 1, 11, static_cast<UCHAR>(ident >> 8), static_cast<UCHAR>(ident), 0};
    std::vector<UCHAR> b(16, 0);
    b[2] = 0x80;
    auto part = [&b](const std::vector<UCHAR>& p) {
        const size_t n = p.size() + 2;
        b.push_back(static_cast<UCHAR>(n >> 8));
        b.push_back(static_cast<UCHAR>(n));
        b.insert(b.end(), p.begin(), p.end());
    };
    part(prm);
    part(config);
    part({});   // address table
    part({});   // user data
    b[0] = static_cast<UCHAR>(b.size() >> 8);
    b[1] = static_cast<UCHAR>(b.size());
    return b;
}

// The status word of a DP confirmation (0: done).
USHORT StatusOf(const ServiceBlock& b) { return b.data.size() < 2 ? 0xFFFF : USHORT(b.data[0] | b.data[1] << 8); }

bool Confirmed(const ServiceCall& call, ServiceBlock request)
{
    std::optional<ServiceBlock> answer = call(request);
    return answer && answer->header.result == 0;
}

bool ConfirmedOk(const ServiceCall& call, ServiceBlock request)
{
    std::optional<ServiceBlock> answer = call(request);
    return answer && answer->header.result == 0 && StatusOf(*answer) == 0;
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

TempRoot::TempRoot()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "pbbench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        return;
    path_ = pattern;
    setenv(plat::kSystemRootVariable, path_.c_str(), 1);
}

TempRoot::~TempRoot()
{
    std::error_code ec;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ec);
}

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
    const std::vector<UCHAR> set = SlaveParameterSet(slave->ident, snapshot->config.config);
    std::vector<UCHAR> piece(6, 0);
    Put16(piece, 0, static_cast<USHORT>(set.size()));
    piece[3] = station;
    piece.insert(piece.end(), set.begin(), set.end());
    return ConfirmedOk(call, MakeRequest(LAYER_DP, sim::boards::svc::dp::DP_DOWNLOAD_BEGIN, {0, station, 0, 0})) &&
           ConfirmedOk(call, MakeRequest(LAYER_DP, sim::boards::svc::dp::DP_DOWNLOAD_PIECE, piece)) &&
           ConfirmedOk(call, MakeRequest(LAYER_DP, sim::boards::svc::dp::DP_DOWNLOAD_END, {0, station}));
}

bool SimulatedBoardMachine::StartMaster(const ServiceCall& call,
                                        const std::function<bool(std::vector<UCHAR>&)>& readImage)
{
    if (!Ready())
        return false;
    if (!Confirmed(call, FmbSetConfiguration()) || !Confirmed(call, FmbSetBusParameter()) ||
        !Confirmed(call, DpInitMaster())) {
        Fail("the master did not start");
        return false;
    }
    for (const Slave& s : kSlaves)
        if (!Download(call, s.station)) {
            Fail("parameter download refused");
            return false;
        }
    if (!Confirmed(call, DpActParamLoc(0x40)) || !Confirmed(call, DpActParamLoc(0xC0))) {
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

ServiceBlock MakeRequest(UCHAR layer, UCHAR service, std::vector<UCHAR> data)
{
    ServiceBlock b;
    b.header.layer = layer;
    b.header.service = service;
    b.header.primitive = PRIMITIVE_REQ;
    b.data = std::move(data);
    return b;
}

ServiceBlock SlaveDiagRequest(UCHAR station) { return MakeRequest(LAYER_DP, DP_SLAVE_DIAG, {station, 0}); }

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
