// The checks before the dialog opens: system version, administrator rights
// and the elevated relaunch.
#include "ControlPanel/StartChecks.h"

#include "Platform/Testing/TestNames.h"
#include "Platform/Win32/Security.h"
#include "Platform/Win32/Shell.h"
#include "Platform/Win32/SystemInfo.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using namespace olvane;

// Shared fixture for the start checks; each test changes faked system facts, and TearDown puts
// every one back so no setting leaks into the next test.
class StartChecksTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Resets the faked version, the administrator answer, the SID allocation failure, the
        // elevation answer and the recorded shell requests, in that order.
        plat::win32::ResetSystemFacts();
        plat::win32::SetAdministrator(std::nullopt);
        plat::win32::SetSidAllocationFails(false);
        plat::win32::SetElevationAnswer(false);
        plat::win32::ClearShellRequests();
    }
};

// One faked system version record, with the two answers the checks must give for it.
struct SystemCase {
    const char* name;
    plat::win32::SystemVersion system;
    bool atLeast61;
    bool server;
};
void PrintTo(const SystemCase& c, std::ostream* os) { *os << c.name; }

// Mixes the fixture's TearDown into the parameterised suite, so the faked version set in each case
// is reset afterwards.
class SupportedSystemTest : public StartChecksTest, public ::testing::WithParamInterface<SystemCase> {};

// The dialog opens on 6.1 and later, and on any server.
TEST_P(SupportedSystemTest, VersionAndProductType)
{
    plat::win32::SetSystemVersion(GetParam().system);
    // Both checks read the version set just above, so each case tests them together on one record.
    EXPECT_EQ(IsSystemVersionAtLeast(6, 1, 0), GetParam().atLeast61);
    EXPECT_EQ(IsServerSystem(), GetParam().server);
}

// A 6.0 workstation fails the version check. The 6.0 server and the 5.2 domain controller also
// fail it, but both count as servers, which is what lets the dialog open on them.
INSTANTIATE_TEST_SUITE_P(
    Systems, SupportedSystemTest,
    ::testing::Values(SystemCase{"Windows7", {6, 1, 0, 0, 7601, VER_NT_WORKSTATION}, true, false},
                      SystemCase{"Windows10", {10, 0, 0, 0, 19045, VER_NT_WORKSTATION}, true, false},
                      SystemCase{"VistaWorkstation", {6, 0, 2, 0, 6002, VER_NT_WORKSTATION}, false, false},
                      SystemCase{"Server2008", {6, 0, 2, 0, 6002, VER_NT_SERVER}, false, true},
                      SystemCase{"DomainController", {5, 2, 2, 0, 3790, VER_NT_DOMAIN_CONTROLLER}, false, true}),
    plat::testing::CaseName());

TEST_F(StartChecksTest, AdministratorOnlyWhenTheMembershipCanBeAsked)
{
    // Membership alone is not enough: once the SID allocation fails, the check answers false even
    // though the faked membership still says true.
    plat::win32::SetAdministrator(true);
    EXPECT_TRUE(IsUserAdministrator());
    plat::win32::SetSidAllocationFails(true);
    EXPECT_FALSE(IsUserAdministrator()) << "no SID, no rights";
    plat::win32::SetSidAllocationFails(false);
    plat::win32::SetAdministrator(false);
    EXPECT_FALSE(IsUserAdministrator());
}

TEST_F(StartChecksTest, RelaunchAsksForTheAppletInTheSystemDirectory)
{
    // With the elevation prompt refused the call returns 5; once accepted, it returns 0. The
    // refused attempt is still recorded, which is why three requests appear below.
    EXPECT_EQ(RelaunchElevated(), 5u) << "refused";
    plat::win32::SetElevationAnswer(true);
    EXPECT_EQ(RelaunchElevated(), 0u);
    plat::win32::SetSystemDirectory(u"C:\\Sys\\");
    EXPECT_EQ(RelaunchElevated(), 0u);

    // The first request, made before any directory was set, uses the fake's default system
    // directory. The third shows that a directory ending in a backslash is joined to the file name
    // without doubling it.
    const auto requests = plat::win32::ShellRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].verb, u"runas");
    EXPECT_EQ(requests[0].file, u"C:\\Modules\\olvane.cpl");
    EXPECT_EQ(requests[0].directory, u"C:\\Modules");
    EXPECT_EQ(requests[0].showCommand, 1) << "normal show state";
    EXPECT_EQ(requests[2].file, u"C:\\Sys\\olvane.cpl") << "no second backslash";
}

TEST_F(StartChecksTest, ASystemDirectoryOf200CharactersIsNotRelaunched)
{
    plat::win32::SetElevationAnswer(true);
    // The directory here is "C:\" plus 196 characters, 199 in all; the next call adds one more
    // character to reach 200.
    plat::win32::SetSystemDirectory(u"C:\\" + std::u16string(196, u'd'));   // 199 characters
    EXPECT_EQ(RelaunchElevated(), 0u);
    plat::win32::SetSystemDirectory(u"C:\\" + std::u16string(197, u'd'));   // 200
    // At 200 characters the call returns 1 without asking the shell, so only the 199-character
    // request is recorded.
    EXPECT_EQ(RelaunchElevated(), 1u);
    EXPECT_EQ(plat::win32::ShellRequests().size(), 1u);
}

} // namespace
