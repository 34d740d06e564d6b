#include "Drivers/HardwareDriver/tests/TavlonFixture.h"

#include "ControlPanel/testing/BoardFixture.h"
#include "Drivers/HardwareDriver/DriverEntry.h"
#include "Platform/Base/WideString.h"
#include "Platform/Win32/Registry.h"

#include <chrono>
#include <thread>

namespace tavlon::testing {
namespace {

std::u16string KeyPath(const char16_t* sub)
{
    std::u16string path = kTavlonServiceKey;
    if (sub && *sub)
        path += std::u16string(u"\\") + sub;
    return path;
}

std::u16string BoardKey(DWORD board) { return KeyPath((u"Parameters\\" + plat::Utf8ToUtf16(std::to_string(board))).c_str()); }

void SetValue(const std::u16string& key, const char16_t* name, DWORD type, const void* data, DWORD size)
{
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              0);
    ASSERT_EQ(RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size), 0);
    RegCloseKey(h);
}

std::optional<std::u16string> RawValue(const std::u16string& key, const char16_t* name, DWORD* type)
{
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != 0)
        return std::nullopt;
    BYTE data[512];
    DWORD size = sizeof(data);
    LONG result = RegQueryValueExW(h, name, nullptr, type, data, &size);
    RegCloseKey(h);
    if (result != 0)
        return std::nullopt;
    return std::u16string(reinterpret_cast<const char16_t*>(data), size / 2);
}

std::optional<DWORD> DwordValue(const std::u16string& key, const char16_t* name)
{
    DWORD type = 0;
    auto raw = RawValue(key, name, &type);
    if (!raw || type != REG_DWORD || raw->size() != 2)
        return std::nullopt;
    return DWORD((*raw)[0]) | DWORD((*raw)[1]) << 16;
}

} // namespace

void KernelTest::SetUp()
{
    VirtualTimeTest::SetUp();
    plat::kernel::ResetKernel();
}

void KernelTest::TearDown()
{
    plat::kernel::ResetKernel();
    for (const std::string& problem : plat::kernel::UnloadProblems())
        ADD_FAILURE() << "unload problem: " << problem;
    plat::kernel::ClearUnloadProblems();
    VirtualTimeTest::TearDown();
}

void KernelTest::CreateServiceKey()
{
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyPath(u"Parameters").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &h, nullptr),
              0);
    RegCloseKey(h);
}

void KernelTest::SetServiceDword(const char16_t* name, DWORD value)
{
    SetValue(KeyPath(nullptr), name, REG_DWORD, &value, sizeof(value));
}

std::optional<DWORD> KernelTest::ServiceDword(const char16_t* name) { return DwordValue(KeyPath(nullptr), name); }

void KernelTest::SetParametersDword(const char16_t* name, DWORD value)
{
    SetValue(KeyPath(u"Parameters"), name, REG_DWORD, &value, sizeof(value));
}

std::optional<DWORD> KernelTest::ParametersDword(const char16_t* name)
{
    return DwordValue(KeyPath(u"Parameters"), name);
}

void KernelTest::SetBoardDword(DWORD board, const char16_t* name, DWORD value)
{
    SetValue(BoardKey(board), name, REG_DWORD, &value, sizeof(value));
}

void KernelTest::SetBoardString(DWORD board, const char16_t* name, const std::u16string& value)
{
    SetValue(BoardKey(board), name, REG_SZ, value.data(), static_cast<DWORD>(value.size() * 2));
}

std::optional<DWORD> KernelTest::BoardDword(DWORD board, const char16_t* name)
{
    return DwordValue(BoardKey(board), name);
}

std::u16string KernelTest::BoardString(DWORD board, const char16_t* name)
{
    DWORD type = 0;
    return RawValue(BoardKey(board), name, &type).value_or(u"");
}

bool KernelTest::BoardKeyExists(DWORD board)
{
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, BoardKey(board).c_str(), 0, KEY_READ, &h) != 0)
        return false;
    RegCloseKey(h);
    return true;
}

void TavlonTest::SetUp()
{
    KernelTest::SetUp();
    CreateServiceKey();
    machine_ = std::make_unique<sim::machine::Machine>();
}

void TavlonTest::TearDown()
{
    UnloadTavlon();
    machine_.reset();
    KernelTest::TearDown();
}

void TavlonTest::Declare(DWORD board, DWORD typeId, DWORD operationMode, const std::u16string& alias)
{
    olvane::BoardRecord record = olvane::MakeBoardRecord(board, typeId, operationMode);
    record.symbolicLinkName = alias;
    ASSERT_TRUE(olvane::testing::DeclareBoard(record));
}

void TavlonTest::Machine(std::string_view description, bool plugIn, bool withProtocolDriver)
{
    std::string error;
    ASSERT_TRUE(machine_->Load(description, &error)) << error;
    ASSERT_EQ(machine_->StartOutsideDrivers(withProtocolDriver), STATUS_SUCCESS);
    if (plugIn) {
        ASSERT_EQ(machine_->PlugInAll(), STATUS_SUCCESS);
    }
    Settle();
}

NTSTATUS TavlonTest::LoadTavlon()
{
    NTSTATUS status = plat::kernel::LoadBuiltinDriver(u"Tavlon", TavlonDriverEntry, &driver_);
    if (!NT_SUCCESS(status))
        driver_ = nullptr;
    Settle();
    return status;
}

void TavlonTest::UnloadTavlon()
{
    if (!driver_)
        return;
    Settle();
    EXPECT_EQ(plat::kernel::UnloadDriver(u"Tavlon"), plat::kernel::UnloadResult::Unloaded);
    driver_ = nullptr;
}

void TavlonTest::Settle() { ASSERT_TRUE(plat::kernel::WaitForIdle()); }

bool TavlonTest::WaitFor(const std::function<bool()>& condition)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        plat::kernel::WaitForIdle(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    plat::kernel::WaitForIdle();
    return true;
}

CtrlExt* TavlonTest::Board(ULONG board)
{
    return driver_ ? FindBoard(driver_, [&](CtrlExt* c) { return c->BoardNumber == board; }) : nullptr;
}

std::optional<DWORD> TavlonTest::Status(DWORD board)
{
    return olvane::testing::BoardStatus(board, olvane::testing::Driver::V5);
}

NTSTATUS TavlonTest::Open(const std::u16string& name, ACCESS_MASK access, PFILE_OBJECT* file)
{
    *file = nullptr;
    return plat::kernel::io::OpenFile(u"\\??\\" + name, access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      FILE_SYNCHRONOUS_IO_NONALERT, file);
}

NTSTATUS TavlonTest::Control(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, void* out,
                             ULONG outLength)
{
    ULONG_PTR information = 0;
    return plat::kernel::io::DeviceControl(file, code, in, inLength, out, outLength, {}, &information);
}

} // namespace tavlon::testing
