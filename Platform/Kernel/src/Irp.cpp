// I/O request packets: allocation, IoCallDriver, completion with its
// routines, cancel, the requests the I/O manager builds for drivers, and
// memory descriptor lists.
#include "Platform/Kernel/src/Internal.h"
#include "Platform/Kernel/UnloadSafeCompletion.h"

#include <algorithm>
#include <deque>
#include <new>

namespace plat::kernel::detail {
namespace {

// Whether a completion routine set with these SL_INVOKE_* bits runs for the
// request's outcome.
bool InvokesRoutine(PIRP irp, NTSTATUS status, UCHAR control)
{
    // Each SL_INVOKE_* bit is tested on its own and the results are ORed, so the cancel bit calls
    // the routine whatever the status. With only SL_INVOKE_ON_SUCCESS set, an error status and
    // Cancel FALSE, this returns false.
    return (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
           (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) || (irp->Cancel && (control & SL_INVOKE_ON_CANCEL));
}

// The bookkeeping sits in a prefix just before the IRP, so it has to fit in kIrpPrefix bytes.
static_assert(sizeof(IrpPrivate) <= kIrpPrefix);

// Fresh system buffers are filled with this byte before any input is copied in. A driver that
// reads output bytes it never wrote then sees a fixed pattern, not leftovers of an earlier
// request.
constexpr UCHAR kPoison = 0xCD;

// The one cancel spin lock. It is shared by IoAcquireCancelSpinLock, IoReleaseCancelSpinLock and
// IoCancelIrp.
KSPIN_LOCK g_cancelLock = 0;

// Freed requests stay readable for a while, so that a second completion is
// recognised instead of touching freed memory; then their memory is kept for
// the next request of the same stack size.
struct IrpMemory {
    // Guards both containers below; every push and pop happens under it.
    std::mutex lock;
    std::deque<void*> quarantine;
    // Indexed by StackCount. AllocateIrp accepts only 1 to 32, so slot 0 stays empty, and every
    // block in a slot has exactly the size IrpBytes gives for that index.
    std::vector<void*> pool[33];   // by stack size
};
IrpMemory& Memory()
{
    static IrpMemory* memory = new IrpMemory;   // outlives the process's static objects
    return *memory;
}
// Up to this many freed requests stay readable. The next free pushes the oldest one on to
// RecycleMemory.
constexpr size_t kQuarantine = 512;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kPoolPerSize = 0;   // freed memory goes back, where AddressSanitizer watches it
#else
// Past this many blocks of one stack size, recycled memory is deleted instead of kept.
constexpr size_t kPoolPerSize = 64;
#endif

// The layout is [IrpPrivate prefix, kIrpPrefix bytes][IRP][StackCount IO_STACK_LOCATIONs], so the
// prefix is found by stepping back from the IRP pointer.
void* BaseOf(PIRP irp) { return reinterpret_cast<char*>(irp) - kIrpPrefix; }

IrpPrivate* RawPrivate(PIRP irp) { return static_cast<IrpPrivate*>(BaseOf(irp)); }

// With a stack size of 2 this is kIrpPrefix + sizeof(IRP) + 2 * sizeof(IO_STACK_LOCATION). The
// prefix is counted here but not in IoSizeOfIrp.
size_t IrpBytes(size_t stackSize) { return kIrpPrefix + sizeof(IRP) + stackSize * sizeof(IO_STACK_LOCATION); }

// Returns raw bytes: a pooled block of the same stack size, or new memory. The caller constructs
// both objects in them. The lock is released before operator new is called.
void* NewMemory(size_t stackSize)
{
    {
        IrpMemory& m = Memory();
        std::lock_guard<std::mutex> guard(m.lock);
        if (!m.pool[stackSize].empty()) {
            void* base = m.pool[stackSize].back();
            m.pool[stackSize].pop_back();
            return base;
        }
    }
    return ::operator new(IrpBytes(stackSize));
}

// Memory out of the quarantine: kept for reuse, or given back.
void RecycleMemory(void* base)
{
    auto* p = static_cast<IrpPrivate*>(base);
    // The stack count is read from the IRP header before the prefix is destroyed. A pooled block
    // is only ever handed out for the same stack size.
    const size_t stackSize = static_cast<size_t>(reinterpret_cast<PIRP>(static_cast<char*>(base) + kIrpPrefix)->StackCount);
    // The prefix is destroyed only here, not in FreeIrpNow. While a block sits in quarantine its
    // magic and kIrpFreed state stay readable, and PrivateOf depends on that to report a second
    // completion.
    p->~IrpPrivate();
    {
        IrpMemory& m = Memory();
        std::lock_guard<std::mutex> guard(m.lock);
        if (stackSize < std::size(m.pool) && m.pool[stackSize].size() < kPoolPerSize) {
            m.pool[stackSize].push_back(base);
            return;
        }
    }
    ::operator delete(base);
}

// The stack locations follow the IRP directly in the same block.
PIO_STACK_LOCATION FirstStack(PIRP irp) { return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1); }

// Each pointer is nulled after it is freed. A request that finishes runs this once in its Finish
// step and again in FreeIrpNow, and the second pass must not free the same block again.
void ReleaseBuffers(IrpPrivate* p)
{
    KernelFree(p->systemBuffer);
    p->systemBuffer = nullptr;
    KernelFree(p->shadow);
    p->shadow = nullptr;
    FreeMdlChain(p->ownedMdl);
    p->ownedMdl = nullptr;
}

// Output is copied unless the status is an error, so warnings still copy. If Information is 100
// and copyLength is 64, the log line is written and only 64 bytes are copied. The shadow copy does
// not depend on the status.
void CopyBack(PIRP irp, IrpPrivate* p)
{
    const NTSTATUS status = irp->IoStatus.Status;
    if (p->copyTarget && p->systemBuffer && !NT_ERROR(status)) {
        ULONG_PTR n = irp->IoStatus.Information;
        if (n > p->copyLength) {
            LogLine("kernel: a request reported " + std::to_string(n) + " bytes for a " +
                    std::to_string(p->copyLength) + "-byte buffer; " + std::to_string(p->copyLength) + " copied");
            n = p->copyLength;
        }
        std::memcpy(p->copyTarget, p->systemBuffer, n);
    }
    if (p->shadowBack && p->shadow)
        std::memcpy(p->shadowTarget, p->shadow, p->shadowLength);
}

// The I/O manager ends the MDLs of its requests, also those a driver attached.
void FreeRequestMdls(PIRP irp, IrpPrivate* p)
{
    // The next link is read before the MDL is deleted. If the owned MDL is met here, ownedMdl is
    // cleared so that FreeMdlChain in ReleaseBuffers does not delete it a second time.
    for (PMDL mdl = irp->MdlAddress, next; mdl; mdl = next) {
        next = mdl->Next;
        if (mdl == p->ownedMdl)
            p->ownedMdl = nullptr;
        mdl->Next = nullptr;
        // An MDL a driver attached through IoAllocateMdl is tracked, so it is untracked before it
        // is deleted here.
        TryUntrackAllocation(mdl, AllocationKind::Mdl);
        delete mdl;
    }
    irp->MdlAddress = nullptr;
}

// The order matters. Output is copied back before its system buffer is released, and the status
// block is written before the event is set, so a thread woken by the event reads the final status.
// UnpinIrp comes last because it may free the request.
void FinishThreaded(PIRP irp, IrpPrivate* p)
{
    CopyBack(irp, p);
    FreeRequestMdls(irp, p);
    ReleaseBuffers(p);
    if (irp->UserIosb)
        *irp->UserIosb = irp->IoStatus;
    // The event pointer is read before the state changes, because nothing of the request is
    // touched after it is signalled.
    PKEVENT event = irp->UserEvent;
    p->state = kIrpDone;
    if (event)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    UnpinIrp(irp);
}

// The outcome is saved in the prefix so that CallAndCheck can still read it after the IoStatus
// block has been handed back. The pin CallAndCheck holds keeps the prefix alive.
void FinishInternal(PIRP irp, IrpPrivate* p)
{
    p->finalStatus = irp->IoStatus.Status;
    p->finalInformation = irp->IoStatus.Information;
    p->state = kIrpDone;
    KeSetEvent(&p->done, IO_NO_INCREMENT, FALSE);
    UnpinIrp(irp);
}

// Information is capped at informationLimit and becomes 0 on an error status. That capped value is
// what the sink and the waiter receive.
void FinishUser(PIRP irp, IrpPrivate* p)
{
    CopyBack(irp, p);
    ReleaseBuffers(p);
    ULONG_PTR information = irp->IoStatus.Information;
    if (information > p->informationLimit) {
        LogLine("kernel: a request reported " + std::to_string(information) + " bytes for a " +
                std::to_string(p->informationLimit) + "-byte buffer; the caller gets " +
                std::to_string(p->informationLimit));
        information = p->informationLimit;
    }
    p->finalStatus = irp->IoStatus.Status;
    p->finalInformation = NT_ERROR(p->finalStatus) ? 0 : information;
    PFILE_OBJECT file = p->file;
    ForgetPendingRequest(file, irp);
    KeSetEvent(&file->Event, IO_NO_INCREMENT, FALSE);
    // The request lets go of its file object before its end is reported: a
    // caller that learned of the end and closed its last handle makes the
    // last close itself, never a driver thread that completed the request
    // a moment later.
    ObDereferenceObject(file);
    // The sink is called before done is signalled, so a thread waiting on done sees the sink
    // already run.
    if (p->sink.complete)
        p->sink.complete(p->sink.context, p->finalStatus, p->finalInformation);
    p->state = kIrpDone;
    KeSetEvent(&p->done, IO_NO_INCREMENT, FALSE);
    UnpinIrp(irp);
}

// The driver itself must free the kinds it allocated, with IoFreeIrp in its completion routine.
// For the other kinds, each Finish step ends with UnpinIrp.
void FinishRequest(PIRP irp, IrpPrivate* p)
{
    switch (p->kind) {
    case IrpKind::DriverAllocated:
    case IrpKind::AsyncFsd:
        BugCheck("a request the driver allocated came to the end of its completion; its completion routine must "
                 "free it and return STATUS_MORE_PROCESSING_REQUIRED");
    case IrpKind::Threaded:
        FinishThreaded(irp, p);
        return;
    case IrpKind::Internal:
        FinishInternal(irp, p);
        return;
    case IrpKind::User:
        FinishUser(irp, p);
        return;
    }
}

// The thread is recorded both as its object in the IRP tail and as a token in the prefix.
PIRP BuildThreaded(PDEVICE_OBJECT device, IrpKind kind)
{
    PIRP irp = AllocateIrp(device->StackSize, kind);
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = CurrentThreadObject();
    RawPrivate(irp)->thread = CurrentThreadToken();
    return irp;
}

void FreeTrackedMdl(void* p) { delete static_cast<PMDL>(p); }

} // namespace

// The accepted range 1 to 32 matches the 33 pool slots. CurrentLocation starts one past the last
// location, because IoCallDriver moves down before each dispatch. With 3 locations,
// CurrentLocation is 4 and the stack pointer points just past entry 2.
PIRP AllocateIrp(CCHAR stackSize, IrpKind kind)
{
    if (stackSize < 1 || stackSize > 32)
        BugCheck("a request with " + std::to_string(stackSize) + " stack locations");
    const size_t n = static_cast<size_t>(stackSize);
    void* base = NewMemory(n);
    auto* p = new (base) IrpPrivate;
    p->kind = kind;
    KeInitializeEvent(&p->done, NotificationEvent, FALSE);
    auto* irp = new (static_cast<char*>(base) + kIrpPrefix) IRP{};
    // Pooled memory may still hold an earlier request's stack locations, so they are zeroed. The
    // IRP header is value-initialised on the line above.
    std::memset(static_cast<void*>(FirstStack(irp)), 0, n * sizeof(IO_STACK_LOCATION));
    irp->Type = 6;
    irp->Size = IoSizeOfIrp(stackSize);
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = FirstStack(irp) + n;
    InitializeListHead(&irp->ThreadListEntry);
    return irp;
}

// A request freed recently still passes the magic test and is caught by the kIrpFreed state. Once
// its memory has been recycled and reused, the check sees the new request instead.
IrpPrivate* PrivateOf(PIRP irp, const char* what)
{
    if (!irp)
        BugCheck(std::string(what) + " with a null request");
    IrpPrivate* p = RawPrivate(irp);
    if (p->magic != kIrpMagic)
        BugCheck(std::string(what) + ": " + Hex(reinterpret_cast<uintptr_t>(irp)) + " is not a request");
    if (p->state == kIrpFreed)
        BugCheck(std::string(what) + ": request " + Hex(reinterpret_cast<uintptr_t>(irp)) +
                 " was completed already and freed (completed twice?)");
    return p;
}

void PinIrp(PIRP irp) { RawPrivate(irp)->pins.fetch_add(1); }

// fetch_sub returns the count before the decrement, so 1 means this call dropped the last pin.
void UnpinIrp(PIRP irp)
{
    if (RawPrivate(irp)->pins.fetch_sub(1) == 1)
        FreeIrpNow(irp);
}

// The memory is not released here: it joins the quarantine. When the quarantine is already at 512,
// the 513th entry pushes the oldest out. RecycleMemory is called only after the guard is gone,
// because it takes the same non-recursive mutex.
void FreeIrpNow(PIRP irp)
{
    IrpPrivate* p = RawPrivate(irp);
    ReleaseBuffers(p);
    p->state = kIrpFreed;
    void* oldest = nullptr;
    {
        IrpMemory& m = Memory();
        std::lock_guard<std::mutex> guard(m.lock);
        m.quarantine.push_back(BaseOf(irp));
        if (m.quarantine.size() > kQuarantine) {
            oldest = m.quarantine.front();
            m.quarantine.pop_front();
        }
    }
    if (oldest)
        RecycleMemory(oldest);
}

// Always waits, and drops the information count.
NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp)
{
    NTSTATUS final = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    CallAndCheck(device, irp, true, &final, &information);
    return final;
}

// The extra pin keeps the request from being freed while the driver completes it, so p->state and
// the final values can still be read afterwards.
NTSTATUS CallAndCheck(PDEVICE_OBJECT device, PIRP irp, bool wait, NTSTATUS* finalStatus, ULONG_PTR* information)
{
    IrpPrivate* p = RawPrivate(irp);
    PinIrp(irp);
    const NTSTATUS status = IoCallDriver(device, irp);
    // Any status other than STATUS_PENDING promises that the request is already complete.
    if (status != STATUS_PENDING && p->state != kIrpDone)
        BugCheck("a dispatch routine returned " + Hex(static_cast<ULONG>(status)) +
                 " without completing the request (major function " +
                 std::to_string(FirstStack(irp)[irp->StackCount - 1].MajorFunction) + ")");
    if (status == STATUS_PENDING && wait)
        WaitEventForever(&p->done);
    // A completed request reports the dispatch return value unless that was STATUS_PENDING, in
    // which case it reports the status saved at the end. A request still pending without a wait
    // reports STATUS_PENDING and 0.
    if (p->state == kIrpDone) {
        *finalStatus = status == STATUS_PENDING ? p->finalStatus : status;
        *information = p->finalInformation;
    } else {
        *finalStatus = STATUS_PENDING;
        *information = 0;
    }
    UnpinIrp(irp);
    return status;
}

// With PAGE_SIZE 4096, address 0x12345 gives StartVa 0x12000 and ByteOffset 0x345. The masks
// assume PAGE_SIZE is a power of two.
PMDL MakeMdl(PVOID virtualAddress, ULONG length)
{
    auto* mdl = new MDL{};
    const auto va = reinterpret_cast<uintptr_t>(virtualAddress);
    mdl->Size = static_cast<CSHORT>(sizeof(MDL));
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~uintptr_t{PAGE_SIZE - 1});
    mdl->ByteOffset = static_cast<ULONG>(va & (PAGE_SIZE - 1));
    mdl->ByteCount = length;
    return mdl;
}

// A null head is a no-op. The MDLs are deleted without being untracked, so this is only for MDLs
// the kernel made.
void FreeMdlChain(PMDL mdl)
{
    while (mdl) {
        PMDL next = mdl->Next;
        delete mdl;
        mdl = next;
    }
}

} // namespace plat::kernel::detail

using namespace plat::kernel::detail;

// Counts the IRP and its stack locations but not the private prefix. For example, 3 locations give
// sizeof(IRP) + 3 * sizeof(IO_STACK_LOCATION).
USHORT IoSizeOfIrp(CCHAR stackSize)
{
    return static_cast<USHORT>(sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION));
}

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN, std::source_location site)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
    // A failure injected for this call site makes the allocation return null, the way a real
    // allocation failure would.
    if (ShouldFail("IoAllocateIrp", site))
        return nullptr;
    PIRP irp = AllocateIrp(stackSize, IrpKind::DriverAllocated);
    IrpPrivate* p = RawPrivate(irp);
    // The calling module is recorded so that an IRP never freed can be charged to the driver that
    // allocated it.
    p->module = ModuleOf(__builtin_return_address(0));
    TrackAllocation(irp, AllocationKind::Irp, 0, IoSizeOfIrp(stackSize), p->module, site, nullptr);
    return irp;
}

void IoFreeIrp(PIRP irp)
{
    IrpPrivate* p = PrivateOf(irp, "IoFreeIrp");
    // Only the two driver-owned kinds may be freed here. Requests the I/O manager builds end in
    // FinishRequest.
    if (p->kind != IrpKind::DriverAllocated && p->kind != IrpKind::AsyncFsd)
        BugCheck("IoFreeIrp of a request the I/O manager owns");
    const uint8_t state = p->state;
    if (state == kIrpCompleting || state == kIrpDone)
        BugCheck("IoFreeIrp of a request that is being completed");
    // When the request is active with CurrentLocation at or below StackCount, some driver still
    // has a stack location of it.
    if (state == kIrpActive && irp->CurrentLocation <= irp->StackCount)
        BugCheck("IoFreeIrp of a request that a driver still holds");
    // An asynchronous FSD request never reaches FinishRequest, so its buffered output is copied
    // back and its system buffer freed here.
    if (p->kind == IrpKind::AsyncFsd) {
        CopyBack(irp, p);
        KernelFree(p->systemBuffer);
        p->systemBuffer = nullptr;
    }
    UntrackAllocation(irp, AllocationKind::Irp, "IoFreeIrp");
    p->state = kIrpFreed;
    UnpinIrp(irp);
}

// The IRP header is rebuilt, but StackCount, Size and MdlAddress are kept, and the given status is
// written. The state goes back to allocated so that IoCallDriver accepts the request again.
void IoReuseIrp(PIRP irp, NTSTATUS status)
{
    IrpPrivate* p = PrivateOf(irp, "IoReuseIrp");
    if (p->kind != IrpKind::DriverAllocated)
        BugCheck("IoReuseIrp of a request the driver did not allocate");
    if (p->state == kIrpActive && irp->CurrentLocation <= irp->StackCount)
        BugCheck("IoReuseIrp of a request that a driver still holds");
    const CCHAR count = irp->StackCount;
    const USHORT size = irp->Size;
    PMDL mdl = irp->MdlAddress;
    new (irp) IRP{};
    // Stack locations left over from the last round are zeroed, so the next use starts clean.
    std::memset(static_cast<void*>(FirstStack(irp)), 0, static_cast<size_t>(count) * sizeof(IO_STACK_LOCATION));
    irp->Type = 6;
    irp->Size = size;
    irp->StackCount = count;
    irp->CurrentLocation = static_cast<CCHAR>(count + 1);
    irp->Tail.Overlay.CurrentStackLocation = FirstStack(irp) + count;
    irp->MdlAddress = mdl;
    irp->IoStatus.Status = status;
    InitializeListHead(&irp->ThreadListEntry);
    p->state = kIrpAllocated;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    IrpPrivate* p = PrivateOf(irp, "IoCallDriver");
    const uint8_t state = p->state;
    // An active request may be passed on by the driver that holds it. A request that is completing
    // or done may not.
    if (state != kIrpAllocated && state != kIrpActive)
        BugCheck("IoCallDriver with a request that is being completed or was completed");
    p->state = kIrpActive;
    IoSetNextIrpStackLocation(irp);
    // Each call moves one location down. With 2 locations, the first call leaves CurrentLocation
    // at 2, the second at 1, and a third reaches 0 and stops here.
    if (irp->CurrentLocation <= 0)
        BugCheck("IoCallDriver: the request has no stack location left for the next driver");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->DeviceObject = deviceObject;
    // The major function is checked before it is used as an index into the driver's dispatch
    // table.
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        BugCheck("IoCallDriver with major function " + std::to_string(stack->MajorFunction));
    PDRIVER_DISPATCH dispatch = deviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    ActiveScope active;
    ReturnCheck check;
    const NTSTATUS status = dispatch(deviceObject, irp);
    check.Verify("dispatch routine");
    return status;
}

void IoCompleteRequest(PIRP irp, CCHAR)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    IrpPrivate* p = PrivateOf(irp, "IoCompleteRequest");
    uint8_t expected = kIrpActive;
    // Both states that can legally complete move to kIrpCompleting atomically. Two threads
    // completing at once cannot both succeed.
    if (!p->state.compare_exchange_strong(expected, kIrpCompleting)) {
        expected = kIrpAllocated;
        if (!p->state.compare_exchange_strong(expected, kIrpCompleting))
            BugCheck("request " + Hex(reinterpret_cast<uintptr_t>(irp)) + " completed twice");
    }
    if (irp->IoStatus.Status == STATUS_PENDING)
        BugCheck("request " + Hex(reinterpret_cast<uintptr_t>(irp)) + " completed with STATUS_PENDING");
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr)
        BugCheck("request " + Hex(reinterpret_cast<uintptr_t>(irp)) + " completed with its cancel routine still set");
    // If CurrentLocation is already past the top, every location has been unwound by an earlier
    // completion.
    if (irp->CurrentLocation > irp->StackCount + 1)
        BugCheck("request " + Hex(reinterpret_cast<uintptr_t>(irp)) + " completed twice");

    // Unwinding starts at the current location and works upward. The step is taken before the
    // routine runs, so each routine sees its own driver's location as current. When the top
    // location's routine runs, CurrentLocation is StackCount + 1 and the device is null.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        const UCHAR control = stack->Control;
        const NTSTATUS status = irp->IoStatus.Status;
        const bool invoke = routine && InvokesRoutine(irp, status, control);
        // The location is zeroed once its routine, context and control have been read.
        std::memset(static_cast<void*>(stack), 0, sizeof(IO_STACK_LOCATION));
        if (invoke) {
            PDEVICE_OBJECT device = irp->CurrentLocation == irp->StackCount + 1
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            // The routine may hand the request on before it returns.
            p->state = kIrpActive;
            ReturnCheck check;
            const NTSTATUS result = routine(device, irp, context);
            check.Verify("completion routine");
            // STATUS_MORE_PROCESSING_REQUIRED stops the unwinding and leaves the request active.
            // The routine's owner now holds it and must complete or free it.
            if (result == STATUS_MORE_PROCESSING_REQUIRED)
                return;
            // If the routine completed the request itself, the state is no longer active and this
            // swap fails.
            expected = kIrpActive;
            if (!p->state.compare_exchange_strong(expected, kIrpCompleting))
                BugCheck("request " + Hex(reinterpret_cast<uintptr_t>(irp)) +
                         " completed twice (again while its completion routine ran)");
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            IoMarkIrpPending(irp);
        }
    }
    FinishRequest(irp, p);
}

// ---- Unload-safe completion ----
namespace {

// Allocated in IoSetCompletionRoutineEx and deleted by the trampoline after one use. It holds the
// device reference the trampoline drops.
struct UnloadSafeCompletion {
    PDEVICE_OBJECT device;
    PIO_COMPLETION_ROUTINE routine;
    PVOID context;
    UCHAR control;   // the caller's SL_INVOKE_* choice
};

// Lives in the kernel library, not in the driver's module: once the driver's
// routine has returned, dropping the device reference may unload the module,
// and only this code is left to return through. Set to run in every case so
// that the record always goes; it applies the caller's choice itself.
NTSTATUS UnloadSafeTrampoline(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* record = static_cast<UnloadSafeCompletion*>(context);
    const NTSTATUS status = irp->IoStatus.Status;
    const UCHAR control = record->control;
    // When the caller's bits say not to call the routine, pending is carried up and STATUS_SUCCESS
    // is returned, so completion goes on to the next location.
    const bool invoke = InvokesRoutine(irp, status, control);
    NTSTATUS result = STATUS_SUCCESS;
    if (invoke)
        result = record->routine(device, irp, record->context);
    else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount)
        IoMarkIrpPending(irp);
    // The request may be gone now: only the record is touched.
    ObDereferenceObject(record->device);
    // The record is deleted here, after the one time the trampoline runs.
    delete record;
    return result;
}

} // namespace

// Takes a device reference for each call and builds a record that the trampoline frees. The
// trampoline is registered for all three outcomes.
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT deviceObject, PIRP irp, PIO_COMPLETION_ROUTINE completionRoutine,
                                  PVOID context, BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError,
                                  BOOLEAN invokeOnCancel, std::source_location site)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoSetCompletionRoutineEx");
    if (!deviceObject || !completionRoutine)
        BugCheck("IoSetCompletionRoutineEx without a device object or routine");
    PrivateOf(irp, "IoSetCompletionRoutineEx");
    NTSTATUS injected = 0;
    // An injected failure may carry its own status. A zero status stands for
    // STATUS_INSUFFICIENT_RESOURCES.
    if (ShouldFail("IoSetCompletionRoutineEx", site, 0, sizeof(UnloadSafeCompletion), &injected))
        return injected ? injected : STATUS_INSUFFICIENT_RESOURCES;
    auto* record = new (std::nothrow) UnloadSafeCompletion{deviceObject, completionRoutine, context, 0};
    if (!record)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (invokeOnSuccess)
        record->control |= SL_INVOKE_ON_SUCCESS;
    if (invokeOnError)
        record->control |= SL_INVOKE_ON_ERROR;
    if (invokeOnCancel)
        record->control |= SL_INVOKE_ON_CANCEL;
    ObReferenceObject(deviceObject);
    IoSetCompletionRoutine(irp, &UnloadSafeTrampoline, record, TRUE, TRUE, TRUE);
    return STATUS_SUCCESS;
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine)
{
    PrivateOf(irp, "IoSetCancelRoutine");
    // The swap is atomic, like the one in IoCancelIrp, so a racing cancel and this call never both
    // get the same routine.
    return __atomic_exchange_n(&irp->CancelRoutine, cancelRoutine, __ATOMIC_SEQ_CST);
}

void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&g_cancelLock, irql); }

void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancelLock, irql); }

namespace plat::kernel::detail {
namespace {
std::mutex g_cancelHookLock;
std::function<void(PIRP)> g_cancelHook;
} // namespace
} // namespace plat::kernel::detail

namespace plat::kernel {
// The hook is called from IoCancelIrp, with the cancel spin lock held, just before the cancel
// routine. An empty function removes it.
void SetCancelHook(std::function<void(PIRP)> hook)
{
    std::lock_guard<std::mutex> guard(detail::g_cancelHookLock);
    detail::g_cancelHook = std::move(hook);
}
} // namespace plat::kernel

BOOLEAN IoCancelIrp(PIRP irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    PrivateOf(irp, "IoCancelIrp");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Cancel is set even when no routine is present, so a driver that checks the flag later still
    // sees it.
    irp->Cancel = TRUE;
    // Taking the routine out and leaving null means each cancel routine runs at most once.
    PDRIVER_CANCEL routine = __atomic_exchange_n(&irp->CancelRoutine, nullptr, __ATOMIC_SEQ_CST);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    if (irp->CurrentLocation > irp->StackCount)
        BugCheck("IoCancelIrp: a cancel routine is set on a request no driver holds");
    irp->CancelIrql = irql;
    // The hook is copied under its mutex and called outside it, so SetCancelHook can run at the
    // same time.
    std::function<void(PIRP)> hook;
    {
        std::lock_guard<std::mutex> guard(g_cancelHookLock);
        hook = g_cancelHook;
    }
    if (hook)
        hook(irp);
    // The cancel routine must release the cancel spin lock. Afterwards the IRQL must be back to
    // the saved value and exactly one lock fewer must be held. If 3 locks were held before the
    // call, 2 must be held after it.
    const size_t locks = HeldSpinLockCount();
    routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
    if (CurrentIrql() != irql || HeldSpinLockCount() + 1 != locks)
        BugCheck("a cancel routine returned without releasing the cancel spin lock");
    return TRUE;
}

// ---- Requests built for drivers ----
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock,
                                   std::source_location site)
{
    // Builds a threaded request that completes through FinishThreaded, which fills ioStatusBlock
    // and sets event.
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    if (ShouldFail("IoBuildDeviceIoControlRequest", site))
        return nullptr;
    PIRP irp = BuildThreaded(deviceObject, IrpKind::Threaded);
    IrpPrivate* p = RawPrivate(irp);
    irp->UserIosb = ioStatusBlock;
    irp->UserEvent = event;
    irp->UserBuffer = outputBuffer;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    stack->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
    switch (CtlCodeMethod(ioControlCode)) {
    // A single buffer of max(input, output) bytes serves both directions. With 8 input and 32
    // output bytes, the buffer is 32 bytes: the 8 input bytes, then poison. On completion up to 32
    // bytes are copied back.
    case METHOD_BUFFERED: {
        const ULONG length = std::max(inputBufferLength, outputBufferLength);
        if (length) {
            p->systemBuffer = KernelAllocate(length);
            std::memset(p->systemBuffer, kPoison, length);
            if (inputBuffer && inputBufferLength)
                std::memcpy(p->systemBuffer, inputBuffer, inputBufferLength);
            irp->AssociatedIrp.SystemBuffer = p->systemBuffer;
            p->copyTarget = outputBuffer;
            p->copyLength = outputBuffer ? outputBufferLength : 0;
        }
        break;
    }
    // Input goes through a system buffer, and output is described by an MDL. The MDL is owned by
    // the request, and FreeRequestMdls deletes it at the end.
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (inputBufferLength && inputBuffer) {
            p->systemBuffer = KernelAllocate(inputBufferLength);
            std::memcpy(p->systemBuffer, inputBuffer, inputBufferLength);
            irp->AssociatedIrp.SystemBuffer = p->systemBuffer;
        }
        if (outputBufferLength && outputBuffer) {
            PMDL mdl = MakeMdl(outputBuffer, outputBufferLength);
            MmBuildMdlForNonPagedPool(mdl);
            irp->MdlAddress = mdl;
            p->ownedMdl = mdl;
        }
        break;
    default:
        // For METHOD_NEITHER the driver receives the caller's raw input pointer, and the output
        // pointer stays in UserBuffer.
        stack->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
        break;
    }
    return irp;
}

namespace {
// Only read and write get parameters. For any other major function, only MajorFunction is set.
PIRP BuildFsdRequest(ULONG majorFunction, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                     PLARGE_INTEGER startingOffset, IrpKind kind, uintptr_t module, const std::source_location& site)
{
    PIRP irp = BuildThreaded(device, kind);
    IrpPrivate* p = RawPrivate(irp);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = static_cast<UCHAR>(majorFunction);
    if (majorFunction != IRP_MJ_READ && majorFunction != IRP_MJ_WRITE)
        return irp;
    stack->Parameters.Read.Length = length;
    stack->Parameters.Read.ByteOffset.QuadPart = startingOffset ? startingOffset->QuadPart : 0;
    // With buffered I/O, a write copies the caller's data in, and a read copies the data back on
    // completion through copyTarget.
    if (device->Flags & DO_BUFFERED_IO) {
        if (length) {
            p->systemBuffer = KernelAllocate(length);
            std::memset(p->systemBuffer, kPoison, length);
            if (majorFunction == IRP_MJ_WRITE)
                std::memcpy(p->systemBuffer, buffer, length);
            else {
                p->copyTarget = buffer;
                p->copyLength = length;
            }
            irp->AssociatedIrp.SystemBuffer = p->systemBuffer;
        }
    } else if (device->Flags & DO_DIRECT_IO) {
        if (length) {
            PMDL mdl = MakeMdl(buffer, length);
            // A read fills the caller's buffer, so it locks the buffer for write access. A write
            // only reads it.
            MmProbeAndLockPages(mdl, KernelMode, majorFunction == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
            irp->MdlAddress = mdl;
            // The MDL of an asynchronous request is tracked and left for the driver to free. That
            // of a synchronous one is owned and freed when the request finishes.
            if (kind == IrpKind::AsyncFsd)
                TrackAllocation(mdl, AllocationKind::Mdl, 0, sizeof(MDL), module, site, &FreeTrackedMdl);
            else
                p->ownedMdl = mdl;
        }
    } else {
        irp->UserBuffer = buffer;
    }
    return irp;
}
} // namespace

PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER startingOffset, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock,
                                  std::source_location site)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoBuildSynchronousFsdRequest");
    if (ShouldFail("IoBuildSynchronousFsdRequest", site))
        return nullptr;
    // This is a threaded request, so FinishThreaded writes the status block and sets the event.
    PIRP irp = BuildFsdRequest(majorFunction, deviceObject, buffer, length, startingOffset, IrpKind::Threaded, 0, site);
    irp->UserIosb = ioStatusBlock;
    irp->UserEvent = event;
    return irp;
}

// No event is set for this request. Because it is AsyncFsd, the driver's completion routine must
// IoFreeIrp it and return STATUS_MORE_PROCESSING_REQUIRED.
PIRP IoBuildAsynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer, ULONG length,
                                   PLARGE_INTEGER startingOffset, PIO_STATUS_BLOCK ioStatusBlock,
                                   std::source_location site)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoBuildAsynchronousFsdRequest");
    if (ShouldFail("IoBuildAsynchronousFsdRequest", site))
        return nullptr;
    const uintptr_t module = ModuleOf(__builtin_return_address(0));
    PIRP irp =
        BuildFsdRequest(majorFunction, deviceObject, buffer, length, startingOffset, IrpKind::AsyncFsd, module, site);
    irp->UserIosb = ioStatusBlock;
    RawPrivate(irp)->module = module;
    // Tracked under the caller's module, just as IoAllocateIrp does it.
    TrackAllocation(irp, AllocationKind::Irp, 0, irp->Size, module, site, nullptr);
    return irp;
}

// ---- MDLs ----
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN, PIRP irp,
                   std::source_location site)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
    if (ShouldFail("IoAllocateMdl", site, 0, length))
        return nullptr;
    PMDL mdl = MakeMdl(virtualAddress, length);
    TrackAllocation(mdl, AllocationKind::Mdl, 0, sizeof(MDL), ModuleOf(__builtin_return_address(0)), site,
                    &FreeTrackedMdl);
    // A secondary buffer is appended at the end of the request's chain. Otherwise the new MDL
    // replaces MdlAddress.
    if (irp) {
        if (secondaryBuffer && irp->MdlAddress) {
            PMDL last = irp->MdlAddress;
            while (last->Next)
                last = last->Next;
            last->Next = mdl;
        } else {
            irp->MdlAddress = mdl;
        }
    }
    return mdl;
}

// Untracks and deletes the MDL. It does not unlink it from a request chain.
void IoFreeMdl(PMDL mdl)
{
    UntrackAllocation(mdl, AllocationKind::Mdl, "IoFreeMdl");
    delete mdl;
}

// The system address is the MDL's own virtual address. The nonpaged flag makes
// MmGetSystemAddressForMdlSafe return it unchanged.
void MmBuildMdlForNonPagedPool(PMDL mdl)
{
    mdl->MappedSystemVa = static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE, LOCK_OPERATION)
{
    // Only the flag is set here. A second lock without an unlock in between is refused.
    if (mdl->MdlFlags & MDL_PAGES_LOCKED)
        BugCheck("MmProbeAndLockPages of an MDL that is locked already");
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

void MmUnlockPages(PMDL mdl)
{
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED))
        BugCheck("MmUnlockPages of an MDL that is not locked");
    // Both the lock and the mapping flag are cleared, so a later MmGetSystemAddressForMdlSafe
    // computes the address again.
    mdl->MdlFlags &= static_cast<CSHORT>(~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA));
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG, std::source_location site)
{
    // May fail by injection, in which case it returns null.
    if (ShouldFail("MmGetSystemAddressForMdlSafe", site))
        return nullptr;
    // Mapping happens once. An MDL already mapped, or built for nonpaged pool, keeps its
    // MappedSystemVa.
    if (!(mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))) {
        mdl->MappedSystemVa = static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return mdl->MappedSystemVa;
}

// The same address that MmGetSystemAddressForMdlSafe maps: StartVa plus ByteOffset.
PVOID MmGetMdlVirtualAddress(PMDL mdl) { return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset; }
ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->ByteCount; }
ULONG MmGetMdlByteOffset(PMDL mdl) { return mdl->ByteOffset; }
