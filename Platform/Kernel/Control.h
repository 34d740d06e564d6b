// Control of the kernel layer by its host (tests, the demo, the service
// control manager): loading and unloading drivers, the debug log, pool
// accounting, failure injection, namespace inspection and reset.
#pragma once

#include "Platform/Kernel/Kernel.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::kernel {

// ---- Lifetime ----
// Whether PB_KERNEL_IN_THREAD_INTERRUPTS=1 is set in the environment.
bool InThreadInterruptsByDefault();

struct KernelConfig {
    // Processors that run DPCs at once: the DPC threads and a thread that
    // took an interrupt (it runs the DPCs its service routines queued); two
    // let different DPCs run at once (one DPC never runs twice at once).
    unsigned dpcProcessors = 1;
    // On: an interrupt a board raises during a driver's register write is
    // delivered on the writing thread as soon as the write returns, when
    // that thread is below the device IRQL and does not hold the interrupt's
    // lock, and the DPCs it queues run there once the thread's IRQL drops
    // below DISPATCH_LEVEL, as on a machine whose processor takes the
    // interrupt at once. Off: the interrupt thread delivers every interrupt.
    bool inThreadInterrupts = InThreadInterruptsByDefault();
};
// Takes effect at once and holds over resets.
void Configure(const KernelConfig& config);
// Unloads every driver (their unload routines run), stops the kernel's
// threads and clears the namespace, handles, pool records, simulated hardware,
// injected failures and the log.
void ResetKernel();
// Called at the start of every ResetKernel, before drivers unload: layers
// above the kernel (the Win32 handle table) drop what they hold.
void AddResetListener(void (*listener)());

// ---- Drivers ----
// Loads a driver module (a shared library exporting DriverEntry) as the
// service `serviceName` and runs DriverEntry with
// "\Registry\Machine\SYSTEM\CurrentControlSet\Services\<serviceName>".
// STATUS_IMAGE_ALREADY_LOADED when the service's driver is loaded.
NTSTATUS LoadDriver(const std::filesystem::path& module, std::u16string_view serviceName,
                    PDRIVER_OBJECT* driverObject = nullptr);
// A driver linked into the process: its entry takes the place of DriverEntry.
NTSTATUS LoadBuiltinDriver(std::u16string_view serviceName, PDRIVER_INITIALIZE entry,
                           PDRIVER_OBJECT* driverObject = nullptr);
// Makes LoadDriverForService find a built-in driver under this service name.
void RegisterBuiltinDriver(std::u16string_view serviceName, PDRIVER_INITIALIZE entry);
// Loads the service's driver: a registered built-in one, else the module.
NTSTATUS LoadDriverForService(std::u16string_view serviceName, const std::filesystem::path& module);

enum class DriverState { NotLoaded, Running, UnloadPending };
DriverState QueryDriver(std::u16string_view serviceName);
PDRIVER_OBJECT FindDriver(std::u16string_view serviceName);

enum class UnloadResult {
    Unloaded,         // the unload routine ran and the module is released
    Pending,          // devices are open: new opens are refused and the unload
                      // runs when the last file object on them closes
    NoUnloadRoutine,  // the driver cannot be stopped
    NotLoaded,
};
UnloadResult UnloadDriver(std::u16string_view serviceName);

// Problems found when drivers unloaded (leaked pool, notifications still
// registered, timers still set, threads still running), one line each, in
// the order found. Tests fail unless they expected them (KernelTest).
std::vector<std::string> UnloadProblems();
void ClearUnloadProblems();

// ---- Debug log ----
std::string LogText();
void ClearLog();
bool LogContains(std::string_view text);
size_t LogCount(std::string_view text);
// Also writes every piece of log text to stderr (the PB_KERNEL_LOG
// environment variable switches this on too).
void SetLogEcho(bool on);
// Called with every piece of log text as it is written.
void SetLogListener(std::function<void(std::string_view)> listener);

// ---- Pool ----
// The tag value whose four characters read `text` in memory: PoolTag("VTXN").
constexpr ULONG PoolTag(const char (&text)[5])
{
    return static_cast<ULONG>(static_cast<uint8_t>(text[0])) | static_cast<ULONG>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<uint8_t>(text[3])) << 24;
}
struct PoolUsage {
    size_t allocations = 0;
    size_t bytes = 0;
};
PoolUsage PoolUsageOfTag(ULONG tag);
PoolUsage PoolUsageTotal();

// ---- Failure injection ----
// Makes chosen kernel calls fail. A rule matches a call of `api` (the kernel
// function's name, e.g. "ExAllocatePoolWithTag", "IoCreateDevice",
// "IoConnectInterrupt", "IoAllocateIrp", "IoAllocateMdl",
// "MmGetSystemAddressForMdlSafe", "MmMapIoSpace", "PsCreateSystemThread",
// "IoBuildDeviceIoControlRequest", "IoGetDeviceObjectPointer",
// "IoCreateSymbolicLink", "IoAllocateWorkItem", "IoCreateController",
// "ZwQueryInformationFile", "ZwReadFile"; "KeAcquireSpinLock" with a `hold`
// only) whose call site is in a function whose name contains `function`
// (when given), at `line` of a file whose name ends with `file` (when given),
// with the pool tag and size (when given). The first `skip` matches pass, the next `count`
// fail. Calls that return a status fail with `status` (0: the call's usual
// failure status); the others return null. A rule with `hold` fails nothing:
// a hit runs `hold` in the calling thread before the call does its work (a
// test holds a driver there, e.g. inside a window between two of its steps),
// and the call then goes on as usual.
struct FaultRule {
    std::string api{};
    std::string function{};
    std::string file{};
    unsigned line = 0;
    ULONG tag = 0;
    SIZE_T size = 0;
    unsigned skip = 0;
    unsigned count = 1;
    NTSTATUS status = 0;
    std::function<void()> hold{};
};
// Returns the rule's id.
int InjectFault(const FaultRule& rule);
// How many calls the rule has failed so far.
unsigned FaultHits(int id);
void ClearFaults();

// Makes MmGetSystemRoutineAddress answer null for the routine.
void SetSystemRoutineAvailable(std::u16string_view name, bool available);

// ---- Cancel ----
// Called inside IoCancelIrp after the cancel routine was taken from the
// request and before it runs (the cancel spin lock is held): a test can let
// a driver's own completion path run into that window.
void SetCancelHook(std::function<void(PIRP)> hook);

// ---- PnP ----
// Forces the callbacks that one interface event causes in several
// registrations to run at the same time: each waits until all have started.
void SetPnpCallbackOverlap(bool on);

// ---- Namespace ----
struct NamespaceEntry {
    std::u16string name;
    std::string type;     // "Directory", "Device", "SymbolicLink", "Driver", "Drive"
    std::u16string target;   // of a symbolic link
};
// The entries of an object directory (case as created, sorted without case);
// empty when the path is not a directory.
std::vector<NamespaceEntry> ListDirectory(std::u16string_view path);
// Whether the name resolves to an object (links are not followed).
bool ObjectExists(std::u16string_view path);
// The whole tree as indented text, for failure messages.
std::string DumpNamespace();

// ---- Idle ----
// Waits (in real time, at most `limit`) until no DPC is queued or running,
// no interrupt waits for delivery, no work item or PnP callback is queued or
// running. True when idle was reached. The default bound only catches a
// hang.
bool WaitForIdle(std::chrono::milliseconds limit = std::chrono::seconds(60));
// Waits (at most `limit` of real time) until the driver's PnP notification
// callbacks have run for every event queued to them so far, such as the
// arrivals of the interfaces that existed when it registered. False when the
// limit passed first.
bool WaitForPnpDeliveries(PDRIVER_OBJECT driver, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Whether a thread is blocked in a wait on the dispatcher object (an event,
// timer, mutex or semaphore): a system thread is not kernel work, so a test
// that moves time on a thread's wait deadline first waits until it waits.
bool HasWaiters(PVOID object);

} // namespace plat::kernel
