// Driver entry and unload: the load guard, Status 3 for every existing
// board key, the counter, and what unload leaves behind.
#include "Drivers/Ristel/tests/RistelFixture.h"

#include "Platform/Testing/RawRegistry.h"
#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

namespace ristel::testing {
namespace {

using plat::kernel::ObjectExists;

class DriverEntryTest : public RistelTest {
protected:
    std::optional<DWORD> Guard() { return plat::testing::rawreg::Dword(kServiceKey, u"RECOVER"); }
};

// The guard left by an earlier start decides this start; the start after a
// refused one always loads.
struct GuardCase {
    const char* name;
    std::optional<DWORD> before;
    bool loads;
    DWORD after;   // once this start is over
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class LoadGuardTest : public DriverEntryTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(LoadGuardTest, DecidesTheStartAndClearsForTheNext)
{
    const GuardCase& c = GetParam();
    if (c.before)
        plat::testing::rawreg::SetDword(kServiceKey, u"RECOVER", *c.before);
    EXPECT_EQ(LoadRistel(), c.loads ? STATUS_SUCCESS : STATUS_SERVER_DISABLED);
    EXPECT_EQ(Guard(), c.after);
    if (!c.loads) {
        EXPECT_FALSE(ObjectExists(u"\\Device\\RISTEL"));
        EXPECT_EQ(plat::kernel::PoolUsageOfTag(kPoolTag).allocations, 0u);
        EXPECT_EQ(LoadRistel(), STATUS_SUCCESS);
        EXPECT_EQ(Guard(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Guard, LoadGuardTest,
                         ::testing::Values(GuardCase{"Missing", std::nullopt, true, 0},
                                           GuardCase{"Zero", 0u, true, 0},
                                           GuardCase{"LeftByAFailedStart", 5u, false, 0}),
                         plat::testing::CaseName());

TEST_F(DriverEntryTest, MarksEveryExistingBoardKeyNotFound)
{
    Declare(2, TYPE_KOLMAPRO_PCI);
    plat::testing::rawreg::SetString(BoardKey(7), u"Type", u"gibberish");
    plat::testing::rawreg::CreateKey(BoardKey(200));   // a key without Type
    plat::testing::rawreg::SetDword(kParametersKey, u"OpenDeviceCounter", 4);
    ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
    for (DWORD board : {2u, 7u, 200u})
        EXPECT_EQ(Status(board), BOARD_STATUS_NOT_FOUND) << board;
    EXPECT_FALSE(plat::testing::rawreg::KeyExists(BoardKey(3)));
    EXPECT_EQ(OpenBoards(), 0u);
    EXPECT_TRUE(ObjectExists(u"\\Device\\RISTEL"));
    EXPECT_TRUE(ObjectExists(u"\\DosDevices\\RISTEL"));
}

TEST_F(DriverEntryTest, UnloadLeavesNothingOfTheDriverAndReloads)
{
    Declare(2, TYPE_KOLMAPRO_PCI, u"Line1");
    Machine("pro-pci mode=1");
    ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
    ASSERT_TRUE(ObjectExists(u"\\Device\\RISTEL\\Board2\\Pb0\\Service"));
    UnloadRistel();
    EXPECT_FALSE(ObjectExists(u"\\Device\\RISTEL")) << plat::kernel::DumpNamespace();
    EXPECT_FALSE(ObjectExists(u"\\DosDevices\\RISTEL")) << plat::kernel::DumpNamespace();
    EXPECT_EQ(plat::kernel::PoolUsageOfTag(kPoolTag).allocations, 0u);
    EXPECT_TRUE(TheMachine().Board(0).Channel(0).InReset());
    // The board is still plugged in: the next load creates it again.
    ASSERT_EQ(LoadRistel(), STATUS_SUCCESS);
    EXPECT_EQ(Status(2), BOARD_STATUS_OK);
    EXPECT_TRUE(ObjectExists(u"\\DosDevices\\RISTEL\\Line1\\Board"));
}

} // namespace
} // namespace ristel::testing
