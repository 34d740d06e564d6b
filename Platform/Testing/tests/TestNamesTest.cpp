#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

namespace {

using plat::testing::TestNameFrom;

TEST(TestNameFromTest, KeepsLettersAndDigitsAndJoinsTheRestWithOneUnderscore)
{
    EXPECT_EQ(TestNameFrom("ReadWithNoRecord"), "ReadWithNoRecord");
    EXPECT_EQ(TestNameFrom("pro-pc104"), "pro_pc104");
    EXPECT_EQ(TestNameFrom("pci firmware=\"open\nusb"), "pci_firmware_open_usb");
    EXPECT_EQ(TestNameFrom("  --x--  "), "x");
    EXPECT_EQ(TestNameFrom("\"\""), "");
}

struct Named {
    const char* name;
};
void PrintTo(const Named& n, std::ostream* os) { *os << n.name; }

TEST(CaseNameTest, NamesACaseByItsPrintToAndANumberByItself)
{
    plat::testing::CaseName name;
    EXPECT_EQ(name(::testing::TestParamInfo<Named>(Named{"short parameters"}, 4)), "short_parameters");
    EXPECT_EQ(name(::testing::TestParamInfo<Named>(Named{"--"}, 4)), "4");
    EXPECT_EQ(name(::testing::TestParamInfo<uint8_t>(12, 0)), "12");
}

} // namespace
