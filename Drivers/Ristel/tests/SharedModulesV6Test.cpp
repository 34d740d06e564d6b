// The shared modules in the V6 driver's build: its root name, load-guard
// value and log form.
#include "Drivers/Ristel/DeviceDirectories.h"
#include "Drivers/Ristel/DriverRegistry.h"

#include "Platform/Kernel/Control.h"
#include "Platform/Kernel/testing/KernelTest.h"
#include "Platform/Testing/RawRegistry.h"
#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

namespace ristel {
namespace {

constexpr char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Ristel";

class SharedModulesV6Test : public plat::kernel::testing::KernelTest {
protected:
    // Creates Parameters before RegistryInit runs against the kernel path; TearDown releases the
    // registry before the kernel fixture goes.
    void SetUp() override
    {
        KernelTest::SetUp();
        plat::testing::rawreg::CreateKey(std::u16string(kServiceKey) + u"\\Parameters");
        path_ = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Ristel");
        ASSERT_EQ(RegistryInit(&path_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        RegistryRelease();
        KernelTest::TearDown();
    }
    // The RECOVER DWORD under the service key, or nothing when it is absent.
    std::optional<DWORD> Guard() { return plat::testing::rawreg::Dword(kServiceKey, u"RECOVER"); }

    UNICODE_STRING path_{};
};

// The guard toggles: the first check passes and writes RECOVER=1, the second fails and writes it
// back to 0.
TEST_F(SharedModulesV6Test, LoadGuardIsRecover)
{
    EXPECT_TRUE(RegistryCheckLoadGuard(nullptr, TRUE));
    EXPECT_EQ(Guard(), 1u);
    EXPECT_FALSE(RegistryCheckLoadGuard(nullptr, TRUE));
    EXPECT_EQ(Guard(), 0u);
}

TEST_F(SharedModulesV6Test, LogLinesBeginWithTheLineBreak)
{
    // No Parameters\3 key exists, so the open fails and the failure is logged with the "\nRistel/"
    // prefix.
    RegistrySetBoardConfigStatus(3, 0);
    EXPECT_TRUE(plat::kernel::LogContains("\nRistel/RegistrySetBoardConfigStatus() - ZwOpenKey failed Status=0x"));
    RegistryRelease();
    // After RegistryRelease the parameter path is gone, and the call only logs.
    RegistryResetOpenDeviceCounter();
    EXPECT_TRUE(plat::kernel::LogContains("\nRistel/RegistryResetOpenDeviceCounter() DrvParamRegPath not available"));
    EXPECT_FALSE(plat::kernel::LogContains("Tavlon/"));
}

TEST_F(SharedModulesV6Test, RootDirectoriesAreRistel)
{
    EXPECT_EQ(std::u16string(DriverRootName()), u"RISTEL");
    ASSERT_EQ(createDriverDirectories(), STATUS_SUCCESS);
    EXPECT_TRUE(plat::kernel::ObjectExists(u"\\Device\\RISTEL"));
    EXPECT_TRUE(plat::kernel::ObjectExists(u"\\DosDevices\\RISTEL"));
    deleteDriverDirectories();
    EXPECT_FALSE(plat::kernel::ObjectExists(u"\\Device\\RISTEL"));
}

// The V6 board type of a key by the leading text of its Type value.
struct TypeCase {
    const char* name;
    // With no value the test writes no Type at all.
    std::optional<std::u16string> type;   // nothing: no Type value
    USHORT code;
};
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class BoardTypeTest : public SharedModulesV6Test, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(BoardTypeTest, MapsTheTypeText)
{
    const std::u16string key = std::u16string(kServiceKey) + u"\\Parameters\\3";
    plat::testing::rawreg::CreateKey(key);
    if (GetParam().type)
        plat::testing::rawreg::SetString(key, u"Type", *GetParam().type);   // no terminator, as the applet writes it
    const std::u16string path = u"\\Registry\\Machine\\" + key;
    EXPECT_EQ(RegistryGetBoardType(path.c_str()), GetParam().code);
}

// Matching is case-sensitive and needs the whole prefix: "KOLMAPCI", "KOLMApc", unknown text, a
// value too long to read and a missing Type all give 1.
INSTANTIATE_TEST_SUITE_P(
    Texts, BoardTypeTest,
    ::testing::Values(TypeCase{"ProPciE", u"KOLMA-PRO-PCI-E", 256}, TypeCase{"Kolma104S", u"KOLMA104-S", 16},
                      TypeCase{"Pci", u"KOLMApci", 64}, TypeCase{"Usb", u"KOLMAusb", 8},
                      TypeCase{"Card", u"KOLMAcard", 4}, TypeCase{"ProPc104", u"KOLMA-PRO-PC104", 512},
                      TypeCase{"WrongCase", u"KOLMAPCI", 1}, TypeCase{"Gateway", u"KOLMAgate", 1},
                      TypeCase{"Shorter", u"KOLMApc", 1}, TypeCase{"Unknown", u"gibberish", 1},
                      TypeCase{"TooLongToRead", u"KOLMApci" + std::u16string(120, u'x'), 1},
                      TypeCase{"NoType", std::nullopt, 1}),
    plat::testing::CaseName());

TEST_F(SharedModulesV6Test, MissingBoardKeyHasNoType)
{
    // A missing key gives 0, distinct from a present key without Type, which gives 1.
    EXPECT_EQ(RegistryGetBoardType(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Ristel\\Parameters\\9"),
              0);
}

TEST_F(SharedModulesV6Test, UsbTimeoutDefaultsToTwentySeconds)
{
    const std::u16string parameters = std::u16string(kServiceKey) + u"\\Parameters";
    // Starts at 0, so reading 20 shows the function wrote the default.
    ULONG seconds = 0;
    RegistryReadUsbTimeout(&seconds);
    EXPECT_EQ(seconds, 20u);
    plat::testing::rawreg::SetString(parameters, u"UsbTimeout", u"5");   // the wrong type reads as unreadable
    RegistryReadUsbTimeout(&seconds);
    EXPECT_EQ(seconds, 20u);
    plat::testing::rawreg::SetDword(parameters, u"UsbTimeout", 45);
    RegistryReadUsbTimeout(&seconds);
    EXPECT_EQ(seconds, 45u);
}

TEST_F(SharedModulesV6Test, SymbolicNodeNameWithoutTerminatorReadsWhole)
{
    const std::u16string key = std::u16string(kServiceKey) + u"\\Parameters\\4";
    plat::testing::rawreg::SetString(key, u"SymbolicLinkName", u"Line1");
    UNICODE_STRING name{};
    RegistryGetSymbolicNodeName(4, &name);
    // Length counts bytes, so halving it gives the char16 count: "Line1" is 10 bytes.
    EXPECT_EQ(std::u16string(name.Buffer, name.Length / 2), u"Line1");
    RegistryFreeSymbolicNodeName(&name);
}

struct NodeNameCase {
    const char* name;
    std::u16string text;
    bool plain;
};
void PrintTo(const NodeNameCase& c, std::ostream* os) { *os << c.name; }

class NodeNameTest : public ::testing::TestWithParam<NodeNameCase> {};

TEST_P(NodeNameTest, IsPlain)
{
    std::u16string text = GetParam().text;
    // Length and MaximumLength are both the byte count with no terminator, so 32 characters give
    // 64.
    UNICODE_STRING name{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
    EXPECT_EQ(IsPlainNodeName(&name) != FALSE, GetParam().plain);
}

// Plain names are 1 to 32 characters and may hold letters, digits, '_' and '-'. Separators, dots
// and blanks are refused. "bOaRd12" is refused while "Boardroom" is accepted.
INSTANTIATE_TEST_SUITE_P(
    Names, NodeNameTest,
    ::testing::Values(NodeNameCase{"Letters", u"Line1", true}, NodeNameCase{"Marks", u"cell_2-a", true},
                      NodeNameCase{"Longest", std::u16string(32, u'x'), true},
                      NodeNameCase{"TooLong", std::u16string(33, u'x'), false}, NodeNameCase{"Empty", u"", false},
                      NodeNameCase{"Separator", u"a\\b", false}, NodeNameCase{"Dots", u"..", false},
                      NodeNameCase{"Blank", u"a b", false}, NodeNameCase{"BoardDirectory", u"bOaRd12", false},
                      NodeNameCase{"BoardWord", u"Boardroom", true}),
    plat::testing::CaseName());

} // namespace
} // namespace ristel
