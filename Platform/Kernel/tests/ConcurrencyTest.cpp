// Races the kernel must resolve exactly: cancel against completion, one DPC
// on two processors, PnP callbacks of several drivers at once.
#include "Platform/Kernel/tests/Helpers.h"

#include <thread>

namespace kerneltest {
namespace {

using namespace testdriver;

class ConcurrencyTest : public TestDriverFixture {
protected:
    void SetUp() override
    {
        Configure(KernelConfig{2});
        TestDriverFixture::SetUp();
    }
    void TearDown() override
    {
        TestDriverFixture::TearDown();
        Configure(KernelConfig{});
    }
};

TEST_F(ConcurrencyTest, CancelRacingTheDpcCompletesTheReadExactlyOnce)
{
    File file;
    ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &file, false), STATUS_SUCCESS);
    board->SetData("x");
    int cancelled = 0;
    int delivered = 0;
    for (int i = 0; i < 200; ++i) {
        char buffer[4];
        Result read;
        ULONG_PTR n = 0;
        ASSERT_EQ(io::Read(file.get(), buffer, sizeof(buffer), nullptr, read.Sink(), &n), STATUS_PENDING);
        std::thread interrupt([&] { board->Raise(kCauseData); });
        io::CancelThreadIo(file.get());
        interrupt.join();
        ASSERT_TRUE(read.Wait());
        ASSERT_TRUE(WaitForIdle());
        ASSERT_EQ(read.calls, 1);
        if (read.status == STATUS_CANCELLED)
            cancelled++;
        else if (read.status == STATUS_SUCCESS && read.information == 1)
            delivered++;
    }
    EXPECT_EQ(cancelled + delivered, 200);
}

TEST_F(ConcurrencyTest, DpcThatFindsTheCancelUnderWayLeavesTheRequestToTheCancelRoutine)
{
    File file;
    ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &file, false), STATUS_SUCCESS);
    board->SetData("y");
    // The board interrupts in the window after IoCancelIrp took the cancel
    // routine and before it runs: the DPC finds no routine to take.
    SetCancelHook([&](PIRP) {
        board->Raise(kCauseData);
        WaitForIdle();
    });
    char buffer[4];
    Result read;
    ULONG_PTR n = 0;
    ASSERT_EQ(io::Read(file.get(), buffer, sizeof(buffer), nullptr, read.Sink(), &n), STATUS_PENDING);
    io::CancelThreadIo(file.get());
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.status, STATUS_CANCELLED);
    EXPECT_EQ(read.calls, 1);
    SetCancelHook(nullptr);
}

struct SelfRequeue {
    KDPC dpc;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> remaining{200};
    static void Routine(PKDPC dpc, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<SelfRequeue*>(context);
        if (self->inside.fetch_add(1) != 0)
            self->overlaps++;
        if (self->remaining.fetch_sub(1) > 1)
            KeInsertQueueDpc(dpc, nullptr, nullptr);
        for (int i = 0; i < 100; ++i)
            std::this_thread::yield();
        self->inside.fetch_sub(1);
    }
};

TEST_F(ConcurrencyTest, ADpcNeverRunsTwiceAtOnceOnTwoProcessors)
{
    SelfRequeue requeue;
    KeInitializeDpc(&requeue.dpc, &SelfRequeue::Routine, &requeue);
    KeInsertQueueDpc(&requeue.dpc, nullptr, nullptr);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(requeue.remaining, 0);
    EXPECT_EQ(requeue.overlaps, 0);
}

std::atomic<int> g_inside{0};
std::atomic<int> g_most{0};
std::atomic<int> g_calls{0};
PVOID g_entries[2] = {};

NTSTATUS Watch(PVOID, PVOID)
{
    const int now = ++g_inside;
    int most = g_most;
    while (now > most && !g_most.compare_exchange_weak(most, now)) {
    }
    // Stays until the other registration's callback has come in (bounded).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_inside < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    g_calls++;
    --g_inside;
    return STATUS_SUCCESS;
}

void Unregister(PDRIVER_OBJECT driver)
{
    IoUnregisterPlugPlayNotification(g_entries[driver->DriverExtension->ServiceKeyName.Buffer[7] - u'1']);
}

NTSTATUS WatcherEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    GUID lower = kLowerInterface;
    driver->DriverUnload = &Unregister;
    return IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0, &lower, driver, &Watch, nullptr,
                                          &g_entries[driver->DriverExtension->ServiceKeyName.Buffer[7] - u'1']);
}

TEST_F(ConcurrencyTest, CallbacksOfTwoRegistrationsCanRunAtOnce)
{
    g_inside = 0;
    g_most = 0;
    g_calls = 0;
    SetPnpCallbackOverlap(true);
    ASSERT_EQ(LoadBuiltinDriver(u"Watcher1", &WatcherEntry), STATUS_SUCCESS);
    ASSERT_EQ(LoadBuiltinDriver(u"Watcher2", &WatcherEntry), STATUS_SUCCESS);
    File lowerControl;
    ASSERT_EQ(Open(u"\\??\\TestLower", GENERIC_WRITE, &lowerControl), STATUS_SUCCESS);
    const BOOLEAN off = FALSE;
    ASSERT_EQ(Control(lowerControl, IOCTL_LOWER_SET_INTERFACE, &off, 1, nullptr, 0), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(g_calls, 2);
    EXPECT_EQ(g_most, 2);
}

} // namespace
} // namespace kerneltest
