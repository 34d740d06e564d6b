/*
 * Support for kernel-layer tests. CallDriver builds one device-control request for a named device,
 * sends it and waits for it to finish. SetUp and TearDown reset the kernel around each test, and
 * TearDown turns recorded unload problems into test failures unless the test asked to expect them.
 * Eventually and EventuallyMidWork both go through Look, which checks a condition against a
 * virtual-time deadline and a one-minute real-time guard.
 */
#include "Platform/Kernel/testing/KernelTest.h"

#include "Platform/Kernel/Kernel.h"

#include <gtest/gtest.h>

#include <chrono>

namespace plat::kernel::testing {

NTSTATUS CallDriver(std::u16string_view deviceName, ULONG code, const void* in, ULONG inLength, void* out,
                    ULONG outLength, ULONG_PTR* bytes, bool internal)
{
    const std::u16string text(deviceName);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text.c_str());
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    // On success `file` holds a reference that every later path, failure included, drops with
    // ObDereferenceObject. Nothing here drops a reference on `device`.
    NTSTATUS status = IoGetDeviceObjectPointer(&name, 0, &file, &device);
    if (!NT_SUCCESS(status))
        return status;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, const_cast<void*>(in), inLength, out, outLength,
                                             internal ? TRUE : FALSE, &event, &iosb);
    if (!irp) {
        ObDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The file object goes on the stack location the driver will read, so the driver sees the
    // request as arriving on this open file.
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    status = IoCallDriver(device, irp);
    // Only a pending request needs the event; in that case the final status comes from the status
    // block. Otherwise the returned status stands, but `bytes` is still read from the status
    // block.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    if (bytes)
        *bytes = iosb.Information;
    ObDereferenceObject(file);
    return status;
}

void KernelTest::SetUp()
{
    VirtualTimeTest::SetUp();
    // The kernel is reset both here and in TearDown. The reset in TearDown unloads what the test
    // loaded, so its leaks are recorded as unload problems before the check below reads them.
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

bool KernelTest::Eventually(const std::function<bool()>& condition, plat::clock::Ticks limit)
{
    return Look(condition, limit, true);
}

bool KernelTest::EventuallyMidWork(const std::function<bool()>& condition, plat::clock::Ticks limit)
{
    return Look(condition, limit, false);
}

bool KernelTest::Look(const std::function<bool()>& condition, plat::clock::Ticks limit, bool atRest)
{
    // There are two limits: `deadline` is in virtual time, taken from `limit`, and `guard` is one
    // minute of real time, which ends the loop even when virtual time stands still.
    const plat::clock::Ticks deadline = plat::clock::DeadlineAfter(limit);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        // With atRest false, `rested` is always true, so the loop then ends only through the
        // condition, the deadline or the guard.
        const bool rested = !atRest || plat::clock::WaitForRest(guard - std::chrono::steady_clock::now());
        if (!rested)
            ADD_FAILURE() << "the machine did not come to rest within a minute of real time; a case that keeps "
                             "it busy for ever looks with EventuallyMidWork";
        // The condition is checked even after the rest wait has failed, so a condition that
        // already holds still returns true.
        if (condition())
            return true;
        if (!rested || plat::clock::Now() >= deadline || std::chrono::steady_clock::now() >= guard)
            return false;
        // With the default limit of 120 s, the loop keeps checking after each move of virtual time
        // until virtual time passes 120 s beyond the start, or one real minute has passed.
        plat::clock::WaitForTimeToMove(deadline, std::chrono::milliseconds(1));
    }
}

} // namespace plat::kernel::testing
