// The shared modules in the V6 driver's build: its root name, load-guard
// value and log form.
#include "Drivers/Ristel/DeviceDirectories.h"
#include "Drivers/Ristel/DriverRegistry.h"

#include "Platform/Kernel/Control.h"
#include "Platform/Kernel/testing/KernelTest.h"
#include "Platform/Testing/RawRegistry.h"

#include <gtest/gtest.h>

namespace ristel {
namespace {

constexpr char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Ristel";

class SharedModulesV6Test : public plat::kernel::testing::KernelTest {
protected:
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
    std::optional<DWORD> Guard() { return plat::testing::rawreg::Dword(kServiceKey, u"RECOVER"); }

    UNICODE_STRING path_{};
};

TEST_F(SharedModulesV6Test, LoadGuardIsRecover)
{
    EXPECT_TRUE(RegistryCheckLoadGuard(nullptr, TRUE));
    EXPECT_EQ(Guard(), 1u);
    EXPECT_FALSE(RegistryCheckLoadGuard(nullptr, TRUE));
    EXPECT_EQ(Guard(), 0u);
}

TEST_F(SharedModulesV6Test, LogLinesBeginWithTheLineBreak)
{
    RegistrySetBoardConfigStatus(3, 0);
    EXPECT_TRUE(plat::kernel::LogContains("\nRistel/RegistrySetBoardConfigStatus() - ZwOpenKey failed Status=0x"));
    RegistryRelease();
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

} // namespace
} // namespace ristel
