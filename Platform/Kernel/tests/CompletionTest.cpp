// Completion as drivers use it between themselves: requests they build and
// free, completion routines that keep a request and finish it later, and the
// faults that stop the kernel.
#include "Platform/Kernel/tests/Helpers.h"

namespace kerneltest {
namespace {

PDEVICE_OBJECT g_lower = nullptr;
PIRP g_held = nullptr;
int g_completions = 0;

// Reads fill the buffer with its length; control requests are held until released.
NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_READ) {
        auto* data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        RtlFillMemory(data, stack->Parameters.Read.Length, static_cast<UCHAR>(stack->Parameters.Read.Length));
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = stack->Parameters.Read.Length;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        IoMarkIrpPending(irp);
        g_held = irp;
        return STATUS_PENDING;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

void LowerUnload(PDRIVER_OBJECT) { IoDeleteDevice(g_lower); }

NTSTATUS LowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto& routine : driver->MajorFunction)
        routine = &LowerDispatch;
    driver->DriverUnload = &LowerUnload;
    UNICODE_STRING name = Us(u"\\Device\\Lower");
    NTSTATUS status = IoCreateDevice(driver, 0, &name, 0x8000, 0, FALSE, &g_lower);
    if (NT_SUCCESS(status)) {
        g_lower->Flags |= DO_DIRECT_IO;
        g_lower->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return status;
}

class CompletionTest : public plat::kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        g_held = nullptr;
        g_completions = 0;
        ASSERT_EQ(LoadBuiltinDriver(u"Lower", &LowerEntry), STATUS_SUCCESS);
    }
};

struct Done {
    KEVENT event;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

// Frees what the asynchronous request carried and keeps it from the I/O manager.
NTSTATUS AsyncReadDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* done = static_cast<Done*>(context);
    done->status = irp->IoStatus.Status;
    done->information = irp->IoStatus.Information;
    for (PMDL mdl = irp->MdlAddress, next; mdl; mdl = next) {
        next = mdl->Next;
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    irp->MdlAddress = nullptr;
    IoFreeIrp(irp);
    KeSetEvent(&done->event, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(CompletionTest, AsynchronousReadWithAnMdlIsFreedByItsCompletionRoutine)
{
    UCHAR buffer[12] = {};
    LARGE_INTEGER offset{};
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildAsynchronousFsdRequest(IRP_MJ_READ, g_lower, buffer, sizeof(buffer), &offset, &iosb);
    ASSERT_TRUE(irp);
    ASSERT_TRUE(irp->MdlAddress) << "a direct-I/O device gets an MDL";
    Done done;
    KeInitializeEvent(&done.event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, &AsyncReadDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(g_lower, irp);
    KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(done.information, 12u);
    EXPECT_EQ(buffer[11], 12);
}

// Keeps the request, lets the caller finish it later with a second completion.
NTSTATUS Keep(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    g_completions++;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(CompletionTest, ARoutineKeepsTheRequestAndASecondCompletionFinishesIt)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x80002000, g_lower, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    IoSetCompletionRoutine(irp, &Keep, nullptr, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(g_lower, irp), STATUS_PENDING);
    ASSERT_EQ(g_held, irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 3;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(g_completions, 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0) << "the routine kept the request";
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
}

using CompletionDeathTest = CompletionTest;

TEST_F(CompletionDeathTest, CompletingARequestTwiceStopsTheKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto build = [] {
        static KEVENT event;
        static IO_STATUS_BLOCK iosb;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(0x80002000, g_lower, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
        IoCallDriver(g_lower, irp);
        return irp;
    };
    EXPECT_DEATH(
        {
            PIRP irp = build();
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        },
        "completed twice");
    EXPECT_DEATH(
        {
            PIRP irp = build();
            irp->IoStatus.Status = STATUS_PENDING;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        },
        "completed with STATUS_PENDING");
    EXPECT_DEATH(
        {
            PIRP irp = build();
            IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        },
        "cancel routine still set");
}

} // namespace
} // namespace kerneltest
