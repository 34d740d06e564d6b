// System facts: version comparisons, the system directory, administrator
// membership and the elevated relaunch request.
#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Testing/TestNames.h"
#include "Platform/Win32/Security.h"
#include "Platform/Win32/Shell.h"
#include "Platform/Win32/SystemInfo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <string>

namespace {

class SystemFactsTest : public ::testing::Test {
protected:
    // Restores every switch these tests change, so each test, including each parameterised case,
    // starts from the defaults.
    void TearDown() override
    {
        plat::win32::ResetSystemFacts();
        plat::win32::SetAdministrator(std::nullopt);
        plat::win32::SetSidAllocationFails(false);
        plat::win32::SetElevationAnswer(false);
        plat::win32::ClearShellRequests();
    }
};

// "At least major.minor with service pack" as a program asks it.
bool AtLeast(DWORD major, DWORD minor, WORD servicePack)
{
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.wServicePackMajor = servicePack;
    // Each of the three fields is compared with VER_GREATER_EQUAL, and the chained masks keep all
    // three conditions.
    ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    // Returns false when the check fails; the parameterised test then expects
    // ERROR_OLD_WIN_VERSION as the last error.
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

// One row gives the system version to set, the major, minor and service pack to ask for, and the
// expected answer.
struct VersionCase {
    const char* name;
    plat::win32::SystemVersion system;
    DWORD major, minor;
    WORD servicePack;
    bool atLeast;
};
// Lets gtest print a parameter by the case's name.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class VersionCompareTest : public SystemFactsTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionCompareTest, ComparesMajorMinorAndServicePackAsOneVersion)
{
    const VersionCase& c = GetParam();
    // The first three fields of a SystemVersion are major, minor and service-pack major, as
    // GetVersionExW reports them, and the last field is the product type.
    plat::win32::SetSystemVersion(c.system);
    EXPECT_EQ(AtLeast(c.major, c.minor, c.servicePack), c.atLeast);
    if (!c.atLeast) {
        EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
    }
}

// Worked cases: system 6.2 SP0 against a request for 6.1 SP1 is true because the higher minor
// decides. System 6.1 SP0 against 6.1 SP1 is false because, at equal minor, the service pack
// decides. A default-constructed version counts as at least 6.1.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionCompareTest,
    ::testing::Values(VersionCase{"Default10AtLeast61", {}, 6, 1, 0, true},
                      VersionCase{"Equal61", {6, 1, 0, 0, 7600, VER_NT_WORKSTATION}, 6, 1, 0, true},
                      VersionCase{"Vista60Below61", {6, 0, 2, 0, 6002, VER_NT_WORKSTATION}, 6, 1, 0, false},
                      VersionCase{"HigherMinorBeatsServicePack", {6, 2, 0, 0, 9200, VER_NT_WORKSTATION}, 6, 1, 1, true},
                      VersionCase{"ServicePackDecidesAtEqualMinor", {6, 1, 0, 0, 7600, VER_NT_WORKSTATION}, 6, 1, 1,
                                  false},
                      VersionCase{"Xp51Below61", {5, 1, 3, 0, 2600, VER_NT_WORKSTATION}, 6, 1, 0, false}),
    plat::testing::CaseName());

TEST_F(SystemFactsTest, ProductTypeAndVersionRecordFollowTheSwitches)
{
    plat::win32::SetSystemVersion({6, 0, 2, 0, 6002, VER_NT_SERVER});
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.wServicePackMajor, 2);
    EXPECT_EQ(info.wProductType, VER_NT_SERVER);

    OSVERSIONINFOEXW workstation{};
    workstation.dwOSVersionInfoSize = sizeof workstation;
    workstation.wProductType = VER_NT_WORKSTATION;
    // The system is set as a server, so asking for an equal workstation product type fails.
    EXPECT_FALSE(VerifyVersionInfoW(&workstation, VER_PRODUCT_TYPE, VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL)));
    // A type mask of 0 asks nothing and is refused with ERROR_BAD_ARGUMENTS.
    EXPECT_FALSE(VerifyVersionInfoW(&workstation, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);

    OSVERSIONINFOEXW tooSmall{};
    // A size of 12 is smaller than the structure, so the call fails.
    tooSmall.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(GetVersionExW(&tooSmall));
}

TEST_F(SystemFactsTest, SystemDirectoryReportsTheSizeItNeeds)
{
    WCHAR buffer[200];
    const UINT length = GetSystemDirectoryW(buffer, 200);
    EXPECT_EQ(std::u16string(buffer), u"C:\\Modules");
    // The length returned excludes the terminator: C:\Modules is 10 characters.
    EXPECT_EQ(length, 10u);
    // A buffer of 10 cannot hold 10 characters plus the terminator, so the call returns the size
    // it needs, 11, including the terminator.
    EXPECT_EQ(GetSystemDirectoryW(buffer, 10), 11u) << "no room for the terminator: the size needed";

    plat::win32::SetSystemDirectory(std::u16string(250, u'x'));
    // In the same way, a 250-character directory in a 200-element buffer returns 251.
    EXPECT_EQ(GetSystemDirectoryW(buffer, 200), 251u);
    // nullopt restores the default directory.
    plat::win32::SetSystemDirectory(std::nullopt);
    EXPECT_EQ(GetSystemDirectoryW(buffer, 200), 10u);
}

// Builds the administrators' SID and asks for membership, as programs do.
struct Membership {
    // Holds CheckTokenMembership's result, or FALSE when the SID could not be allocated; member
    // means something only when this is nonzero.
    BOOL called;
    BOOL member;
};
Membership AskAdministrator()
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID group = nullptr;
    // Uses two sub-authorities, the builtin domain and its administrators alias; the other six are
    // zeros.
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &group))
        return {FALSE, FALSE};
    BOOL member = FALSE;
    // A null token asks about the calling thread's own token.
    const BOOL called = CheckTokenMembership(nullptr, group, &member);
    FreeSid(group);
    return {called, member};
}

TEST_F(SystemFactsTest, AdministratorMembershipFollowsTheUserOrTheSwitch)
{
    const Membership real = AskAdministrator();
    EXPECT_TRUE(real.called);
    // Without the switch, membership follows the effective user id.
    EXPECT_EQ(real.member != FALSE, geteuid() == 0) << "root counts as administrator, nobody else";

    // The switch overrides the real user either way.
    plat::win32::SetAdministrator(false);
    EXPECT_FALSE(AskAdministrator().member);
    plat::win32::SetAdministrator(true);
    EXPECT_TRUE(AskAdministrator().member);

    // Another group is never held.
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID users = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0,
                                         &users));
    // member starts as TRUE so the check proves the call wrote FALSE.
    BOOL member = TRUE;
    EXPECT_TRUE(CheckTokenMembership(nullptr, users, &member));
    EXPECT_FALSE(member);
    FreeSid(users);

    // When allocation fails, membership is never asked and the last error is
    // ERROR_NOT_ENOUGH_MEMORY.
    plat::win32::SetSidAllocationFails(true);
    EXPECT_FALSE(AskAdministrator().called);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(SystemFactsTest, RunasRequestsAreRecordedAndAnsweredAsSet)
{
    // By default the elevation prompt answers no, which is reported as SE_ERR_ACCESSDENIED.
    EXPECT_EQ(ShellExecuteW(nullptr, u"runas", u"C:\\Modules\\olvane.cpl", nullptr, u"C:\\Modules", 1),
              SE_ERR_ACCESSDENIED);
    plat::win32::SetElevationAnswer(true);
    // The verb is matched without regard to case, and a granted request returns a value above 32,
    // the ShellExecute success range.
    EXPECT_GT(ShellExecuteW(nullptr, u"RunAs", u"C:\\Modules\\olvane.cpl", nullptr, u"C:\\Modules", 1), 32);
    // Other verbs are not recorded and report SE_ERR_NOASSOC.
    EXPECT_EQ(ShellExecuteW(nullptr, u"open", u"x.txt", nullptr, nullptr, 1), SE_ERR_NOASSOC);

    // Both runas requests are recorded in order, the denied one included.
    const auto requests = plat::win32::ShellRequests();
    ASSERT_EQ(requests.size(), 2u) << "only runas requests reach the prompt";
    EXPECT_EQ(requests[0].file, u"C:\\Modules\\olvane.cpl");
    EXPECT_EQ(requests[0].directory, u"C:\\Modules");
    EXPECT_EQ(requests[1].verb, u"RunAs");
    EXPECT_EQ(requests[1].showCommand, 1);
}

} // namespace
