// The V5 board driver Tavlon: the controller object of a board (CtrlExt),
// the device extension, the driver-wide state and the routines the modules
// of the driver call each other by.
#pragma once

#include "Drivers/HardwareDriver/DpramLayout.h"
#include "Drivers/HardwareDriver/Forwarding.h"
#include "Drivers/Ristel/DeviceDirectories.h"
#include "Drivers/Ristel/DriverRegistry.h"
#include "Include/BoardRegistry.h"
#include "Include/OutsideDrivers.h"
#include "Include/V5Interface.h"
#include "Platform/Kernel/Kernel.h"

namespace tavlon {

// The board lock's owner in the PCI family: one per physical PCI device,
// shared by both channels of a two-channel board.
struct PciRegisterLock {
    KSPIN_LOCK Lock;
};

// The configuration registers of both channels of a PCI device change only
// under their shared lock (none yet: nobody else uses the registers).
class PciRegisterGuard {
public:
    explicit PciRegisterGuard(PciRegisterLock* lock) : lock_(lock ? &lock->Lock : nullptr)
    {
        if (lock_)
            KeAcquireSpinLock(lock_, &irql_);
    }
    ~PciRegisterGuard()
    {
        if (lock_)
            KeReleaseSpinLock(lock_, irql_);
    }
    PciRegisterGuard(const PciRegisterGuard&) = delete;
    PciRegisterGuard& operator=(const PciRegisterGuard&) = delete;

private:
    PKSPIN_LOCK lock_;
    KIRQL irql_ = PASSIVE_LEVEL;
};

// ---- Controller object extension: one per board ----
struct CtrlExt {
    // Identity.
    PDRIVER_OBJECT DriverObject;
    PCONTROLLER_OBJECT Controller;
    PDEVICE_OBJECT BoardDevice;
    PDEVICE_OBJECT ServiceDevice;
    PDEVICE_OBJECT AnalyzerDevice;
    PDEVICE_OBJECT DpDataDevice;
    PDEVICE_OBJECT DpsInputDevice;
    PDEVICE_OBJECT DpsOutputDevice;
    USHORT PnpSubType;
    UNICODE_STRING DeviceLinkName;   // the PnP interface's link name; empty on a gateway board
    ULONG BoardNumber;
    ULONG Channel;                   // the creation's channel argument

    // Open state.
    ULONG OpenCount;                 // handles of all devices of the board
    volatile ULONG Started;
    ULONG BootblockVersion;
    alignas(8) exception_info ExceptionInfo;    // data id 240
    // The board's PnP interface went while handles were open: nothing touches
    // the hardware any more and the board goes at its last close.
    volatile ULONG Gone;

    // Configuration block, in the layout of v5_board_configuration; its
    // bytes 8 to 23 stay 0 (the node name is kept below).
    alignas(8) v5_board_configuration Config;
    UNICODE_STRING SymbolicNodeName;
    WCHAR GatewayIpText[64];

    // Interrupt.
    ULONG Vector;
    KIRQL Level;
    KAFFINITY Affinity;
    KINTERRUPT_MODE InterruptMode;
    BOOLEAN Shareable;
    PKINTERRUPT Interrupt;

    // Controller interface.
    PUCHAR Dpram;
    ULONG DpramMappedSize;
    ULONG UsableSize;
    ULONG C2HOffset;
    ULONG HostAckOffset;
    ULONG CmdOffset;
    ULONG H2COffset;
    PUCHAR CfgRegs;
    ULONG CfgRegsMappedSize;
    PciRegisterLock* PciLock;
    ULONG SecondChannel;             // the second bit of each pair in the configuration registers
    UCHAR EepromSelector;
    USHORT MaxRequestDataLength;

    // Service state.
    volatile ULONG ReadAvailable;
    volatile ULONG ControllerFree;
    volatile ULONG Fatal;
    UCHAR WriteRetry;
    LIST_ENTRY ReadQueue;
    LIST_ENTRY WriteQueue;
    KSPIN_LOCK QueueLock;
    ULONG PendingReads;
    ULONG QueuedWrites;
    ULONG ReadTimeout;
    ULONG WriteTimeout;
    KTIMER ServiceTimer;
    KDPC ServiceTimerDpc;
    BOOLEAN ServiceTimerInitialised;

    // DP data state.
    volatile ULONG DpModeFallback;
    ULONG CurrentDpMode;
    ULONG RequestedDpMode;
    USHORT InputOffset;
    USHORT OutputOffset;
    USHORT InputLength;
    USHORT OutputLength;
    PUCHAR InputImage;
    PUCHAR OutputImage;
    PUCHAR StationFlags;
    ULONG StationFlagsLength;
    PUCHAR DpsOutputRing;
    UCHAR DpsDataFlag;

    // The records are packed; their counters and fields are kept aligned here.
    alignas(8) board_statistics Statistics;

    // Firmware.
    ULONG FirmwareFlagMode;
    ULONG FirmwareStatus;            // a firmware problem's board Status, kept at the end of creation
    UNICODE_STRING FirmwarePath[3];

    // Gateway client context (gateway boards only).
    PVOID GatewayContext;

    // Forwarding layer (operation mode 1).
    KMUTEX ChannelMutex;
    ForwardingState Fwd;

    // Analyzer.
    KSPIN_LOCK AnalyzerLock;
    struct AnalyzerState* Analyzer;  // the host ring and its requests while the device is open

    // Locks: the board lock is BoardSpinLock, or BoardMutex on a forwarded board.
    KSPIN_LOCK BoardSpinLock;
    KSPIN_LOCK SpareSpinLock;
    KEVENT SyncEvent;
    KMUTEX BoardMutex;
};

// ---- Device extension: one per device object ----
struct DEVICE_EXTENSION {
    PCONTROLLER_OBJECT Controller;   // null for the hardware control device
    PDEVICE_OBJECT Device;
    ULONG BoardNumber;
    ULONG Channel;
    ULONG DeviceType;
    ULONG OpenCount;
    PFILE_OBJECT ClaimHolder;
    volatile UCHAR Valid;
    UCHAR AliasLinked;   // this device made an alias link (its deletion removes it)
};
using PDEVICE_EXTENSION = DEVICE_EXTENSION*;

inline CtrlExt* ControllerExtension(PCONTROLLER_OBJECT controller)
{
    return controller ? static_cast<CtrlExt*>(controller->ControllerExtension) : nullptr;
}
inline PDEVICE_EXTENSION DeviceExtension(PDEVICE_OBJECT device)
{
    return static_cast<PDEVICE_EXTENSION>(device->DeviceExtension);
}
inline CtrlExt* ControllerOf(PDEVICE_OBJECT device) { return ControllerExtension(DeviceExtension(device)->Controller); }

// Adds to a statistics word; every path counts through here.
inline void CountStatistic(CtrlExt* c, ULONG word, ULONG n = 1) { InterlockedExchangeAdd(&c->Statistics.Counter[word], n); }

inline bool IsGateway(const CtrlExt* c) { return c->Config.BoardType == TYPE_KOLMAGATE; }
// A gateway serves every mode itself, mode 1 included.
inline bool IsForwarded(const CtrlExt* c)
{
    return c->Config.OperationMode == OPERATION_MODE_RISTEL_MASTER && !IsGateway(c);
}
inline bool IsPciFamily(ULONG type)
{
    return type == TYPE_KOLMAPCI || type == TYPE_KOLMAPRO_PCI || type == TYPE_KOLMAPRO_PC104 ||
           type == TYPE_KOLMAPRO_PCI_E;
}
inline bool IsProFamily(ULONG type)
{
    return type == TYPE_KOLMAPRO_PCI || type == TYPE_KOLMAPRO_PC104 || type == TYPE_KOLMAPRO_PCI_E;
}

// ---- Board lock: a spin lock, or the mutex of a forwarded board ----
struct BoardLockState {
    KIRQL OldIrql;
};
void AcquireBoardLock(CtrlExt* c, BoardLockState* state);
void ReleaseBoardLock(CtrlExt* c, BoardLockState* state);

// ---- Driver-wide state ----
struct DriverGlobals {
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT HardwareDevice;
    KMUTEX ArrivalMutex;
    PVOID Notification[6];   // PCI, PRO-PCI, PRO-PC/104, PRO-PCIe, USB, PC Card
};
DriverGlobals& Globals();

// ---- Board life cycle (driver entry) ----
NTSTATUS Driver_CreateBoard(PDRIVER_OBJECT driver, PCUNICODE_STRING linkName, ULONG boardType, ULONG boardNumber,
                            ULONG channel, PCUNICODE_STRING registryPath, PCWSTR boardKeyPath, USHORT subType);
NTSTATUS Driver_RemoveBoard(PDRIVER_OBJECT driver, ULONG boardNumber);
// Removes a board that was marked gone once its last handle has closed.
void RemoveGoneBoard(CtrlExt* c);
// Disconnects the interrupt, stops the service timer and waits for queued
// deferred calls: afterwards nothing runs on the board's devices by itself.
void quiesceBoard(CtrlExt* c);

// ---- Devices, directories and the controller object ----
NTSTATUS createController(PDRIVER_OBJECT driver, PCONTROLLER_OBJECT* controller);
NTSTATUS createBoardDirectories(CtrlExt* c);
void deleteBoardDirectories(CtrlExt* c);
NTSTATUS createDeviceAndSymbolicLink(ULONG deviceType, PDRIVER_OBJECT driver, CtrlExt* c, PDEVICE_OBJECT* device);
NTSTATUS createBoardDevice(PDRIVER_OBJECT driver, CtrlExt* c);
NTSTATUS createOtherDevices(PDRIVER_OBJECT driver, CtrlExt* c);
NTSTATUS createHardwareDevice(PDRIVER_OBJECT driver);
NTSTATUS deleteDeviceAndSymbolicLink(PDEVICE_OBJECT device);
// Deletes the board's devices other than the board device.
void deleteOtherDevices(CtrlExt* c);
// The reverse of board creation: stops the controller, unmaps, disconnects,
// removes the directories, frees the buffers and deletes the controller.
void teardownController(CtrlExt* c);
// Whether a board's symbolic node name may serve as a link name.
bool IsUsableSymbolicNodeName(PCUNICODE_STRING name);

// ---- Registry, V5 side ----
USHORT RegistryGetBoardType(PCWSTR boardKeyPath);
NTSTATUS readBoardConfiguration(PDRIVER_OBJECT driver, CtrlExt* c, PCWSTR boardKeyPath);
void rewriteGenericBoardKey(PCWSTR boardKeyPath, ULONG boardType);
void RegistrySetBoardOperationMode(USHORT board, ULONG mode);
NTSTATUS RegistryWriteDWord(PCWSTR keyPath, PCWSTR valueName, ULONG value);
NTSTATUS RegistryWriteString(PCWSTR keyPath, PCWSTR valueName, PCUNICODE_STRING value);

// ---- PnP arrival and removal, outside drivers ----
// The six interface notifications: the PCI family, USB, PC Card, in that order.
void RegisterPlugPlayNotifications(PDRIVER_OBJECT driver);
void UnregisterPlugPlayNotifications();
// The notification handlers (context: the driver object).
NTSTATUS PciOnPnpNotify(PVOID notification, PVOID context);
NTSTATUS KolmacardOnPnpNotify(PVOID notification, PVOID context);
NTSTATUS KolmausbOnPnpNotify(PVOID notification, PVOID context);
bool getPciConfiguration(PDRIVER_OBJECT driver, CtrlExt* c);
bool KolmacardGetConfiguration(PDRIVER_OBJECT driver, CtrlExt* c);
UCHAR readPciEeprom(CtrlExt* c, UCHAR selector);
bool checkPciOperationMode(CtrlExt* c);
NTSTATUS sharePciRegisterLock(PDRIVER_OBJECT driver, CtrlExt* c);
void releasePciRegisterLock(CtrlExt* c);
NTSTATUS sendIoctlToPnp(PCUNICODE_STRING linkName, pnp_device_configuration* configuration);
void sendBoardRemovalNotice(ULONG boardNumber);
// Walks the driver's board devices (the hardware control device excluded).
template <class F>
CtrlExt* FindBoard(PDRIVER_OBJECT driver, F&& match)
{
    for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) {
        PDEVICE_EXTENSION e = DeviceExtension(d);
        if (e->DeviceType != TYPE_BOARD || !e->Controller)
            continue;
        if (CtrlExt* c = ControllerExtension(e->Controller); c && match(c))
            return c;
    }
    return nullptr;
}

// ---- DPRAM controller interface ----
NTSTATUS mapDpram(CtrlExt* c);
void unmapDpram(CtrlExt* c);
void holdReset(CtrlExt* c);
void releaseReset(CtrlExt* c);
void resetPulse(CtrlExt* c, bool release);
void enableInterrupts(CtrlExt* c);
void disableInterrupts(CtrlExt* c);
void irq_to_cntrl(CtrlExt* c, UCHAR command);
USHORT reset_cntrl_irq(CtrlExt* c);
NTSTATUS startController(CtrlExt* c, bool start, bool reset);
ULONG cmi_init(CtrlExt* c);
// Controller address -> DPRAM offset by the header's translation settings.
ULONG cmi_translate(CtrlExt* c, ULONG address);
// Request and confirmation blocks (8-byte service header + data) and data
// objects; the result is an interface code (0 success), cmi_read gives 1 for
// a delivered block.
ULONG cmi_wait_for_controller(CtrlExt* c);
ULONG cmi_write(CtrlExt* c, const UCHAR* block, ULONG length);
ULONG cmi_read(CtrlExt* c, PUCHAR block, PULONG length, bool takeAnyway);
ULONG cmi_get_data_descr(CtrlExt* c, ULONG entry, ULONG offset, PULONG length, PUCHAR out);
ULONG cmi_set_data_descr(CtrlExt* c, ULONG entry, ULONG offset, ULONG length, const UCHAR* data);
ULONG cmi_get_data(CtrlExt* c, UCHAR id, ULONG offset, PULONG length, PUCHAR buffer);
ULONG cmi_set_data(CtrlExt* c, UCHAR id, ULONG offset, ULONG length, const UCHAR* data);
// DPRAM access, one access of the width named.
UCHAR DpramRead8(CtrlExt* c, ULONG offset);
USHORT DpramRead16(CtrlExt* c, ULONG offset);
ULONG DpramRead32(CtrlExt* c, ULONG offset);
void DpramWrite8(CtrlExt* c, ULONG offset, UCHAR value);
void DpramWrite16(CtrlExt* c, ULONG offset, USHORT value);
void DpramWrite32(CtrlExt* c, ULONG offset, ULONG value);

// Time-outs measured with the tick count; the pause lets a polling loop run
// against the clock (in virtual time it moves the clock on).
class Deadline {
public:
    explicit Deadline(ULONG milliseconds);
    bool Expired() const;

private:
    ULONGLONG at_;
};
void PollPause();

// ---- Bootblock and firmware ----
bool CheckBootblock(CtrlExt* c, PULONG bootblockVersion);
bool pb_pro_compare_firmware_version(CtrlExt* c);
bool pb_pro_download_firmware(CtrlExt* c);
void loadFirmware(CtrlExt* c, PCWSTR boardKeyPath);

// ---- Dispatch and interrupt ----
DRIVER_DISPATCH DispatchCreate;
DRIVER_DISPATCH DispatchClose;
DRIVER_DISPATCH DispatchCleanup;
DRIVER_DISPATCH DispatchRead;
DRIVER_DISPATCH DispatchWrite;
DRIVER_DISPATCH DispatchDeviceControl;
DRIVER_DISPATCH DispatchInternalDeviceControl;
KSERVICE_ROUTINE DriverIntServiceRoutine;
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information);

// ---- Served by the devices' own modules (board, service, DP data, analyzer) ----
NTSTATUS BoardRead(CtrlExt* c, PIRP irp);
NTSTATUS BoardDeviceControl(CtrlExt* c, PIRP irp);
NTSTATUS BoardInternalDeviceControl(CtrlExt* c, PIRP irp);
NTSTATUS ServiceRead(CtrlExt* c, PIRP irp);
NTSTATUS ServiceWrite(CtrlExt* c, PIRP irp);
NTSTATUS ServiceDeviceControl(CtrlExt* c, PIRP irp);
void cancelAllQueued(CtrlExt* c, NTSTATUS status, PFILE_OBJECT fileObject);
IO_DPC_ROUTINE ServiceDpc;
KDEFERRED_ROUTINE ServiceTimerDpc;
NTSTATUS DpDataRead(CtrlExt* c, PIRP irp);
NTSTATUS DpDataWrite(CtrlExt* c, PIRP irp);
NTSTATUS DpDataDeviceControl(CtrlExt* c, PIRP irp);
NTSTATUS DpsInputRead(CtrlExt* c, PIRP irp);
NTSTATUS DpsInputDeviceControl(CtrlExt* c, PIRP irp);
NTSTATUS DpsOutputRead(CtrlExt* c, PIRP irp);
// Frees the DP-slave output ring (board teardown).
void DpsOutputRelease(CtrlExt* c);
// A Service handle is being closed.
void DpsOutputCleanup(CtrlExt* c, PFILE_OBJECT fileObject);
IO_DPC_ROUTINE DpDataDpc;
IO_DPC_ROUTINE DpsOutputDpc;
NTSTATUS AnalyzerOpen(CtrlExt* c, PIRP irp);
void AnalyzerClose(CtrlExt* c);
void AnalyzerCleanup(CtrlExt* c, PFILE_OBJECT fileObject);
NTSTATUS AnalyzerRead(CtrlExt* c, PIRP irp);
NTSTATUS AnalyzerDeviceControl(CtrlExt* c, PIRP irp);
IO_DPC_ROUTINE AnalyzerDpc;
IO_TIMER_ROUTINE AnalyzerTimer;
KSERVICE_ROUTINE AnalyzerIntServiceRoutine;

// ---- Forwarding layer (operation mode 1) ----
void RistelInitBoard(CtrlExt* c);
NTSTATUS RistelCreate(CtrlExt* c, PDEVICE_EXTENSION e, PIRP irp);
void RistelClose(CtrlExt* c, PDEVICE_EXTENSION e, PIRP irp);
void RistelCleanup(CtrlExt* c, PDEVICE_EXTENSION e, PFILE_OBJECT fileObject);
void RistelResetFlags(CtrlExt* c);
NTSTATUS RistelBoardRead(CtrlExt* c, PIRP irp);
NTSTATUS RistelBoardDeviceControl(CtrlExt* c, PIRP irp);
NTSTATUS RistelServiceRead(CtrlExt* c, PIRP irp);
NTSTATUS RistelServiceWrite(CtrlExt* c, PIRP irp);
NTSTATUS RistelServiceDeviceControl(CtrlExt* c, PIRP irp);
NTSTATUS RistelDataRead(CtrlExt* c, PIRP irp);
KDEFERRED_ROUTINE RistelServiceTick;

// ---- Gateway client ----
NTSTATUS GatewayStart(CtrlExt* c);
void GatewayStop(CtrlExt* c);
bool GatewayLinkDown(CtrlExt* c);
// An open that waits for the link (STATUS_PENDING) is queued; the send
// thread builds the link once GatewayBuildLink tells it to, after the open
// counted (a set-up that fails at once lowers the counter it raised).
NTSTATUS GatewayOpen(CtrlExt* c, PIRP irp);
void GatewayBuildLink(CtrlExt* c);
// At the board's last close, without the board lock held; STATUS_PENDING when
// the client completes the close request itself.
NTSTATUS GatewayClose(CtrlExt* c, PIRP irp);
void GatewayCleanup(CtrlExt* c, PFILE_OBJECT fileObject);

// Access kept per handle (FsContext2): the rights granted at the open.
inline ACCESS_MASK GrantedAccess(PFILE_OBJECT fileObject)
{
    return static_cast<ACCESS_MASK>(reinterpret_cast<ULONG_PTR>(fileObject->FsContext2));
}
// Any read-data right makes a handle a reader, any write-data right a writer.
inline bool HasReadData(ACCESS_MASK access) { return (access & FILE_READ_DATA) != 0; }
inline bool HasWriteData(ACCESS_MASK access) { return (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0; }

} // namespace tavlon
