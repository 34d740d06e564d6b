// The kernel tests' driver. Its queue device keeps pending reads that a DPC
// completes when the simulated board interrupts, with a cancel routine and a
// remove lock held inside every routine; its control requests exercise
// buffering, statuses, requests to the lower driver and PnP notification.
#include "Platform/Kernel/Kernel.h"
#include "Platform/Kernel/UnloadSafeCompletion.h"
#include "Platform/Kernel/tests/drivers/Shared.h"
#include "Platform/Kernel/tests/drivers/TestDriverInterface.h"

using namespace testdriver;

namespace {

constexpr ULONG kTag = 0x4E585456;   // "VTXN" in memory

struct QueueExtension {
    IO_REMOVE_LOCK removeLock;
    KSPIN_LOCK queueLock;
    LIST_ENTRY reads;
    ULONG queued;
    volatile LONG holding;
    PFILE_OBJECT reader;
    PIRP heldOpen;
    PKINTERRUPT interrupt;
    volatile UCHAR* board;
    volatile LONG causes;
    KEVENT holdEvent;
    KEVENT neverSet;
    KDPC mutexDpc;
    KMUTEX mutex;
    PFILE_OBJECT lowerFile;
    PDEVICE_OBJECT lowerDevice;
    KMUTEX lowerLock;
};

PDEVICE_OBJECT g_queue = nullptr;
PDEVICE_OBJECT g_control = nullptr;
bool g_queueDeleted = false;
PVOID g_notification = nullptr;
// How long the next unload routine takes (ms).
volatile LONG g_unloadDelay = 0;

QueueExtension* Ext() { return static_cast<QueueExtension*>(g_queue->DeviceExtension); }

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

UNICODE_STRING Name(const char16_t* text)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

// ---- Pending reads ----
void CancelRead(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* ext = static_cast<QueueExtension*>(device->DeviceExtension);
    KIRQL irql;
    KeAcquireSpinLock(&ext->queueLock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    ext->queued--;
    KeReleaseSpinLock(&ext->queueLock, irql);
    Complete(irp, STATUS_CANCELLED, 0);
}

// Takes the oldest read whose cancel routine the driver still owns.
PIRP TakeRead(QueueExtension* ext, PFILE_OBJECT file)
{
    for (PLIST_ENTRY e = ext->reads.Flink; e != &ext->reads; e = e->Flink) {
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        if (file && IoGetCurrentIrpStackLocation(irp)->FileObject != file)
            continue;
        if (IoSetCancelRoutine(irp, nullptr) == nullptr)
            continue;   // being cancelled: the cancel routine takes it out and completes it
        RemoveEntryList(e);
        ext->queued--;
        return irp;
    }
    return nullptr;
}

void DeliverData(QueueExtension* ext)
{
    KeAcquireSpinLockAtDpcLevel(&ext->queueLock);
    PIRP irp = TakeRead(ext, nullptr);
    KeReleaseSpinLockFromDpcLevel(&ext->queueLock);
    if (!irp)
        return;
    ULONG available = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(ext->board + kDataLength));
    if (available > kDataSize)
        available = kDataSize;
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    const ULONG n = available < length ? available : length;
    READ_REGISTER_BUFFER_UCHAR(ext->board + kData, static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer), n);
    Complete(irp, STATUS_SUCCESS, n);
}

void BoardDpc(PKDPC, PDEVICE_OBJECT device, PIRP, PVOID)
{
    auto* ext = static_cast<QueueExtension*>(device->DeviceExtension);
    const LONG causes = InterlockedExchange(&ext->causes, 0);
    if (causes & kCauseHold)
        KeSetEvent(&ext->holdEvent, IO_NO_INCREMENT, FALSE);
    if (causes & kCauseData)
        DeliverData(ext);
}

BOOLEAN BoardIsr(PKINTERRUPT, PVOID context)
{
    auto* device = static_cast<PDEVICE_OBJECT>(context);
    auto* ext = static_cast<QueueExtension*>(device->DeviceExtension);
    const ULONG cause = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(ext->board + kCause));
    if (!cause)
        return FALSE;
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(ext->board + kAck), cause);
    InterlockedOr(&ext->causes, static_cast<LONG>(cause));
    IoRequestDpc(device, nullptr, nullptr);
    return TRUE;
}

void MutexDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* ext = static_cast<QueueExtension*>(context);
    KeWaitForSingleObject(&ext->mutex, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&ext->mutex, FALSE);
}

// ---- Requests to the lower driver ----
NTSTATUS BindLower(QueueExtension* ext)
{
    KeWaitForSingleObject(&ext->lowerLock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    if (!ext->lowerFile) {
        UNICODE_STRING name = Name(kLowerDevice);
        status = IoGetDeviceObjectPointer(&name, FILE_READ_DATA | FILE_WRITE_DATA, &ext->lowerFile, &ext->lowerDevice);
    }
    KeReleaseMutex(&ext->lowerLock, FALSE);
    return status;
}

struct ForwardContext {
    PIRP upper;
    ULONG* buffer;
};

NTSTATUS ForwardDone(PDEVICE_OBJECT, PIRP lower, PVOID context)
{
    auto* forward = static_cast<ForwardContext*>(context);
    PIRP upper = forward->upper;
    const NTSTATUS status = lower->IoStatus.Status;
    ULONG_PTR information = 0;
    if (NT_SUCCESS(status)) {
        *static_cast<ULONG*>(upper->AssociatedIrp.SystemBuffer) = *forward->buffer;
        information = sizeof(ULONG);
    }
    ExFreePoolWithTag(forward->buffer, kTag);
    ExFreePoolWithTag(forward, kTag);
    IoFreeIrp(lower);
    Complete(upper, status, information);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAsync(QueueExtension* ext, PIRP irp, ULONG value)
{
    NTSTATUS status = BindLower(ext);
    if (!NT_SUCCESS(status))
        return Complete(irp, status, 0);
    auto* forward = static_cast<ForwardContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ForwardContext), kTag));
    auto* buffer = static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ULONG), kTag));
    PIRP lower = IoAllocateIrp(ext->lowerDevice->StackSize, FALSE);
    if (!forward || !buffer || !lower) {
        if (forward)
            ExFreePoolWithTag(forward, kTag);
        if (buffer)
            ExFreePoolWithTag(buffer, kTag);
        if (lower)
            IoFreeIrp(lower);
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    *buffer = value;
    forward->upper = irp;
    forward->buffer = buffer;
    lower->AssociatedIrp.SystemBuffer = buffer;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(lower);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_LOWER_PEND;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(ULONG);
    next->Parameters.DeviceIoControl.OutputBufferLength = sizeof(ULONG);
    next->FileObject = ext->lowerFile;
    IoSetCompletionRoutine(lower, &ForwardDone, forward, TRUE, TRUE, TRUE);
    IoMarkIrpPending(irp);
    IoCallDriver(ext->lowerDevice, lower);
    return STATUS_PENDING;
}

struct UnloadSafeContext {
    PIRP upper;
    ULONG value;
    UnloadSafeForward events;
};

// Completes the request the driver's unload waits for, then stays in the
// driver's code until the test lets it return.
NTSTATUS UnloadSafeDone(PDEVICE_OBJECT, PIRP lower, PVOID context)
{
    auto* forward = static_cast<UnloadSafeContext*>(context);
    const UnloadSafeContext copy = *forward;
    const NTSTATUS status = lower->IoStatus.Status;
    ExFreePoolWithTag(forward, kTag);
    IoFreeIrp(lower);
    *static_cast<ULONG*>(copy.upper->AssociatedIrp.SystemBuffer) = copy.value;
    Complete(copy.upper, status, NT_SUCCESS(status) ? sizeof(ULONG) : 0);
    KeSetEvent(copy.events.entered, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(copy.events.release, Executive, KernelMode, FALSE, nullptr);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardUnloadSafe(QueueExtension* ext, PIRP irp, const UnloadSafeForward& events)
{
    NTSTATUS status = BindLower(ext);
    if (!NT_SUCCESS(status))
        return Complete(irp, status, 0);
    auto* forward =
        static_cast<UnloadSafeContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UnloadSafeContext), kTag));
    PIRP lower = IoAllocateIrp(ext->lowerDevice->StackSize, FALSE);
    if (!forward || !lower) {
        if (forward)
            ExFreePoolWithTag(forward, kTag);
        if (lower)
            IoFreeIrp(lower);
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    *forward = UnloadSafeContext{irp, 0, events};
    lower->AssociatedIrp.SystemBuffer = &forward->value;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(lower);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_LOWER_PASSIVE;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(ULONG);
    next->Parameters.DeviceIoControl.OutputBufferLength = sizeof(ULONG);
    next->FileObject = ext->lowerFile;
    status = IoSetCompletionRoutineEx(g_queue, lower, &UnloadSafeDone, forward, TRUE, TRUE, TRUE);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(forward, kTag);
        IoFreeIrp(lower);
        return Complete(irp, status, 0);
    }
    IoMarkIrpPending(irp);
    IoCallDriver(ext->lowerDevice, lower);
    return STATUS_PENDING;
}

NTSTATUS ForwardSync(QueueExtension* ext, ULONG value, ULONG* result)
{
    NTSTATUS status = BindLower(ext);
    if (!NT_SUCCESS(status))
        return status;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_LOWER_QUERY, ext->lowerDevice, &value, sizeof(value), result,
                                             sizeof(*result), TRUE, &event, &iosb);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->FileObject = ext->lowerFile;
    status = IoCallDriver(ext->lowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

// ---- PnP ----
NTSTATUS InterfaceChanged(PVOID notificationStructure, PVOID)
{
    auto* change = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(notificationStructure);
    if (change->Event == GUID_DEVICE_INTERFACE_REMOVAL) {
        DbgPrint("TestDriver: removal of %wZ\n", change->SymbolicLinkName);
        return STATUS_SUCCESS;
    }
    if (!(change->Event == GUID_DEVICE_INTERFACE_ARRIVAL))
        return STATUS_SUCCESS;
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(change->SymbolicLinkName, FILE_READ_DATA, &file, &device);
    if (!NT_SUCCESS(status)) {
        DbgPrint("TestDriver: arrival of %wZ cannot be opened Status=0x%x\n", change->SymbolicLinkName, status);
        return STATUS_SUCCESS;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    ULONG value = 1;
    ULONG answer = 0;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_LOWER_QUERY, device, &value, sizeof(value), &answer, sizeof(answer),
                                             TRUE, &event, &iosb);
    if (irp) {
        IoGetNextIrpStackLocation(irp)->FileObject = file;
        if (IoCallDriver(device, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    DbgPrint("TestDriver: arrival of %wZ answers 0x%x\n", change->SymbolicLinkName, answer);
    ObDereferenceObject(file);
    return STATUS_SUCCESS;
}

// ---- Dispatch ----
void CancelHeldOpen(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&Ext()->heldOpen), nullptr, irp);
    InterlockedDecrement(&Ext()->holding);
    Complete(irp, STATUS_CANCELLED, 0);
}

// An open that pends until it is cancelled (one at a time).
NTSTATUS HoldOpen(QueueExtension* ext, PIRP irp)
{
    if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&ext->heldOpen), irp, nullptr) !=
        nullptr)
        return Complete(irp, STATUS_DEVICE_BUSY, 0);
    InterlockedIncrement(&ext->holding);
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, &CancelHeldOpen);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ext->heldOpen), nullptr);
        InterlockedDecrement(&ext->holding);
        Complete(irp, STATUS_CANCELLED, 0);
    }
    return STATUS_PENDING;
}

NTSTATUS Create(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (device != g_queue)
        return Complete(irp, STATUS_SUCCESS, 0);
    QueueExtension* ext = Ext();
    UNICODE_STRING held = Name(kHeldOpenName);
    if (RtlEqualUnicodeString(&stack->FileObject->FileName, &held, TRUE))
        return HoldOpen(ext, irp);
    const ACCESS_MASK access = stack->Parameters.Create.SecurityContext->DesiredAccess;
    stack->FileObject->FsContext = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(access));
    if ((access & FILE_GENERIC_READ) == FILE_GENERIC_READ) {
        // One reader at a time, as the system's devices do.
        if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&ext->reader), stack->FileObject,
                                              nullptr) != nullptr)
            return Complete(irp, STATUS_DEVICE_BUSY, 0);
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Close(PDEVICE_OBJECT device, PIRP irp)
{
    if (device == g_queue) {
        PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&Ext()->reader), nullptr, file);
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Cleanup(PDEVICE_OBJECT device, PIRP irp)
{
    if (device != g_queue)
        return Complete(irp, STATUS_SUCCESS, 0);
    QueueExtension* ext = Ext();
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    LIST_ENTRY cancelled;
    InitializeListHead(&cancelled);
    KIRQL irql;
    KeAcquireSpinLock(&ext->queueLock, &irql);
    while (PIRP read = TakeRead(ext, file))
        InsertTailList(&cancelled, &read->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&ext->queueLock, irql);
    while (!IsListEmpty(&cancelled)) {
        PIRP read = CONTAINING_RECORD(RemoveHeadList(&cancelled), IRP, Tail.Overlay.ListEntry);
        Complete(read, STATUS_CANCELLED, 0);
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS QueueRead(QueueExtension* ext, PIRP irp)
{
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length == 0)
        return Complete(irp, STATUS_SUCCESS, 0);
    KIRQL irql;
    KeAcquireSpinLock(&ext->queueLock, &irql);
    IoSetCancelRoutine(irp, &CancelRead);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&ext->queueLock, irql);
        return Complete(irp, STATUS_CANCELLED, 0);
    }
    IoMarkIrpPending(irp);
    InsertTailList(&ext->reads, &irp->Tail.Overlay.ListEntry);
    ext->queued++;
    KeReleaseSpinLock(&ext->queueLock, irql);
    return STATUS_PENDING;
}

NTSTATUS QueueWrite(QueueExtension* ext, PIRP irp)
{
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    if (!ext->board)
        return Complete(irp, STATUS_DEVICE_NOT_READY, 0);
    if (length > kDataSize)
        length = kDataSize;
    WRITE_REGISTER_BUFFER_UCHAR(ext->board + kData, static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer), length);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(ext->board + kDoorbell), length);
    return Complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS QueueControl(QueueExtension* ext, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_TEST_HOLD:
        InterlockedIncrement(&ext->holding);
        KeWaitForSingleObject(&ext->holdEvent, Executive, KernelMode, FALSE, nullptr);
        InterlockedDecrement(&ext->holding);
        return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_TEST_SLOW_UNLOAD:
        if (in < sizeof(ULONG))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        InterlockedExchange(&g_unloadDelay, *reinterpret_cast<LONG*>(buffer));
        return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_TEST_ECHO: {
        if (out < in)
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        for (ULONG i = 0; i < in / 2; ++i) {
            const UCHAR c = buffer[i];
            buffer[i] = buffer[in - 1 - i];
            buffer[in - 1 - i] = c;
        }
        return Complete(irp, STATUS_SUCCESS, in);
    }
    case IOCTL_TEST_WRITE_ONLY:
        return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_TEST_STATUS: {
        if (in < 2 * sizeof(ULONG))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        ULONG values[2];
        RtlCopyMemory(values, buffer, sizeof(values));
        return Complete(irp, static_cast<NTSTATUS>(values[0]), values[1]);
    }
    case IOCTL_TEST_PENDING_DONE: {
        if (in < 2 * sizeof(ULONG))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        ULONG values[2];
        RtlCopyMemory(values, buffer, sizeof(values));
        IoMarkIrpPending(irp);
        Complete(irp, static_cast<NTSTATUS>(values[0]), values[1]);
        return STATUS_PENDING;
    }
    case IOCTL_TEST_OUT_DIRECT: {
        if (in < 1 || !irp->MdlAddress)
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        auto* target = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        if (!target)
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        RtlFillMemory(target, MmGetMdlByteCount(irp->MdlAddress), buffer[0]);
        return Complete(irp, STATUS_SUCCESS, MmGetMdlByteCount(irp->MdlAddress));
    }
    case IOCTL_TEST_NEITHER: {
        const ULONG n = in < out ? in : out;
        RtlCopyMemory(irp->UserBuffer, stack->Parameters.DeviceIoControl.Type3InputBuffer, n);
        return Complete(irp, STATUS_SUCCESS, n);
    }
    case IOCTL_TEST_FORWARD_ASYNC:
        if (in < sizeof(ULONG) || out < sizeof(ULONG))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        return ForwardAsync(ext, irp, *reinterpret_cast<ULONG*>(buffer));
    case IOCTL_TEST_FORWARD_UNLOAD_SAFE:
        if (in < sizeof(UnloadSafeForward) || out < sizeof(ULONG))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        return ForwardUnloadSafe(ext, irp, *reinterpret_cast<UnloadSafeForward*>(buffer));
    case IOCTL_TEST_FORWARD_SYNC: {
        if (in < sizeof(ULONG) || out < sizeof(ULONG))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        ULONG result = 0;
        const NTSTATUS status = ForwardSync(ext, *reinterpret_cast<ULONG*>(buffer), &result);
        *reinterpret_cast<ULONG*>(buffer) = result;
        return Complete(irp, status, NT_SUCCESS(status) ? sizeof(ULONG) : 0);
    }
    case IOCTL_TEST_MUTEX_IN_DPC:
        KeInsertQueueDpc(&ext->mutexDpc, nullptr, nullptr);
        return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_TEST_LEAK:
        ExAllocatePoolWithTag(NonPagedPool, 24, kTag);
        return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_TEST_WAIT: {
        if (in < sizeof(ULONG))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        LARGE_INTEGER timeout;
        timeout.QuadPart = -static_cast<LONGLONG>(*reinterpret_cast<ULONG*>(buffer)) * 10000;
        const NTSTATUS status = KeWaitForSingleObject(&ext->neverSet, Executive, KernelMode, FALSE, &timeout);
        return Complete(irp, status, 0);
    }
    case IOCTL_TEST_GET_ACCESS:
        if (out < sizeof(ULONG))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        *reinterpret_cast<ULONG*>(buffer) = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(stack->FileObject->FsContext));
        return Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
    case IOCTL_TEST_QUEUED: {
        if (out < 2 * sizeof(ULONG))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        KIRQL irql;
        KeAcquireSpinLock(&ext->queueLock, &irql);
        const ULONG counts[2] = {ext->queued, static_cast<ULONG>(InterlockedOr(&ext->holding, 0))};
        KeReleaseSpinLock(&ext->queueLock, irql);
        RtlCopyMemory(buffer, counts, sizeof(counts));
        return Complete(irp, STATUS_SUCCESS, sizeof(counts));
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Read, write and device control hold the queue device's remove lock while inside.
NTSTATUS QueueRequest(PDEVICE_OBJECT device, PIRP irp)
{
    QueueExtension* ext = Ext();
    NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
    if (!NT_SUCCESS(status))
        return Complete(irp, status, 0);
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_READ:
        status = QueueRead(ext, irp);
        break;
    case IRP_MJ_WRITE:
        status = QueueWrite(ext, irp);
        break;
    default:
        status = QueueControl(ext, irp);
        break;
    }
    IoReleaseRemoveLock(&ext->removeLock, irp);
    return status;
}

void DeleteQueueDevice()
{
    QueueExtension* ext = Ext();
    LIST_ENTRY cancelled;
    InitializeListHead(&cancelled);
    KIRQL irql;
    KeAcquireSpinLock(&ext->queueLock, &irql);
    while (PIRP read = TakeRead(ext, nullptr))
        InsertTailList(&cancelled, &read->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&ext->queueLock, irql);
    while (!IsListEmpty(&cancelled))
        Complete(CONTAINING_RECORD(RemoveHeadList(&cancelled), IRP, Tail.Overlay.ListEntry), STATUS_CANCELLED, 0);
    if (ext->interrupt)
        IoDisconnectInterrupt(ext->interrupt);
    ext->interrupt = nullptr;
    if (ext->board)
        MmUnmapIoSpace(const_cast<UCHAR*>(ext->board), kBoardSize);
    ext->board = nullptr;
    if (ext->lowerFile)
        ObDereferenceObject(ext->lowerFile);
    ext->lowerFile = nullptr;
    UNICODE_STRING link = Name(kQueueLink);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(g_queue);
    g_queueDeleted = true;
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    if (device == g_queue)
        return QueueRequest(device, irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_TEST_DELETE_QUEUE) {
        if (g_queueDeleted)
            return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
        QueueExtension* ext = Ext();
        NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
        if (!NT_SUCCESS(status))
            return Complete(irp, status, 0);
        IoReleaseRemoveLockAndWait(&ext->removeLock, irp);
        DeleteQueueDevice();
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

void Unload(PDRIVER_OBJECT)
{
    // A slow unload, as one that polls its hardware: 100 ms at a time.
    for (LONG left = InterlockedExchange(&g_unloadDelay, 0); left > 0; left -= 100) {
        LARGE_INTEGER interval;
        interval.QuadPart = -100 * 10'000;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    if (g_notification)
        IoUnregisterPlugPlayNotification(g_notification);
    if (!g_queueDeleted)
        DeleteQueueDevice();
    UNICODE_STRING link = Name(kControlLink);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(g_control);
    DbgPrint("%s: unloaded\n", SharedDriverName());
}

NTSTATUS CreateQueueDevice(PDRIVER_OBJECT driver)
{
    UNICODE_STRING name = Name(kQueueDevice);
    NTSTATUS status = IoCreateDevice(driver, sizeof(QueueExtension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_queue);
    if (!NT_SUCCESS(status))
        return status;
    g_queue->Flags |= DO_BUFFERED_IO;
    QueueExtension* ext = Ext();
    IoInitializeRemoveLock(&ext->removeLock, kTag, 0, 0);
    KeInitializeSpinLock(&ext->queueLock);
    InitializeListHead(&ext->reads);
    KeInitializeEvent(&ext->holdEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&ext->neverSet, NotificationEvent, FALSE);
    KeInitializeMutex(&ext->mutex, 0);
    KeInitializeMutex(&ext->lowerLock, 0);
    KeInitializeDpc(&ext->mutexDpc, &MutexDpc, ext);
    IoInitializeDpcRequest(g_queue, &BoardDpc);
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = static_cast<LONGLONG>(kBoardPhysical);
    ext->board = static_cast<volatile UCHAR*>(MmMapIoSpace(physical, kBoardSize, MmNonCached));
    if (ext->board) {
        status = IoConnectInterrupt(&ext->interrupt, &BoardIsr, g_queue, nullptr, kBoardVector, 5, 5, LevelSensitive,
                                    TRUE, 1, FALSE);
        if (!NT_SUCCESS(status))
            DbgPrint("TestDriver: IoConnectInterrupt failed Status=0x%x\n", status);
    }
    UNICODE_STRING link = Name(kQueueLink);
    IoCreateSymbolicLink(&link, &name);
    g_queue->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    DbgPrint("%s: DriverEntry %wZ load %d\n", SharedDriverName(), registryPath, SharedLoadCount());
    g_queueDeleted = false;
    NTSTATUS status = CreateQueueDevice(driverObject);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name = Name(kControlDevice);
    status = IoCreateDevice(driverObject, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_control);
    if (!NT_SUCCESS(status)) {
        DeleteQueueDevice();
        return status;
    }
    UNICODE_STRING link = Name(kControlLink);
    IoCreateSymbolicLink(&link, &name);
    g_control->Flags &= ~DO_DEVICE_INITIALIZING;
    driverObject->MajorFunction[IRP_MJ_CREATE] = &Create;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = &Close;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = &Cleanup;
    driverObject->MajorFunction[IRP_MJ_READ] = &Dispatch;
    driverObject->MajorFunction[IRP_MJ_WRITE] = &Dispatch;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &Dispatch;
    driverObject->DriverUnload = &Unload;
    GUID interfaceClass = kLowerInterface;
    IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                   PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES, &interfaceClass,
                                   driverObject, &InterfaceChanged, nullptr, &g_notification);
    return STATUS_SUCCESS;
}
