#include "Platform/Kernel/testing/KernelTest.h"

#include <gtest/gtest.h>

namespace plat::kernel::testing {

void KernelTest::SetUp()
{
    VirtualTimeTest::SetUp();
    ResetKernel();
    ClearUnloadProblems();
}

void KernelTest::TearDown()
{
    ResetKernel();
    if (!expectProblems_) {
        for (const std::string& problem : UnloadProblems())
            ADD_FAILURE() << "kernel: " << problem;
    }
    ClearUnloadProblems();
    VirtualTimeTest::TearDown();
}

PDRIVER_OBJECT KernelTest::LoadDriverOrFail(const std::filesystem::path& module, std::u16string_view service)
{
    PDRIVER_OBJECT driver = nullptr;
    const NTSTATUS status = LoadDriver(module, service, &driver);
    EXPECT_EQ(status, STATUS_SUCCESS) << "loading " << module << "\n" << LogText();
    return driver;
}

} // namespace plat::kernel::testing
