// Pool accounting and failure injection by call site.
#include "Platform/Kernel/tests/Helpers.h"

#include <thread>

namespace kerneltest {
namespace {

class PoolTest : public plat::kernel::testing::KernelTest {};

PVOID AllocateInFirstPlace() { return ExAllocatePoolWithTag(NonPagedPool, 16, PoolTag("VTXN")); }
PVOID AllocateInSecondPlace() { return ExAllocatePoolWithTag(NonPagedPool, 16, PoolTag("VTXN")); }

TEST_F(PoolTest, TagsAreCountedAndFreed)
{
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 100, PoolTag("VTXN"));
    PVOID b = ExAllocatePoolWithTag(PagedPool, 0, PoolTag("VTXN"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(PoolUsageOfTag(PoolTag("VTXN")).allocations, 2u);
    EXPECT_EQ(PoolUsageOfTag(PoolTag("VTXN")).bytes, 100u);
    ExFreePoolWithTag(a, PoolTag("VTXN"));
    ExFreePool(b);
    EXPECT_EQ(PoolUsageOfTag(PoolTag("VTXN")).allocations, 0u);
}

TEST_F(PoolTest, FailureIsInjectedPerCallSite)
{
    const int id = InjectFault(FaultRule{.api = "ExAllocatePoolWithTag", .function = "AllocateInSecondPlace", .skip = 1});
    PVOID first = AllocateInFirstPlace();
    PVOID second = AllocateInSecondPlace();   // skipped once
    PVOID third = AllocateInSecondPlace();    // fails
    PVOID fourth = AllocateInSecondPlace();   // count used up
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_FALSE(third);
    EXPECT_TRUE(fourth);
    EXPECT_EQ(FaultHits(id), 1u);
    for (PVOID p : {first, second, fourth})
        ExFreePool(p);
}

TEST_F(PoolTest, HoldRuleRunsInTheCallerAndFailsNothing)
{
    std::thread::id heldIn;
    const int id = InjectFault(FaultRule{.api = "ExAllocatePoolWithTag",
                                         .function = "AllocateInSecondPlace",
                                         .hold = [&] { heldIn = std::this_thread::get_id(); }});
    PVOID first = AllocateInFirstPlace();
    EXPECT_EQ(heldIn, std::thread::id());
    PVOID second = AllocateInSecondPlace();
    EXPECT_EQ(heldIn, std::this_thread::get_id());
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(FaultHits(id), 1u);
    EXPECT_FALSE(LogContains("injected failure"));
    for (PVOID p : {first, second})
        ExFreePool(p);
}

// A spin lock's hold runs before the lock is taken, at the caller's IRQL.
TEST_F(PoolTest, HoldRuleAtASpinLockRunsBeforeItIsTaken)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    bool freeInHold = false;
    KIRQL irqlInHold = HIGH_LEVEL;
    const int id = InjectFault(FaultRule{.api = "KeAcquireSpinLock", .file = "PoolTest.cpp", .hold = [&] {
                                             freeInHold = KeTestSpinLock(&lock);
                                             irqlInHold = KeGetCurrentIrql();
                                         }});
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_FALSE(KeTestSpinLock(&lock));
    KeReleaseSpinLock(&lock, old);
    EXPECT_TRUE(freeInHold);
    EXPECT_EQ(irqlInHold, PASSIVE_LEVEL);
    EXPECT_EQ(FaultHits(id), 1u);
}

TEST_F(PoolTest, InjectedFailuresOfOtherCallsReturnTheirStatus)
{
    InjectFault(FaultRule{.api = "IoCreateDevice", .file = "PoolTest.cpp", .status = STATUS_OBJECT_NAME_COLLISION});
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(LoadBuiltinDriver(u"Faulty", [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }, &driver),
              STATUS_SUCCESS);
    PDEVICE_OBJECT device = nullptr;
    UNICODE_STRING name = Us(u"\\Device\\Faulty");
    EXPECT_EQ(IoCreateDevice(driver, 0, &name, 0x8000, 0, FALSE, &device), STATUS_OBJECT_NAME_COLLISION);
    InjectFault(FaultRule{.api = "IoAllocateIrp"});
    EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
}

using PoolDeathTest = PoolTest;

TEST_F(PoolDeathTest, FreeingTwiceStopsTheKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("VTXN"));
            ExFreePool(p);
            ExFreePool(p);
        },
        "no pool allocation of the kernel");
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("VTXN"));
            ExFreePoolWithTag(p, PoolTag("Othr"));
        },
        "allocated with tag 'VTXN'");
}

} // namespace
} // namespace kerneltest
