// Races the kernel must resolve exactly: cancel against completion, one DPC
// on two processors, PnP callbacks of several drivers at once; and which
// thread serves an interrupt a register write raised.
#include "Platform/Kernel/tests/Helpers.h"

#include "Platform/Base/Clock.h"
#include "Platform/Testing/TestNames.h"

#include <chrono>
#include <mutex>
#include <ostream>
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
        plat::clock::Thread interrupt([&] { board->Raise(kCauseData); });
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

// A DPC that queues itself again while it runs, with a second DPC behind
// it. It then stays until the other processor has run the second one: that
// processor took its work from the queue past the DPC queued again, which
// must wait until this run has ended.
struct SelfRequeue {
    KDPC dpc;
    KDPC behind;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> remaining{200};
    std::mutex mutex;
    plat::clock::Condition passed;
    bool behindRan = false;
    std::atomic<int> unseen{0};

    static void Routine(PKDPC dpc, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<SelfRequeue*>(context);
        if (self->inside.fetch_add(1) != 0) {
            // The second run at once: noted, and the processor let go.
            self->overlaps++;
            self->inside.fetch_sub(1);
            return;
        }
        if (self->remaining.fetch_sub(1) > 1) {
            std::unique_lock<std::mutex> lock(self->mutex);
            self->behindRan = false;
            KeInsertQueueDpc(dpc, nullptr, nullptr);
            KeInsertQueueDpc(&self->behind, nullptr, nullptr);
            if (!self->passed.WaitForReal(lock, std::chrono::seconds(10), [&] { return self->behindRan; }))
                self->unseen++;
        }
        self->inside.fetch_sub(1);
    }
    static void Behind(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<SelfRequeue*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->behindRan = true;
        self->passed.NotifyAll();
    }
};

TEST_F(ConcurrencyTest, ADpcNeverRunsTwiceAtOnceOnTwoProcessors)
{
    SelfRequeue requeue;
    KeInitializeDpc(&requeue.dpc, &SelfRequeue::Routine, &requeue);
    KeInitializeDpc(&requeue.behind, &SelfRequeue::Behind, &requeue);
    KeInsertQueueDpc(&requeue.dpc, nullptr, nullptr);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(requeue.remaining, 0);
    EXPECT_EQ(requeue.unseen, 0) << "the other processor ran the DPC behind each time";
    EXPECT_EQ(requeue.overlaps, 0);
}

std::atomic<int> g_inside{0};
std::atomic<int> g_arrived{0};
std::atomic<int> g_most{0};
std::atomic<int> g_calls{0};
PVOID g_entries[2] = {};

NTSTATUS Watch(PVOID, PVOID)
{
    const int now = ++g_inside;
    int most = g_most;
    while (now > most && !g_most.compare_exchange_weak(most, now)) {
    }
    ++g_arrived;
    // Stays until the other registration's callback has come in (bounded);
    // that one may be gone again by the time this one looks.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_arrived < 2 && std::chrono::steady_clock::now() < until)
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
    g_arrived = 0;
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

// ---- Interrupts raised by a register write ----
// A board whose doorbell register raises its level line; the service routine
// drops the line and queues a DPC. Notes the threads both ran on.
struct DoorbellBoard {
    static constexpr ULONG kVector = 14;
    static constexpr KIRQL kIrql = 6;

    std::shared_ptr<sim::MemoryWindow> window;
    volatile ULONG* doorbell = nullptr;
    PKINTERRUPT interrupt = nullptr;
    KDPC dpc;
    std::atomic<int> routineCalls{0};
    std::atomic<int> dpcCalls{0};
    std::atomic<std::thread::id> routineThread;
    std::atomic<std::thread::id> dpcThread;

    bool Start()
    {
        window = sim::CreateMemoryWindow(0xE8000000, 0x100);
        if (!window)
            return false;
        window->OnWrite(0, 4, [](size_t, unsigned, uint32_t) { sim::SetInterruptLevel(kVector, true); });
        PHYSICAL_ADDRESS physical;
        physical.QuadPart = 0xE8000000;
        doorbell = static_cast<volatile ULONG*>(MmMapIoSpace(physical, 0x100, MmNonCached));
        KeInitializeDpc(&dpc, &Dpc, this);
        return doorbell && IoConnectInterrupt(&interrupt, &Routine, this, nullptr, kVector, kIrql, kIrql,
                                              LevelSensitive, TRUE, 1, FALSE) == STATUS_SUCCESS;
    }
    void Stop()
    {
        if (interrupt)
            IoDisconnectInterrupt(interrupt);
        if (doorbell)
            MmUnmapIoSpace(const_cast<ULONG*>(doorbell), 0x100);
        if (window)
            sim::RemoveMemoryWindow(window);
    }
    void Ring() { WRITE_REGISTER_ULONG(doorbell, 1); }

    static BOOLEAN Routine(PKINTERRUPT, PVOID context)
    {
        auto* self = static_cast<DoorbellBoard*>(context);
        self->routineThread = std::this_thread::get_id();
        self->routineCalls++;
        sim::SetInterruptLevel(kVector, false);
        KeInsertQueueDpc(&self->dpc, nullptr, nullptr);
        return TRUE;
    }
    static void Dpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<DoorbellBoard*>(context);
        self->dpcThread = std::this_thread::get_id();
        self->dpcCalls++;
    }
    static BOOLEAN RingSynchronized(PVOID context)
    {
        static_cast<DoorbellBoard*>(context)->Ring();
        return TRUE;
    }
};

enum class Writer {
    AtPassiveLevel,
    HoldingASpinLockFromApcLevel,   // the DPC waits until the lock is released
    InsideTheSynchronizedRoutine,   // holds the interrupt's own lock
};

struct DeliveryCase {
    const char* name;
    bool inThread;
    Writer writer;
    bool servedByTheWriter;   // routine and DPC on the writing thread
};

void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }

class InterruptDeliveryTest : public plat::kernel::testing::KernelTest,
                              public ::testing::WithParamInterface<DeliveryCase> {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        KernelConfig config;
        config.inThreadInterrupts = GetParam().inThread;
        Configure(config);
    }
    void TearDown() override
    {
        Configure(KernelConfig{});
        KernelTest::TearDown();
    }
};

INSTANTIATE_TEST_SUITE_P(
    Writers, InterruptDeliveryTest,
    ::testing::Values(DeliveryCase{"InterruptThreadByDefault", false, Writer::AtPassiveLevel, false},
                      DeliveryCase{"InThreadAtPassiveLevel", true, Writer::AtPassiveLevel, true},
                      DeliveryCase{"InThreadUnderASpinLock", true, Writer::HoldingASpinLockFromApcLevel, true},
                      DeliveryCase{"InThreadNotUnderTheInterruptLock", true, Writer::InsideTheSynchronizedRoutine,
                                   false}),
    plat::testing::CaseName());

TEST_P(InterruptDeliveryTest, RoutineAndItsDpcRunOnTheRightThread)
{
    const DeliveryCase& c = GetParam();
    DoorbellBoard board;
    ASSERT_TRUE(board.Start());
    switch (c.writer) {
    case Writer::AtPassiveLevel:
        board.Ring();
        break;
    case Writer::HoldingASpinLockFromApcLevel: {
        KIRQL passive;
        KeRaiseIrql(APC_LEVEL, &passive);
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL apc;
        KeAcquireSpinLock(&lock, &apc);
        board.Ring();
        EXPECT_EQ(board.routineCalls, 1) << "taken during the write";
        EXPECT_EQ(board.dpcCalls, 0) << "no DPC at DISPATCH_LEVEL";
        KeReleaseSpinLock(&lock, apc);
        EXPECT_EQ(board.dpcCalls, 1) << "the DPC ran as the lock was released";
        EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
        KeLowerIrql(passive);
        break;
    }
    case Writer::InsideTheSynchronizedRoutine:
        KeSynchronizeExecution(board.interrupt, &DoorbellBoard::RingSynchronized, &board);
        break;
    }
    if (c.servedByTheWriter) {
        EXPECT_EQ(board.routineCalls, 1) << "served before the write returned";
        EXPECT_EQ(board.dpcCalls, 1);
    }
    // The interrupt thread queues the DPC and runs it once its chain has
    // ended: idle comes after both.
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(board.routineCalls, 1);
    EXPECT_EQ(board.dpcCalls, 1);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    const std::thread::id writer = std::this_thread::get_id();
    EXPECT_EQ(board.routineThread.load() == writer, c.servedByTheWriter);
    EXPECT_EQ(board.dpcThread.load(), board.routineThread.load()) << "the DPC runs where the interrupt was taken";
    board.Stop();
}

} // namespace
} // namespace kerneltest
