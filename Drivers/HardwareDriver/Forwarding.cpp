// The forwarding layer of boards in operation mode 1: the V5 board, Service
// and DpData devices of such a board are bound to the V6 driver's devices of
// the same board number (board device, and the Service, Event and Data
// devices of channel 0). Each binding lives from the V5 device's first open
// to its last close. This file holds the bindings, the board device's
// forwarding, the two threads that keep a V6 read and a V6 event wait
// outstanding, and the requests to the V6 devices (built here, completed in
// the V6 driver's context). The service path itself is ForwardingService.cpp.
//
// Completion routines run in whatever context the V6 driver completes in (a
// DPC at DISPATCH_LEVEL for queued reads and waits): they take spin locks at
// most; work that needs the channel mutex goes to a work item.
#include "Drivers/HardwareDriver/ForwardingPaths.h"
#include "Platform/Kernel/UnloadSafeCompletion.h"

namespace tavlon {
namespace {

// Opening the V5 Board, Service or DpData device goes through RistelCreate to a bind routine for
// that type. The bind routine counts opens in the device extension, and on the first open it opens
// the V6 device by name and allocates its nonpaged buffers; RistelClose undoes this on the last
// close. Board reads and controls pass the one-at-a-time BoardFree gate, go to the V6 board device
// as a control into BoardReadWrite, and are copied back and ended in BoardCompletion. A Service
// bind also opens the V6 Service and Event devices, allocates five buffers and a work item, and
// starts two threads and the periodic tick. Each thread sends only when woken, only when its state
// is FWD_IDLE and only while the channel is open, always through ChannelLock.
constexpr KPRIORITY kThreadPriority = 15;
// Value sent with IOCTL_KOLMA_SET_PENDING_READ to both V6 channel devices in ArmChannel.
constexpr ULONG kPendingReadValue = 100;

// Short accessor for the per-board forwarding state kept inside the controller extension.
ForwardingState& F(CtrlExt* c) { return c->Fwd; }

// \Device\RISTEL\Board<n>\Board, or \Device\RISTEL\Board<n>\Pb0\<device>.
NTSTATUS Bind(ULONG board, const WCHAR* device, bool channel, V6Binding* binding)
{
    // Room for 96 characters including the terminator; a name that does not fit makes the print
    // fail, and that status is returned with nothing opened.
    WCHAR name[96];
    // Channel devices get the extra Pb0 level. For example, board 2 with channel true gives the
    // directory, then the board name with 2 appended, then Pb0, then the device name.
    NTSTATUS status = channel ? RtlStringCbPrintfW(name, sizeof name, u"%ws\\%ws%u\\Pb0\\%ws", V6_DEVICE_DIRECTORY,
                                                   V6_NAME_BOARD, board, device)
                              : RtlStringCbPrintfW(name, sizeof name, u"%ws\\%ws%u\\%ws", V6_DEVICE_DIRECTORY,
                                                   V6_NAME_BOARD, board, device);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING unicode;
    RtlInitUnicodeString(&unicode, name);
    // Read and write access: the V5 side holds the V6 device's slots, and its
    // last close closes the V6 channel.
    return IoGetDeviceObjectPointer(&unicode, GENERIC_READ | GENERIC_WRITE, &binding->File, &binding->Device);
}

// Only the file object carries a reference from IoGetDeviceObjectPointer, so only it is
// dereferenced. Clearing Device afterwards makes later sends take their DeviceObject=NULL path,
// and a second Unbind does nothing.
void Unbind(V6Binding* binding)
{
    if (binding->File)
        ObDereferenceObject(binding->File);
    *binding = V6Binding{};
}

PUCHAR Allocate(ULONG size)
{
    // Nonpaged, because these buffers are used in completion routines at DISPATCH_LEVEL and
    // described by MDLs built for nonpaged pool in ServiceTransfer. They are zeroed so each
    // binding starts from cleared contents.
    auto* p = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, DRIVER_POOL_TAG));
    if (p)
        RtlZeroMemory(p, size);
    return p;
}

void Free(PUCHAR* buffer)
{
    // Takes the field's address so the field is nulled; freeing an unset or already freed buffer
    // does nothing, which the partial-failure cleanup relies on.
    if (*buffer)
        ExFreePoolWithTag(*buffer, DRIVER_POOL_TAG);
    *buffer = nullptr;
}

// ---- Requests to the V6 devices ----

NTSTATUS FreeRequest(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    // The request was allocated here with IoAllocateIrp and has no owning thread, so it is freed
    // here and the I/O manager is told to stop processing it.
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A buffered device control on a bound device: `buffer` is input and output.
// The completion runs in the V6 driver's context and may end the V5 request
// that this driver's unload waits for: `own` (a V5 device) keeps the driver
// loaded until the routine has returned.
PIRP BuildControl(PDEVICE_OBJECT own, const V6Binding& to, ULONG code, PVOID buffer, ULONG inLength, ULONG outLength,
                  PIO_COMPLETION_ROUTINE completion, PVOID context)
{
    // Sized for the target's stack only; the caller has no stack location of its own, so
    // parameters go into the next location, which the target sees as current.
    PIRP irp = IoAllocateIrp(to.Device->StackSize, FALSE);
    if (!irp)
        return nullptr;
    // `buffer` becomes the SystemBuffer directly, so it must stay valid until the completion has
    // run; the state fields ModeRequestValue and PendingReadValue exist for that reason instead of
    // stack locals.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outLength;
    next->FileObject = to.File;
    irp->AssociatedIrp.SystemBuffer = buffer;
    // IoSetCompletionRoutineEx can fail because it allocates; then the request was never sent and
    // is freed here. The routine is called on success, error and cancel. Without a caller routine
    // FreeRequest just frees the request.
    if (!NT_SUCCESS(
            IoSetCompletionRoutineEx(own, irp, completion ? completion : FreeRequest, context, TRUE, TRUE, TRUE))) {
        IoFreeIrp(irp);
        return nullptr;
    }
    return irp;
}

// ---- Board device ----

IO_COMPLETION_ROUTINE BoardCompletion;

NTSTATUS BoardIoControl(CtrlExt* c, ULONG code)
{
    ForwardingState& f = F(c);
    // Device is null between binds, because Unbind clears it.
    if (!f.Board.Device) {
        DbgPrint("Tavlon/Ristel/Board/BoardIoControl(): - leave - DeviceObject=NULL\n");
        return STATUS_DEVICE_NOT_READY;
    }
    // The V6 device writes into BoardReadWrite, not into the V5 buffer; BoardCompletion copies the
    // result across, so only FWD_BOARD_BUFFER_SIZE bytes are offered.
    PIRP irp = BuildControl(c->BoardDevice, f.Board, code, f.BoardReadWrite, 0, FWD_BOARD_BUFFER_SIZE, BoardCompletion, c);
    if (!irp) {
        DbgPrint("Tavlon/Ristel/Board/BoardIoControl(): - leave - can not allocate Irp");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return IoCallDriver(f.Board.Device, irp);
}

// Sends the board request for the V5 request kept as pending; the V5
// request ends in the completion, or here when nothing could be sent.
NTSTATUS ForwardBoardRequest(CtrlExt* c, PIRP v5, ULONG code)
{
    ForwardingState& f = F(c);
    // Stored before the send, since BoardCompletion can run before IoCallDriver returns and reads
    // it from here.
    f.PendingBoardRequest = v5;
    IoMarkIrpPending(v5);
    const NTSTATUS sent = BoardIoControl(c, code);
    // Only these two statuses mean no request went out and so no completion will run. Any status
    // from IoCallDriver means BoardCompletion will end the V5 request, so it is left alone here.
    if (sent == STATUS_DEVICE_NOT_READY || sent == STATUS_INSUFFICIENT_RESOURCES) {
        f.PendingBoardRequest = nullptr;
        InterlockedExchange(&f.BoardFree, 1u);
        CompleteRequest(v5, sent, 0);
    }
    // The V5 request was marked pending, so STATUS_PENDING is returned even when it was already
    // completed just above.
    return STATUS_PENDING;
}

NTSTATUS BoardCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* c = static_cast<CtrlExt*>(context);
    ForwardingState& f = F(c);
    const NTSTATUS v6Status = irp->IoStatus.Status;
    // Taken before IoFreeIrp, since the request cannot be read afterwards.
    const ULONG n = static_cast<ULONG>(irp->IoStatus.Information);
    IoFreeIrp(irp);
    PIRP v5 = f.PendingBoardRequest;
    f.PendingBoardRequest = nullptr;
    NTSTATUS status = v6Status;
    ULONG bytes = n;
    if (NT_SUCCESS(v6Status)) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(v5);
        const bool read = stack->MajorFunction == IRP_MJ_READ;
        PUCHAR out = read ? UserBuffer(v5) : static_cast<PUCHAR>(v5->AssociatedIrp.SystemBuffer);
        const ULONG room = read ? stack->Parameters.Read.Length : stack->Parameters.DeviceIoControl.OutputBufferLength;
        // For a device control the first input byte is the GET_DATA object id. Board info, like a
        // read, may be cut to the caller's room; other objects must fit whole.
        const bool boardInfo = !read && static_cast<const UCHAR*>(v5->AssociatedIrp.SystemBuffer)[0] == ID_BOARD_INFO;
        if (!out) {
            status = STATUS_INVALID_PARAMETER;
            bytes = 0;
        } else if (room < n && !read && !boardInfo) {
            status = STATUS_BUFFER_TOO_SMALL;
            bytes = 0;
        } else {
            bytes = n < room ? n : room;
            RtlCopyMemory(out, f.BoardReadWrite, bytes);
        }
    }
    // Nothing of the board is touched once the V5 request has ended: its
    // close may unload the driver.
    InterlockedExchange(&f.BoardFree, 1u);
    // BoardFree is reopened first, since CompleteRequest may lead to the close that unloads the
    // driver.
    CompleteRequest(v5, status, NT_SUCCESS(status) ? bytes : 0);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS BoardBind(CtrlExt* c, PDEVICE_EXTENSION e)
{
    ForwardingState& f = F(c);
    // Only the first open binds. A later open just counts, whatever the first open's result was,
    // since a failed bind takes its count back.
    if (e->OpenCount++ > 0)
        return STATUS_SUCCESS;
    NTSTATUS status = Bind(c->BoardNumber, V6_NAME_BOARD, false, &f.Board);
    if (!NT_SUCCESS(status)) {
        DbgPrint("Tavlon/Ristel/RistelBoardCreate() - leave - can not create board device");
        // Undoing the count lets the next open try the bind again.
        --e->OpenCount;
        return status;
    }
    f.BoardReadWrite = Allocate(FWD_BOARD_BUFFER_SIZE);
    if (!f.BoardReadWrite) {
        DbgPrint("Tavlon/Ristel/RistelBoardCreate() - leave - can allocate BoardReadWrite");
        // The binding is dropped too, so a failed open leaves neither a V6 reference nor a buffer.
        Unbind(&f.Board);
        --e->OpenCount;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void BoardUnbind(CtrlExt* c)
{
    Unbind(&F(c).Board);
    Free(&F(c).BoardReadWrite);
}

// ---- DpData device ----

NTSTATUS DataBind(CtrlExt* c, PDEVICE_EXTENSION e)
{
    // Same counting as BoardBind: a bind happens on the first open only, and the count is undone
    // on failure.
    if (e->OpenCount++ > 0)
        return STATUS_SUCCESS;
    NTSTATUS status = Bind(c->BoardNumber, V6_NAME_DATA, true, &F(c).Data);
    if (!NT_SUCCESS(status))
        --e->OpenCount;
    return status;
}

// ---- Service device ----

void StopThread(PKEVENT stop, PVOID* thread)
{
    // No thread was started, for example after a bind failure, so there is nothing to stop.
    if (!*thread)
        return;
    // The stop event is index 0 of the thread's wait, so it wins over a wake signalled at the same
    // time. Waiting on the thread object returns once the thread has terminated, so nothing it
    // uses is freed under it.
    KeSetEvent(stop, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(*thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(*thread);
    *thread = nullptr;
}

NTSTATUS StartThread(PKSTART_ROUTINE body, CtrlExt* c, PVOID* thread)
{
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, body, c);
    if (!NT_SUCCESS(status))
        return status;
    // The handle is closed but a referenced object pointer is kept, because StopThread waits on
    // the object.
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, thread, nullptr);
    ZwClose(handle);
    return status;
}

// Handles any point at which ServiceBindSteps stopped: each step checks whether its resource
// exists. The threads are stopped before the bindings and buffers they use are freed.
void ReleaseServiceBinding(CtrlExt* c)
{
    ForwardingState& f = F(c);
    StopThread(&f.ReadStop, &f.ReadThread);
    StopThread(&f.EventStop, &f.EventThread);
    if (f.ControlWork) {
        IoFreeWorkItem(f.ControlWork);
        f.ControlWork = nullptr;
    }
    Unbind(&f.Service);
    Unbind(&f.Event);
    for (PUCHAR* buffer : {&f.ServiceReadBuffer, &f.ServiceWriteBuffer, &f.LocalConfirmationBuffer,
                           &f.EventReadBuffer, &f.EventWriteBuffer})
        Free(buffer);
}

NTSTATUS ServiceBindSteps(CtrlExt* c)
{
    ForwardingState& f = F(c);
    // Marked closed first, so threads started below send nothing until the channel is opened
    // elsewhere and ArmChannel wakes them.
    InterlockedExchange(&f.ChannelState, ULONG{CHANNEL_CLOSED});
    NTSTATUS status = Bind(c->BoardNumber, V6_NAME_SERVICE, true, &f.Service);
    if (!NT_SUCCESS(status)) {
        DbgPrint("Tavlon/RistelServiceCreate() - leave - can not open service device Status=%x\n", status);
        return status;
    }
    status = Bind(c->BoardNumber, V6_NAME_EVENT, true, &f.Event);
    if (!NT_SUCCESS(status)) {
        DbgPrint("Tavlon/RistelServiceCreate() - leave - can not open event device Status=%x\n", status);
        return status;
    }
    struct Buffer {
        PUCHAR* at;
        ULONG size;
        const char* name;
    };
    for (const Buffer& b : {Buffer{&f.ServiceReadBuffer, FWD_SERVICE_READ_BUFFER_SIZE, "ServiceReadBuffer"},
                            Buffer{&f.ServiceWriteBuffer, FWD_SERVICE_WRITE_BUFFER_SIZE, "ServiceWriteBuffer"},
                            Buffer{&f.LocalConfirmationBuffer, FWD_LOCAL_CONFIRMATION_BUFFER_SIZE,
                                   "LocalConfirmationBuffer"},
                            Buffer{&f.EventReadBuffer, FWD_EVENT_READ_BUFFER_SIZE, "EventReadBuffer"},
                            Buffer{&f.EventWriteBuffer, FWD_EVENT_WRITE_BUFFER_SIZE, "EventWriteBuffer"}}) {
        *b.at = Allocate(b.size);
        // Returns at the first failed allocation; ServiceBind then releases whatever was already
        // set up.
        if (!*b.at) {
            DbgPrint("Tavlon/RistelServiceCreate() - leave - can not allocate %s\n", b.name);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // The event sizes are kept in state, since the event thread passes EventReadSize as the output
    // length of each wait.
    f.EventReadSize = FWD_EVENT_READ_BUFFER_SIZE;
    f.EventWriteSize = FWD_EVENT_WRITE_BUFFER_SIZE;
    f.ControlWork = IoAllocateWorkItem(c->ServiceDevice);
    if (!f.ControlWork)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Events are initialized just before the thread that waits on them starts, so a rebind after a
    // close starts with all of them unsignalled.
    KeInitializeEvent(&f.ReadWake, NotificationEvent, FALSE);
    KeInitializeEvent(&f.ReadStop, NotificationEvent, FALSE);
    status = StartThread(ServiceReadThread, c, &f.ReadThread);
    if (!NT_SUCCESS(status)) {
        DbgPrint("Tavlon/RistelServiceCreate() - leave - can not create ServiceReadThread\n");
        return status;
    }
    KeInitializeEvent(&f.EventWake, NotificationEvent, FALSE);
    KeInitializeEvent(&f.ModeRequest, NotificationEvent, FALSE);
    KeInitializeEvent(&f.EventStop, NotificationEvent, FALSE);
    status = StartThread(ServiceEventThread, c, &f.EventThread);
    if (!NT_SUCCESS(status)) {
        DbgPrint("Tavlon/RistelServiceCreate() - leave - can not create ServiceEventThread\n");
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ServiceBind(CtrlExt* c, PDEVICE_EXTENSION e)
{
    // Not the post-increment pattern of the other binds: here the count rises only after every
    // step has succeeded, so a failed open leaves it at zero.
    if (e->OpenCount > 0) {
        ++e->OpenCount;
        return STATUS_SUCCESS;
    }
    // The per-board state covers only the boards the V6 driver serves.
    if (c->BoardNumber >= V6_MAX_CHANNELS || !ConversionStateOf(c->BoardNumber)) {
        DbgPrint("Tavlon/RistelServiceCreate() - leave - board %u is not served by the V6 driver\n", c->BoardNumber);
        return IfErrorStatus(E_IF_NO_CNTRL_RES);
    }
    // Any failure is cleaned up in full by ReleaseServiceBinding, and the count stays zero so the
    // next open retries.
    const NTSTATUS status = ServiceBindSteps(c);
    if (!NT_SUCCESS(status)) {
        ReleaseServiceBinding(c);
        return status;
    }
    ForwardingState& f = F(c);
    // All flags are reset before the tick starts, since the tick and the threads read them.
    reset_conversion_state(c->BoardNumber);
    InterlockedExchange(&f.EventState, ULONG{FWD_IDLE});
    InterlockedExchange(&f.LocalConfirmationReady, 0u);
    InterlockedExchange(&f.ReadState, ULONG{FWD_IDLE});
    InterlockedExchange(&f.WriteHolds, 0u);
    InterlockedExchange(&f.WriteFree, 1u);
    InterlockedExchange(&f.FatalError, 0u);
    InterlockedExchange(&f.ServiceError, STATUS_SUCCESS);
    InterlockedExchange(&f.EventError, STATUS_SUCCESS);
    InterlockedExchange(&f.ReadRetry, 0u);
    InterlockedExchange(&f.EventRetry, 0u);
    // Set before the first timer is armed; ServiceUnbind clears it before cancelling.
    InterlockedExchange(&f.TickRunning, 1u);
    StartServiceTick(c);
    ++e->OpenCount;
    return STATUS_SUCCESS;
}

void ServiceUnbind(CtrlExt* c)
{
    ForwardingState& f = F(c);
    // The tick is stopped in this order: the flag, then the timer, then a queued DPC, then a flush
    // of DPCs already running. After that no tick touches the bindings released below.
    InterlockedExchange(&f.TickRunning, 0u);
    KeCancelTimer(&c->ServiceTimer);
    KeRemoveQueueDpc(&c->ServiceTimerDpc);
    KeFlushQueuedDpcs();
    reset_conversion_state(c->BoardNumber);
    InterlockedExchange(&f.ChannelState, ULONG{CHANNEL_CLOSED});
    ReleaseServiceBinding(c);
}

} // namespace

// ---- Requests to the service and event devices (the channel mutex is held while one is sent) ----

NTSTATUS SendToChannel(CtrlExt* c, const V6Binding& to, ULONG code, PVOID buffer, ULONG inLength, ULONG outLength,
                       PIO_COMPLETION_ROUTINE completion, const char* who, bool* sent)
{
    // `sent` is true only when the request reached IoCallDriver. When it is false no completion
    // will run, and the caller still owns whatever it meant to hand over.
    if (sent)
        *sent = false;
    if (!to.Device) {
        DbgPrint("Tavlon/Ristel/Service/%s(): - leave - DeviceObject=NULL\n\n", who);
        return STATUS_DEVICE_NOT_READY;
    }
    // Held through the IoCallDriver call, so requests to the two channel devices go out one at a
    // time. This needs the thread to be able to wait on a mutex, which completion routines cannot.
    ChannelLock lock(c);
    PIRP irp = BuildControl(c->ServiceDevice, to, code, buffer, inLength, outLength, completion, c);
    if (!irp) {
        DbgPrint("Tavlon/Ristel/Service/%s(): - leave - can not allocate Irp\n", who);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Marked before the call, since the completion may run before IoCallDriver returns. The event
    // thread skips sending while the state is not FWD_IDLE.
    if (code == IOCTL_KOLMA_WAIT_EVENT)
        InterlockedExchange(&F(c).EventState, ULONG{FWD_OUTSTANDING});
    if (sent)
        *sent = true;
    return IoCallDriver(to.Device, irp);
}

NTSTATUS EventIoControl(CtrlExt* c, ULONG code, PVOID buffer, ULONG inLength, ULONG outLength,
                        PIO_COMPLETION_ROUTINE completion, bool* sent)
{
    return SendToChannel(c, F(c).Event, code, buffer, inLength, outLength, completion, "EventIoControl", sent);
}

NTSTATUS ServiceIoControl(CtrlExt* c, ULONG code, PVOID buffer, ULONG inLength, ULONG outLength,
                          PIO_COMPLETION_ROUTINE completion, bool* sent)
{
    return SendToChannel(c, F(c).Service, code, buffer, inLength, outLength, completion, "ServiceIoControl", sent);
}

// Read or write on the V6 service device from one of the forwarding buffers.
NTSTATUS ServiceTransfer(CtrlExt* c, UCHAR major, PUCHAR buffer, ULONG length, PIO_COMPLETION_ROUTINE completion,
                         const char* who, bool* sent)
{
    ForwardingState& f = F(c);
    *sent = false;
    if (!f.Service.Device) {
        DbgPrint("Tavlon/Ristel/Service/%s() - leave - DeviceObject=NULL\n\n", who);
        return STATUS_DEVICE_NOT_READY;
    }
    ChannelLock lock(c);
    PIRP irp = IoAllocateIrp(f.Service.Device->StackSize, FALSE);
    if (!irp) {
        DbgPrint("Tavlon/Ristel/Service/%s() - leave - can not allocate Irp\n", who);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The MDL describes the forwarding buffer and is attached to the request; EndTransfer frees it
    // again.
    if (!IoAllocateMdl(buffer, length, FALSE, FALSE, irp)) {
        DbgPrint("Tavlon/Ristel/Service/%s() - leave - IoAllocateMdl failed\n", who);
        IoFreeIrp(irp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Valid only for nonpaged memory, which is why transfers take only buffers from Allocate.
    MmBuildMdlForNonPagedPool(irp->MdlAddress);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    if (major == IRP_MJ_READ)
        next->Parameters.Read.Length = length;
    else
        next->Parameters.Write.Length = length;
    next->FileObject = f.Service.File;
    if (!NT_SUCCESS(IoSetCompletionRoutineEx(c->ServiceDevice, irp, completion, c, TRUE, TRUE, TRUE))) {
        DbgPrint("Tavlon/Ristel/Service/%s() - leave - can not set the completion routine\n", who);
        // The request never went out, so its MDL and the request itself are freed here.
        IoFreeMdl(irp->MdlAddress);
        irp->MdlAddress = nullptr;
        IoFreeIrp(irp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A read is marked outstanding before it is sent, for the same reason as the event wait in
    // SendToChannel; it gates ServiceReadThread.
    if (major == IRP_MJ_READ)
        InterlockedExchange(&f.ReadState, ULONG{FWD_OUTSTANDING});
    *sent = true;
    return IoCallDriver(f.Service.Device, irp);
}

// Frees a read or write request of ServiceTransfer; gives its status and byte count.
NTSTATUS EndTransfer(PIRP irp, ULONG* bytes)
{
    // Status and count are read before the request is freed.
    const NTSTATUS status = irp->IoStatus.Status;
    *bytes = static_cast<ULONG>(irp->IoStatus.Information);
    if (irp->MdlAddress) {
        IoFreeMdl(irp->MdlAddress);
        irp->MdlAddress = nullptr;
    }
    IoFreeIrp(irp);
    return status;
}

void StartServiceTick(CtrlExt* c)
{
    LARGE_INTEGER due;
    // Negative means relative time in 100 ns units: -10 × 10,000 = -100,000, which is 10 ms from
    // now.
    due.QuadPart = -10 * 10'000;
    KeSetTimer(&c->ServiceTimer, due, &c->ServiceTimerDpc);
}

void ServiceReadThread(PVOID context)
{
    auto* c = static_cast<CtrlExt*>(context);
    ForwardingState& f = F(c);
    KeSetPriorityThread(KeGetCurrentThread(), kThreadPriority);
    // Index 0 is the stop event, so a stop signalled together with a wake ends the loop.
    PVOID objects[2] = {&f.ReadStop, &f.ReadWake};
    for (;;) {
        const NTSTATUS woke = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                                       nullptr);
        if (woke == STATUS_WAIT_0)
            break;
        // The wake is a notification event and stays signalled until reset. It is reset before the
        // checks, so a wake set after this point is not lost.
        KeResetEvent(&f.ReadWake);
        if (ReadULongAcquire(&f.ReadState) != FWD_IDLE || ReadULongAcquire(&f.ChannelState) != CHANNEL_OPEN)
            continue;
        ServiceReadFile(c);
    }
    // Left unsignalled before the thread ends.
    KeResetEvent(&f.ReadStop);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void ServiceEventThread(PVOID context)
{
    auto* c = static_cast<CtrlExt*>(context);
    ForwardingState& f = F(c);
    KeSetPriorityThread(KeGetCurrentThread(), kThreadPriority);
    PVOID objects[3] = {&f.EventStop, &f.EventWake, &f.ModeRequest};
    for (;;) {
        const NTSTATUS woke = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                                       nullptr);
        if (woke == STATUS_WAIT_0)
            break;
        // Index 2 is the mode request. It is handled before any event wait and leaves EventWake
        // set, so the next loop handles the wake.
        if (woke == STATUS_WAIT_0 + 2) {
            KeResetEvent(&f.ModeRequest);
            // The value goes into the state rather than a local, because the request uses it as
            // its SystemBuffer after this call returns.
            f.ModeRequestValue = 1;
            EventIoControl(c, IOCTL_KOLMA_SET_OPERATION_MODE, &f.ModeRequestValue, sizeof f.ModeRequestValue, 0,
                           nullptr);
            continue;
        }
        KeResetEvent(&f.EventWake);
        if (ReadULongAcquire(&f.EventState) != FWD_IDLE || ReadULongAcquire(&f.ChannelState) != CHANNEL_OPEN)
            continue;
        // Sent only if no wait is outstanding and the channel is open; SendToChannel marks the
        // wait outstanding before sending.
        EventIoControl(c, IOCTL_KOLMA_WAIT_EVENT, f.EventReadBuffer, 0, f.EventReadSize, EventWaitCompletion);
    }
    KeResetEvent(&f.EventStop);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Once the channel is open: pending reads on both devices, then the first
// read and event wait go out.
void ArmChannel(CtrlExt* c)
{
    // Both requests share this field as their SystemBuffer, and neither has a completion of its
    // own, so FreeRequest frees them.
    ForwardingState& f = F(c);
    f.PendingReadValue = kPendingReadValue;
    ServiceIoControl(c, IOCTL_KOLMA_SET_PENDING_READ, &f.PendingReadValue, sizeof f.PendingReadValue, 0, nullptr);
    EventIoControl(c, IOCTL_KOLMA_SET_PENDING_READ, &f.PendingReadValue, sizeof f.PendingReadValue, 0, nullptr);
    // Wakes both threads; each one re-checks its state and the channel before sending.
    KeSetEvent(&f.ReadWake, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&f.EventWake, IO_NO_INCREMENT, FALSE);
}

// ---- Entry points of the dispatch routines ----

void RistelInitBoard(CtrlExt* c)
{
    // Must run before any create on the board: the mutex backs ChannelLock, and zeroing the state
    // leaves every binding and buffer unset.
    KeInitializeMutex(&c->ChannelMutex, 0);
    c->Fwd = ForwardingState{};
}

NTSTATUS RistelCreate(CtrlExt* c, PDEVICE_EXTENSION e, PIRP)
{
    // Reopens the board gate when the board's count is zero.
    if (c->OpenCount == 0)
        InterlockedExchange(&F(c).BoardFree, 1u);
    switch (e->DeviceType) {
    case TYPE_BOARD: return BoardBind(c, e);
    case TYPE_SERVICE: return ServiceBind(c, e);
    case TYPE_DPDATA: return DataBind(c, e);
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

void RistelClose(CtrlExt* c, PDEVICE_EXTENSION e, PIRP)
{
    // A close with no open counted is ignored, so the count never wraps below zero. Only the last
    // close unbinds.
    if (e->OpenCount == 0 || --e->OpenCount > 0)
        return;
    switch (e->DeviceType) {
    case TYPE_BOARD: BoardUnbind(c); break;
    case TYPE_SERVICE: ServiceUnbind(c); break;
    case TYPE_DPDATA: Unbind(&F(c).Data); break;
    default: break;
    }
}

void RistelCleanup(CtrlExt* c, PDEVICE_EXTENSION, PFILE_OBJECT fileObject)
{
    // Passes STATUS_CANCELLED and the file object being cleaned up to RistelCancelWalk.
    RistelCancelWalk(c, STATUS_CANCELLED, fileObject);
}

void RistelResetFlags(CtrlExt* c)
{
    InterlockedExchange(&F(c).BoardFree, 1u);
    InterlockedExchange(&c->Started, 0u);
}

NTSTATUS RistelBoardRead(CtrlExt* c, PIRP irp)
{
    // The exchange takes the gate and tests it in one step: only the caller that finds 1 goes on.
    // The gate is reopened by BoardCompletion or by ForwardBoardRequest's failure path.
    if (InterlockedExchange(&F(c).BoardFree, 0u) == 0)
        return STATUS_DEVICE_BUSY;
    return ForwardBoardRequest(c, irp, IOCTL_KOLMA_GET_BOARD_INFO);
}

NTSTATUS RistelBoardDeviceControl(CtrlExt* c, PIRP irp)
{
    ForwardingState& f = F(c);
    if (InterlockedExchange(&f.BoardFree, 0u) == 0)
        return STATUS_DEVICE_BUSY;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KOLMA_GET_DATA: {
        const auto* request = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        // The request must be exactly one data_object_request, whose first byte is the object id.
        if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(data_object_request) || !request) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        const UCHAR id = request[0];
        // The forwarded cases return here without reopening the gate; their completion or their
        // failure path reopens it.
        if (id == ID_BOARD_INFO)
            return ForwardBoardRequest(c, irp, IOCTL_KOLMA_GET_BOARD_INFO);
        if (id == ID_SERIAL_NUMBER)
            return ForwardBoardRequest(c, irp, IOCTL_KOLMA_GET_SERIAL_NUMBER);
        if (id != ID_EXCEPTION_INFO) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < EXCEPTION_INFO_SIZE) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        auto* out = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        // info1 is copied as 4 bytes at offset 0 and info2 as 2 bytes at offset 4.
        RtlCopyMemory(out, &c->ExceptionInfo.info1, 4);
        RtlCopyMemory(out + 4, &c->ExceptionInfo.info2, 2);
        irp->IoStatus.Information = EXCEPTION_INFO_SIZE;
        status = STATUS_SUCCESS;
        break;
    }
    case IOCTL_KOLMA_GET_LINK_STATE: status = STATUS_SUCCESS; break;
    default: status = STATUS_INVALID_DEVICE_REQUEST; break;
    }
    // Requests answered here reopen the gate themselves, including rejected ones.
    InterlockedExchange(&f.BoardFree, 1u);
    return status;
}

} // namespace tavlon
