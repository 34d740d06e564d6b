/*
 * Sets up and tears down a simulated machine for the demo and describes its boards and plant
 * stations. Start runs MakeRoot, DeclareBoard, WriteFirmware, BuildMachine, LoadDrivers and
 * WaitForBoard in that order and stops at the first that fails, with error_ naming the step. Each
 * step relies on what the earlier ones left in the temporary system root, the kernel and the
 * registry. Impl holds the segment shared by the board firmware or gateway node, the machine, the
 * service handles in start order and a plant thread that rewrites every station's inputs between
 * 50 ms waits. Stop undoes the steps in reverse and can follow any partial Start, including from
 * the destructor.
 */
#include "Tools/DemoMachine/DemoMachine.h"

#include "ControlPanel/BoardRecord.h"
#include "ControlPanel/BoardTexts.h"
#include "Drivers/HardwareDriver/DpramLayout.h"
#include "Platform/Base/Clock.h"
#include "Platform/Base/LastError.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Win32/Registry.h"
#include "Platform/Win32/ServiceControl.h"
#include "Simulation/Drivers/Nesbor.h"
#include "Simulation/Drivers/Sulmek.h"
#include "Simulation/Drivers/UsbPublisher.h"
#include "Simulation/Firmware/FirmwareFiles.h"
#include "Simulation/Gateway/Gateway.h"
#include "Simulation/Machine/Machine.h"
#include "Simulation/Segment/DpConfig.h"
#include "Simulation/Segment/PaDevice.h"
#include "Simulation/Segment/Segment.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <signal.h>
#include <unistd.h>

#ifndef DEMO_TAVLON_MODULE
#error "DEMO_TAVLON_MODULE names the V5 driver module"
#endif
#ifndef DEMO_RISTEL_MODULE
#error "DEMO_RISTEL_MODULE names the V6 driver module"
#endif

namespace demo {
namespace {

namespace fw = sim::firmware;

// Firmware the board leaves the factory with, and the newer package installed
// on the machine: the driver brings the board up to date at its arrival.
constexpr char kClassicBoardText[] = "PROFIBUS FIRMWARE DP/FMS V5.10";
constexpr char kClassicPackageText[] = "PROFIBUS FIRMWARE DP/FMS V5.20";
constexpr char kProBoardText[] = "PROFIBUS PRO FIRMWARE DP/FDL V2.00";
constexpr char kProPackageText[] = "PROFIBUS PRO FIRMWARE DP/FDL V2.10";
// The protocol firmware of a board in mode 1.
constexpr char kRistelBoardText[] = "Ristel 6.00 DP/FDL";
// The mode 1 pair keeps the same rule: the board's text is older than the package the V6 driver
// finds.
constexpr char kRistelPackageText[] = "Ristel 6.01 DP/FDL";

// How the driver finds the firmware package of a family.
struct FamilyPackage {
    const char16_t* installationKey;   // below SOFTWARE\Corvane\PROFIBUS\RTS
    const char* machineName;           // in machine descriptions
};

// Chooses the registry key and the machine-description name by board type; any type not listed
// falls to the pci entry.
FamilyPackage PackageOf(DWORD typeId)
{
    switch (typeId) {
    case TYPE_KOLMACARD_2: return {u"KOLMAcard-2", "pccard"};
    case TYPE_KOLMAPRO_PCI: return {u"KolmaProPci", "pro-pci"};
    case TYPE_KOLMAPRO_PC104: return {u"KolmaProPc104", "pro-pc104"};
    case TYPE_KOLMAPRO_PCI_E: return {u"KolmaProPciE", "pro-pcie"};
    case TYPE_KOLMAUSB: return {u"KOLMAusb", "usb"};
    default: return {u"KOLMApci", "pci"};
    }
}

// The outside drivers, started before the board driver and stopped after it.
struct OutsideDriver {
    const char16_t* service;
    PDRIVER_INITIALIZE entry;
};
// Started in this order by LoadDrivers and stopped in reverse by Stop, whose first loop uses this
// array's size to tell the board drivers' handles from these.
const OutsideDriver kOutsideDrivers[] = {
    {sim::drivers::kSulmekService, sim::drivers::SulmekDriverEntry},
    {sim::drivers::kUsbService, sim::drivers::UsbDriverEntry},
    {sim::drivers::kNesborService, sim::drivers::NesborDriverEntry},
};
// The board drivers, started after the outside drivers in this order.
struct BoardDriver {
    const char16_t* service;
    const char* module;
};
// Each module path comes from a build-time define; LoadDrivers fails the step when no module is
// installed from it.
const BoardDriver kBoardDrivers[] = {
    {u"Ristel", DEMO_RISTEL_MODULE},
    {u"Tavlon", DEMO_TAVLON_MODULE},
};
// Where the demo's gateway answers (remapped to the simulated gateway).
constexpr char16_t kGatewayAddressText[] = u"192.168.0.10";
constexpr uint32_t kGatewayAddress = 0xC0A8000A;

// Eight uppercase hex digits after 0x, so 255 becomes "0x000000FF".
std::string Hex(ULONG value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

bool SetString(const std::u16string& key, const char16_t* name, const std::u16string& value)
{
    HKEY h = nullptr;
    // Opens or creates the key; the value below takes two bytes per character, so "pbboot.sbn" is
    // stored as 20 bytes.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) != 0)
        return false;
    // Stored without a terminator, as the installer writes it.
    const bool ok = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data()),
                                   static_cast<DWORD>(value.size() * sizeof(char16_t))) == 0;
    RegCloseKey(h);
    return ok;
}

// The board's Status value; false with `why` set when the registry itself
// fails (a missing value is no failure: the driver has not written it yet).
bool ReadStatus(const std::u16string& key, std::optional<DWORD>& status, std::string& why)
{
    // Cleared first so a caller never keeps the status of an earlier read when this one finds
    // none.
    status.reset();
    HKEY h = nullptr;
    LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h);
    if (result == ERROR_SUCCESS) {
        DWORD value = 0, size = sizeof(value), type = 0;
        result = RegQueryValueExW(h, BoardValue::Status, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(h);
        // A value of another type or size leaves status empty, which the caller treats like a
        // missing value.
        if (result == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value))
            status = value;
    }
    // ERROR_FILE_NOT_FOUND can come from the open (no board key yet) or from the query (no Status
    // value yet); both count as not written yet.
    if (result == ERROR_SUCCESS || result == static_cast<LONG>(ERROR_FILE_NOT_FOUND))
        return true;
    why = "reading the board's status gave registry error " + std::to_string(result);
    return false;
}

// The driver's log line saying it could not write a board's status; empty when there is none.
std::string StatusWriteFailure()
{
    const std::string log = plat::kernel::LogText();
    const size_t at = log.find("RegistrySetBoardConfigStatus() - ");
    if (at == std::string::npos)
        return {};
    // Takes the whole line around the marker: from just after the newline before it, or the log's
    // start, up to the next newline, or the log's end.
    const size_t begin = log.rfind('\n', at);
    const size_t end = log.find('\n', at);
    return log.substr(begin == std::string::npos ? 0 : begin + 1,
                      (end == std::string::npos ? log.size() : end) - (begin == std::string::npos ? 0 : begin + 1));
}

// "board status 9: <the applet's text for it>".
std::string StatusText(DWORD status)
{
    std::string text = "board status " + std::to_string(status);
    // The applet's wording is added only when BoardStatusText knows the code; otherwise the number
    // stands alone.
    if (const WCHAR* said = olvane::BoardStatusText(status))
        text += ": " + plat::Utf16ToUtf8(said);
    return text;
}

// A float in the PA profile's byte order (big-endian) followed by its status.
void PutPaValue(sim::segment::Bytes& bytes, float value)
{
    // Copies the float's bits instead of casting its pointer, then writes them highest byte first.
    // The inputs must hold at least five bytes, as the PA station's five do.
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
    bytes[4] = 0x80;   // good
}

// The process around the plant: a counter, a walking bit pattern, slowly
// moving analog values and a temperature. Runs on its own thread in real time.
sim::segment::Bytes ProcessInputs(const PlantStation& s, uint32_t step)
{
    sim::segment::Bytes in(s.inputs, 0);
    if (s.pa) {
        // Swings between 18.5 and 24.5 around 21.5; one full period takes about 126 steps.
        PutPaValue(in, 21.5f + 3.0f * std::sin(static_cast<float>(step) / 20.0f));
        return in;
    }
    for (size_t i = 0; i < in.size(); ++i) {
        // The address picks the pattern: station 3 counts, station 4 walks a bit, station 5 shows
        // analog values.
        switch (s.address % 3) {
        case 0:   // counter, big-endian
            // Byte i takes the count's bits from the top down; with two bytes at step 299 the
            // count 300 gives 0x01 then 0x2C.
            in[i] = static_cast<uint8_t>((step + 1) >> (8 * (in.size() - 1 - i)));
            break;
        case 1:   // walking bit
            // The bit moves one place every three steps, and each byte is one place ahead of the
            // one before.
            in[i] = static_cast<uint8_t>(1u << ((step / 3 + i) % 8));
            break;
        default:  // analog channels
            // 128 plus 100 times a sine keeps each byte between 28 and 228; each channel runs
            // eight steps ahead of the one before.
            in[i] = static_cast<uint8_t>(128 + 100 * std::sin(static_cast<double>(step + 8 * i) / 10.0));
            break;
        }
    }
    return in;
}

constexpr char kRootPrefix[] = "profibus-demo";
constexpr char kOwnerFile[] = "owner.pid";

// The process that made a root, from its owner file; 0 when there is none.
pid_t OwnerOf(const std::filesystem::path& root)
{
    // A missing or unreadable file, or a number that is not positive, gives 0, and
    // RemoveStaleRoots keeps such a root.
    std::ifstream in(root / kOwnerFile);
    long pid = 0;
    return in >> pid && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

} // namespace

void RemoveStaleRoots()
{
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec)
        return;
    const std::string prefix = std::string(kRootPrefix) + "-";
    // When the temp directory cannot be opened, the error leaves the loop empty and nothing is
    // removed.
    for (const auto& entry : std::filesystem::directory_iterator(temp, ec)) {
        const std::string name = entry.path().filename().string();
        // rfind from position 0 tests for the "profibus-demo-" prefix; only directories with it
        // are candidates.
        if (name.rfind(prefix, 0) != 0 || !entry.is_directory(ec))
            continue;
        // Removed only when the owner pid is set and kill(pid, 0) reports no such process; a
        // process that exists but may not be signalled (EPERM) keeps its root.
        const pid_t owner = OwnerOf(entry.path());
        // No owner file: kept, or still being made.
        if (owner != 0 && kill(owner, 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), ec);
    }
}

std::string OutputProblem()
{
    // The flush pushes out anything still buffered, so a write that fails only now is caught as
    // well.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return {};
    // The failed write's error is gone by now; one more byte fails the same way.
    std::clearerr(stdout);
    errno = 0;
    // Writing a newline repeats the failure to get its errno; when it succeeds, the earlier
    // failure is reported without a reason.
    if (std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0)
        return "an earlier write failed";
    return errno ? std::strerror(errno) : "write failed";
}

const std::vector<FamilyInfo>& Families()
{
    // The first entry is the default for ParseOptions and for a DemoMachine given no family; the
    // last field marks the PRO families with flash firmware.
    static const std::vector<FamilyInfo> families = {
        {"pci", "PCI board, classic firmware", TYPE_KOLMAPCI, false},
        {"pccard", "PC Card, classic firmware", TYPE_KOLMACARD_2, false},
        {"pro-pci", "PRO PCI board, flash firmware", TYPE_KOLMAPRO_PCI, true},
        {"pro-pc104", "PRO PC/104-Plus board, flash firmware", TYPE_KOLMAPRO_PC104, true},
        {"pro-pcie", "PRO PCIe board, flash firmware", TYPE_KOLMAPRO_PCI_E, true},
        {"gateway", "Ethernet gateway, DP/FMS node", TYPE_KOLMAGATE, false},
        {"usb", "USB adapter, protocol firmware", TYPE_KOLMAUSB, false},
    };
    return families;
}

const FamilyInfo* FindFamily(std::string_view name)
{
    for (const FamilyInfo& f : Families()) {
        if (name == f.name)
            return &f;
    }
    return nullptr;
}

const std::vector<PlantStation>& Plant()
{
    // Addresses 3, 4 and 5 give ProcessInputs' counter, walking-bit and analog patterns; the PA
    // station's 5 input bytes hold a float and its status.
    static const std::vector<PlantStation> plant = {
        {3, "counter module", 0x1234, {0x11, 0x20}, 2, 1, false},
        {4, "digital I/O", 0x0815, {0x13, 0x23}, 4, 4, false},
        {5, "analog input", 0x4711, {0x17, 0x21}, 8, 2, false},
        {8, "PA temperature", sim::segment::kPaProfileIdent, {0x94}, 5, 0, true},
    };
    return plant;
}

struct DemoMachine::Impl {
    // Shared with the gateway node or the board firmware's spec, so the bus sees the inputs the
    // plant thread sets.
    std::shared_ptr<sim::segment::Segment> bus = std::make_shared<sim::segment::Segment>();
    std::unique_ptr<sim::machine::Machine> machine;
    std::unique_ptr<sim::gateway::Gateway> gateway;
    SC_HANDLE manager = nullptr;
    // Stop pops from the back, so drivers stop in the reverse of their start.
    std::vector<SC_HANDLE> started;   // in start order
    // Set once MakeRoot resets the kernel, so Stop resets it again only when this run used it.
    bool kernelUsed = false;

    plat::clock::Thread process;
    std::mutex lock;
    plat::clock::Condition wake;
    bool stopProcess = false;

    void RunProcess()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (uint32_t step = 0; !stopProcess; ++step) {
            // The lock is released while inputs are set, so StopProcess can raise the flag without
            // waiting for a whole update.
            guard.unlock();
            for (const PlantStation& s : Plant())
                bus->SetInputs(s.address, ProcessInputs(s, step));
            guard.lock();
            // Waits 50 ms between updates but wakes at once when StopProcess raises the flag and
            // notifies.
            wake.WaitUntil(guard, plat::clock::DeadlineAfter(plat::clock::Milliseconds(50)), [this] { return stopProcess; });
        }
    }
    void StopProcess()
    {
        // No thread was started, as when Start failed before BuildMachine, or an earlier Stop
        // already joined it.
        if (!process.joinable())
            return;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Set under the lock so the wait's predicate cannot miss it between its check and its
            // sleep.
            stopProcess = true;
        }
        wake.NotifyAll();
        process.join();
    }
};

// A null family falls back to the first of Families(), so family_ is never null.
DemoMachine::DemoMachine(const MachineOptions& options)
    : options_(options), family_(options.family ? options.family : &Families().front()), impl_(std::make_unique<Impl>())
{
}

// After an explicit Stop this finds the handle list empty, the manager closed and kernelUsed
// cleared.
DemoMachine::~DemoMachine() { Stop(); }

bool DemoMachine::Fail(std::string_view step, const std::string& detail)
{
    error_ = std::string(step) + " failed: " + detail;
    return false;
}

std::string DemoMachine::FirmwareText() const
{
    if (IsGateway()) {
        // The gateway's node names its firmware in the configuration document.
        if (!impl_->gateway)
            return {};
        // The gateway's lock is held while its node's firmware text is read.
        std::lock_guard lock(impl_->gateway->Lock());
        return impl_->gateway->Node(0).Spec().firmwareText;
    }
    // The board's own version text in its DPRAM: PRO boards' version block,
    // the protocol firmware's board information (mode 1), the classic text.
    if (IsUsb()) {
        const sim::boards::UsbAdapter* adapter =
            impl_->machine && impl_->machine->UsbCount() ? impl_->machine->UsbAdapter(0) : nullptr;
        return adapter ? adapter->BoardInfo() : std::string();
    }
    if (!impl_->machine || impl_->machine->BoardCount() == 0)
        return {};
    // PRO boards and boards in mode 1 carry a version block, classic boards a shorter text field;
    // either is read from BB_FIRMWARE_TEXT up to its size or the first NUL.
    const size_t length = family_->pro || RunByV6() ? fw::kVersionBlockSize : dpram::BB_FIRMWARE_TEXT_SIZE;
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(impl_->machine->Board(0).Channel(0).Dpram().Read8(dpram::BB_FIRMWARE_TEXT + i));
        if (c == '\0')
            break;
        text += c;
    }
    return text;
}

bool DemoMachine::RunByV6() const { return options_.operationMode == OPERATION_MODE_RISTEL_MASTER; }

bool DemoMachine::IsGateway() const { return family_->typeId == TYPE_KOLMAGATE; }

bool DemoMachine::IsUsb() const { return family_->typeId == TYPE_KOLMAUSB; }

bool OnlyInModeOne(const FamilyInfo& family) { return family.typeId == TYPE_KOLMAUSB; }

bool RunsInModeOne(const FamilyInfo& family)
{
    if (OnlyInModeOne(family))
        return true;
    const auto simFamily = sim::boards::FamilyFromType(family.typeId);
    // The gateway never runs in mode 1; other families do only when their simulated family carries
    // protocol firmware.
    return family.typeId != TYPE_KOLMAGATE && simFamily && sim::boards::CarriesProtocolFirmware(*simFamily);
}

bool DemoMachine::Start()
{
    // A mode the family cannot run is rejected before anything is made, so Stop has nothing to
    // undo.
    if (RunByV6() && !RunsInModeOne(*family_))
        return Fail("choosing the board", std::string("a ") + family_->name + " board does not run in mode 1");
    if (!RunByV6() && OnlyInModeOne(*family_))
        return Fail("choosing the board", std::string("a ") + family_->name + " adapter runs only in mode 1");
    // Stops at the first step that fails; that step has set error_, and Stop undoes what the
    // earlier ones made.
    return MakeRoot() && DeclareBoard() && WriteFirmware() && BuildMachine() && LoadDrivers() && WaitForBoard();
}

const std::filesystem::path& DemoMachine::Root() const
{
    // An empty path before MakeRoot, or after Stop without keepRoot.
    static const std::filesystem::path none;
    return root_ ? root_->Path() : none;
}

bool DemoMachine::MakeRoot()
{
    // Runs before the new root exists, so only roots whose owners have ended are removed.
    RemoveStaleRoots();
    // A root of its own, so the demo never touches the user's machine state.
    root_ = std::make_unique<plat::TemporarySystemRoot>(kRootPrefix);
    if (!root_->Ready()) {
        const std::string why = root_->Problem();
        root_.reset();
        return Fail("creating the system root", why);
    }
    // Names the process the root belongs to, so a later run can remove it
    // when this one ends without its own cleanup (kill -9, a crash).
    std::ofstream(root_->Path() / kOwnerFile) << getpid() << '\n';
    plat::clock::UseRealTime();
    // Marked before the reset so Stop resets the kernel again even when a later step fails.
    impl_->kernelUsed = true;
    plat::kernel::ResetKernel();
    return true;
}

bool DemoMachine::DeclareBoard()
{
    // A gateway is declared by address in DP/FMS master mode whatever operationMode says; other
    // boards take the family's type and the chosen mode.
    olvane::BoardRecord record =
        IsGateway() ? olvane::MakeGatewayRecord(kBoard, SUBTYPE_KOLMAGATE_ETH, OPERATION_MODE_DP_FMS_MASTER,
                                                kGatewayAddressText, 0)
                    : olvane::MakeBoardRecord(kBoard, family_->typeId, options_.operationMode);
    if (!olvane::WriteBoardRecord(record))
        return Fail("declaring board 0", "registry write refused");
    return true;
}

bool DemoMachine::WriteFirmware()
{
    if (IsGateway())
        return true;   // the gateway runs its own firmware
    const FamilyPackage package = PackageOf(family_->typeId);
    const std::u16string key = std::u16string(u"SOFTWARE\\Corvane\\PROFIBUS\\RTS\\") + package.installationKey;
    if (RunByV6())
        return WriteProtocolFirmware(key);
    // The firmware builders report trouble by throwing; each throw fails this step with its
    // message.
    try {
        if (family_->pro) {
            // PRO boards take one flash image, named by the DpFdlFirmware value.
            fw::WriteFirmwareFile("pbprodp.bin", fw::BuildProFlashImage(kProPackageText, 5000));
            if (!SetString(key, u"DpFdlFirmware", u"pbprodp.bin"))
                return Fail("installing the firmware", "registry write refused");
            return true;
        }
        fw::ClassicFirmware spec;
        spec.versionText = kClassicPackageText;
        // Classic boards take a boot image, an update loader and the DP/FMS firmware, each named
        // by its own registry value below.
        fw::WriteFirmwareFile("pbboot.sbn", fw::BuildMemoryImage(0x1000, fw::Pattern(300, 1)));
        fw::WriteFirmwareFile("pbload.sbn", fw::BuildMemoryImage(0x80000 + 0x1800, fw::Pattern(200, 2)));
        fw::WriteFirmwareFile("pbdpfms.sbn", fw::BuildClassicFirmware(spec));
    } catch (const std::exception& e) {
        return Fail("writing the firmware files", e.what());
    }
    if (!SetString(key, u"Boot", u"pbboot.sbn") || !SetString(key, u"UpdateLoader", u"pbload.sbn") ||
        !SetString(key, u"Firmware", u"pbdpfms.sbn"))
        return Fail("installing the firmware", "registry write refused");
    return true;
}

// The protocol firmware the V6 driver downloads: a flash image on PRO
// boards, an SBN file with its version file on PCI boards.
bool DemoMachine::WriteProtocolFirmware(const std::u16string& key)
{
    try {
        if (IsUsb()) {
            // The classic adapter's image with its version file.
            fw::WriteFirmwareFile("ristelusb.bin", fw::BuildClassicUsbImage(kRistelPackageText));
            fw::WriteFirmwareFile("ristelusb.ver", fw::BuildVersionFile(kRistelPackageText));
            if (!SetString(key, u"DPMFirmware", u"ristelusb.bin") ||
                !SetString(key, u"DPMFirmwareVersion", u"ristelusb.ver"))
                return Fail("installing the firmware", "registry write refused");
            return true;
        }
        // PRO boards in mode 1 take a flash image and no version file.
        if (family_->pro) {
            fw::WriteFirmwareFile("ristelpro.bin", fw::BuildProFlashImage(kRistelPackageText, 5000));
            if (!SetString(key, u"DPMFirmware", u"ristelpro.bin"))
                return Fail("installing the firmware", "registry write refused");
            return true;
        }
        fw::ClassicFirmware spec;
        spec.versionText = kRistelPackageText;
        // The PCI protocol firmware's SBN uses 2048-byte records and no start record.
        spec.recordSize = 2048;
        spec.startRecord = false;
        fw::WriteFirmwareFile("ristel.sbn", fw::BuildClassicFirmware(spec));
        fw::WriteFirmwareFile("ristel.ver", fw::BuildVersionFile(kRistelPackageText));
    } catch (const std::exception& e) {
        return Fail("writing the firmware files", e.what());
    }
    if (!SetString(key, u"DPMFirmware", u"ristel.sbn") || !SetString(key, u"DPMFirmwareVersion", u"ristel.ver"))
        return Fail("installing the firmware", "registry write refused");
    return true;
}

bool DemoMachine::BuildMachine()
{
    for (const PlantStation& s : Plant()) {
        sim::segment::StationConfig c;
        if (s.pa) {
            sim::segment::PaDeviceInfo info;
            info.deviceId = "TT 3144";
            info.tag = kPaTag;
            info.descriptor = "reactor inlet temperature";
            c = sim::segment::MakePaDevice(s.address, s.ident, info);
        } else {
            c = sim::segment::MakeDpSlave(s.address, s.ident, s.inputs, s.outputs);
        }
        c.config = s.config;
        std::string why;
        // Stations join the segment before any board or gateway is wired to it; a rejected station
        // fails the build and names its address.
        if (!impl_->bus->AddStation(c, &why))
            return Fail("building the segment", "station " + std::to_string(s.address) + ": " + why);
    }
    impl_->machine = std::make_unique<sim::machine::Machine>();
    if (IsGateway()) {
        // The gateway's node is wired to the plant's segment.
        sim::gateway::NodeSpec node{.firmwareText = kClassicPackageText, .segment = impl_->bus};
        try {
            impl_->gateway = std::make_unique<sim::gateway::Gateway>(sim::gateway::GatewaySpec{.nodes = {node}});
        } catch (const std::exception& e) {
            return Fail("building the gateway", e.what());
        }
        // Requests to the gateway's address reach this simulated gateway.
        impl_->gateway->Remap(kGatewayAddress);
        // The plant thread starts on both paths; Stop's StopProcess joins it even when a later
        // step fails.
        impl_->process = plat::clock::Thread([this] { impl_->RunProcess(); }, "demo plant");
        return true;
    }
    const std::string boardText = family_->pro ? kProBoardText : kClassicBoardText;
    std::string description = std::string(PackageOf(family_->typeId).machineName) + " serial=4711";
    // For the pci family in DP-master mode this gives pci serial=4711 firmware="PROFIBUS FIRMWARE
    // DP/FMS V5.10".
    description += RunByV6() ? std::string(" mode=1 firmware=\"") + kRistelBoardText + "\""
                             : " firmware=\"" + boardText + "\"";
    std::string error;
    if (!impl_->machine->Load(description, &error))
        return Fail("building the machine", error);
    impl_->process = plat::clock::Thread([this] { impl_->RunProcess(); }, "demo plant");
    // The board's connector goes to the plant's segment.
    if (IsUsb()) {
        // Every path points its firmware's segment at the same bus, so the plant's stations answer
        // on the board's connector.
        sim::boards::UsbAdapter* adapter = impl_->machine->UsbAdapter(0);
        if (!adapter)
            return Fail("building the machine", "the USB adapter runs no protocol firmware");
        adapter->Firmware().Update([this](sim::boards::ProtocolFirmwareSpec& spec) { spec.segment = impl_->bus; });
        return true;
    }
    if (RunByV6()) {
        sim::boards::ProtocolFirmware* protocol = impl_->machine->Board(0).Channel(0).Protocol();
        if (!protocol)
            return Fail("building the machine", "the board runs no protocol firmware");
        protocol->Update([this](sim::boards::ProtocolFirmwareSpec& spec) { spec.segment = impl_->bus; });
        return true;
    }
    sim::boards::ClassicFirmware* firmware = impl_->machine->Board(0).Channel(0).Classic();
    if (!firmware)
        return Fail("building the machine", "the board runs no DP firmware");
    firmware->Update([this](sim::boards::ClassicFirmwareSpec& spec) { spec.segment = impl_->bus; });
    return true;
}

bool DemoMachine::LoadDrivers()
{
    impl_->manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!impl_->manager)
        return Fail("opening the service control manager", "error " + std::to_string(GetLastError()));
    // The handle is recorded before StartService, so Stop closes it even when the start fails.
    auto start = [this](const char16_t* name) {
        SC_HANDLE service = CreateServiceW(impl_->manager, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"", nullptr, nullptr, nullptr,
                                           nullptr, nullptr);
        const std::string what = "starting driver " + plat::Utf16ToUtf8(name);
        if (!service)
            return Fail(what, "CreateService error " + std::to_string(GetLastError()));
        impl_->started.push_back(service);
        if (!StartServiceW(service, 0, nullptr))
            return Fail(what, "StartService error " + std::to_string(GetLastError()));
        return true;
    };
    for (const OutsideDriver& d : kOutsideDrivers) {
        // Outside drivers are built in and registered by entry point; board drivers are loaded
        // from their modules.
        plat::kernel::RegisterBuiltinDriver(d.service, d.entry);
        if (!start(d.service))
            return false;
    }
    // The boards are in the machine when the board drivers come up.
    if (NTSTATUS status = impl_->machine->PlugInAll(); !NT_SUCCESS(status))
        return Fail("plugging in the board", "status " + Hex(static_cast<ULONG>(status)));
    // Board drivers start only after PlugInAll, so the boards already exist when they load; Ristel
    // comes before Tavlon.
    for (const BoardDriver& d : kBoardDrivers) {
        if (!plat::win32::InstallDriverModule(d.service, d.module))
            return Fail("installing driver " + plat::Utf16ToUtf8(d.service), std::string("no module at ") + d.module);
        if (!start(d.service))
            return false;
    }
    return true;
}

bool DemoMachine::WaitForBoard()
{
    // Arrival (firmware step included) runs on the kernel's worker threads.
    // The Status that counts is the one of the driver that runs the board.
    const std::u16string key = RunByV6() ? olvane::V6BoardKeyPath(kBoard) : olvane::V5BoardKeyPath(kBoard);
    // Waits at most 60 s for a status other than BOARD_STATUS_NOT_FOUND; each round waits up to
    // 200 ms for the kernel to go idle and then 20 ms more.
    const plat::clock::Ticks deadline = plat::clock::DeadlineAfter(plat::clock::Seconds(60));
    std::optional<DWORD> status;
    std::string why;
    while (plat::clock::Now() < deadline) {
        plat::kernel::WaitForIdle(std::chrono::milliseconds(200));
        if (!ReadStatus(key, status, why))
            return Fail("waiting for board 0", why);
        if (status && *status != BOARD_STATUS_NOT_FOUND)
            break;
        // The driver's log is checked each round, so a failed status write ends the wait at once
        // instead of after the full 60 s.
        if (std::string line = StatusWriteFailure(); !line.empty())
            return Fail("waiting for board 0", "the driver could not write the board's status: " + line);
        plat::clock::SleepFor(plat::clock::Milliseconds(20));
    }
    // The status can come before the board's creation has finished.
    plat::kernel::WaitForIdle(std::chrono::seconds(30));
    // Read again after the loop, so a NOT_FOUND left at the deadline is reported with its text and
    // no status at all as missing.
    if (!ReadStatus(key, status, why))
        return Fail("waiting for board 0", why);
    if (!status)
        return Fail("waiting for board 0", "the driver reported no status");
    if (*status != BOARD_STATUS_OK)
        return Fail("waiting for board 0", StatusText(*status));
    return true;
}

bool DemoMachine::StopService(SC_HANDLE service)
{
    SERVICE_STATUS status{};
    bool ok = true;
    // Only a running service is stopped; any other state counts as success and its handle is just
    // closed.
    if (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING) {
        ok = ControlService(service, SERVICE_CONTROL_STOP, &status);
        // A request that completed a moment ago may still hold its handle's
        // file object: the stop is pending until that is let go.
        const plat::clock::Ticks deadline = plat::clock::DeadlineAfter(plat::clock::Seconds(10));
        // Polls for up to 10 s while the stop is pending; a failed query ends the wait as a
        // failure.
        while (ok && status.dwCurrentState == SERVICE_STOP_PENDING && plat::clock::Now() < deadline) {
            plat::kernel::WaitForIdle(std::chrono::milliseconds(200));
            plat::clock::SleepFor(plat::clock::Milliseconds(20));
            ok = QueryServiceStatus(service, &status) != FALSE;
        }
        ok = ok && status.dwCurrentState == SERVICE_STOPPED;
        // Keeps the first error, so a failure from Start is not overwritten by one during the
        // cleanup.
        if (!ok && error_.empty())
            Fail("stopping the drivers", "a driver is still in state " + std::to_string(status.dwCurrentState));
    }
    CloseServiceHandle(service);
    return ok;
}

bool DemoMachine::Stop()
{
    bool ok = true;
    std::vector<SC_HANDLE>& started = impl_->started;
    // The board drivers first; then the boards leave, before the PnP driver
    // that published them; then the outside drivers.
    while (started.size() > std::size(kOutsideDrivers)) {
        // The call comes before && ok, so every driver is stopped even after one has failed.
        ok = StopService(started.back()) && ok;
        started.pop_back();
    }
    // The plant thread stops before the machine it writes to is unplugged and released.
    impl_->StopProcess();
    if (impl_->machine) {
        for (size_t i = 0; i < impl_->machine->BoardCount(); ++i)
            impl_->machine->Unplug(i);
        for (size_t i = 0; i < impl_->machine->UsbCount(); ++i)
            impl_->machine->UnplugUsb(i);
        // Gives the drivers up to 5 s to handle the removals before the outside drivers stop.
        plat::kernel::WaitForIdle(std::chrono::seconds(5));
    }
    while (!started.empty()) {
        ok = StopService(started.back()) && ok;
        started.pop_back();
    }
    if (impl_->manager) {
        CloseServiceHandle(impl_->manager);
        impl_->manager = nullptr;
    }
    if (impl_->kernelUsed) {
        // The gateway and machine are released before the kernel is reset, and only when MakeRoot
        // got that far.
        impl_->gateway.reset();
        impl_->machine.reset();
        plat::kernel::ResetKernel();
        impl_->kernelUsed = false;
    }
    if (root_ && options_.keepRoot) {
        // A kept root belongs to the user now: no later run removes it.
        std::error_code ec;
        std::filesystem::remove(root_->Path() / kOwnerFile, ec);
        root_->Keep();
    } else {
        // Without keepRoot the root is released here, after the drivers and kernel that used it
        // are gone.
        root_.reset();
    }
    return ok;
}

} // namespace demo
