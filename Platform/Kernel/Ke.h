// The kernel's core services: IRQL, spin locks, dispatcher objects (events,
// mutexes, semaphores, timers, threads) and waits, deferred procedure calls,
// interrupts and synchronised execution, time, system threads.
//
// Every thread has an IRQL. A wait that can block, a thread delay or a mutex
// acquired at DISPATCH_LEVEL or above stops the process with a message (see
// README.md); so do spin lock recursion and releasing spin locks out of order.
#pragma once

#include "Platform/Kernel/NtDef.h"

#include <source_location>

struct _KTHREAD;
using KTHREAD = _KTHREAD;
using PKTHREAD = _KTHREAD*;
using PRKTHREAD = _KTHREAD*;
using ETHREAD = _KTHREAD;
using PETHREAD = _KTHREAD*;
struct _KINTERRUPT;
using PKINTERRUPT = _KINTERRUPT*;
struct _KDPC;
using KDPC = _KDPC;
using PKDPC = _KDPC*;
using PRKDPC = _KDPC*;
struct _OBJECT_TYPE;
using POBJECT_TYPE = _OBJECT_TYPE*;
using KPRIORITY = LONG;

// ---- IRQL ----
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---- Spin locks: not recursive; released in the reverse order of acquiring ----
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeSpinLock(PKSPIN_LOCK lock);
// Raises to DISPATCH_LEVEL (the caller must be at or below it). It never
// fails; a failure-injection rule's hold (Control.h) runs at the caller's
// IRQL before the lock is taken.
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql, std::source_location site = std::source_location::current());
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql);
// The caller is already at DISPATCH_LEVEL or above.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock);

// ---- Dispatcher objects ----
struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    LIST_ENTRY WaitListHead;
};

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };
enum TIMER_TYPE { NotificationTimer, SynchronizationTimer };
enum WAIT_TYPE { WaitAll, WaitAny };
enum KWAIT_REASON {
    Executive = 0, FreePage, PageIn, PoolAllocation, DelayExecution, Suspended, UserRequest, WrExecutive,
    WrFreePage, WrPageIn, WrPoolAllocation, WrDelayExecution, WrSuspended, WrUserRequest
};

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KMUTEX {
    DISPATCHER_HEADER Header;   // SignalState: 1 free, 1 - n when owned n times
    LIST_ENTRY MutantListEntry;
    PKTHREAD OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
};
using KMUTANT = KMUTEX;
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;

struct KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;
using PRKSEMAPHORE = KSEMAPHORE*;

struct KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period;   // ms; 0 for a one-shot timer
};
using PKTIMER = KTIMER*;

inline constexpr ULONG THREAD_WAIT_OBJECTS = 3;   // more objects need a wait block array (at most 64)
struct KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PVOID Thread;
    PVOID Object;
    USHORT WaitKey;
    UCHAR WaitType;
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous state. The wait argument is accepted and ignored.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
// Owner only; the mutex is recursive for its owner.
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PRKMUTEX mutex);

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);

// Time-out: null waits for ever; negative is relative in 100 ns units;
// positive is an absolute system time. Returns STATUS_WAIT_0 + index or
// STATUS_TIMEOUT. Objects: events, mutexes, semaphores, timers, threads.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
// WaitAny returns the lowest signalled index. More than THREAD_WAIT_OBJECTS
// objects need a wait block array, as on Windows.
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlockArray);
inline NTSTATUS KeWaitForMutexObject(PRKMUTEX mutex, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                     PLARGE_INTEGER timeout)
{
    return KeWaitForSingleObject(mutex, reason, mode, alertable, timeout);
}
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);

// ---- Deferred procedure calls ----
using KDEFERRED_ROUTINE = void(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2);
using PKDEFERRED_ROUTINE = KDEFERRED_ROUTINE*;

enum KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance };

struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;            // non-null while queued
    // Kernel bookkeeping.
    PVOID KernelIoRoutine;    // the routine of IoInitializeDpcRequest
};

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
// FALSE when the DPC is already queued (it then runs once).
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
void KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance);
void KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number);
// Waits until every DPC queued so far has run.
void KeFlushQueuedDpcs();

// ---- Timers ----
void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// TRUE when the timer was already set (it is set again).
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc);
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

// ---- Time ----
void KeQueryTickCount(PLARGE_INTEGER tickCount);
ULONG KeQueryTimeIncrement();
void KeQuerySystemTime(PLARGE_INTEGER currentTime);
ULONGLONG KeQueryInterruptTime();
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
// A busy wait; in virtual time it moves the clock on by the interval.
void KeStallExecutionProcessor(ULONG microseconds);

// ---- Interrupts ----
enum KINTERRUPT_MODE { LevelSensitive, Latched };
using KSERVICE_ROUTINE = BOOLEAN(PKINTERRUPT interrupt, PVOID serviceContext);
using PKSERVICE_ROUTINE = KSERVICE_ROUTINE*;
using KSYNCHRONIZE_ROUTINE = BOOLEAN(PVOID synchronizeContext);
using PKSYNCHRONIZE_ROUTINE = KSYNCHRONIZE_ROUTINE*;

// Binds the routine to the simulated interrupt line `vector` (see
// Simulation.h). The routine runs on the kernel's interrupt thread at the
// synchronize IRQL, under the interrupt's spin lock.
NTSTATUS IoConnectInterrupt(PKINTERRUPT* interruptObject, PKSERVICE_ROUTINE serviceRoutine, PVOID serviceContext,
                            PKSPIN_LOCK spinLock, ULONG vector, KIRQL irql, KIRQL synchronizeIrql,
                            KINTERRUPT_MODE interruptMode, BOOLEAN shareVector, KAFFINITY processorEnableMask,
                            BOOLEAN floatingSave, std::source_location site = std::source_location::current());
// Waits for a running service routine to end first.
void IoDisconnectInterrupt(PKINTERRUPT interruptObject);
// Runs the routine under the interrupt's lock at its synchronize IRQL.
BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID context);
KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT interrupt);
void KeReleaseInterruptSpinLock(PKINTERRUPT interrupt, KIRQL oldIrql);

// ---- Threads ----
using KSTART_ROUTINE = void(PVOID startContext);
using PKSTART_ROUTINE = KSTART_ROUTINE*;

PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
HANDLE PsGetCurrentThreadId();
// Recorded only; scheduling is the host's.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);
// Creates a thread running at PASSIVE_LEVEL; the handle is a kernel handle
// (ObReferenceObjectByHandle gives the thread object, ZwClose closes it).
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                              HANDLE processHandle, PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext, std::source_location site = std::source_location::current());
// Ends the calling system thread.
[[noreturn]] void PsTerminateSystemThread(NTSTATUS exitStatus);

extern "C" POBJECT_TYPE* PsThreadType;
extern "C" POBJECT_TYPE* ExEventObjectType;

// ---- Stopping the system ----
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
#ifndef ASSERT
#define ASSERT(e) ((e) ? (void)0 : plat::kernel::AssertFailed(#e, __FILE__, __LINE__))
#endif

namespace plat::kernel {
[[noreturn]] void AssertFailed(const char* expression, const char* file, int line);
} // namespace plat::kernel
