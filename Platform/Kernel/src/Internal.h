// Kernel layer internals shared by its sources; not for drivers.
#pragma once

#include "Platform/Kernel/Control.h"
#include "Platform/Kernel/Kernel.h"
#include "Platform/Kernel/UserIo.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The thread object. The dispatcher header comes first so that waits on it
// work like waits on any other dispatcher object.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
};

namespace plat::kernel::detail {

// ---- Stopping ----
[[noreturn]] void BugCheck(const std::string& message);
std::string Hex(uint64_t value);

// ---- Log ----
void LogWrite(std::string_view text);
void LogLine(const std::string& text);   // adds "\n"

// ---- IRQL and spin locks ----
KIRQL CurrentIrql();
void SetIrql(KIRQL irql);
// Stops when the caller runs above `max`.
void RequireIrqlAtMost(KIRQL max, const char* what);
void AcquireSpinLockRaw(PKSPIN_LOCK lock, const char* what);
void ReleaseSpinLockRaw(PKSPIN_LOCK lock, const char* what);
size_t HeldSpinLockCount();
bool HoldsSpinLock(PKSPIN_LOCK lock);
// Lowers the IRQL; DPCs deferred to this thread run once it is below DISPATCH_LEVEL.
void LowerIrql(KIRQL irql);
// Checks that a routine of a driver left the IRQL and spin locks as it found them.
struct ReturnCheck {
    KIRQL irql;
    size_t spinLocks;
    ReturnCheck();
    void Verify(const char* routineKind) const;
};

// ---- Activity: kernel work runnable now; each end of some tells WaitForIdle ----
void ActivityAcquire();
void ActivityRelease();
// The calling thread runs kernel work.
class ActiveScope {
public:
    ActiveScope();
    ~ActiveScope();
    ActiveScope(const ActiveScope&) = delete;
    ActiveScope& operator=(const ActiveScope&) = delete;
};
// Takes over one unit acquired when work was queued.
class AdoptScope {
public:
    AdoptScope();
    ~AdoptScope();
    AdoptScope(const AdoptScope&) = delete;
    AdoptScope& operator=(const AdoptScope&) = delete;
};
// Around a blocking wait: the thread is not active while it waits.
class WaitSuspend {
public:
    WaitSuspend();
    ~WaitSuspend();
    WaitSuspend(const WaitSuspend&) = delete;
    WaitSuspend& operator=(const WaitSuspend&) = delete;

private:
    bool suspended_;
};
// Wakes WaitForIdle callers when queued work ends.
void NotifyIdleWaiters();

// ---- Time ----
// The deadline (clock ticks) of a kernel time-out: null waits for ever,
// negative is relative, positive absolute system time.
int64_t DeadlineFromTimeout(const LARGE_INTEGER* timeout);
int64_t SystemTimeNow();

// ---- Dispatcher ----
std::mutex& DispatcherLock();
// Wakes the waiters of an object; called with the dispatcher lock held.
void WakeWaiters(DISPATCHER_HEADER* header);
// Object type codes kept in DISPATCHER_HEADER::Type.
enum DispatcherType : UCHAR {
    kEventNotification = 0,
    kEventSynchronization = 1,
    kMutant = 2,
    kSemaphore = 5,
    kThread = 6,
    kTimerNotification = 8,
    kTimerSynchronization = 9,
};
void InitializeDispatcherHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signalState);
// A kernel-internal wait at PASSIVE_LEVEL on one event (no IRQL rules).
void WaitEventForever(PKEVENT event);

// ---- Threads ----
PKTHREAD CurrentThreadObject();
uintptr_t CurrentThreadToken();
// Called when a system thread's body returns or terminates.
void SignalThreadEnd(PKTHREAD thread);

// ---- Objects ----
enum class ObjectKind : uint8_t { Directory, SymbolicLink, Device, Driver, File, Thread, Key, DiskFile, Drive, Type };

inline constexpr uint32_t kObjectMagic = 0x4F424A31;   // "OBJ1"
inline constexpr size_t kBodyOffset = 128;

struct ObjectHeader {
    uint32_t magic = kObjectMagic;
    ObjectKind kind;
    std::atomic<int64_t> refs{1};
    std::atomic<int64_t> handles{0};
    bool permanent = false;
    bool named = false;
    ObjectHeader* parent = nullptr;   // holds a reference while named
    std::u16string name;
    void* priv = nullptr;             // kind-specific data
    void (*destroy)(ObjectHeader*) = nullptr;
    size_t bodySize = 0;

    void* Body() { return reinterpret_cast<char*>(this) + kBodyOffset; }
};
static_assert(sizeof(ObjectHeader) <= kBodyOffset);

ObjectHeader* AllocateObject(ObjectKind kind, size_t bodySize, void* priv, void (*destroy)(ObjectHeader*));
// The header of an object body; stops on a pointer that is not a live object.
ObjectHeader* HeaderOf(const void* body, const char* what);
ObjectHeader* TryHeaderOf(const void* body);
void ReferenceHeader(ObjectHeader* h);
void DereferenceHeader(ObjectHeader* h);
template <class T>
T* BodyOf(ObjectHeader* h) { return static_cast<T*>(h->Body()); }
const char* KindName(ObjectKind kind);

// ---- Namespace ----
std::u16string FoldName(std::u16string_view name);
std::u16string ToU16(const UNICODE_STRING* s);
std::string ToUtf8(std::u16string_view s);
void InitializeNamespace();
void BuildBaseNamespace();
// Builds the base namespace on first use.
void EnsureNamespace();
void ResetNamespace();
void ClearNamespace();
// Resolves a path to an object (referenced). Links are followed, also the
// final one unless `openLink`. A device or drive part way along ends the walk:
// *remaining gets the rest. Returns a status.
NTSTATUS LookupObject(std::u16string_view path, bool openLink, ObjectHeader** object, std::u16string* remaining);
// Inserts a new object under `path` (its parent must be a directory).
// `openIf`: an existing object of the same kind is returned referenced
// (STATUS_OBJECT_NAME_EXISTS).
NTSTATUS InsertObject(std::u16string_view path, ObjectHeader* object, bool openIf, ObjectHeader** existing);
// Takes the object's name out of its directory (if it has one).
void RemoveName(ObjectHeader* object);
// Removes the name when the object is temporary and has no handles.
void DeleteNameIfUnused(ObjectHeader* object);
// Joins a root directory handle's path with a relative name.
NTSTATUS ObjectPath(const OBJECT_ATTRIBUTES* attributes, std::u16string* path);
std::u16string PathOf(ObjectHeader* object);

// ---- Handles ----
HANDLE CreateHandle(ObjectHeader* object, ACCESS_MASK access);   // takes one handle count and reference
NTSTATUS LookupHandle(HANDLE handle, ObjectHeader** object, ACCESS_MASK* access);   // referenced
NTSTATUS CloseKernelHandle(HANDLE handle);
void ClearHandles();
size_t OpenHandleCount();

// ---- Drivers and devices ----
struct DriverInfo;
struct DeviceInfo;
DeviceInfo* DeviceInfoOf(PDEVICE_OBJECT device);
DriverInfo* DriverInfoOf(PDRIVER_OBJECT driver);
bool DeviceAcceptsOpen(PDEVICE_OBJECT device, NTSTATUS* status);
// A file object on the device closed: the open count fell; a pending unload may run.
void DeviceOpenClosed(PDEVICE_OBJECT device);
void UnloadAllDrivers();
// The module (by base address) that holds a code or data address, or 0.
uintptr_t ModuleOf(const void* address);
std::u16string ModuleName(uintptr_t module);
void NoteUnloadProblem(const std::string& problem);

// ---- Files (I/O manager) ----
struct FileInfo;
FileInfo* FileInfoOf(PFILE_OBJECT file);
// Creates the file object and sends the create request; waits if it pends.
NTSTATUS OpenDeviceObject(PDEVICE_OBJECT device, std::u16string_view remaining, ACCESS_MASK access,
                          ULONG shareAccess, ULONG createOptions, KPROCESSOR_MODE mode, PVOID eaBuffer,
                          ULONG eaLength, PFILE_OBJECT* fileObject);
// Sends the cleanup request of a file object whose last handle went.
void CleanupFile(PFILE_OBJECT file);
// A user request on the file object ended.
void ForgetPendingRequest(PFILE_OBJECT file, PIRP irp);

// ---- Requests ----
enum class IrpKind : uint8_t {
    DriverAllocated,   // IoAllocateIrp: the allocating driver frees it
    AsyncFsd,          // IoBuildAsynchronousFsdRequest: freed by the caller
    Threaded,          // IoBuild(DeviceIoControl|SynchronousFsd)Request: the I/O manager ends it
    User,              // a user-mode request
    Internal,          // create, cleanup and close of the I/O manager
};
enum IrpState : uint8_t { kIrpAllocated, kIrpActive, kIrpCompleting, kIrpDone, kIrpFreed };
inline constexpr uint32_t kIrpMagic = 0x49525031;   // "IRP1"

// What the kernel keeps in front of every IRP.
struct IrpPrivate {
    uint32_t magic = kIrpMagic;
    IrpKind kind = IrpKind::DriverAllocated;
    std::atomic<uint8_t> state{kIrpAllocated};
    std::atomic<int> pins{1};
    uintptr_t module = 0;
    uintptr_t thread = 0;
    // Buffers the I/O manager owns for the request.
    void* systemBuffer = nullptr;
    void* copyTarget = nullptr;       // buffered output: Information bytes go here
    ULONG copyLength = 0;
    void* shadow = nullptr;           // direct I/O: the MDL describes this copy
    void* shadowTarget = nullptr;
    ULONG shadowLength = 0;
    bool shadowBack = false;
    PMDL ownedMdl = nullptr;          // freed with the request
    ULONG informationLimit = 0xFFFFFFFFu;
    IO_SECURITY_CONTEXT security{};
    // The end, for the I/O manager's own waits.
    KEVENT done{};
    NTSTATUS finalStatus = 0;
    ULONG_PTR finalInformation = 0;
    PFILE_OBJECT file = nullptr;      // a user request holds a reference
    io::RequestSink sink;
};
inline constexpr size_t kIrpPrefix = 256;
PIRP AllocateIrp(CCHAR stackSize, IrpKind kind);
// Sends a request the I/O manager made (create, cleanup, close) and waits for its end.
NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp);
// Starts a user request built by the I/O manager (FileObjects.cpp). Returns
// what the dispatch routine returned; *finalStatus is the request's end, or
// STATUS_PENDING while it pends.
NTSTATUS CallAndCheck(PDEVICE_OBJECT device, PIRP irp, bool wait, NTSTATUS* finalStatus, ULONG_PTR* information);
PMDL MakeMdl(PVOID virtualAddress, ULONG length);
void FreeMdlChain(PMDL mdl);
IrpPrivate* PrivateOf(PIRP irp, const char* what);
// Runs the request through the device's driver (sets the next location first).
NTSTATUS SendIrp(PDEVICE_OBJECT device, PIRP irp);
void PinIrp(PIRP irp);
void UnpinIrp(PIRP irp);
void FreeIrpNow(PIRP irp);

// ---- Pool and tracked allocations ----
enum class AllocationKind : uint8_t { Pool, Irp, Mdl, WorkItem, Controller, Interrupt };
void TrackAllocation(void* p, AllocationKind kind, ULONG tag, size_t size, uintptr_t module,
                     const std::source_location& site, void (*deleter)(void*));
// Stops when p is not tracked as `kind`.
void UntrackAllocation(void* p, AllocationKind kind, const char* what);
// Forgets p when it is tracked as `kind`; false when it is not.
bool TryUntrackAllocation(void* p, AllocationKind kind);
void ReportLeaks(uintptr_t module, const std::u16string& driverName);
void FreeAllTracked();
// Kernel-internal pool memory (not attributed to a driver).
void* KernelAllocate(size_t size);
void KernelFree(void* p);

// ---- Failure injection ----
// True when this call must fail; *status gets the rule's status (or 0).
bool ShouldFail(const char* api, const std::source_location& site, ULONG tag = 0, SIZE_T size = 0,
                NTSTATUS* status = nullptr);

// ---- Deferred procedure calls, timers, interrupts, workers ----
void SetDpcProcessors(unsigned processors);
// DPCs queued on this thread while one is alive wait for this thread, as
// Windows runs them on the processor that took the interrupt or the clock
// tick: an interrupt's service routines, the timer thread expiring timers.
class KeepDpcsScope {
public:
    KeepDpcsScope();
    ~KeepDpcsScope();
    KeepDpcsScope(const KeepDpcsScope&) = delete;
    KeepDpcsScope& operator=(const KeepDpcsScope&) = delete;
};
// Runs the DPCs kept for this thread, when its IRQL is below
// DISPATCH_LEVEL; called wherever a thread's IRQL drops.
void RunDeferredDpcs();
void StopDpcThreads();
bool DpcIdle();
void RemoveModuleDpcs(uintptr_t module, const std::u16string& driverName);
void StopTimerThread();
void RemoveModuleTimers(uintptr_t module, const std::u16string& driverName);
void StopIoTimersOf(PDEVICE_OBJECT device);
void FreeIoTimer(PDEVICE_OBJECT device);
void StopInterruptThread();
// A service routine runs on this thread now.
bool InServiceRoutine();
// Delivery of interrupts on the thread of a register write (see KernelConfig).
void SetInThreadInterrupts(bool on);
void BeginRegisterWrite();
void EndRegisterWrite();
bool InterruptsIdle();
void RemoveModuleInterrupts(uintptr_t module, const std::u16string& driverName);
void ClearInterruptLines();
// Runs `work` at PASSIVE_LEVEL on a system worker thread.
void QueueWorker(std::function<void()> work);
void StopWorkers();
bool WorkersIdle();
void ReportModuleThreads(uintptr_t module, const std::u16string& driverName, bool* running);
void ForgetSystemThreads();

// ---- PnP ----
void RemoveDriverNotifications(PDRIVER_OBJECT driver, const std::u16string& driverName);
void DisableInterfacesOf(PDEVICE_OBJECT device);
void ClearPnp();
bool PnpIdle();

// ---- Memory ----
void ClearMemoryWindows();
void ClearSystemRoutines();
bool RoutineWithdrawn(std::u16string_view name);
void ClearFaultRules();
void ClearLogState();
void ClearTcp();
// Loads the built-in TCP transport driver (\Device\Tcp).
void StartTcp();

} // namespace plat::kernel::detail
