// The I/O manager: driver, device, controller and file objects, I/O request
// packets with their stack locations, completion and cancel, memory
// descriptor lists, remove locks, DPCs for interrupts, I/O timers and work
// items. Semantics that the layer enforces are listed in README.md.
#pragma once

#include "Platform/Kernel/Ke.h"

#include <source_location>

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct FILE_OBJECT;
struct IRP;
struct IO_STACK_LOCATION;
struct MDL;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PFILE_OBJECT = FILE_OBJECT*;
using PIRP = IRP*;
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;
using PMDL = MDL*;
struct _IO_TIMER;
using PIO_TIMER = _IO_TIMER*;
struct _IO_WORKITEM;
using PIO_WORKITEM = _IO_WORKITEM*;
using DEVICE_TYPE = ULONG;

// ---- Routine types ----
using DRIVER_INITIALIZE = NTSTATUS(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
using PDRIVER_INITIALIZE = DRIVER_INITIALIZE*;
using DRIVER_UNLOAD = void(PDRIVER_OBJECT driverObject);
using PDRIVER_UNLOAD = DRIVER_UNLOAD*;
using DRIVER_DISPATCH = NTSTATUS(PDEVICE_OBJECT deviceObject, PIRP irp);
using PDRIVER_DISPATCH = DRIVER_DISPATCH*;
using DRIVER_STARTIO = void(PDEVICE_OBJECT deviceObject, PIRP irp);
using PDRIVER_STARTIO = DRIVER_STARTIO*;
using DRIVER_CANCEL = void(PDEVICE_OBJECT deviceObject, PIRP irp);
using PDRIVER_CANCEL = DRIVER_CANCEL*;
using IO_COMPLETION_ROUTINE = NTSTATUS(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
using PIO_COMPLETION_ROUTINE = IO_COMPLETION_ROUTINE*;
using IO_DPC_ROUTINE = void(PKDPC dpc, PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
using PIO_DPC_ROUTINE = IO_DPC_ROUTINE*;
using IO_TIMER_ROUTINE = void(PDEVICE_OBJECT deviceObject, PVOID context);
using PIO_TIMER_ROUTINE = IO_TIMER_ROUTINE*;
using IO_WORKITEM_ROUTINE = void(PDEVICE_OBJECT deviceObject, PVOID context);
using PIO_WORKITEM_ROUTINE = IO_WORKITEM_ROUTINE*;
using WORKER_THREAD_ROUTINE = void(PVOID parameter);
using PWORKER_THREAD_ROUTINE = WORKER_THREAD_ROUTINE*;

// Every driver module exports this entry; the declaration gives it C linkage
// and keeps it visible when the module hides its other symbols.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                        PUNICODE_STRING registryPath);

// ---- Major functions ----
inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CREATE_NAMED_PIPE = 0x01;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_READ = 0x03;
inline constexpr UCHAR IRP_MJ_WRITE = 0x04;
inline constexpr UCHAR IRP_MJ_QUERY_INFORMATION = 0x05;
inline constexpr UCHAR IRP_MJ_SET_INFORMATION = 0x06;
inline constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
inline constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
inline constexpr UCHAR IRP_MJ_POWER = 0x16;
inline constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
inline constexpr UCHAR IRP_MJ_PNP = 0x1B;
inline constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// ---- Device types, characteristics and flags ----
inline constexpr DEVICE_TYPE FILE_DEVICE_CONTROLLER = 0x04;
inline constexpr DEVICE_TYPE FILE_DEVICE_NETWORK = 0x12;
inline constexpr DEVICE_TYPE FILE_DEVICE_SERIAL_PORT = 0x1B;
inline constexpr DEVICE_TYPE FILE_DEVICE_TRANSPORT = 0x21;
inline constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr DEVICE_TYPE FILE_DEVICE_BUS_EXTENDER = 0x2A;

inline constexpr ULONG FILE_REMOVABLE_MEDIA = 0x001;
inline constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x100;

inline constexpr ULONG DO_BUFFERED_IO = 0x0004;
inline constexpr ULONG DO_EXCLUSIVE = 0x0008;
inline constexpr ULONG DO_DIRECT_IO = 0x0010;
inline constexpr ULONG DO_DEVICE_HAS_NAME = 0x0040;
inline constexpr ULONG DO_DEVICE_INITIALIZING = 0x0080;
inline constexpr ULONG DO_POWER_PAGABLE = 0x2000;

inline constexpr CCHAR IO_NO_INCREMENT = 0;
inline constexpr CCHAR IO_SERIAL_INCREMENT = 2;
inline constexpr CCHAR IO_NETWORK_INCREMENT = 2;
inline constexpr CCHAR IO_SOUND_INCREMENT = 8;
inline constexpr KPRIORITY EVENT_INCREMENT = 1;

// ---- Driver object ----
struct DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PVOID AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
};
using PDRIVER_EXTENSION = DRIVER_EXTENSION*;

struct DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;   // newest device first, linked by NextDevice
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;           // kernel bookkeeping
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// ---- Device object ----
struct DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;           // open file objects on the device
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;
    PDEVICE_OBJECT AttachedDevice;
    PIRP CurrentIrp;
    PIO_TIMER Timer;
    plat::kernel::AtomicField<ULONG> Flags;
    ULONG Characteristics;
    PVOID Vpb;
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    CCHAR StackSize;
    ULONG AlignmentRequirement;
    KDPC Dpc;                      // the DPC of IoInitializeDpcRequest
    ULONG ActiveThreadCount;
    KEVENT DeviceLock;
    USHORT SectorSize;
    PVOID DeviceObjectExtension;   // kernel bookkeeping
};

// ---- File object ----
inline constexpr ULONG FO_SYNCHRONOUS_IO = 0x00000002;
inline constexpr ULONG FO_ALERTABLE_IO = 0x00000004;
inline constexpr ULONG FO_DIRECT_DEVICE_OPEN = 0x00000800;
inline constexpr ULONG FO_CLEANUP_COMPLETE = 0x00004000;
inline constexpr ULONG FO_HANDLE_CREATED = 0x00040000;

struct FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    PVOID FsContext;               // free for the driver, per open
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;       // the rest of the path after the device's name
    LARGE_INTEGER CurrentByteOffset;
    ULONG Waiters;
    ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    PVOID CompletionContext;
};

// ---- Memory descriptor list ----
inline constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
inline constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
inline constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
inline constexpr CSHORT MDL_PARTIAL = 0x0010;
inline constexpr CSHORT MDL_IO_SPACE = 0x0800;

struct MDL {
    MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PVOID Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
};

// ---- Stack location ----
inline constexpr UCHAR SL_PENDING_RETURNED = 0x01;
inline constexpr UCHAR SL_ERROR_RETURNED = 0x02;
inline constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct IO_SECURITY_CONTEXT {
    PVOID SecurityQos;
    PVOID AccessState;
    ACCESS_MASK DesiredAccess;     // generic rights already mapped to file rights
    ULONG FullCreateOptions;
};
using PIO_SECURITY_CONTEXT = IO_SECURITY_CONTEXT*;

enum FILE_INFORMATION_CLASS {
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FilePositionInformation = 14,
    FileEndOfFileInformation = 20,
};

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            ULONG Flags;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            ULONG Flags;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            ULONG Length;
            FILE_INFORMATION_CLASS FileInformationClass;
        } QueryFile;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};

// ---- I/O request packet ----
struct IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CCHAR StackCount;
    CCHAR CurrentLocation;
    plat::kernel::AtomicField<BOOLEAN> Cancel;   // set by IoCancelIrp
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PVOID UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    PDRIVER_CANCEL CancelRoutine;   // change only through IoSetCancelRoutine
    PVOID UserBuffer;
    struct {
        struct {
            PVOID DriverContext[4];
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            LIST_ENTRY ListEntry;   // free for the driver that owns the request
            union {
                PIO_STACK_LOCATION CurrentStackLocation;
                ULONG PacketType;
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
};

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation - 1; }
inline void IoSetNextIrpStackLocation(PIRP irp)
{
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
}
inline void IoSkipCurrentIrpStackLocation(PIRP irp)
{
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp)
{
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    std::memcpy(static_cast<void*>(next), current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}
inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                                   BOOLEAN invokeOnError, BOOLEAN invokeOnCancel)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (invokeOnSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (invokeOnError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (invokeOnCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}

// ---- Devices and links ----
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject, std::source_location site = std::source_location::current());
// The device leaves the namespace and the driver's list at once; the object
// itself stays valid until its last reference goes.
void IoDeleteDevice(PDEVICE_OBJECT deviceObject);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName,
                              std::source_location site = std::source_location::current());
NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName);
// Opens the named device with the access (a create request reaches its
// driver), returns the referenced file object and the device. The handle
// used for the open is closed at once, so the target sees its cleanup
// request here; its close request comes with the last ObDereferenceObject.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING objectName, ACCESS_MASK desiredAccess, PFILE_OBJECT* fileObject,
                                  PDEVICE_OBJECT* deviceObject,
                                  std::source_location site = std::source_location::current());
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT fileObject);

// ---- Requests ----
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota, std::source_location site = std::source_location::current());
void IoFreeIrp(PIRP irp);
void IoReuseIrp(PIRP irp, NTSTATUS status);
USHORT IoSizeOfIrp(CCHAR stackSize);
NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
// Completing a request twice, with STATUS_PENDING or with a cancel routine
// still set stops the process.
void IoCompleteRequest(PIRP irp, CCHAR priorityBoost);
inline void IofCompleteRequest(PIRP irp, CCHAR priorityBoost) { IoCompleteRequest(irp, priorityBoost); }
// An atomic exchange; returns the previous routine.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine);
BOOLEAN IoCancelIrp(PIRP irp);
void IoAcquireCancelSpinLock(PKIRQL irql);
void IoReleaseCancelSpinLock(KIRQL irql);
// A device control request owned by the I/O manager: at completion it fills
// the status block, sets the event and frees itself.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock,
                                   std::source_location site = std::source_location::current());
PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER startingOffset, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock,
                                  std::source_location site = std::source_location::current());
// Read, write, flush or shutdown request that the caller frees in its
// completion routine (IoFreeMdl for its MDL, IoFreeIrp, then
// STATUS_MORE_PROCESSING_REQUIRED).
PIRP IoBuildAsynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer, ULONG length,
                                   PLARGE_INTEGER startingOffset, PIO_STATUS_BLOCK ioStatusBlock,
                                   std::source_location site = std::source_location::current());

// ---- Memory descriptor lists ----
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp,
                   std::source_location site = std::source_location::current());
void IoFreeMdl(PMDL mdl);

// ---- Remove locks ----
struct IO_REMOVE_LOCK {
    struct {
        BOOLEAN Removed;
        BOOLEAN Reserved[3];
        LONG IoCount;
        KEVENT RemoveEvent;
    } Common;
};
using PIO_REMOVE_LOCK = IO_REMOVE_LOCK*;

void IoInitializeRemoveLock(PIO_REMOVE_LOCK lock, ULONG allocateTag, ULONG maxLockedMinutes, ULONG highWatermark);
// STATUS_DELETE_PENDING once IoReleaseRemoveLockAndWait has begun.
NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK lock, PVOID tag);
void IoReleaseRemoveLock(PIO_REMOVE_LOCK lock, PVOID tag);
// Releases the caller's hold and waits until every other holder has released.
void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK lock, PVOID tag);

// ---- DPC for an interrupt ----
void IoInitializeDpcRequest(PDEVICE_OBJECT deviceObject, PIO_DPC_ROUTINE dpcRoutine);
// Queues the device's DPC; coalesces with one already queued.
BOOLEAN IoRequestDpc(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

// ---- I/O timer: the routine runs once a second at DISPATCH_LEVEL while started ----
NTSTATUS IoInitializeTimer(PDEVICE_OBJECT deviceObject, PIO_TIMER_ROUTINE timerRoutine, PVOID context);
void IoStartTimer(PDEVICE_OBJECT deviceObject);
void IoStopTimer(PDEVICE_OBJECT deviceObject);

// ---- Work items: routines run at PASSIVE_LEVEL on system worker threads ----
enum WORK_QUEUE_TYPE { CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue };
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject,
                                std::source_location site = std::source_location::current());
void IoFreeWorkItem(PIO_WORKITEM ioWorkItem);
// The queued item holds a reference to its device until the routine returns.
void IoQueueWorkItem(PIO_WORKITEM ioWorkItem, PIO_WORKITEM_ROUTINE workerRoutine, WORK_QUEUE_TYPE queueType,
                     PVOID context);

struct WORK_QUEUE_ITEM {
    LIST_ENTRY List;
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    PVOID Parameter;
};
using PWORK_QUEUE_ITEM = WORK_QUEUE_ITEM*;
inline void ExInitializeWorkItem(PWORK_QUEUE_ITEM item, PWORKER_THREAD_ROUTINE routine, PVOID parameter)
{
    item->WorkerRoutine = routine;
    item->Parameter = parameter;
    item->List.Flink = nullptr;
}
void ExQueueWorkItem(PWORK_QUEUE_ITEM workItem, WORK_QUEUE_TYPE queueType);

// ---- Controller objects ----
struct CONTROLLER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PVOID ControllerExtension;   // zeroed, exactly the size asked for
    LIST_ENTRY DeviceWaitQueue;
    ULONG Spare1;
    LARGE_INTEGER Spare2;
};
using PCONTROLLER_OBJECT = CONTROLLER_OBJECT*;
PCONTROLLER_OBJECT IoCreateController(ULONG size, std::source_location site = std::source_location::current());
void IoDeleteController(PCONTROLLER_OBJECT controllerObject);

extern "C" POBJECT_TYPE* IoFileObjectType;
extern "C" POBJECT_TYPE* IoDeviceObjectType;
