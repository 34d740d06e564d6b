// The V5 build of the shared driver registry module and directory routines,
// called directly against a fresh kernel and registry.
#include "Drivers/Ristel/DeviceDirectories.h"
#include "Drivers/Ristel/DriverRegistry.h"
#include "Drivers/HardwareDriver/tests/TavlonFixture.h"

#include "Platform/Kernel/Control.h"
#include "Platform/Registry/RegistryStore.h"
#include "Platform/Testing/ReadOnlyRoot.h"
#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace tavlon::testing {
namespace {

using plat::kernel::LogContains;

constexpr char16_t kServicePath[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tavlon";

class RegistryModuleTest : public DriverKeysTest {
protected:
    void SetUp() override
    {
        DriverKeysTest::SetUp();
        // RTL_CONSTANT_STRING takes Length and MaximumLength from the array's size and points
        // Buffer at kServicePath itself, so path_ stays valid for the whole test without a copy.
        path_ = RTL_CONSTANT_STRING(kServicePath);
    }
    void TearDown() override
    {
        // RegistryRelease runs before the base TearDown, so the module's pool goes back while the
        // test kernel is still up; it also runs in tests that never called Init or whose init
        // failed.
        RegistryRelease();
        DriverKeysTest::TearDown();
    }
    // Creates the service key before initialising; tests that want a missing key or a failing
    // allocation call RegistryInit themselves instead.
    void Init()
    {
        CreateServiceKey();
        ASSERT_EQ(RegistryInit(&path_), STATUS_SUCCESS);
    }
    // Copies the path out at once, because RegistryGetBoardParameterPath hands back a view of one
    // shared buffer that the next call rewrites; Length counts bytes, so dividing by sizeof(WCHAR)
    // gives characters.
    std::u16string BoardPath(USHORT board)
    {
        UNICODE_STRING p = RegistryGetBoardParameterPath(board);
        return std::u16string(p.Buffer, p.Length / sizeof(WCHAR));
    }

    UNICODE_STRING path_{};
};

TEST_F(RegistryModuleTest, BuildsTheDriversPaths)
{
    Init();
    PCUNICODE_STRING driver = RegistryDriverPath();
    EXPECT_EQ(std::u16string(driver->Buffer, driver->Length / 2), kServicePath);
    PCUNICODE_STRING parameters = RegistryParametersPath();
    // The parameters path ends in a backslash so that a board number can be appended directly:
    // board 0 gives "...\Parameters\0" and board 255 gives "...\Parameters\255".
    EXPECT_EQ(std::u16string(parameters->Buffer, parameters->Length / 2),
              std::u16string(kServicePath) + u"\\Parameters\\");
    EXPECT_EQ(BoardPath(0), std::u16string(kServicePath) + u"\\Parameters\\0");
    EXPECT_EQ(BoardPath(255), std::u16string(kServicePath) + u"\\Parameters\\255");
    // The shared path buffer is terminated for the value readers.
    UNICODE_STRING p = RegistryGetBoardParameterPath(17);
    // For board 17 the path ends in two digit characters; Length / 2 indexes the character just
    // past them, which must be the terminator.
    EXPECT_EQ(p.Buffer[p.Length / 2], u'\0');
}

TEST_F(RegistryModuleTest, OutOfPoolAtInitLoadsNothingAndLeavesNoPool)
{
    CreateServiceKey();
    plat::kernel::FaultRule rule;
    rule.api = "ExAllocatePoolWithTag";
    rule.skip = 1;
    plat::kernel::InjectFault(rule);
    // The injected allocation fault makes RegistryInit return STATUS_INSUFFICIENT_RESOURCES, and
    // the zero count below shows that no kPoolTag allocation survives the failed init.
    EXPECT_EQ(RegistryInit(&path_), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(LogContains("Tavlon/Registry/RegistryInit() DrvRegBuffer not available\n"));
    EXPECT_EQ(plat::kernel::PoolUsageOfTag(kPoolTag).allocations, 0u);
    // Every operation then logs and does nothing.
    RegistryIncrementOpenDeviceCounter();
    EXPECT_TRUE(LogContains("Tavlon/Registry/RegistryIncrementOpenDeviceCounter() DrvParamRegPath not available\n"));
    // Without a parameters path the getter logs and returns a string whose Buffer is null, so
    // callers must check Buffer before using it.
    EXPECT_EQ(RegistryGetBoardParameterPath(1).Buffer, nullptr);
    EXPECT_TRUE(LogContains("Tavlon/Registry/RegistryGetBoardParameterPath() DrvParamRegPath not available\n"));
}

// One row of the load-guard table: the ZODER value before a start, whether the start may proceed,
// and the value left afterwards.
struct GuardCase {
    const char* name;
    std::optional<DWORD> before;   // the value at the start; nothing: missing
    bool loads;
    // The value ZODER must hold after the check.
    DWORD after;
};

// gtest prints parameters through PrintTo in test names and failure messages; printing only the
// name keeps them short.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class LoadGuardTest : public RegistryModuleTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(LoadGuardTest, StartingChecksAndSetsTheGuard)
{
    const GuardCase& c = GetParam();
    Init();
    // An empty `before` leaves ZODER unset, which is the "missing" row.
    if (c.before)
        SetServiceDword(u"ZODER", *c.before);
    // TRUE asks for the check at a start; comparing against FALSE turns the BOOLEAN result into a
    // bool before it is compared with `loads`.
    EXPECT_EQ(RegistryCheckLoadGuard(nullptr, TRUE) != FALSE, c.loads);
    EXPECT_EQ(ServiceDword(u"ZODER"), std::optional<DWORD>(c.after));
}

// A missing value or 0 lets the start go on and sets ZODER to 1; any other value, whether the 1
// left by an unfinished start or 5, refuses the start and resets ZODER to 0.
INSTANTIATE_TEST_SUITE_P(Values, LoadGuardTest,
                         ::testing::Values(GuardCase{"missing", std::nullopt, true, 1},
                                           GuardCase{"cleared", 0u, true, 1},
                                           GuardCase{"leftByAFailedStart", 1u, false, 0},
                                           GuardCase{"anyOtherValue", 5u, false, 0}),
                         plat::testing::CaseName());

// Traced: ZODER 5 refuses and becomes 0, the next start proceeds and sets 1, and the call with
// FALSE at the end of the start returns TRUE and sets 0 again.
TEST_F(RegistryModuleTest, GuardRefusesOnceThenTheNextStartProceedsAndClearsAtItsEnd)
{
    Init();
    SetServiceDword(u"ZODER", 5);
    EXPECT_FALSE(RegistryCheckLoadGuard(nullptr, TRUE));
    EXPECT_TRUE(RegistryCheckLoadGuard(nullptr, TRUE));
    EXPECT_EQ(ServiceDword(u"ZODER"), 1u);
    EXPECT_TRUE(RegistryCheckLoadGuard(nullptr, FALSE));
    EXPECT_EQ(ServiceDword(u"ZODER"), 0u);
}

TEST_F(RegistryModuleTest, GuardWithoutServiceKeyRefuses)
{
    // RegistryInit succeeds even though CreateServiceKey was never called; only the guard check
    // then refuses.
    ASSERT_EQ(RegistryInit(&path_), STATUS_SUCCESS);
    EXPECT_FALSE(RegistryCheckLoadGuard(nullptr, TRUE));
}

// Reset writes 0 over the stored 7, and the third decrement from 2 stays at 0 instead of wrapping
// the unsigned DWORD.
TEST_F(RegistryModuleTest, OpenDeviceCounterCountsAndNeverGoesBelowZero)
{
    Init();
    SetParametersDword(BoardValue::OpenDeviceCounter, 7);
    RegistryResetOpenDeviceCounter();
    EXPECT_EQ(ParametersDword(BoardValue::OpenDeviceCounter), 0u);
    RegistryIncrementOpenDeviceCounter();
    RegistryIncrementOpenDeviceCounter();
    EXPECT_EQ(ParametersDword(BoardValue::OpenDeviceCounter), 2u);
    for (int i = 0; i < 3; ++i)
        RegistryDecrementOpenDeviceCounter();
    EXPECT_EQ(ParametersDword(BoardValue::OpenDeviceCounter), 0u);
}

TEST_F(RegistryModuleTest, OpenDeviceCounterMissingIsLeftAlone)
{
    Init();
    RegistryIncrementOpenDeviceCounter();
    // Incrementing a counter that does not exist creates no value.
    EXPECT_EQ(ParametersDword(BoardValue::OpenDeviceCounter), std::nullopt);
}

TEST_F(RegistryModuleTest, ValueReadersTakeTheDefaultForMissingValues)
{
    // Runs the same checks once with RtlQueryRegistryValuesEx reported available and once without
    // it; each pass has its own Init and RegistryRelease.
    for (bool extended : {true, false}) {
        SCOPED_TRACE(extended ? "extended query" : "plain query");
        plat::kernel::SetSystemRoutineAvailable(u"RtlQueryRegistryValuesEx", extended);
        Init();
        SetBoardDword(3, u"Present", 42);
        SetBoardString(3, u"Text", u"Line1");   // no terminator, as the applet writes
        std::u16string path = BoardPath(3);
        ULONG value = 0;
        EXPECT_EQ(RegistryReadDWord(path.c_str(), u"Present", &value, 9), STATUS_SUCCESS);
        EXPECT_EQ(value, 42u);
        // A missing value still returns STATUS_SUCCESS and stores the default, here 9.
        EXPECT_EQ(RegistryReadDWord(path.c_str(), u"Missing", &value, 9), STATUS_SUCCESS);
        EXPECT_EQ(value, 9u);

        WCHAR buffer[32] = {};
        // MaximumLength is one WCHAR short of the 64-byte buffer, that is 62 bytes, which leaves
        // room for a terminator after the text.
        UNICODE_STRING text{0, sizeof(buffer) - sizeof(WCHAR), buffer};
        EXPECT_EQ(RegistryReadString(path.c_str(), u"Text", &text), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"Line1");
        EXPECT_EQ(RegistryReadString(path.c_str(), u"Missing", &text), STATUS_SUCCESS);
        // A missing string also succeeds and yields Length 0.
        EXPECT_EQ(text.Length, 0u);
        RegistryRelease();
    }
}

TEST_F(RegistryModuleTest, ValueReaderOfAMissingKeyFails)
{
    Init();
    std::u16string path = BoardPath(9);
    ULONG value = 0;
    // Unlike a missing value, a missing key makes the read fail; board 9's key was never written.
    EXPECT_FALSE(NT_SUCCESS(RegistryReadDWord(path.c_str(), u"TypeId", &value, 0)));
    EXPECT_EQ(value, 0u);
}

// With no SymbolicLinkName the name comes back empty with a null Buffer and nothing allocated;
// once the value exists the name is allocated under kPoolTag, and RegistryFreeSymbolicNodeName
// brings the count back to poolBefore.
TEST_F(RegistryModuleTest, SymbolicNodeNameMissingGivesEmptyNameWithoutBuffer)
{
    Init();
    SetBoardDword(2, BoardValue::TypeId, TYPE_KOLMAPCI);
    size_t poolBefore = plat::kernel::PoolUsageOfTag(kPoolTag).allocations;
    UNICODE_STRING name;
    RegistryGetSymbolicNodeName(2, &name);
    EXPECT_EQ(name.Length, 0u);
    EXPECT_EQ(name.Buffer, nullptr);
    EXPECT_EQ(plat::kernel::PoolUsageOfTag(kPoolTag).allocations, poolBefore);

    SetBoardString(2, BoardValue::SymbolicLinkName, u"Line1");
    RegistryGetSymbolicNodeName(2, &name);
    EXPECT_EQ(std::u16string(name.Buffer, name.Length / 2), u"Line1");
    RegistryFreeSymbolicNodeName(&name);
    EXPECT_EQ(plat::kernel::PoolUsageOfTag(kPoolTag).allocations, poolBefore);
}

TEST_F(RegistryModuleTest, SymbolicNodeNameUnreadableIsLoggedAndEmpty)
{
    Init();
    // A DWORD where a string is expected makes RegistryReadString fail; the failure is logged with
    // its status and the name stays empty.
    SetBoardDword(2, BoardValue::SymbolicLinkName, 1);   // not a string
    UNICODE_STRING name;
    RegistryGetSymbolicNodeName(2, &name);
    EXPECT_EQ(name.Buffer, nullptr);
    EXPECT_TRUE(LogContains("Tavlon/Registry/RegistryGetSymbolicNodeName() - RegistryReadString failed Status=0x"));
}

// Board 4's key exists because of its TypeId, so the status is written there; board 5 has no key,
// the open fails and is logged, and no key is created.
TEST_F(RegistryModuleTest, BoardStatusIsWrittenButAMissingKeyIsNeverCreated)
{
    Init();
    SetBoardDword(4, BoardValue::TypeId, TYPE_KOLMAPCI);
    RegistrySetBoardConfigStatus(4, BOARD_STATUS_NOT_FOUND);
    EXPECT_EQ(BoardDword(4, BoardValue::Status), BOARD_STATUS_NOT_FOUND);
    RegistrySetBoardConfigStatus(5, BOARD_STATUS_NOT_FOUND);
    EXPECT_FALSE(BoardKeyExists(5));
    EXPECT_TRUE(LogContains("Tavlon/Registry/RegistrySetBoardConfigStatus() - ZwOpenKey failed Status=0x"));
}

// In a child process, on a store that takes no writes.
int StatusOnReadOnlyStore()
{
    // Runs in the death-test child; with its capabilities dropped, the read-only root refuses
    // writes. The return value becomes the exit code, 0 only when the expected write failure was
    // logged.
    plat::testing::DropFileCapabilities();
    RegistrySetBoardConfigStatus(4, BOARD_STATUS_OK);
    return LogContains("Tavlon/Registry/RegistrySetBoardConfigStatus() - ZwSetValueKey failed Status=0xc0000022") ? 0
                                                                                                              : 1;
}

TEST_F(RegistryModuleTest, StatusThatCannotBeWrittenIsLogged)
{
    // On a thread of its own, whose store connection closes with it: the
    // child must not inherit an open one.
    std::thread([this] {
        Init();
        SetBoardDword(4, BoardValue::TypeId, TYPE_KOLMAPCI);
        // Flushes so that board 4's key is in the store before the root turns read-only and the
        // child reads it.
        plat::registry::Flush();
    }).join();
    plat::testing::ReadOnlyRoot readOnly;
    // EXPECT_EXIT runs the statement in a child process; std::_Exit ends it with the given code
    // without running destructors or atexit handlers.
    EXPECT_EXIT(std::_Exit(StatusOnReadOnlyStore()), ::testing::ExitedWithCode(0), "");
}

// After release no kPoolTag allocation remains, and later calls log "not available" as they do
// after a failed init.
TEST_F(RegistryModuleTest, ReleaseFreesEveryBuffer)
{
    Init();
    RegistryRelease();
    EXPECT_EQ(plat::kernel::PoolUsageOfTag(kPoolTag).allocations, 0u);
    RegistrySetBoardConfigStatus(0, 0);
    EXPECT_TRUE(LogContains("Tavlon/Registry/RegistrySetBoardConfigStatus() DrvParamRegPath not available\n"));
}

// The root is created under both \Device and \DosDevices; a second call reports
// STATUS_OBJECT_NAME_COLLISION, board directories go below the root, and deleting everything
// leaves no pool behind.
TEST_F(RegistryModuleTest, DirectoriesOfTheRootComeAndGo)
{
    EXPECT_EQ(createDriverDirectories(), STATUS_SUCCESS);
    EXPECT_TRUE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS"));
    EXPECT_TRUE(plat::kernel::ObjectExists(u"\\DosDevices\\PROFIBUS"));
    // An existing root is a collision, which callers ignore.
    EXPECT_EQ(createDriverDirectories(), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(createDeviceDirectory(u"PROFIBUS\\Board3"), STATUS_SUCCESS);
    EXPECT_TRUE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS\\Board3"));

    deleteDirectoryPair(u"PROFIBUS\\Board3");
    EXPECT_FALSE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS\\Board3"));
    deleteDriverDirectories();
    EXPECT_FALSE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS"));
    EXPECT_FALSE(plat::kernel::ObjectExists(u"\\DosDevices\\PROFIBUS"));
    EXPECT_EQ(plat::kernel::PoolUsageOfTag(kPoolTag).allocations, 0u);
}

// Deleting Board1 while it still holds Pb0 leaves Board1 in place; Board1 disappears only once Pb0
// is deleted.
TEST_F(RegistryModuleTest, TemporaryDirectoryStaysWhileItHoldsAPermanentEntry)
{
    createDriverDirectories();
    createDeviceDirectory(u"PROFIBUS\\Board1");
    createDeviceDirectory(u"PROFIBUS\\Board1\\Pb0");
    deleteDirectoryPair(u"PROFIBUS\\Board1");
    EXPECT_TRUE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS\\Board1\\Pb0"));
    deleteDirectoryPair(u"PROFIBUS\\Board1\\Pb0");
    EXPECT_FALSE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS\\Board1"));
    deleteDriverDirectories();
    EXPECT_FALSE(plat::kernel::ObjectExists(u"\\Device\\PROFIBUS"));
}

} // namespace
} // namespace tavlon::testing
