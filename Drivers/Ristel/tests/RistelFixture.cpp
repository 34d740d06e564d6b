/*
 * Implements RistelTest. SetUp builds on the kernel fixture, creates the Parameters key and a
 * fresh simulated machine. TearDown unloads the driver before destroying the machine, then tears
 * down the kernel. driver_ remembers a successful load, so UnloadRistel skips a driver that never
 * loaded or is already gone. The I/O helpers wrap the platform's file-open and device-control
 * calls.
 */
#include "Drivers/Ristel/tests/RistelFixture.h"

#include "ControlPanel/testing/BoardFixture.h"
#include "Drivers/Ristel/DriverEntry.h"
#include "Platform/Testing/RawRegistry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ristel::testing {

namespace {

// Widens each ASCII digit of std::to_string, so 12 becomes u"12", and BoardKey(3) is the
// Parameters key plus \3.
std::u16string Decimal(DWORD value)
{
    std::u16string text;
    for (char digit : std::to_string(value))
        text += static_cast<char16_t>(digit);
    return text;
}

} // namespace

std::u16string BoardKey(DWORD board) { return std::u16string(kParametersKey) + u"\\" + Decimal(board); }

std::u16string BoardDeviceName(DWORD board) { return u"RISTEL\\Board" + Decimal(board) + u"\\Board"; }

void RistelTest::SetUp()
{
    KernelTest::SetUp();
    plat::testing::rawreg::CreateKey(kParametersKey);
    machine_ = std::make_unique<sim::machine::Machine>();
}

void RistelTest::TearDown()
{
    UnloadRistel();
    machine_.reset();
    KernelTest::TearDown();
}

void RistelTest::Declare(DWORD board, DWORD typeId, const std::u16string& alias, DWORD operationMode)
{
    olvane::BoardRecord record = olvane::MakeBoardRecord(board, typeId, operationMode);
    record.symbolicLinkName = alias;
    ASSERT_TRUE(olvane::testing::DeclareBoard(record));
}

void RistelTest::Machine(std::string_view description, bool plugIn)
{
    std::string error;
    ASSERT_TRUE(machine_->Load(description, &error)) << error;
    // The outside drivers start before any board is plugged in; with plugIn false the boards are
    // left for the test to add.
    ASSERT_EQ(machine_->StartOutsideDrivers(), STATUS_SUCCESS);
    if (plugIn) {
        ASSERT_EQ(machine_->PlugInAll(), STATUS_SUCCESS);
    }
    Settle();
}

NTSTATUS RistelTest::LoadRistel()
{
    const NTSTATUS status = plat::kernel::LoadBuiltinDriver(u"Ristel", RistelDriverEntry, &driver_);
    if (!NT_SUCCESS(status))
        driver_ = nullptr;
    Settle();
    return status;
}

void RistelTest::UnloadRistel()
{
    if (!driver_)
        return;
    // Settles first, so no deferred call or callback is still running, and the unload must then
    // report Unloaded.
    Settle();
    EXPECT_EQ(plat::kernel::UnloadDriver(u"Ristel"), plat::kernel::UnloadResult::Unloaded);
    driver_ = nullptr;
}

void RistelTest::Settle() { ASSERT_TRUE(plat::kernel::WaitForIdle()); }

bool RistelTest::WaitFor(const std::function<bool()>& condition) { return Eventually(condition); }

std::optional<DWORD> RistelTest::Status(DWORD board)
{
    return olvane::testing::BoardStatus(board, olvane::testing::Driver::V6);
}

std::optional<DWORD> RistelTest::OpenBoards() { return olvane::testing::OpenDeviceCounter(olvane::testing::Driver::V6); }

NTSTATUS RistelTest::Open(const std::u16string& name, ACCESS_MASK access, PFILE_OBJECT* file)
{
    *file = nullptr;
    return plat::kernel::io::OpenFile(u"\\??\\" + name, access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      FILE_SYNCHRONOUS_IO_NONALERT, file);
}

NTSTATUS RistelTest::Control(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, void* out,
                             ULONG outLength, ULONG_PTR* information)
{
    ULONG_PTR bytes = 0;
    const NTSTATUS status = plat::kernel::io::DeviceControl(file, code, in, inLength, out, outLength, {}, &bytes);
    // information is optional, and the byte count is dropped when it is null.
    if (information)
        *information = bytes;
    return status;
}

} // namespace ristel::testing
