/*
 * Builds registry key paths under kTavlonServiceKey and reads and writes the driver's values raw,
 * then adds a simulated machine and the driver's load and unload on top. A test declares boards,
 * calls Machine to load and plug in, then calls LoadTavlon. TearDown reverses this: it unloads the
 * driver, destroys the machine, and runs the kernel fixture's teardown last. Settle and WaitFor
 * block until the kernel has run its queued work, so checks made after them see a quiet state.
 */
#include "Drivers/HardwareDriver/tests/TavlonFixture.h"

#include "ControlPanel/testing/BoardFixture.h"
#include "Drivers/HardwareDriver/DriverEntry.h"
#include "Platform/Base/WideString.h"
#include "Platform/Testing/RawRegistry.h"

#include <chrono>
#include <thread>

namespace tavlon::testing {
namespace {

namespace rawreg = plat::testing::rawreg;

// A null or empty sub gives the service key itself; u"Parameters" gives the service key followed
// by \Parameters.
std::u16string KeyPath(const char16_t* sub)
{
    std::u16string path = kTavlonServiceKey;
    if (sub && *sub)
        path += std::u16string(u"\\") + sub;
    return path;
}

// Board 3 maps to the service key's Parameters\3; the decimal text is built in UTF-8 and
// converted, because key paths are UTF-16.
std::u16string BoardKey(DWORD board) { return KeyPath((u"Parameters\\" + plat::Utf8ToUtf16(std::to_string(board))).c_str()); }

} // namespace

void DriverKeysTest::CreateServiceKey() { rawreg::CreateKey(KeyPath(u"Parameters")); }

void DriverKeysTest::SetServiceDword(const char16_t* name, DWORD value) { rawreg::SetDword(KeyPath(nullptr), name, value); }

std::optional<DWORD> DriverKeysTest::ServiceDword(const char16_t* name) { return rawreg::Dword(KeyPath(nullptr), name); }

void DriverKeysTest::SetParametersDword(const char16_t* name, DWORD value)
{
    rawreg::SetDword(KeyPath(u"Parameters"), name, value);
}

std::optional<DWORD> DriverKeysTest::ParametersDword(const char16_t* name)
{
    return rawreg::Dword(KeyPath(u"Parameters"), name);
}

void DriverKeysTest::SetBoardDword(DWORD board, const char16_t* name, DWORD value)
{
    rawreg::SetDword(BoardKey(board), name, value);
}

void DriverKeysTest::SetBoardString(DWORD board, const char16_t* name, const std::u16string& value)
{
    rawreg::SetString(BoardKey(board), name, value);
}

std::optional<DWORD> DriverKeysTest::BoardDword(DWORD board, const char16_t* name)
{
    return rawreg::Dword(BoardKey(board), name);
}

std::u16string DriverKeysTest::BoardString(DWORD board, const char16_t* name)
{
    // A missing value and an empty one both read as an empty string, so a test cannot tell them
    // apart here.
    return rawreg::String(BoardKey(board), name).value_or(u"");
}

bool DriverKeysTest::BoardKeyExists(DWORD board) { return rawreg::KeyExists(BoardKey(board)); }

void TavlonTest::SetUp()
{
    DriverKeysTest::SetUp();
    // The key is created before the machine and the driver exist, so Declare and the driver's load
    // both find it.
    CreateServiceKey();
    machine_ = std::make_unique<sim::machine::Machine>();
}

void TavlonTest::TearDown()
{
    // Unloading runs first, while the machine still exists; the base teardown runs after both are
    // gone.
    UnloadTavlon();
    machine_.reset();
    DriverKeysTest::TearDown();
}

void TavlonTest::Declare(DWORD board, DWORD typeId, DWORD operationMode, const std::u16string& alias)
{
    olvane::BoardRecord record = olvane::MakeBoardRecord(board, typeId, operationMode);
    record.symbolicLinkName = alias;
    // An ASSERT in a void helper ends only the helper; the calling test goes on after a fatal
    // failure unless it checks for one.
    ASSERT_TRUE(olvane::testing::DeclareBoard(record));
}

void TavlonTest::Machine(std::string_view description, bool plugIn, bool withProtocolDriver)
{
    std::string error;
    // The loader's error text is streamed into the failure message.
    ASSERT_TRUE(machine_->Load(description, &error)) << error;
    ASSERT_EQ(machine_->StartOutsideDrivers(withProtocolDriver), STATUS_SUCCESS);
    if (plugIn) {
        ASSERT_EQ(machine_->PlugInAll(), STATUS_SUCCESS);
    }
    Settle();
}

NTSTATUS TavlonTest::LoadTavlon()
{
    // A failed load leaves driver_ null, so the UnloadTavlon call in TearDown skips the unload.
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
    // Pending work finishes before the unload; EXPECT rather than ASSERT lets teardown go on to
    // clear driver_ and reset the machine.
    Settle();
    EXPECT_EQ(plat::kernel::UnloadDriver(u"Tavlon"), plat::kernel::UnloadResult::Unloaded);
    driver_ = nullptr;
}

void TavlonTest::Settle() { ASSERT_TRUE(plat::kernel::WaitForIdle()); }

bool TavlonTest::WaitFor(const std::function<bool()>& condition)
{
    // Unlike Settle, the result of the final wait for idle is not checked here.
    if (!(neverAtRest_ ? EventuallyMidWork(condition) : Eventually(condition)))
        return false;
    plat::kernel::WaitForIdle();
    return true;
}

CtrlExt* TavlonTest::Board(ULONG board)
{
    // Returns the first board whose BoardNumber matches; with no driver loaded it does not search.
    return driver_ ? FindBoard(driver_, [&](CtrlExt* c) { return c->BoardNumber == board; }) : nullptr;
}

std::optional<DWORD> TavlonTest::Status(DWORD board)
{
    // Reads through the registry helper for the V5 driver, whether or not the driver is loaded.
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
    // The returned byte count is dropped; only the status reaches the test.
    return plat::kernel::io::DeviceControl(file, code, in, inLength, out, outLength, {}, &information);
}

ULONG TavlonTest::StatisticsWord(PFILE_OBJECT board, ULONG word)
{
    // Zeroed first, so a failed control reads 0; word must index within Counter.
    board_statistics s{};
    EXPECT_EQ(Control(board, IOCTL_KOLMA_GET_STATISTICS, nullptr, 0, &s, sizeof s), STATUS_SUCCESS);
    return s.Counter[word];
}

} // namespace tavlon::testing
