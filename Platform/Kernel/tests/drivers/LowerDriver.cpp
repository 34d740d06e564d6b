// The lower test driver: another driver's device that answers internal
// device controls (at once, later from a timer DPC or from a work item) and publishes a
// device interface the test driver watches.
#include "Platform/Kernel/Kernel.h"
#include "Platform/Kernel/tests/drivers/Shared.h"
#include "Platform/Kernel/tests/drivers/TestDriverInterface.h"

using namespace testdriver;

namespace {

struct LowerExtension {
    KSPIN_LOCK lock;
    PIRP pending;
    KTIMER timer;
    KDPC timerDpc;
    UNICODE_STRING interfaceLink;
};

PDEVICE_OBJECT g_lower = nullptr;

LowerExtension* Ext() { return static_cast<LowerExtension*>(g_lower->DeviceExtension); }

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

PIRP TakePending(LowerExtension* ext)
{
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    PIRP irp = ext->pending;
    if (irp && IoSetCancelRoutine(irp, nullptr) == nullptr)
        irp = nullptr;   // its cancel routine completes it
    else
        ext->pending = nullptr;
    KeReleaseSpinLock(&ext->lock, irql);
    return irp;
}

void CancelPending(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    LowerExtension* ext = Ext();
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    if (ext->pending == irp)
        ext->pending = nullptr;
    KeReleaseSpinLock(&ext->lock, irql);
    Complete(irp, STATUS_CANCELLED, 0);
}

void TimerDpc(PKDPC, PVOID, PVOID, PVOID)
{
    PIRP irp = TakePending(Ext());
    if (!irp)
        return;
    auto* value = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
    *value += 0x2000;
    Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
}

void CompletePassive(PDEVICE_OBJECT, PVOID context)
{
    auto* irp = static_cast<PIRP>(context);
    auto* work = static_cast<PIO_WORKITEM>(irp->Tail.Overlay.DriverContext[0]);
    *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) += 0x3000;
    IoFreeWorkItem(work);
    Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
}

NTSTATUS Internal(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG) ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG))
        return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    auto* value = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_LOWER_QUERY:
        *value += 0x1000;
        return Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
    case IOCTL_LOWER_PEND: {
        LowerExtension* ext = Ext();
        KIRQL irql;
        KeAcquireSpinLock(&ext->lock, &irql);
        if (ext->pending) {
            KeReleaseSpinLock(&ext->lock, irql);
            return Complete(irp, STATUS_DEVICE_BUSY, 0);
        }
        IoSetCancelRoutine(irp, &CancelPending);
        IoMarkIrpPending(irp);
        ext->pending = irp;
        KeReleaseSpinLock(&ext->lock, irql);
        LARGE_INTEGER due;
        due.QuadPart = -100000;   // 10 ms
        KeSetTimer(&ext->timer, due, &ext->timerDpc);
        return STATUS_PENDING;
    }
    case IOCTL_LOWER_PASSIVE: {
        PIO_WORKITEM work = IoAllocateWorkItem(g_lower);
        if (!work)
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        irp->Tail.Overlay.DriverContext[0] = work;
        IoMarkIrpPending(irp);
        IoQueueWorkItem(work, &CompletePassive, DelayedWorkQueue, irp);
        return STATUS_PENDING;
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS Control(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_LOWER_SET_INTERFACE ||
        stack->Parameters.DeviceIoControl.InputBufferLength < 1)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    const BOOLEAN enable = *static_cast<BOOLEAN*>(irp->AssociatedIrp.SystemBuffer);
    return Complete(irp, IoSetDeviceInterfaceState(&Ext()->interfaceLink, enable), 0);
}

NTSTATUS Create(PDEVICE_OBJECT, PIRP irp)
{
    DbgPrint("TestLower: create access 0x%x\n",
             IoGetCurrentIrpStackLocation(irp)->Parameters.Create.SecurityContext->DesiredAccess);
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Cleanup(PDEVICE_OBJECT, PIRP irp)
{
    DbgPrint("TestLower: cleanup\n");
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Close(PDEVICE_OBJECT, PIRP irp)
{
    DbgPrint("TestLower: close\n");
    return Complete(irp, STATUS_SUCCESS, 0);
}

void Unload(PDRIVER_OBJECT)
{
    LowerExtension* ext = Ext();
    KeCancelTimer(&ext->timer);
    KeFlushQueuedDpcs();
    IoSetDeviceInterfaceState(&ext->interfaceLink, FALSE);
    RtlFreeUnicodeString(&ext->interfaceLink);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kLowerLink);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(g_lower);
}

} // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    DbgPrint("%s: DriverEntry %wZ load %d\n", SharedDriverName(), registryPath, SharedLoadCount());
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kLowerDevice);
    NTSTATUS status = IoCreateDevice(driverObject, sizeof(LowerExtension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_lower);
    if (!NT_SUCCESS(status))
        return status;
    g_lower->Flags |= DO_BUFFERED_IO;
    LowerExtension* ext = Ext();
    KeInitializeSpinLock(&ext->lock);
    KeInitializeTimer(&ext->timer);
    KeInitializeDpc(&ext->timerDpc, &TimerDpc, nullptr);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kLowerLink);
    IoCreateSymbolicLink(&link, &name);
    GUID interfaceClass = kLowerInterface;
    status = IoRegisterDeviceInterface(g_lower, &interfaceClass, nullptr, &ext->interfaceLink);
    if (NT_SUCCESS(status))
        IoSetDeviceInterfaceState(&ext->interfaceLink, TRUE);
    driverObject->MajorFunction[IRP_MJ_CREATE] = &Create;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = &Cleanup;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = &Close;
    driverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &Internal;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &Control;
    driverObject->DriverUnload = &Unload;
    g_lower->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
