// Requests through the I/O manager to the test drivers: open rules, access
// checks, buffering methods, pending reads completed by a DPC after an
// interrupt, cancel, two-phase close, deletion through remove locks,
// requests to another driver and completion routines.
#include "Platform/Kernel/tests/Helpers.h"

#include "Platform/Base/Clock.h"

#include <thread>

namespace kerneltest {
namespace {

using namespace testdriver;

class IrpTest : public TestDriverFixture {};

TEST_F(IrpTest, GenericRightsReachTheDriverAsFileRightsAndOneReaderIsAdmitted)
{
    File reader;
    ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &reader), STATUS_SUCCESS);
    ULONG access = 0;
    ASSERT_EQ(Control(reader, IOCTL_TEST_GET_ACCESS, nullptr, 0, &access, sizeof(access)), STATUS_SUCCESS);
    EXPECT_EQ(access, FILE_GENERIC_READ);

    File second;
    EXPECT_EQ(Open(u"\\??\\testqueue", GENERIC_READ | GENERIC_WRITE, &second), STATUS_DEVICE_BUSY);
    File writer;
    ASSERT_EQ(Open(u"\\??\\TESTQUEUE", GENERIC_WRITE, &writer), STATUS_SUCCESS);
    ASSERT_EQ(Control(writer, IOCTL_TEST_GET_ACCESS, nullptr, 0, &access, sizeof(access)), STATUS_SUCCESS);
    EXPECT_EQ(access, FILE_GENERIC_WRITE);

    reader.Close();
    EXPECT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &second), STATUS_SUCCESS);
}

TEST_F(IrpTest, AccessIsCheckedBeforeTheDriverSeesTheRequest)
{
    File readOnly;
    File writeOnly;
    ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &readOnly), STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_WRITE, &writeOnly), STATUS_SUCCESS);
    char data[4] = {1, 2, 3, 4};
    char out[4] = {};
    ULONG_PTR n = 0;
    struct Case {
        const char* what;
        const File* file;
        UCHAR major;
        ULONG code;
        NTSTATUS expected;
    } cases[] = {
        {"write on a read handle", &readOnly, IRP_MJ_WRITE, 0, STATUS_ACCESS_DENIED},
        {"read on a write handle", &writeOnly, IRP_MJ_READ, 0, STATUS_ACCESS_DENIED},
        {"read-access code on a write handle", &writeOnly, IRP_MJ_DEVICE_CONTROL, IOCTL_TEST_ECHO, STATUS_ACCESS_DENIED},
        {"write-access code on a read handle", &readOnly, IRP_MJ_DEVICE_CONTROL, IOCTL_TEST_WRITE_ONLY,
         STATUS_ACCESS_DENIED},
        {"read-access code on a read handle", &readOnly, IRP_MJ_DEVICE_CONTROL, IOCTL_TEST_ECHO, STATUS_SUCCESS},
        {"write-access code on a write handle", &writeOnly, IRP_MJ_DEVICE_CONTROL, IOCTL_TEST_WRITE_ONLY,
         STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        NTSTATUS status;
        if (c.major == IRP_MJ_WRITE)
            status = io::Write(c.file->get(), data, sizeof(data), nullptr, {}, &n);
        else if (c.major == IRP_MJ_READ)
            status = io::Read(c.file->get(), out, 0, nullptr, {}, &n);
        else
            status = Control(*c.file, c.code, data, sizeof(data), out, sizeof(out), &n);
        EXPECT_EQ(status, c.expected) << c.what;
    }
}

TEST_F(IrpTest, BufferedOutputCopiesOnlyTheReportedBytes)
{
    File file;
    ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &file), STATUS_SUCCESS);
    const char in[3] = {'a', 'b', 'c'};
    char out[8];
    std::memset(out, 'x', sizeof(out));
    ULONG_PTR n = 0;
    ASSERT_EQ(Control(file, IOCTL_TEST_ECHO, in, sizeof(in), out, sizeof(out), &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::string(out, 8), "cbaxxxxx");

    // A driver that reports more than the output holds: the caller gets no more than its buffer.
    const ULONG request[2] = {static_cast<ULONG>(STATUS_SUCCESS), 64};
    ASSERT_EQ(Control(file, IOCTL_TEST_STATUS, request, sizeof(request), out, 4, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 4u);
}

TEST_F(IrpTest, DriverStatusesPassThroughWithTheirInformation)
{
    File file;
    ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &file), STATUS_SUCCESS);
    struct Case {
        ULONG status;
        ULONG information;
        ULONG_PTR expectedInformation;
    } cases[] = {
        {0xE0000103u, 5, 0},               // the driver's own code: an error, no bytes
        {0x00000102u, 6, 6},               // STATUS_TIMEOUT is a success with its bytes
        {0x80000011u, 0, 0},               // STATUS_DEVICE_BUSY
        {0xC0000010u, 0, 0},
    };
    for (const Case& c : cases) {
        const ULONG request[2] = {c.status, c.information};
        char out[8] = {};
        ULONG_PTR n = 99;
        EXPECT_EQ(static_cast<ULONG>(Control(file, IOCTL_TEST_STATUS, request, sizeof(request), out, sizeof(out), &n)),
                  c.status);
        EXPECT_EQ(n, c.expectedInformation) << std::hex << c.status;
    }
}

TEST_F(IrpTest, DirectAndNeitherMethodsReachTheCallersBuffers)
{
    File file;
    ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &file), STATUS_SUCCESS);
    const UCHAR fill = 0x5A;
    std::vector<UCHAR> out(37, 0);
    ULONG_PTR n = 0;
    ASSERT_EQ(Control(file, IOCTL_TEST_OUT_DIRECT, &fill, 1, out.data(), static_cast<ULONG>(out.size()), &n),
              STATUS_SUCCESS);
    EXPECT_EQ(n, out.size());
    EXPECT_EQ(std::count(out.begin(), out.end(), 0x5A), 37);

    // The driver's mapping of the MDL can fail.
    InjectFault(FaultRule{.api = "MmGetSystemAddressForMdlSafe"});
    EXPECT_EQ(Control(file, IOCTL_TEST_OUT_DIRECT, &fill, 1, out.data(), static_cast<ULONG>(out.size()), &n),
              STATUS_INSUFFICIENT_RESOURCES);

    const char in[5] = {'h', 'e', 'l', 'l', 'o'};
    char neither[5] = {};
    ASSERT_EQ(Control(file, IOCTL_TEST_NEITHER, in, sizeof(in), neither, sizeof(neither), &n), STATUS_SUCCESS);
    EXPECT_EQ(std::string(neither, 5), "hello");
}

TEST_F(IrpTest, PendingReadIsCompletedByTheDpcAfterTheBoardInterrupts)
{
    File file;
    ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ | GENERIC_WRITE, &file, false), STATUS_SUCCESS);
    char buffer[16] = {};
    Result read;
    ULONG_PTR n = 0;
    ASSERT_EQ(io::Read(file.get(), buffer, sizeof(buffer), nullptr, read.Sink(), &n), STATUS_PENDING);
    EXPECT_FALSE(read.Done());

    const uint64_t before = sim::InterruptDeliveries(kBoardVector);
    ASSERT_EQ(io::Write(file.get(), "payload", 7, nullptr, {}, &n), STATUS_SUCCESS);
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.information, 7u);
    EXPECT_EQ(std::string(buffer, 7), "payload");
    EXPECT_GT(sim::InterruptDeliveries(kBoardVector), before);
    EXPECT_FALSE(sim::InterruptLevel(kBoardVector)) << "the service routine acknowledged the board";
}

TEST_F(IrpTest, CancelCompletesThePendingReadOnceAndLeavesOtherThreadsAlone)
{
    File file;
    ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &file, false), STATUS_SUCCESS);
    char mine[4];
    char theirs[4];
    Result myRead;
    Result theirRead;
    ULONG_PTR n = 0;
    ASSERT_EQ(io::Read(file.get(), mine, sizeof(mine), nullptr, myRead.Sink(), &n), STATUS_PENDING);
    plat::clock::Thread([&] { io::Read(file.get(), theirs, sizeof(theirs), nullptr, theirRead.Sink(), &n); }).join();

    io::CancelThreadIo(file.get());
    ASSERT_TRUE(myRead.Wait());
    EXPECT_EQ(myRead.status, STATUS_CANCELLED);
    EXPECT_FALSE(theirRead.Done());

    io::CancelAllIo(file.get());
    ASSERT_TRUE(theirRead.Wait());
    EXPECT_EQ(theirRead.status, STATUS_CANCELLED);
    EXPECT_EQ(myRead.calls, 1);
}

TEST_F(IrpTest, LastHandleSendsCleanupWhileReadsPendAndCloseFollowsTheLastReference)
{
    PFILE_OBJECT raw = nullptr;
    ASSERT_EQ(io::OpenFile(u"\\??\\TestQueue", GENERIC_READ, 0, 0, &raw), STATUS_SUCCESS);
    char buffer[4];
    Result read;
    ULONG_PTR n = 0;
    ASSERT_EQ(io::Read(raw, buffer, sizeof(buffer), nullptr, read.Sink(), &n), STATUS_PENDING);
    ObReferenceObject(raw);   // someone else still holds the file object
    io::CloseHandle(raw);
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.status, STATUS_CANCELLED) << "the driver's cleanup cancelled the read";

    // The reader slot is released only by the close, which waits for the last reference.
    File other;
    EXPECT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &other), STATUS_DEVICE_BUSY);
    ObDereferenceObject(raw);
    EXPECT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &other), STATUS_SUCCESS);
}

TEST_F(IrpTest, DeletionWaitsForARequestInsideTheRoutineAndRefusesNewOnes)
{
    File queue;
    File control;
    ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &queue, false), STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\??\\TestControl", GENERIC_READ, &control, false), STATUS_SUCCESS);
    // Both requests wait inside their routines, in the threads that send them.
    Result hold;
    Result deletion;
    plat::clock::Thread holder([&] {
        ULONG_PTR n = 0;
        io::DeviceControl(queue.get(), IOCTL_TEST_HOLD, nullptr, 0, nullptr, 0, hold.Sink(), &n);
    });
    ULONG counts[2] = {};
    while (counts[1] == 0) {
        ASSERT_EQ(Control(queue, IOCTL_TEST_QUEUED, nullptr, 0, counts, sizeof(counts)), STATUS_SUCCESS);
        std::this_thread::yield();
    }
    plat::clock::Thread deleter([&] {
        ULONG_PTR n = 0;
        io::DeviceControl(control.get(), IOCTL_TEST_DELETE_QUEUE, nullptr, 0, nullptr, 0, deletion.Sink(), &n);
    });

    // Once deletion has begun, new requests are refused while the held one stays inside.
    NTSTATUS status = STATUS_SUCCESS;
    for (int i = 0; i < 100000 && status != STATUS_DELETE_PENDING; ++i) {
        status = Control(queue, IOCTL_TEST_QUEUED, nullptr, 0, counts, sizeof(counts));
        std::this_thread::yield();
    }
    EXPECT_EQ(status, STATUS_DELETE_PENDING);
    EXPECT_FALSE(hold.Done());
    EXPECT_FALSE(deletion.Done());

    board->Raise(kCauseHold);
    holder.join();
    deleter.join();
    ASSERT_TRUE(hold.Done());
    ASSERT_TRUE(deletion.Done());
    EXPECT_EQ(hold.status, STATUS_SUCCESS);
    EXPECT_EQ(deletion.status, STATUS_SUCCESS);
    EXPECT_FALSE(ObjectExists(kQueueDevice));
    File again;
    EXPECT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &again), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IrpTest, AsynchronousRequestToAnotherDriverEndsInAMoreProcessingCompletionRoutine)
{
    File file;
    ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &file, false), STATUS_SUCCESS);
    ULONG value = 7;
    ULONG out = 0;
    Result result;
    ULONG_PTR n = 0;
    ASSERT_EQ(io::DeviceControl(file.get(), IOCTL_TEST_FORWARD_ASYNC, &value, sizeof(value), &out, sizeof(out),
                                result.Sink(), &n),
              STATUS_PENDING);
    ASSERT_TRUE(result.Wait());
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(out, 7u + 0x2000);

    ASSERT_EQ(Control(file, IOCTL_TEST_FORWARD_SYNC, &value, sizeof(value), &out, sizeof(out), &n), STATUS_SUCCESS);
    EXPECT_EQ(out, 7u + 0x1000);
    EXPECT_TRUE(LogContains("TestLower: create access 0x3")) << LogText();
}

TEST_F(IrpTest, DeviceObjectPointerSendsCleanupAtOnceAndCloseAtTheLastDereference)
{
    UNICODE_STRING name = Us(kLowerDevice);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_TRUE(WaitForIdle()) << "the test driver's own arrival callback opens the device too";
    ClearLog();
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, GENERIC_READ, &file, &device), STATUS_SUCCESS);
    EXPECT_EQ(LogText(), "TestLower: create access 0x120089\nTestLower: cleanup\n");
    EXPECT_EQ(device->ReferenceCount, 1);
    ObDereferenceObject(file);
    EXPECT_TRUE(LogContains("TestLower: close\n"));
    EXPECT_EQ(device->ReferenceCount, 0);
}

TEST_F(IrpTest, AWaitOfTwentyFiveSecondsElapsesInVirtualTime)
{
    File file;
    ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &file), STATUS_SUCCESS);
    const ULONG ms = 25000;
    const auto realStart = std::chrono::steady_clock::now();
    const int64_t virtualStart = plat::clock::Now();
    EXPECT_EQ(Control(file, IOCTL_TEST_WAIT, &ms, sizeof(ms), nullptr, 0), STATUS_TIMEOUT);
    EXPECT_GE(plat::clock::Now() - virtualStart, plat::clock::Seconds(25));
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(10));
}

TEST_F(IrpTest, PlantedPoolLeakIsReportedWhenTheDriverUnloads)
{
    ExpectUnloadProblems();
    {
        File file;
        ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &file), STATUS_SUCCESS);
        ASSERT_EQ(Control(file, IOCTL_TEST_LEAK, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    }
    EXPECT_EQ(PoolUsageOfTag(PoolTag("VTXN")).allocations, 1u);
    ASSERT_EQ(UnloadDriver(u"TestDriver"), UnloadResult::Unloaded);
    const auto problems = UnloadProblems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("driver TestDriver: pool leak: tag 'VTXN' 24 bytes allocated in"), std::string::npos)
        << problems[0];
    EXPECT_NE(problems[0].find("QueueControl"), std::string::npos) << problems[0];
}

TEST_F(IrpTest, DriversCompiledFromTheSameSourcesKeepTheirOwnStateAndReloadFresh)
{
    EXPECT_TRUE(LogContains("TestDriver: DriverEntry \\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\TestDriver load 1"))
        << LogText();
    EXPECT_TRUE(LogContains("TestLower: DriverEntry \\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\TestLower load 1"));
    ASSERT_EQ(UnloadDriver(u"TestDriver"), UnloadResult::Unloaded);
    ClearLog();
    ASSERT_TRUE(LoadDriverOrFail(PB_TEST_DRIVER, u"TestDriver"));
    EXPECT_TRUE(LogContains("TestDriver: DriverEntry \\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\TestDriver load 1"))
        << LogText();
}

TEST_F(IrpTest, UnloadWithAnOpenDeviceWaitsForTheLastCloseAndRefusesNewOpens)
{
    File file;
    ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &file), STATUS_SUCCESS);
    EXPECT_EQ(UnloadDriver(u"TestDriver"), UnloadResult::Pending);
    EXPECT_EQ(QueryDriver(u"TestDriver"), DriverState::UnloadPending);
    File other;
    EXPECT_EQ(Open(u"\\??\\TestControl", GENERIC_READ, &other), STATUS_NO_SUCH_DEVICE);
    file.Close();
    EXPECT_EQ(QueryDriver(u"TestDriver"), DriverState::NotLoaded);
    EXPECT_TRUE(LogContains("TestDriver: unloaded"));
}

// The routine completes the last request of the driver's device and stays in
// the driver's code: the unload runs at the last close, but the module is
// released only once the routine has returned.
TEST_F(IrpTest, UnloadSafeCompletionKeepsTheModuleLoadedUntilTheRoutineReturns)
{
    KEVENT entered;
    KEVENT release;
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    File file;
    ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &file, false), STATUS_SUCCESS);
    const UnloadSafeForward events{&entered, &release};
    ULONG value = 0;
    Result result;
    ULONG_PTR information = 0;
    ASSERT_EQ(io::DeviceControl(file.get(), IOCTL_TEST_FORWARD_UNLOAD_SAFE, &events, sizeof events, &value,
                                sizeof value, result.Sink(), &information),
              STATUS_PENDING);
    KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, nullptr);
    ASSERT_TRUE(result.Wait());
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(value, 0x3000u);

    EXPECT_EQ(UnloadDriver(u"TestDriver"), UnloadResult::Pending);
    file.Close();
    EXPECT_EQ(QueryDriver(u"TestDriver"), DriverState::NotLoaded);
    EXPECT_TRUE(LogContains("TestDriver: unloaded"));
    EXPECT_EQ(LoadDriver(PB_TEST_DRIVER, u"TestDriver"), STATUS_IMAGE_ALREADY_LOADED);

    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(WaitForIdle());
    ClearLog();
    ASSERT_TRUE(LoadDriverOrFail(PB_TEST_DRIVER, u"TestDriver"));
    EXPECT_TRUE(LogContains("TestDriver: DriverEntry \\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\TestDriver load 1"))
        << LogText();
}

TEST_F(IrpTest, UnloadSafeCompletionWithoutMemoryFailsAndKeepsNoReference)
{
    InjectFault(FaultRule{.api = "IoSetCompletionRoutineEx"});
    KEVENT unused;
    KeInitializeEvent(&unused, NotificationEvent, FALSE);
    {
        File file;
        ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &file), STATUS_SUCCESS);
        const UnloadSafeForward events{&unused, &unused};
        ULONG value = 0;
        EXPECT_EQ(Control(file, IOCTL_TEST_FORWARD_UNLOAD_SAFE, &events, sizeof events, &value, sizeof value),
                  STATUS_INSUFFICIENT_RESOURCES);
    }
    ASSERT_EQ(UnloadDriver(u"TestDriver"), UnloadResult::Unloaded);
    // Nothing holds the queue device: the module went with the unload.
    ASSERT_TRUE(LoadDriverOrFail(PB_TEST_DRIVER, u"TestDriver"));
}

TEST_F(IrpTest, PnpReportsAnExistingInterfaceThenRemovalAndArrival)
{
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(LogCount("TestDriver: arrival of \\??\\ROOT#TestLower#0000#{6F1C2A10-3B4D-4E5F-8091-A2B3C4D5E6F7} "
                       "answers 0x1001"),
              1u)
        << LogText();
    File lowerControl;
    ASSERT_EQ(Open(u"\\??\\TestLower", GENERIC_WRITE, &lowerControl), STATUS_SUCCESS);
    const BOOLEAN off = FALSE;
    const BOOLEAN on = TRUE;
    ASSERT_EQ(Control(lowerControl, IOCTL_LOWER_SET_INTERFACE, &off, 1, nullptr, 0), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_TRUE(LogContains("TestDriver: removal of \\??\\ROOT#TestLower#0000#"));
    EXPECT_FALSE(ObjectExists(u"\\??\\ROOT#TestLower#0000#{6F1C2A10-3B4D-4E5F-8091-A2B3C4D5E6F7}"));
    ASSERT_EQ(Control(lowerControl, IOCTL_LOWER_SET_INTERFACE, &on, 1, nullptr, 0), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(LogCount("answers 0x1001"), 2u) << LogText();
}

// ---- Faults that stop the kernel ----
using IrpDeathTest = IrpTest;

TEST_F(IrpDeathTest, AMutexTakenInADpcStopsTheKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    File file;
    ASSERT_EQ(Open(u"\\??\\TestQueue", GENERIC_READ, &file), STATUS_SUCCESS);
    EXPECT_DEATH(
        {
            Control(file, IOCTL_TEST_MUTEX_IN_DPC, nullptr, 0, nullptr, 0);
            WaitForIdle();
        },
        "acquires a mutex at IRQL 2");
}

} // namespace
} // namespace kerneltest
