// File objects: opening a device (the create request), the two-phase close
// (cleanup at the last handle, close at the last reference), user-mode
// requests with the I/O manager's access checks and buffering, and cancel.
#include "Platform/Kernel/src/Internal.h"

#include <algorithm>
#include <optional>

namespace plat::kernel::detail {

// Per-open state hung on the file object header's priv pointer. CheckAccess tests granted.
// synchronous makes requests wait on file->Lock and track CurrentByteOffset. createFailed keeps
// DestroyFile from sending a close. fileName owns the characters that file->FileName.Buffer points
// to, so it must outlive the file object.
struct FileInfo {
    ACCESS_MASK granted = 0;
    bool synchronous = false;
    bool createFailed = false;
    KPROCESSOR_MODE mode = UserMode;
    std::u16string fileName;
    std::mutex mutex;
    // User requests started by StartRequest on this file, guarded by mutex. ForgetPendingRequest
    // removes them, and PinPending reads them for cancel. Create, cleanup and close requests are
    // never added.
    std::vector<PIRP> pending;
};

namespace {

// Fills system buffers that the driver may write to, so bytes it leaves untouched hold a fixed
// pattern rather than whatever the allocation held.
constexpr UCHAR kPoison = 0xCD;

// The requests that threads wait for in a call (an open's create request, a
// request on a synchronous file object), by the waiting thread, so that
// another thread can cancel them as CancelSynchronousIo does. An entry holds
// a pin on its request.
std::mutex g_waitingLock;
// Keyed by thread token. An entry is found by thread and removed by matching both thread and
// request.
std::multimap<uintptr_t, PIRP> g_waiting;

// Registers a request as waited on by the current thread for the object's lifetime. The destructor
// erases the entry under g_waitingLock before unpinning. CancelSynchronousRequests pins under that
// same lock, so it can never pick up a request whose pin is already gone.
class WaitingCall {
public:
    explicit WaitingCall(PIRP irp) : irp_(irp), thread_(CurrentThreadToken())
    {
        PinIrp(irp_);
        std::lock_guard<std::mutex> guard(g_waitingLock);
        g_waiting.emplace(thread_, irp_);
    }
    ~WaitingCall()
    {
        {
            std::lock_guard<std::mutex> guard(g_waitingLock);
            auto [first, last] = g_waiting.equal_range(thread_);
            // Erases only the first entry for this request; the break also avoids using the
            // iterator that erase invalidated.
            for (auto it = first; it != last; ++it) {
                if (it->second == irp_) {
                    g_waiting.erase(it);
                    break;
                }
            }
        }
        UnpinIrp(irp_);
    }
    WaitingCall(const WaitingCall&) = delete;
    WaitingCall& operator=(const WaitingCall&) = delete;

private:
    PIRP irp_;
    uintptr_t thread_;
};

// Builds a request for one file, sized for the device's stack. The requestor mode comes from the
// open: UserMode for OpenFile, KernelMode for ZwCreateFile and IoGetDeviceObjectPointer. The
// thread token stored here is what PinPending compares when only the calling thread's requests are
// cancelled. Parameters go in the next stack location, the one the driver sees as current.
PIRP NewFileRequest(PFILE_OBJECT file, UCHAR major, IrpKind kind)
{
    FileInfo* info = FileInfoOf(file);
    PIRP irp = AllocateIrp(file->DeviceObject->StackSize, kind);
    irp->RequestorMode = info->mode;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Tail.Overlay.Thread = CurrentThreadObject();
    PrivateOf(irp, "request")->thread = CurrentThreadToken();
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->FileObject = file;
    return irp;
}

// Destroy callback given to AllocateObject, run when the file object's last reference goes. A
// close is sent only when the create succeeded. The device reference taken in OpenDeviceObject is
// dropped after the close, and info is freed last because FileName still points into it while the
// driver handles the close.
void DestroyFile(ObjectHeader* h)
{
    auto* file = BodyOf<FILE_OBJECT>(h);
    auto* info = static_cast<FileInfo*>(h->priv);
    PDEVICE_OBJECT device = file->DeviceObject;
    if (!info->createFailed)
        SendAndWait(device, NewFileRequest(file, IRP_MJ_CLOSE, IrpKind::Internal));
    DeviceOpenClosed(device);
    DereferenceHeader(HeaderOf(device, "file's device"));
    delete info;
}

// Allocates exactly length bytes and copies them. Every caller in this file passes a non-zero
// length.
void* CopyOf(const void* data, ULONG length)
{
    void* copy = KernelAllocate(length);
    std::memcpy(copy, data, length);
    return copy;
}

// The I/O manager's buffering of a read or write by the device's flags.
void SetUpTransfer(PIRP irp, IrpPrivate* p, PDEVICE_OBJECT device, bool read, void* buffer, ULONG length)
{
    // Buffered and direct transfers of zero bytes get no system buffer and no MDL. Only the
    // neither-mode path passes the caller's pointer through unchanged.
    if (device->Flags & DO_BUFFERED_IO) {
        if (!length)
            return;
        if (read) {
            p->systemBuffer = KernelAllocate(length);
            std::memset(p->systemBuffer, kPoison, length);
            // A read's result sits in the system buffer; copyTarget and copyLength record where
            // and how much to copy back to the caller.
            p->copyTarget = buffer;
            p->copyLength = length;
        } else {
            p->systemBuffer = CopyOf(buffer, length);
        }
        irp->AssociatedIrp.SystemBuffer = p->systemBuffer;
    } else if (device->Flags & DO_DIRECT_IO) {
        if (!length)
            return;
        // Direct transfers describe a kernel copy (the shadow) rather than the caller's memory.
        // shadowBack is set only for reads, whose bytes must be copied back to shadowTarget.
        p->shadow = CopyOf(buffer, length);
        p->shadowLength = length;
        p->shadowTarget = buffer;
        p->shadowBack = read;
        PMDL mdl = MakeMdl(p->shadow, length);
        // A read lets the device write into the pages, hence IoWriteAccess; a write only reads
        // them.
        MmProbeAndLockPages(mdl, UserMode, read ? IoWriteAccess : IoReadAccess);
        irp->MdlAddress = mdl;
        p->ownedMdl = mdl;
    } else {
        irp->UserBuffer = buffer;
    }
}

// The buffering of a device control by the method in its code.
void SetUpControl(PIRP irp, IrpPrivate* p, ULONG code, const void* input, ULONG inputLength, void* output,
                  ULONG outputLength)
{
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    // UserBuffer is set to the output pointer for every method, not only for METHOD_NEITHER.
    irp->UserBuffer = output;
    switch (CtlCodeMethod(code)) {
    case METHOD_BUFFERED: {
        // One buffer serves both directions. For example, input 8 and output 32 give a 32-byte
        // buffer: the first 8 bytes hold the input, the other 24 the poison, and up to 32 bytes
        // are copied back to output.
        const ULONG length = std::max(inputLength, outputLength);
        if (!length)
            return;
        p->systemBuffer = KernelAllocate(length);
        std::memset(p->systemBuffer, kPoison, length);
        if (inputLength)
            std::memcpy(p->systemBuffer, input, inputLength);
        irp->AssociatedIrp.SystemBuffer = p->systemBuffer;
        p->copyTarget = output;
        p->copyLength = outputLength;
        return;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (inputLength) {
            p->systemBuffer = CopyOf(input, inputLength);
            irp->AssociatedIrp.SystemBuffer = p->systemBuffer;
        }
        if (outputLength) {
            p->shadow = CopyOf(output, outputLength);
            p->shadowLength = outputLength;
            p->shadowTarget = output;
            // Both direct methods copy the output shadow back, and both probe for modify access.
            p->shadowBack = true;
            PMDL mdl = MakeMdl(p->shadow, outputLength);
            MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
            irp->MdlAddress = mdl;
            p->ownedMdl = mdl;
        }
        return;
    default:
        // Any other method passes the caller's input pointer straight to the driver.
        stack->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
        return;
    }
}

// Reads need FILE_READ_DATA and writes FILE_WRITE_DATA. A device control needs whichever of these
// its code's access bits ask for, so a FILE_ANY_ACCESS code passes on any open. For example, a
// code with FILE_READ_ACCESS|FILE_WRITE_ACCESS on a file granted only FILE_READ_DATA gives
// STATUS_ACCESS_DENIED.
NTSTATUS CheckAccess(FileInfo* info, UCHAR major, ULONG code)
{
    const ACCESS_MASK granted = info->granted;
    bool needRead = false;
    bool needWrite = false;
    if (major == IRP_MJ_READ)
        needRead = true;
    else if (major == IRP_MJ_WRITE)
        needWrite = true;
    else {
        needRead = (CtlCodeAccess(code) & FILE_READ_ACCESS) != 0;
        needWrite = (CtlCodeAccess(code) & FILE_WRITE_ACCESS) != 0;
    }
    if ((needRead && !(granted & FILE_READ_DATA)) || (needWrite && !(granted & FILE_WRITE_DATA)))
        return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

// code is read only for device controls, and offset and key only for reads and writes. A null
// offset means the current position on synchronous files and zero otherwise.
struct Transfer {
    UCHAR major;
    ULONG code;
    const void* input;
    ULONG inputLength;
    void* output;
    ULONG outputLength;
    const LARGE_INTEGER* offset;
    ULONG key = 0;
};

// A request refused before it reached the driver still ends through its sink.
NTSTATUS Refuse(const io::RequestSink& sink, NTSTATUS status)
{
    // The sink may have no completion routine; the caller then learns the status only from the
    // return value.
    if (sink.complete)
        sink.complete(sink.context, status, 0);
    return status;
}

// The refusals run in a fixed order (access, a null buffer with a non-zero length, cleanup already
// done) and all come before the wait for file->Lock, so a refused call never blocks. On a
// synchronous file the Lock is held from before the request is built until after the offset
// update. Requests on one such file therefore run one at a time, and each starts at the offset the
// previous one left.
NTSTATUS StartRequest(PFILE_OBJECT file, const Transfer& t, const io::RequestSink& sink, ULONG_PTR* information)
{
    // Zeroed first so that refusals and pending requests report zero bytes.
    if (information)
        *information = 0;
    FileInfo* info = FileInfoOf(file);
    NTSTATUS status = CheckAccess(info, t.major, t.code);
    if (!NT_SUCCESS(status))
        return Refuse(sink, status);
    if ((t.inputLength && !t.input) || (t.outputLength && !t.output))
        return Refuse(sink, STATUS_ACCESS_VIOLATION);
    if (file->Flags & FO_CLEANUP_COMPLETE)
        return Refuse(sink, STATUS_FILE_CLOSED);
    PDEVICE_OBJECT device = file->DeviceObject;
    if (info->synchronous)
        WaitEventForever(&file->Lock);

    PIRP irp = NewFileRequest(file, t.major, IrpKind::User);
    IrpPrivate* p = PrivateOf(irp, "request");
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    if (t.major == IRP_MJ_DEVICE_CONTROL) {
        stack->Parameters.DeviceIoControl.IoControlCode = t.code;
        stack->Parameters.DeviceIoControl.InputBufferLength = t.inputLength;
        stack->Parameters.DeviceIoControl.OutputBufferLength = t.outputLength;
        p->informationLimit = t.outputLength;
        SetUpControl(irp, p, t.code, t.input, t.inputLength, t.output, t.outputLength);
    } else {
        const bool read = t.major == IRP_MJ_READ;
        const ULONG length = read ? t.outputLength : t.inputLength;
        stack->Parameters.Read.Length = length;
        stack->Parameters.Read.ByteOffset.QuadPart =
            t.offset ? t.offset->QuadPart : (info->synchronous ? file->CurrentByteOffset.QuadPart : 0);
        stack->Parameters.Read.Key = t.key;
        p->informationLimit = length;
        SetUpTransfer(irp, p, device, read, read ? t.output : const_cast<void*>(t.input), length);
    }
    p->sink = sink;
    p->file = file;
    // The request keeps the file object alive through p->file, independent of the caller's handle.
    ObReferenceObject(file);
    {
        std::lock_guard<std::mutex> guard(info->mutex);
        // Listed before dispatch so that CancelThreadIo and CancelAllIo can reach the request
        // while the driver holds it.
        info->pending.push_back(irp);
    }
    // Cleared before dispatch; FileEvent hands this event out to callers.
    KeClearEvent(&file->Event);

    NTSTATUS final = STATUS_PENDING;
    ULONG_PTR transferred = 0;
    std::optional<WaitingCall> waiting;
    // Only calls on synchronous files register. The entry is dropped right after CallAndCheck
    // returns, so it covers only the wait.
    if (info->synchronous)
        waiting.emplace(irp);
    const NTSTATUS dispatched = CallAndCheck(device, irp, info->synchronous, &final, &transferred);
    waiting.reset();
    // As the native calls do: a request the driver let pend is pending for a
    // caller that learns its end through the sink, even when it has already
    // ended (its completion may run on another thread before the routine returns).
    if (!info->synchronous && dispatched == STATUS_PENDING && sink.complete)
        final = STATUS_PENDING;
    if (info->synchronous) {
        if (t.major != IRP_MJ_DEVICE_CONTROL && NT_SUCCESS(final))
            file->CurrentByteOffset.QuadPart += static_cast<int64_t>(transferred);
        KeSetEvent(&file->Lock, IO_NO_INCREMENT, FALSE);
    }
    // A pending request reports no byte count here; it stays zero.
    if (final != STATUS_PENDING && information)
        *information = transferred;
    return final;
}

// Snapshots the list under info->mutex and pins each request, so the requests stay valid when
// cancel runs after the lock is released.
std::vector<PIRP> PinPending(FileInfo* info, bool thisThreadOnly)
{
    std::vector<PIRP> irps;
    const uintptr_t me = CurrentThreadToken();
    std::lock_guard<std::mutex> guard(info->mutex);
    for (PIRP irp : info->pending) {
        if (!thisThreadOnly || PrivateOf(irp, "cancel")->thread == me) {
            PinIrp(irp);
            irps.push_back(irp);
        }
    }
    return irps;
}

// Runs with no list lock held and drops each pin taken by PinPending or CancelSynchronousRequests.
void CancelPinned(const std::vector<PIRP>& irps)
{
    for (PIRP irp : irps) {
        IoCancelIrp(irp);
        UnpinIrp(irp);
    }
}

} // namespace

// The priv pointer holds the FileInfo installed by OpenDeviceObject.
FileInfo* FileInfoOf(PFILE_OBJECT file) { return static_cast<FileInfo*>(HeaderOf(file, "file object")->priv); }

// Builds the file object, then sends the create and waits, registered as a waiting call so that
// another thread can cancel a stuck open. On failure it marks createFailed and drops its
// reference, so DestroyFile tears the object down without a close. On success the caller receives
// that reference.
NTSTATUS OpenDeviceObject(PDEVICE_OBJECT device, std::u16string_view remaining, ACCESS_MASK access,
                          ULONG shareAccess, ULONG createOptions, KPROCESSOR_MODE mode, PVOID eaBuffer,
                          ULONG eaLength, PFILE_OBJECT* fileObject)
{
    NTSTATUS status;
    if (!DeviceAcceptsOpen(device, &status))
        return status;
    auto* info = new FileInfo;
    info->granted = access;
    // Either synchronous create option makes every later request on the file synchronous.
    info->synchronous = (createOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0;
    info->mode = mode;
    info->fileName = std::u16string(remaining);
    ObjectHeader* h = AllocateObject(ObjectKind::File, sizeof(FILE_OBJECT), info, &DestroyFile);
    auto* file = BodyOf<FILE_OBJECT>(h);
    file->Type = 5;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    ReferenceHeader(HeaderOf(device, "device"));
    file->Flags = info->synchronous ? FO_SYNCHRONOUS_IO : 0;
    file->ReadAccess = (access & FILE_READ_DATA) != 0;
    file->WriteAccess = (access & FILE_WRITE_DATA) != 0;
    file->DeleteAccess = (access & DELETE) != 0;
    file->SharedRead = (shareAccess & FILE_SHARE_READ) != 0;
    file->SharedWrite = (shareAccess & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (shareAccess & FILE_SHARE_DELETE) != 0;
    file->FileName.Buffer = info->fileName.data();
    // Length is in bytes; a 4-character remainder gives 8.
    file->FileName.Length = static_cast<USHORT>(info->fileName.size() * sizeof(WCHAR));
    file->FileName.MaximumLength = file->FileName.Length;
    // Lock starts signaled and is a synchronization event, so a wait takes it and KeSetEvent gives
    // it back, like a mutex.
    KeInitializeEvent(&file->Lock, SynchronizationEvent, TRUE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);

    PIRP irp = NewFileRequest(file, IRP_MJ_CREATE, IrpKind::Internal);
    IrpPrivate* p = PrivateOf(irp, "create");
    p->security.DesiredAccess = access;
    p->security.FullCreateOptions = createOptions;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.Create.SecurityContext = &p->security;
    // The high byte carries the disposition, here always FILE_OPEN, and the low 24 bits the create
    // options; any higher option bits are dropped.
    stack->Parameters.Create.Options = (FILE_OPEN << 24) | (createOptions & 0x00FFFFFF);
    stack->Parameters.Create.ShareAccess = static_cast<USHORT>(shareAccess);
    stack->Parameters.Create.EaLength = eaLength;
    // The extended attributes are copied only when both the pointer and the length are given.
    if (eaBuffer && eaLength) {
        p->systemBuffer = CopyOf(eaBuffer, eaLength);
        irp->AssociatedIrp.SystemBuffer = p->systemBuffer;
    }
    {
        // The scope ends the waiting registration before the status is examined.
        WaitingCall waiting(irp);
        status = SendAndWait(device, irp);
    }
    if (!NT_SUCCESS(status)) {
        info->createFailed = true;
        DereferenceHeader(h);
        return status;
    }
    file->Flags |= FO_HANDLE_CREATED;
    *fileObject = file;
    return status;
}

// Runs at the last handle (CloseHandle) or at once (IoGetDeviceObjectPointer). On a synchronous
// file it first waits for the Lock, so cleanup never overlaps a synchronous request in flight.
// After the flag is set, StartRequest refuses with STATUS_FILE_CLOSED.
void CleanupFile(PFILE_OBJECT file)
{
    FileInfo* info = FileInfoOf(file);
    if (info->synchronous)
        WaitEventForever(&file->Lock);
    SendAndWait(file->DeviceObject, NewFileRequest(file, IRP_MJ_CLEANUP, IrpKind::Internal));
    file->Flags |= FO_CLEANUP_COMPLETE;
    if (info->synchronous)
        KeSetEvent(&file->Lock, IO_NO_INCREMENT, FALSE);
}

void ForgetPendingRequest(PFILE_OBJECT file, PIRP irp)
{
    FileInfo* info = FileInfoOf(file);
    std::lock_guard<std::mutex> guard(info->mutex);
    // Removes the first match only; a request not in the list leaves it unchanged.
    auto it = std::find(info->pending.begin(), info->pending.end(), irp);
    if (it != info->pending.end())
        info->pending.erase(it);
}

} // namespace plat::kernel::detail

using namespace plat::kernel::detail;

// The failure-injection check comes before any lookup. The path must name a device, which is
// opened in kernel mode. The lookup reference is dropped whatever the open's outcome.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING objectName, ACCESS_MASK desiredAccess, PFILE_OBJECT* fileObject,
                                  PDEVICE_OBJECT* deviceObject, std::source_location site)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceObjectPointer");
    NTSTATUS injected = 0;
    if (ShouldFail("IoGetDeviceObjectPointer", site, 0, 0, &injected))
        return injected ? injected : STATUS_INSUFFICIENT_RESOURCES;
    ObjectHeader* h = nullptr;
    std::u16string remaining;
    NTSTATUS status = LookupObject(ToU16(objectName), false, &h, &remaining);
    if (!NT_SUCCESS(status))
        return status;
    if (h->kind != ObjectKind::Device) {
        DereferenceHeader(h);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    PFILE_OBJECT file = nullptr;
    status = OpenDeviceObject(BodyOf<DEVICE_OBJECT>(h), remaining, plat::kernel::MapGenericFileAccess(desiredAccess),
                              FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_NON_DIRECTORY_FILE, KernelMode, nullptr, 0,
                              &file);
    DereferenceHeader(h);
    if (!NT_SUCCESS(status))
        return status;
    // The handle of the open is closed at once; the file object reference stays.
    CleanupFile(file);
    *fileObject = file;
    *deviceObject = IoGetRelatedDeviceObject(file);
    return STATUS_SUCCESS;
}

namespace plat::kernel::io {

// Opens in user mode and counts one handle, so the caller owns one handle and one reference, and
// CloseHandle releases both.
NTSTATUS OpenFile(std::u16string_view ntPath, ACCESS_MASK desiredAccess, ULONG shareAccess, ULONG createOptions,
                  PFILE_OBJECT* fileObject)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "OpenFile");
    ObjectHeader* h = nullptr;
    std::u16string remaining;
    NTSTATUS status = LookupObject(ntPath, false, &h, &remaining);
    if (!NT_SUCCESS(status))
        return status;
    if (h->kind != ObjectKind::Device) {
        DereferenceHeader(h);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    PFILE_OBJECT file = nullptr;
    status = OpenDeviceObject(BodyOf<DEVICE_OBJECT>(h), remaining, MapGenericFileAccess(desiredAccess), shareAccess,
                              createOptions, UserMode, nullptr, 0, &file);
    DereferenceHeader(h);
    if (!NT_SUCCESS(status))
        return status;
    HeaderOf(file, "file object")->handles.fetch_add(1);
    *fileObject = file;
    return status;
}

void CloseHandle(PFILE_OBJECT fileObject)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "CloseHandle");
    ObjectHeader* h = HeaderOf(fileObject, "CloseHandle");
    // fetch_sub returns the previous count, so 1 means this was the last handle; going from 2 to 1
    // runs no cleanup.
    if (h->handles.fetch_sub(1) == 1)
        CleanupFile(fileObject);
    // May drop the last reference and so run DestroyFile, which sends the close.
    DereferenceHeader(h);
}

NTSTATUS Read(PFILE_OBJECT fileObject, void* buffer, ULONG length, const LARGE_INTEGER* byteOffset,
              const RequestSink& sink, ULONG_PTR* information, ULONG key)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "ReadFile");
    // A read fills the output half of Transfer.
    return StartRequest(fileObject, Transfer{IRP_MJ_READ, 0, nullptr, 0, buffer, length, byteOffset, key}, sink,
                        information);
}

NTSTATUS Write(PFILE_OBJECT fileObject, const void* buffer, ULONG length, const LARGE_INTEGER* byteOffset,
               const RequestSink& sink, ULONG_PTR* information, ULONG key)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WriteFile");
    // A write fills the input half of Transfer.
    return StartRequest(fileObject, Transfer{IRP_MJ_WRITE, 0, buffer, length, nullptr, 0, byteOffset, key}, sink,
                        information);
}

NTSTATUS DeviceControl(PFILE_OBJECT fileObject, ULONG ioControlCode, const void* inputBuffer, ULONG inputLength,
                       void* outputBuffer, ULONG outputLength, const RequestSink& sink, ULONG_PTR* information)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "DeviceIoControl");
    // The offset is null, and key keeps its default of zero.
    return StartRequest(fileObject,
                        Transfer{IRP_MJ_DEVICE_CONTROL, ioControlCode, inputBuffer, inputLength, outputBuffer,
                                 outputLength, nullptr},
                        sink, information);
}

// Cancels only this file's user requests that the calling thread started.
void CancelThreadIo(PFILE_OBJECT fileObject) { CancelPinned(PinPending(FileInfoOf(fileObject), true)); }

uintptr_t CurrentRequester() { return CurrentThreadToken(); }

// Works across all files: cancels the open and synchronous requests that the given thread is
// waiting for in a call, and returns whether there were any.
bool CancelSynchronousRequests(uintptr_t requester)
{
    std::vector<PIRP> irps;
    {
        std::lock_guard<std::mutex> guard(g_waitingLock);
        auto [first, last] = g_waiting.equal_range(requester);
        for (auto it = first; it != last; ++it) {
            PinIrp(it->second);
            irps.push_back(it->second);
        }
    }
    CancelPinned(irps);
    return !irps.empty();
}

// Cancels every pending user request on the file, whichever thread started it.
void CancelAllIo(PFILE_OBJECT fileObject) { CancelPinned(PinPending(FileInfoOf(fileObject), false)); }

PKEVENT FileEvent(PFILE_OBJECT fileObject) { return &fileObject->Event; }

bool IsSynchronous(PFILE_OBJECT fileObject) { return FileInfoOf(fileObject)->synchronous; }

} // namespace plat::kernel::io
