#include "ControlPanel/tests/AppletMachine.h"

#include "ControlPanel/AppletFlags.h"
#include "ControlPanel/BoardRecord.h"
#include "ControlPanel/testing/BoardFixture.h"
#include "Platform/Base/LastError.h"
#include "Platform/Base/WideString.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Testing/RawRegistry.h"
#include "Platform/Win32/ServiceControl.h"
#include "Simulation/Drivers/Nesbor.h"
#include "Simulation/Drivers/Sulmek.h"
#include "Simulation/Drivers/UsbPublisher.h"

#include <mutex>

namespace olvane::testing {
namespace {

namespace rawreg = plat::testing::rawreg;

std::mutex g_lock;
std::vector<std::set<DWORD>> g_keysAtV6Starts;

std::set<DWORD> ConfiguredBoards()
{
    std::set<DWORD> boards;
    for (DWORD n = 0; n < BOARD_SLOT_COUNT; ++n) {
        if (rawreg::KeyExists(V5BoardKeyPath(n)))
            boards.insert(n);
    }
    return boards;
}

// Notes which boards were declared each time the V6 driver started.
void NoteV6Start(const plat::win32::ServiceCall& call)
{
    if (call.kind != plat::win32::ServiceCall::Kind::Start || call.service != u"Ristel")
        return;
    std::lock_guard<std::mutex> guard(g_lock);
    g_keysAtV6Starts.push_back(ConfiguredBoards());
}

struct Service {
    const char16_t* name;
    PDRIVER_INITIALIZE builtin;   // null: the system's driver module, installed below
};

// In the order they start at boot.
const Service kServices[] = {
    {sim::drivers::kSulmekService, sim::drivers::SulmekDriverEntry},
    {sim::drivers::kUsbService, sim::drivers::UsbDriverEntry},
    {sim::drivers::kNesborService, sim::drivers::NesborDriverEntry},
    {u"Ristel", nullptr},
    {u"Tavlon", nullptr},
};

// Registers a driver as the installer does; the default image path.
void Register(const char16_t* name)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager);
    SC_HANDLE service = CreateServiceW(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"", nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
    EXPECT_TRUE(service) << plat::Utf16ToUtf8(name);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

void Start(const char16_t* name)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
    ASSERT_TRUE(service) << plat::Utf16ToUtf8(name);
    EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << plat::Utf16ToUtf8(name) << " error " << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

} // namespace

void AppletMachineTest::SetUp()
{
    KernelTest::SetUp();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_keysAtV6Starts.clear();
    }
    for (const Service& s : kServices) {
        if (s.builtin)
            plat::kernel::RegisterBuiltinDriver(s.name, s.builtin);
    }
    ASSERT_TRUE(plat::win32::InstallDriverModule(u"Tavlon", TAVLON_MODULE));
    ASSERT_TRUE(plat::win32::InstallDriverModule(u"Ristel", RISTEL_MODULE));
    for (const Service& s : kServices)
        Register(s.name);
    machine_ = std::make_unique<sim::machine::Machine>();
    app_ = std::make_unique<COlvaneApp>();
    SetConfigurationChanged(false);
    plat::win32::ClearServiceCalls();
    plat::win32::SetServiceCallListener(NoteV6Start);
}

void AppletMachineTest::TearDown()
{
    plat::win32::SetServiceCallListener({});
    app_.reset();
    Settle();
    // The board drivers go before the boards and the drivers that publish them.
    plat::kernel::UnloadDriver(u"Tavlon");
    plat::kernel::UnloadDriver(u"Ristel");
    Settle();
    machine_.reset();
    plat::win32::ClearServiceCalls();
    KernelTest::TearDown();
}

void AppletMachineTest::AddBoards(std::string_view description)
{
    std::string error;
    ASSERT_TRUE(machine_->Load(description, &error)) << error;
}

void AppletMachineTest::StartDrivers()
{
    for (const Service& s : kServices) {
        Start(s.name);
        // The boards are plugged in once the drivers that publish them run.
        if (s.builtin == sim::drivers::UsbDriverEntry) {
            ASSERT_EQ(machine_->PlugInAll(), STATUS_SUCCESS);
        }
    }
    Settle();
    plat::win32::ClearServiceCalls();
}

void AppletMachineTest::Settle() { ASSERT_TRUE(plat::kernel::WaitForIdle()); }

void AppletMachineTest::PlugUsbAdapter(const sim::boards::UsbAdapterSpec& spec)
{
    int id = 0;
    ASSERT_EQ(sim::drivers::usb::Plug(std::make_shared<sim::boards::UsbAdapter>(spec), &id), STATUS_SUCCESS);
    Settle();
}

void AppletMachineTest::DeclareUsb(DWORD board, const std::u16string& serialText, DWORD mode)
{
    BoardRecord record = MakeBoardRecord(board, TYPE_KOLMAUSB, mode);
    record.serialDeviceNumber = serialText;
    ASSERT_TRUE(olvane::testing::DeclareBoard(record));
}

std::vector<UINT> AppletMachineTest::MessageIds() const
{
    std::vector<UINT> ids;
    for (const AppletMessage& m : app_->Log().Messages())
        ids.push_back(m.stringId);
    return ids;
}

AppletMachineTest::ServiceCalls AppletMachineTest::ServiceOrder()
{
    ServiceCalls calls;
    for (const auto& call : plat::win32::ServiceCalls())
        calls.emplace_back(call.kind, call.service);
    return calls;
}

AppletMachineTest::ServiceCalls AppletMachineTest::RestartOrder()
{
    using Kind = plat::win32::ServiceCall::Kind;
    return {{Kind::Stop, u"Nesbor"}, {Kind::Stop, u"Tavlon"}, {Kind::Stop, u"Ristel"},
            {Kind::Start, u"Ristel"}, {Kind::Start, u"Tavlon"}, {Kind::Start, u"Nesbor"}};
}

std::vector<std::set<DWORD>> AppletMachineTest::KeysAtV6Starts()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_keysAtV6Starts;
}

std::u16string AppletMachineTest::Row(CKolmaNode& node, std::u16string_view name)
{
    PropertyList rows;
    std::u16string status, title;
    node.Describe(rows, status, title);
    for (const PropertyRow& row : rows) {
        if (row.name == name)
            return row.value;
    }
    return u"(no row)";
}

} // namespace olvane::testing
