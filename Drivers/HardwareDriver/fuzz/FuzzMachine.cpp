#include "Drivers/HardwareDriver/fuzz/FuzzMachine.h"

#include "ControlPanel/testing/BoardFixture.h"
#include "Drivers/HardwareDriver/DriverEntry.h"
#include "Include/BoardRegistry.h"
#include "Platform/Base/Clock.h"
#include "Platform/Base/WideString.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Win32/Registry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace tavlon::fuzz {
namespace {

void Die(const char* what)
{
    std::fprintf(stderr, "fuzz machine: %s\n%s\n", what, plat::kernel::LogText().c_str());
    std::abort();
}

// The board keeps its own firmware (FirmwareFlag 2: never download).
void KeepBoardFirmware(DWORD board)
{
    const std::u16string key =
        u"SYSTEM\\CurrentControlSet\\Services\\Tavlon\\Parameters\\" + plat::Utf8ToUtf16(std::to_string(board));
    HKEY h = nullptr;
    const DWORD never = 2;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &h) != 0 ||
        RegSetValueExW(h, u"FirmwareFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&never), sizeof never) != 0)
        Die("cannot set the board's firmware flag");
    RegCloseKey(h);
}

std::unique_ptr<sim::machine::Machine> machine;

// At exit, in the tests' order: the driver goes, then the boards, then the
// kernel. On a thread of its own: the exiting thread's thread-locals, which
// the kernel's lock bookkeeping uses, are gone by then.
void TakeDown()
{
    std::thread([] {
        plat::kernel::WaitForIdle();
        plat::kernel::UnloadDriver(u"Tavlon");
        machine.reset();
        plat::kernel::ResetKernel();
    }).join();
}

void Build(const std::vector<BoardDeclaration>& boards, std::string_view description)
{
    plat::clock::UseRealTime();
    plat::kernel::ResetKernel();
    for (DWORD n = 0; n < boards.size(); ++n) {
        if (!olvane::testing::DeclareBoard(n, boards[n].typeId, boards[n].operationMode))
            Die("cannot declare the boards");
        if (boards[n].keepFirmware)
            KeepBoardFirmware(n);
    }
    machine = std::make_unique<sim::machine::Machine>();
    std::string error;
    if (!machine->Load(description, &error))
        Die(error.c_str());
    if (machine->StartOutsideDrivers() != STATUS_SUCCESS || machine->PlugInAll() != STATUS_SUCCESS)
        Die("cannot plug the boards in");
    if (!NT_SUCCESS(plat::kernel::LoadBuiltinDriver(u"Tavlon", TavlonDriverEntry)))
        Die("the driver did not load");
    plat::kernel::WaitForIdle();
    std::atexit(TakeDown);
}

} // namespace

sim::machine::Machine& TheMachine(const std::vector<BoardDeclaration>& boards, std::string_view description)
{
    if (!machine)
        Build(boards, description);
    return *machine;
}

sim::machine::Machine& ThreeBoards()
{
    return TheMachine({{TYPE_KOLMAPCI, OPERATION_MODE_DP_FMS_MASTER},
                       {TYPE_KOLMAPCI, OPERATION_MODE_DP_SLAVE},
                       {TYPE_KOLMAPCI, OPERATION_MODE_ANALYZER, true}},
                      "pci serial=1 eeprom=0x0303\n"
                      "pci serial=2 eeprom=0x0303\n"
                      "pci serial=3 eeprom=0x0303 bootblock=260 firmware=\"PROFIBUS FIRMWARE Analyzer V1.00\"");
}

void Settle()
{
    if (!plat::kernel::WaitForIdle(std::chrono::seconds(60)))
        Die("the kernel never became idle");
}

std::u16string DeviceName(unsigned board, unsigned device)
{
    static const char16_t* const kDevices[kDeviceKinds] = {u"Board",          u"Pb0\\Service",
                                                           u"Pb0\\DpData",    u"Pb0\\DpSlaveInputData",
                                                           u"Pb0\\DpSlaveOutputData", u"Pb0\\Analyzer",
                                                           nullptr};
    device %= kDeviceKinds;
    if (!kDevices[device])
        return u"PROFIBUS\\Hardware";
    return u"PROFIBUS\\Board" + plat::Utf8ToUtf16(std::to_string(board % kBoards)) + u"\\" + kDevices[device];
}

PFILE_OBJECT Session::Open(unsigned board, unsigned device, ACCESS_MASK access)
{
    PFILE_OBJECT file = nullptr;
    if (!NT_SUCCESS(plat::kernel::io::OpenFile(u"\\??\\" + DeviceName(board, device), access,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, 0, &file)))
        return nullptr;
    files_.push_back(file);
    return file;
}

Session::Request& Session::NewRequest() { return requests_.emplace_back(); }

plat::kernel::io::RequestSink Session::SinkOf(Request& request)
{
    return {[](void* context, NTSTATUS, ULONG_PTR information) {
                auto* r = static_cast<Request*>(context);
                // What a request reports as read must fit the caller's buffer.
                if (information > r->out.size() && information > r->in.size())
                    Die("a request reported more bytes than its buffer holds");
                if (r->ended.exchange(true))
                    Die("a request ended twice");
            },
            &request};
}

void Session::Read(PFILE_OBJECT file, uint32_t length, uint32_t key)
{
    Request& r = NewRequest();
    r.out.resize(length);
    ULONG_PTR information = 0;
    plat::kernel::io::Read(file, r.out.data(), length, nullptr, SinkOf(r), &information, key);
}

void Session::Write(PFILE_OBJECT file, std::vector<uint8_t> data, uint32_t key)
{
    Request& r = NewRequest();
    r.in = std::move(data);
    ULONG_PTR information = 0;
    plat::kernel::io::Write(file, r.in.data(), static_cast<ULONG>(r.in.size()), nullptr, SinkOf(r), &information, key);
}

void Session::Control(PFILE_OBJECT file, uint32_t code, std::vector<uint8_t> in, uint32_t outLength)
{
    Request& r = NewRequest();
    r.in = std::move(in);
    r.out.resize(outLength);
    ULONG_PTR information = 0;
    plat::kernel::io::DeviceControl(file, code, r.in.empty() ? nullptr : r.in.data(), static_cast<ULONG>(r.in.size()),
                                    r.out.empty() ? nullptr : r.out.data(), outLength, SinkOf(r), &information);
}

void Session::Finish()
{
    for (PFILE_OBJECT f : files_)
        plat::kernel::io::CloseHandle(f);
    files_.clear();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (Request& r : requests_) {
        while (!r.ended.load()) {
            if (std::chrono::steady_clock::now() > limit)
                Die("a request never ended after its handle was closed");
            plat::kernel::WaitForIdle(std::chrono::milliseconds(50));
            std::this_thread::yield();
        }
    }
    requests_.clear();
    plat::kernel::WaitForIdle();
}

} // namespace tavlon::fuzz
