#include "Drivers/Ristel/UsbBus.h"

#include "Drivers/Ristel/Driver.h"
#include "Drivers/Ristel/FirmwareFile.h"
#include "Drivers/Ristel/ProtocolLayout.h"
#include "Drivers/Ristel/UsbLayout.h"
#include "Drivers/Ristel/UsbMessages.h"
#include "Drivers/Ristel/Vesk.h"
#include "Include/OutsideDrivers.h"

namespace ristel {
namespace {

using namespace usbmem;
namespace pm = protocolmem;

KMUTEX ArrivalMutex;
PVOID Notification;

constexpr ULONG kBoardPathChars = 256;
constexpr USHORT kSerialTextBytes = 22;
constexpr LONGLONG kSecond = 10'000'000;
constexpr LONGLONG kInitialTimeout = 20 * kSecond;
constexpr LONGLONG kStopPause = 500 * 10'000;   // 500 ms
constexpr ULONG kZeroRetries = 64;              // reads answered with no data, sent again at once
// After such a run the receive thread waits this long before it reads again
// (a stop or terminate ends the pause at once): a function driver that keeps
// answering with no data does not keep it spinning.
constexpr LONGLONG kEmptyReadPause = 10 * 10'000;   // 10 ms
constexpr USHORT kSignalBitsAcknowledged = pm::SIGNAL_EVENT_REQ_RES | pm::SIGNAL_EVENT_MASK |
                                           pm::SIGNAL_SERVICE_REQ_RES | pm::SIGNAL_SERVICE_CON |
                                           pm::SIGNAL_SERVICE_IND | pm::SIGNAL_EVENT_CON_IND | pm::SIGNAL_DATA_IND;
constexpr USHORT kSignalWordBits =
    pm::SIGNAL_EVENT_CON_IND | pm::SIGNAL_DATA_IND | pm::SIGNAL_SERVICE_IND | pm::SIGNAL_SERVICE_CON;

BOOLEAN Big(const HW_TABLE_ENTRY* e) { return hw_usb_is_big_endian(e); }

// ---- Requests to the function driver ----

// The cancel state of one request: 0 running, 1 being cancelled, 2 cancel
// issued, 3 completed.
enum : LONG { kRunning = 0, kCancelling = 1, kCancelIssued = 2, kCompleted = 3 };

NTSTATUS RequestCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto* state = static_cast<volatile LONG*>(context);
    // The cancelling side completes the request once its cancel was issued.
    if (InterlockedExchange(state, kCompleted) == kCancelling)
        return STATUS_MORE_PROCESSING_REQUIRED;
    return STATUS_SUCCESS;
}

bool AcquireConnection(USB_CONTEXT& u, PDEVICE_OBJECT* device)
{
    KIRQL irql;
    KeAcquireSpinLock(&u.ConnectionLock, &irql);
    const bool connected = u.FileObject != nullptr;
    if (connected) {
        *device = u.DeviceObject;
        if (u.Users++ == 0)
            KeClearEvent(&u.NoUsers);
    }
    KeReleaseSpinLock(&u.ConnectionLock, irql);
    return connected;
}

void ReleaseConnection(USB_CONTEXT& u)
{
    KIRQL irql;
    KeAcquireSpinLock(&u.ConnectionLock, &irql);
    if (--u.Users == 0)
        KeSetEvent(&u.NoUsers, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&u.ConnectionLock, irql);
}

void RequestStop(USB_CONTEXT& u)
{
    InterlockedExchange(&u.StopFlag, 1);
    KeSetEvent(&u.Stopping, IO_NO_INCREMENT, FALSE);
}

void ClearStop(USB_CONTEXT& u)
{
    KeClearEvent(&u.Stopping);
    InterlockedExchange(&u.StopFlag, 0);
}

// Waits for a request: STATUS_SUCCESS once it completed, STATUS_TIMEOUT when
// its time ran out, STATUS_CANCELLED when a request that may keep waiting
// (the receive thread's read) meets a stop.
NTSTATUS WaitForRequest(USB_CONTEXT& u, PKEVENT done, BOOLEAN keepWaiting)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -u.RequestTimeout;
    PVOID objects[2] = {done, &u.Stopping};
    for (;;) {
        const NTSTATUS woke = KeWaitForMultipleObjects(keepWaiting ? 2 : 1, objects, WaitAny, Executive, KernelMode,
                                                       FALSE, &timeout, nullptr);
        if (woke == STATUS_WAIT_0)
            return STATUS_SUCCESS;
        if (woke == STATUS_WAIT_0 + 1)
            return STATUS_CANCELLED;
        if (!keepWaiting || ReadAcquire(&u.StopFlag))
            return STATUS_TIMEOUT;
    }
}

// One request, waited for with the request time-out; one that times out is
// cancelled unless it may keep waiting, and a waiting read is cancelled when
// the stack is being stopped.
NTSTATUS SendOnce(USB_CONTEXT& u, PDEVICE_OBJECT device, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                  ULONG outputLength, BOOLEAN keepWaiting, PULONG_PTR information)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, input, inputLength, output, outputLength, FALSE, &event,
                                             &iosb);
    if (!irp) {
        DbgPrint("Ristel/UsbDeviceControl() leave - - Unable to allocate IRP\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    volatile LONG state = kRunning;
    IoSetCompletionRoutine(irp, RequestCompletion, const_cast<LONG*>(&state), TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        const NTSTATUS ended = WaitForRequest(u, &event, keepWaiting);
        // Cancelled only while it has not completed meanwhile.
        if (ended != STATUS_SUCCESS && InterlockedCompareExchange(&state, kCancelling, kRunning) == kRunning) {
            DbgPrint("Ristel/UsbDeviceControl() %s CancelRequest Irp=0x%p\n",
                     ended == STATUS_TIMEOUT ? "Timeout" : "Stop", irp);
            IoCancelIrp(irp);
            if (InterlockedExchange(&state, kCancelIssued) == kCompleted)
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            return ended;
        }
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    *information = iosb.Information;
    return status;
}

bool RetriedWhenEmpty(ULONG code)
{
    return code == IOCTL_KOLMA_USB_BULK_READ || code == IOCTL_KOLMA_USB_BULK_READ_LARGE ||
           code == IOCTL_KOLMA_USB_VENDOR_REQUEST_IN;
}

NTSTATUS UsbDeviceControl(HW_TABLE_ENTRY* e, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                          ULONG outputLength, BOOLEAN keepWaiting, PULONG_PTR information = nullptr)
{
    USB_CONTEXT& u = e->Usb;
    ULONG_PTR got = 0;
    if (information)
        *information = 0;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        DbgPrint("Ristel/UsbDeviceControl() leave - invalid IRQL = 0x%x\n", KeGetCurrentIrql());
        return STATUS_INVALID_LEVEL;
    }
    PDEVICE_OBJECT device = nullptr;
    if (!AcquireConnection(u, &device)) {
        DbgPrint("Ristel/UsbDeviceControl() leave - invalid file handle\n");
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // A read that succeeds with no data is sent again, at most kZeroRetries
    // times in a row; then it answers success with no data, and the caller
    // decides (a stop ends the run at once).
    for (ULONG attempt = 0;; ++attempt) {
        status = SendOnce(u, device, code, input, inputLength, output, outputLength, keepWaiting, &got);
        if (!NT_SUCCESS(status) || status == STATUS_TIMEOUT || got != 0 || !RetriedWhenEmpty(code) || outputLength == 0)
            break;
        if (ReadAcquire(&u.StopFlag)) {
            status = STATUS_CANCELLED;
            break;
        }
        if (attempt == kZeroRetries)
            break;
    }
    ReleaseConnection(u);
    if (information)
        *information = got;
    return status;
}

NTSTATUS UsbBulkReadEx(HW_TABLE_ENTRY* e, PUCHAR buffer, ULONG length, PULONG_PTR got, BOOLEAN keepWaiting = TRUE)
{
    BULK_RECORD record{0, 0, BULK_PIPE};
    const ULONG code = length >= LARGE_READ_FROM ? IOCTL_KOLMA_USB_BULK_READ_LARGE : IOCTL_KOLMA_USB_BULK_READ;
    const NTSTATUS status = UsbDeviceControl(e, code, &record, sizeof record, buffer, length, keepWaiting, got);
    if (!NT_SUCCESS(status) || status == STATUS_TIMEOUT)
        DbgPrint("Ristel/UsbBulkReadEx() failed - Status: %x\n", status);
    return status;
}

bool UsbBulkWrite(HW_TABLE_ENTRY* e, ULONG selector, const UCHAR* data, ULONG length)
{
    BULK_RECORD record{0, selector, BULK_PIPE};
    const NTSTATUS status = UsbDeviceControl(e, IOCTL_KOLMA_USB_BULK_WRITE, &record, sizeof record,
                                             const_cast<PUCHAR>(data), length, FALSE);
    if (NT_SUCCESS(status) && status != STATUS_TIMEOUT)
        return true;
    DbgPrint("Ristel/UsbBulkWrite() failed - Status: %x\n", status);
    return false;
}

bool Succeeded(NTSTATUS status) { return NT_SUCCESS(status) && status != STATUS_TIMEOUT; }

bool UsbAcquireConfigLock(HW_TABLE_ENTRY* e)
{
    return Succeeded(UsbDeviceControl(e, IOCTL_KOLMA_USB_ACQUIRE_CONFIG_LOCK, nullptr, 0, nullptr, 0, FALSE));
}

void UsbReleaseConfigLock(HW_TABLE_ENTRY* e)
{
    UsbDeviceControl(e, IOCTL_KOLMA_USB_RELEASE_CONFIG_LOCK, nullptr, 0, nullptr, 0, FALSE);
}

VENDOR_SETUP Setup(ULONG request) { return VENDOR_SETUP{VENDOR_TYPE, 0, request, 0, 0, 0}; }

// False also when the adapter answered with no data.
bool UsbVendorRead(HW_TABLE_ENTRY* e, ULONG request, PUCHAR buffer, ULONG length)
{
    VENDOR_SETUP setup = Setup(request);
    ULONG_PTR got = 0;
    RtlZeroMemory(buffer, length);
    return Succeeded(UsbDeviceControl(e, IOCTL_KOLMA_USB_VENDOR_REQUEST_IN, &setup, sizeof setup, buffer, length,
                                      FALSE, &got)) &&
           got != 0;
}

bool UsbVendorWrite(HW_TABLE_ENTRY* e, ULONG request, UCHAR argument = 0)
{
    VENDOR_SETUP setup = Setup(request);
    UCHAR block[VENDOR_OUT_SIZE] = {argument};
    return Succeeded(UsbDeviceControl(e, IOCTL_KOLMA_USB_VENDOR_REQUEST_OUT, &setup, sizeof setup, block,
                                      sizeof block, FALSE));
}

// ---- Connection ----

NTSTATUS Connect(HW_TABLE_ENTRY* e)
{
    USB_CONTEXT& u = e->Usb;
    InterlockedCompareExchange(&u.State, 1, -1);
    KIRQL irql;
    KeAcquireSpinLock(&u.ConnectionLock, &irql);
    const bool connected = u.FileObject != nullptr;
    KeReleaseSpinLock(&u.ConnectionLock, irql);
    if (connected)
        return STATUS_SUCCESS;
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status =
        IoGetDeviceObjectPointer(&e->Context.InterfaceName, FILE_READ_DATA | FILE_WRITE_DATA, &file, &device);
    if (!NT_SUCCESS(status))
        return status;
    KeAcquireSpinLock(&u.ConnectionLock, &irql);
    u.FileObject = file;
    u.DeviceObject = device;
    KeReleaseSpinLock(&u.ConnectionLock, irql);
    return STATUS_SUCCESS;
}

// Forgets the function driver's objects once no request uses them.
void Disconnect(HW_TABLE_ENTRY* e)
{
    USB_CONTEXT& u = e->Usb;
    InterlockedCompareExchange(&u.State, 1, -1);
    KIRQL irql;
    KeAcquireSpinLock(&u.ConnectionLock, &irql);
    PFILE_OBJECT file = u.FileObject;
    u.FileObject = nullptr;
    u.DeviceObject = nullptr;
    KeReleaseSpinLock(&u.ConnectionLock, irql);
    KeWaitForSingleObject(&u.NoUsers, Executive, KernelMode, FALSE, nullptr);
    if (file)
        ObDereferenceObject(file);
}

// ---- Host-to-adapter messages ----

// Header, payload and (for the larger payloads) a zero-length packet; the
// caller holds the configuration lock.
bool SendMessage(HW_TABLE_ENTRY* e, ULONG selector, const UCHAR* payload, ULONG length)
{
    USB_CONTEXT& u = e->Usb;
    UCHAR header[MESSAGE_HEADER_SIZE];
    hw_usb_put16(Big(e), header, static_cast<USHORT>(length));
    hw_usb_put16(Big(e), header + 2, u.Sequence);
    u.Sequence = u.Sequence == 0xFFFF ? 1 : static_cast<USHORT>(u.Sequence + 1);
    const bool zlp = length == SERVICE_AREA_SIZE || length == EVENT_AREA_SIZE || length == SLAVE_DATA_SIZE;
    return UsbBulkWrite(e, selector, header, sizeof header) && UsbBulkWrite(e, selector, payload, length) &&
           (!zlp || UsbBulkWrite(e, selector, nullptr, 0));
}

// An area of the host image as one message; read through the accessors
// because the service and event modules write the image under way.
bool SendImageArea(HW_TABLE_ENTRY* e, ULONG selector, ULONG area, ULONG size)
{
    UCHAR payload[SERVICE_AREA_SIZE];
    static_assert(EVENT_AREA_SIZE <= sizeof payload);
    hw_usb_image_read(e->Usb.HostImage, area, payload, size);
    return SendMessage(e, selector, payload, size);
}

// ---- Receive thread ----

void HandleMessage(HW_TABLE_ENTRY* e, ULONG length)
{
    USB_CONTEXT& u = e->Usb;
    const ULONG channel = e->Context.Channel;
    USB_MESSAGE_RESULT r;
    vesk_lock(channel);
    hw_usb_apply_message(u.HostImage, Big(e), u.ReceiveBuffer, length, &r);
    USHORT word = hw_usb_image_get16(Big(e), u.HostImage, pm::FIRMWARE_SIGNAL);
    word = static_cast<USHORT>(word | r.Bits);
    hw_usb_image_put16(Big(e), u.HostImage, pm::FIRMWARE_SIGNAL, word);
    if (r.HostException) {
        // The message's 16 text bytes need not end in a zero: a terminated copy of them.
        char text[sizeof r.Data + 1] = {};
        RtlCopyMemory(text, r.Data, sizeof r.Data);
        vesk_fatal_error(channel, r.Module, r.File, r.Error, r.User, text);
    }
    vesk_unlock(channel);
    if (r.HostException) {
        DbgPrint("Ristel/UsbReceiveThread() USB_DEVICE_EXCEPTION_IND: Source=Host ModulId=0x%x FileId=0x%x ErrorId=0x%x "
                 "UserSpecific=0x%x\n",
                 r.Module, r.File, r.Error, r.User);
        return;
    }
    if (word != 0)
        vesk_handshake_process(channel);
}

// At each start of the stack; zero reads the same in both byte orders.
void ClearControllerWord(HW_TABLE_ENTRY* e) { hw_usb_image_put16(FALSE, e->Usb.HostImage, pm::FIRMWARE_SIGNAL, 0); }

void UsbReceiveThread(PVOID context)
{
    auto* e = static_cast<HW_TABLE_ENTRY*>(context);
    USB_CONTEXT& u = e->Usb;
    KeSetPriorityThread(KeGetCurrentThread(), 15);
    // The controller word starts clear: channel initialisation zeroed the
    // image before it started the thread (a write here could come after a
    // channel open has already set the image up).
    PVOID events[3] = {&u.StartEvent, &u.StopEvent, &u.TerminateEvent};
    bool polling = false;
    bool pause = false;   // the last read was a run answered with no data
    for (;;) {
        LARGE_INTEGER poll;
        poll.QuadPart = pause ? -kEmptyReadPause : 0;
        const NTSTATUS woke =
            KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, polling ? &poll : nullptr, nullptr);
        pause = false;
        if (woke == STATUS_WAIT_0) {
            ClearControllerWord(e);
            polling = true;
            continue;
        }
        if (woke == STATUS_WAIT_0 + 1) {
            polling = false;
            continue;
        }
        if (woke == STATUS_WAIT_0 + 2)
            break;
        ULONG_PTR got = 0;
        const NTSTATUS status = UsbBulkReadEx(e, u.ReceiveBuffer, MESSAGE_MAX, &got);
        if (status == STATUS_TIMEOUT)
            continue;
        if (NT_SUCCESS(status) && got == 0) {
            // Nothing is lost: what the adapter sends waits for the next read.
            pause = true;
            continue;
        }
        if (!NT_SUCCESS(status) && ReadAcquire(&u.StopFlag)) {
            // The read was cancelled by the stop: no failure of the channel.
            polling = false;
            continue;
        }
        if (!NT_SUCCESS(status)) {
            DbgPrint("Ristel/UsbReceiveThread() - UsbBulkRead failed Status=%x\n", status);
            InterlockedExchange(&u.State, -1);
            polling = false;
            continue;
        }
        HandleMessage(e, static_cast<ULONG>(got));
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

bool StartThread(HW_TABLE_ENTRY* e)
{
    USB_CONTEXT& u = e->Usb;
    KeInitializeEvent(&u.StartEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&u.StopEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&u.TerminateEvent, SynchronizationEvent, FALSE);
    if (!NT_SUCCESS(PsCreateSystemThread(&u.ThreadHandle, 0, nullptr, nullptr, nullptr, UsbReceiveThread, e)))
        return false;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(u.ThreadHandle, 0, *PsThreadType, KernelMode, &u.Thread, nullptr))) {
        KeSetEvent(&u.TerminateEvent, IO_NO_INCREMENT, FALSE);
        ZwClose(u.ThreadHandle);
        u.ThreadHandle = nullptr;
        return false;
    }
    return true;
}

void EndThread(USB_CONTEXT& u)
{
    if (!u.Thread)
        return;
    RequestStop(u);
    KeSetEvent(&u.TerminateEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(u.Thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(u.Thread);
    ZwClose(u.ThreadHandle);
    u.Thread = nullptr;
    u.ThreadHandle = nullptr;
}

void FreeBuffers(USB_CONTEXT& u)
{
    if (u.HostImage)
        ExFreePoolWithTag(u.HostImage, DRIVER_POOL_TAG);
    if (u.ReceiveBuffer)
        ExFreePoolWithTag(u.ReceiveBuffer, DRIVER_POOL_TAG);
    if (u.SerialText.Buffer)
        ExFreePoolWithTag(u.SerialText.Buffer, DRIVER_POOL_TAG);
    u.HostImage = nullptr;
    u.ReceiveBuffer = nullptr;
    u.SerialText = UNICODE_STRING{};
}

// ---- Arrival and removal ----

// The entry keeps an adapter's interface name.
bool Running(const HW_CONTEXT& c) { return ReadULongAcquire(&c.Claimed) == V6_HW_USB; }

void ForgetInterface(HW_TABLE_ENTRY* e)
{
    HW_CONTEXT& c = e->Context;
    if (c.InterfaceName.Buffer)
        ExFreePoolWithTag(c.InterfaceName.Buffer, DRIVER_POOL_TAG);
    c.InterfaceName = UNICODE_STRING{};
    InterlockedExchange(&e->Usb.State, 0);
    WriteULongRelease(&c.Claimed, 0u);
}

bool IsUsbKey(PCWSTR path)
{
    ULONG typeId = 0;
    ULONG mode = 0;
    RegistryReadDWord(path, BoardValue::TypeId, &typeId, 0);
    RegistryReadDWord(path, BoardValue::OperationMode, &mode, 0);
    return typeId == V6_HW_USB && mode == OPERATION_MODE_RISTEL_MASTER;
}

bool SerialOfKey(PCWSTR path, PUNICODE_STRING serial)
{
    return NT_SUCCESS(RegistryReadString(path, BoardValue::SerialDeviceNumber, serial));
}

// The first free USB key whose SerialDeviceNumber is the text; Status 3 on
// every free key looked at (keys of running adapters are left alone).
bool FindKey(PCUNICODE_STRING wanted, bool markNotFound, ULONG* key)
{
    WCHAR path[kBoardPathChars];
    for (ULONG k = 0; k < V6_MAX_CHANNELS; ++k) {
        if (!NT_SUCCESS(RegistryBuildBoardParameterPath(static_cast<USHORT>(k), path, sizeof(path))))
            return false;
        if (!IsUsbKey(path) || Running(hw_table[k].Context))
            continue;
        if (markNotFound)
            RegistrySetBoardConfigStatus(static_cast<USHORT>(k), BOARD_STATUS_NOT_FOUND);
        WCHAR text[kSerialTextBytes / sizeof(WCHAR)];
        UNICODE_STRING serial{0, sizeof(text), text};
        if (SerialOfKey(path, &serial) && serial.Length && RtlEqualUnicodeString(&serial, wanted, FALSE)) {
            *key = k;
            return true;
        }
    }
    return false;
}

NTSTATUS Claim(ULONG key, PCUNICODE_STRING name)
{
    HW_TABLE_ENTRY& e = hw_table[key];
    if (InterlockedCompareExchange(&e.Context.Claimed, V6_HW_USB, 0u) != 0)
        return STATUS_DEVICE_DOES_NOT_EXIST;
    auto* buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, name->Length, DRIVER_POOL_TAG));
    if (!buffer) {
        WriteULongRelease(&e.Context.Claimed, 0u);
        RegistrySetBoardConfigStatus(static_cast<USHORT>(key), BOARD_STATUS_NO_MEMORY);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(buffer, name->Buffer, name->Length);
    e.Context.InterfaceName = UNICODE_STRING{name->Length, name->Length, buffer};
    RegistrySetBoardConfigStatus(static_cast<USHORT>(key), BOARD_STATUS_OK);
    InterlockedExchange(&e.Usb.State, 1);
    return STATUS_SUCCESS;
}

NTSTATUS Arrival(PCUNICODE_STRING name, PULONG channel)
{
    UNICODE_STRING serial = hw_usb_serial_of(name);
    ULONG key = 0;
    bool found = serial.Length && FindKey(&serial, true, &key);
    if (found) {
        DbgPrint("Ristel/hw_usb_get_channel_id() leave - configured device SN: %wZ found\n", &serial);
        DbgPrint("Ristel/hw_usb_get_channel_id() - DeviceLinkName: %wZ\n", name);
    } else {
        UNICODE_STRING automatic;
        RtlInitUnicodeString(&automatic, SERIAL_DEVICE_NUMBER_AUTO);
        found = FindKey(&automatic, false, &key);
    }
    if (!found) {
        DbgPrint("Ristel/hw_usb_get_channel_id() leave - Status: %x\n", STATUS_DEVICE_DOES_NOT_EXIST);
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    const NTSTATUS status = Claim(key, name);
    if (NT_SUCCESS(status))
        *channel = key;
    return status;
}

// The entry keeping the name is detached at once (requests that have yet to
// pass their alive check are refused); it keeps the name until the caller has
// deleted the board, as a request already past that check may still connect
// through it (ForgetInterface after Driver_DeleteBoard).
NTSTATUS Removal(PCUNICODE_STRING name, PULONG channel)
{
    for (ULONG key = 0; key < V6_MAX_CHANNELS; ++key) {
        HW_TABLE_ENTRY& e = hw_table[key];
        if (!Running(e.Context) || !RtlEqualUnicodeString(&e.Context.InterfaceName, name, FALSE))
            continue;
        InterlockedExchange(&e.Usb.State, 0);
        RegistrySetBoardConfigStatus(static_cast<USHORT>(key), BOARD_STATUS_NOT_FOUND);
        *channel = key;
        return STATUS_SUCCESS;
    }
    return STATUS_DEVICE_DOES_NOT_EXIST;
}

// ---- Channel initialisation ----

NTSTATUS InitFailed(ULONG channel, HW_TABLE_ENTRY* e, ULONG boardStatus, NTSTATUS status)
{
    EndThread(e->Usb);
    Disconnect(e);
    FreeBuffers(e->Usb);
    RegistrySetBoardConfigStatus(static_cast<USHORT>(channel), boardStatus);
    return status;
}

NTSTATUS ReadConfiguration(ULONG channel, HW_TABLE_ENTRY* e)
{
    WCHAR path[kBoardPathChars];
    ULONG mode = 0;
    if (!NT_SUCCESS(RegistryBuildBoardParameterPath(static_cast<USHORT>(channel), path, sizeof(path))) ||
        !NT_SUCCESS(RegistryReadDWord(path, BoardValue::OperationMode, &mode, 0))) {
        DbgPrint("Ristel/hw_usb_read_configuration() leave - can not read OperationMode from registry\n");
        return InitFailed(channel, e, BOARD_STATUS_REGISTRY_ERROR, STATUS_INVALID_PARAMETER);
    }
    if (mode != OPERATION_MODE_RISTEL_MASTER) {
        DbgPrint("Ristel/hw_usb_read_configuration() leave - configured OperationMode not supported\n");
        return InitFailed(channel, e, BOARD_STATUS_NO_OPERATION_MODE, STATUS_DEVICE_CONFIGURATION_ERROR);
    }
    auto* text = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, kSerialTextBytes, DRIVER_POOL_TAG));
    if (!text)
        return InitFailed(channel, e, BOARD_STATUS_REGISTRY_ERROR, STATUS_INSUFFICIENT_RESOURCES);
    e->Usb.SerialText = UNICODE_STRING{0, kSerialTextBytes, text};
    if (!SerialOfKey(path, &e->Usb.SerialText)) {
        DbgPrint("Ristel/hw_usb_read_configuration() leave - can not read SerialDeviceNumber\n");
        return InitFailed(channel, e, BOARD_STATUS_REGISTRY_ERROR, STATUS_INVALID_PARAMETER);
    }
    return STATUS_SUCCESS;
}

bool ReadDeviceInfo(HW_TABLE_ENTRY* e)
{
    if (!UsbAcquireConfigLock(e)) {
        DbgPrint("Ristel/hw_usb_read_device_info() leave - UsbAcquireConfigLock failed\n");
        return false;
    }
    UCHAR info[DEVICE_INFO_SIZE];
    const bool read = UsbVendorRead(e, VENDOR_DEVICE_INFO, info, sizeof info);
    UsbReleaseConfigLock(e);
    if (!read) {
        DbgPrint("Ristel/hw_usb_read_device_info() leave - UsbVendorRead failed\n");
        return false;
    }
    e->Context.SerialDeviceNumber = hw_usb_get32(FALSE, info + DEVICE_INFO_SERIAL);
    e->Usb.ProductId = hw_usb_get16(FALSE, info + DEVICE_INFO_PRODUCT);
    RtlCopyMemory(e->Context.BoardInfo.Text, info + DEVICE_INFO_BOARD_INFO, V6_BOARD_INFO_SIZE);
    return true;
}

bool SelectSimpleConfiguration(HW_TABLE_ENTRY* e, ULONG configuration, ULONG interfaceNumber, ULONG alternate)
{
    if (!UsbAcquireConfigLock(e)) {
        DbgPrint("Ristel/UsbSelectSimpleConfiguration() leave - UsbAcquireConfigLock failed\n");
        return false;
    }
    auto* record =
        static_cast<CONFIGURATION_RECORD*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CONFIGURATION_RECORD), DRIVER_POOL_TAG));
    const char* failure = nullptr;
    if (!record) {
        failure = "UsbGetSelectedConfiguration failed";
    } else if (RtlZeroMemory(record, sizeof *record),
               !Succeeded(UsbDeviceControl(e, IOCTL_KOLMA_USB_GET_SELECTED_CONFIGURATION, nullptr, 0, record,
                                           sizeof *record, FALSE))) {
        failure = "UsbGetSelectedConfiguration failed";
    } else {
        ULONG number = 0;
        ULONG alt = 0;
        RtlCopyMemory(&number, record->Interface, sizeof number);
        RtlCopyMemory(&alt, record->Alternate, sizeof alt);
        if (!record->Selected || record->ConfigurationValue != configuration || number != interfaceNumber ||
            alt != alternate) {
            record->Selected = 0;
            record->ConfigurationValue = configuration;
            record->PreSelect = 1;
            RtlCopyMemory(record->Interface, &interfaceNumber, sizeof interfaceNumber);
            RtlCopyMemory(record->Alternate, &alternate, sizeof alternate);
            if (!Succeeded(UsbDeviceControl(e, IOCTL_KOLMA_USB_PRESELECT_CONFIGURATION, record, sizeof *record, nullptr,
                                            0, FALSE)))
                failure = "UsbPreSelectConfiguration failed";
            else if (!Succeeded(UsbDeviceControl(e, IOCTL_KOLMA_USB_SELECT_CONFIGURATION, nullptr, 0, nullptr, 0, FALSE)))
                failure = "UsbSelectConfiguration failed";
        }
    }
    if (record)
        ExFreePoolWithTag(record, DRIVER_POOL_TAG);
    UsbReleaseConfigLock(e);
    if (failure) {
        DbgPrint("Ristel/UsbSelectSimpleConfiguration() leave - %s\n", failure);
        return false;
    }
    return true;
}

// The update endpoint's packet size from the configuration descriptor,
// walked by each descriptor's own bLength inside the bytes read; 0 when
// there is none.
USHORT UpdatePacketSize(const UCHAR* d, ULONG length)
{
    if (length < CONFIGURATION_DESCRIPTOR_SIZE || d[CONFIGURATION_INTERFACES] == 0) {
        DbgPrint("Ristel/hw_usb_configure_usb() - No interface description found\n");
        return 0;
    }
    ULONG at = d[0] >= CONFIGURATION_DESCRIPTOR_SIZE ? d[0] : CONFIGURATION_DESCRIPTOR_SIZE;
    if (at > length || length - at < INTERFACE_DESCRIPTOR_SIZE || d[at] < INTERFACE_DESCRIPTOR_SIZE ||
        d[at] > length - at || d[at + INTERFACE_ENDPOINTS] == 0) {
        DbgPrint("Ristel/hw_usb_configure_usb() - No valid interface description found\n");
        return 0;
    }
    ULONG endpoints = d[at + INTERFACE_ENDPOINTS];
    at += d[at];
    while (endpoints > 0 && at + 2 <= length) {
        const ULONG size = d[at];
        if (size < 2 || size > length - at)
            break;
        if (d[at + 1] == DESCRIPTOR_ENDPOINT && size >= ENDPOINT_DESCRIPTOR_SIZE) {
            --endpoints;
            if ((d[at + ENDPOINT_ADDRESS] & 0x7F) == UPDATE_ENDPOINT)
                return hw_usb_get16(FALSE, d + at + ENDPOINT_MAX_PACKET);
        }
        at += size;
    }
    DbgPrint("Ristel/hw_usb_configure_usb() - No ep 1 for updates found\n");
    return 0;
}

bool ConfigureUsb(HW_TABLE_ENTRY* e, ULONG configuration, ULONG interfaceNumber, ULONG alternate)
{
    if (!SelectSimpleConfiguration(e, configuration, interfaceNumber, alternate)) {
        DbgPrint("Ristel/hw_usb_configure_usb () - UsbSelectSimpleConfiguration() failed\n");
        return false;
    }
    UCHAR device[DEVICE_DESCRIPTOR_SIZE] = {};
    ULONG_PTR got = 0;
    if (!Succeeded(UsbDeviceControl(e, IOCTL_KOLMA_USB_GET_DEVICE_DESCRIPTOR, nullptr, 0, device, sizeof device,
                                    FALSE, &got)) ||
        got < DEVICE_DESCRIPTOR_SIZE) {
        DbgPrint("Ristel/hw_usb_configure_usb() - UsbGetDeviceDescriptor() failed\n");
        return false;
    }
    e->Usb.ProductId = hw_usb_get16(FALSE, device + DEVICE_DESCRIPTOR_PRODUCT);
    e->Usb.Release = hw_usb_get16(FALSE, device + DEVICE_DESCRIPTOR_RELEASE);
    ULONG index = 0;
    UCHAR head[CONFIGURATION_DESCRIPTOR_SIZE] = {};
    const USHORT total = Succeeded(UsbDeviceControl(e, IOCTL_KOLMA_USB_GET_CONFIGURATION_DESCRIPTOR, &index,
                                                    sizeof index, head, sizeof head, FALSE, &got)) &&
                                 got >= CONFIGURATION_TOTAL_LENGTH + 2
                             ? hw_usb_get16(FALSE, head + CONFIGURATION_TOTAL_LENGTH)
                             : 0;
    auto* whole = total ? static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, total, DRIVER_POOL_TAG)) : nullptr;
    if (whole) {
        RtlZeroMemory(whole, total);
        if (!Succeeded(UsbDeviceControl(e, IOCTL_KOLMA_USB_GET_CONFIGURATION_DESCRIPTOR, &index, sizeof index, whole,
                                        total, FALSE, &got)))
            got = 0;
    }
    if (!whole || got == 0) {
        if (whole)
            ExFreePoolWithTag(whole, DRIVER_POOL_TAG);
        DbgPrint("Ristel/hw_usb_configure_usb() - Reading configuration descriptor failed\n");
        return false;
    }
    const USHORT packet = UpdatePacketSize(whole, got < total ? static_cast<ULONG>(got) : total);
    ExFreePoolWithTag(whole, DRIVER_POOL_TAG);
    if (packet == 0)
        return false;
    // The transfer's block header and a PRO adapter's first block must fit a packet.
    if (packet < MIN_UPDATE_PACKET) {
        DbgPrint("Ristel/hw_usb_configure_usb() - packet size %d of ep 1 too small\n", packet);
        return false;
    }
    e->Usb.UpdatePacketSize = packet;
    return true;
}

// ---- Firmware transfer ----

// One answer of the adapter: 0x13 0x40 0x20 at 2; with `final` also 0xFF at 5.
bool ReadAnswer(HW_TABLE_ENTRY* e, BOOLEAN final)
{
    UCHAR answer[FIRMWARE_ANSWER_SIZE] = {};
    ULONG_PTR got = 0;
    const NTSTATUS status = UsbBulkReadEx(e, answer, sizeof answer, &got, final);
    if (!Succeeded(status)) {
        DbgPrint("Ristel/hw_usb_download_firmware() UsbBulkRead() failed - Status: %x\n", status);
        DbgPrint("Ristel/hw_usb_download_firmware() Error reading data\n");
        return false;
    }
    if (got < FIRMWARE_ANSWER_SIZE || answer[2] != FIRMWARE_SERVICE || answer[3] != FIRMWARE_SERVICE_START ||
        answer[4] != FIRMWARE_PRIMITIVE_ANSWER) {
        DbgPrint("Ristel/hw_usb_download_firmware() invalid or error response from device Service=0x%x "
                 "ServiceStart=0x%x Primitive=0x%x\n",
                 answer[2], answer[3], answer[4]);
        return false;
    }
    if (final && answer[5] != FIRMWARE_FLASHED) {
        DbgPrint("Ristel/hw_usb_download_firmware() programming flash failed 0x%x\n", answer[5]);
        DbgPrint("Ristel/hw_usb_download_firmware() update firmware failed\n");
        return false;
    }
    return true;
}

struct Transfer {
    HANDLE file;
    ULONG size;
    PUCHAR block;
    ULONG packet;
};

// Fills the first block; `remaining` gets the file bytes still to send.
bool FirstBlock(HW_TABLE_ENTRY* e, Transfer& t, ULONG* blockSize, ULONG* remaining)
{
    const bool classic = e->Usb.ProductId == PRODUCT_CLASSIC;
    t.block[2] = FIRMWARE_SERVICE;
    t.block[3] = FIRMWARE_SERVICE_START;
    t.block[4] = FIRMWARE_PRIMITIVE_REQUEST;
    t.block[5] = 0;
    if (!classic) {
        hw_usb_put16(FALSE, t.block, 8);
        hw_usb_put32(FALSE, t.block + FIRMWARE_BLOCK_HEADER, t.size);
        *blockSize = PRO_FIRST_BLOCK;
        *remaining = t.size;
        DbgPrint("Ristel/hw_usb_download_firmware() loading Lindar USB firmware please wait ... FwLength=0x%x "
                 "TransferSize=0x%X\n",
                 t.size, t.packet - 2);
        return true;
    }
    const ULONG first = t.packet - FIRMWARE_BLOCK_HEADER;
    ULONG got = 0;
    if (!NT_SUCCESS(firmware_read_file(t.file, t.block + FIRMWARE_BLOCK_HEADER, first, &got)) || got != first ||
        first < CLASSIC_LENGTH_FIELD + 4) {
        DbgPrint("Ristel/hw_usb_download_firmware() could not read firmware Length=0x%x\n", got);
        return false;
    }
    hw_usb_put16(TRUE, t.block, static_cast<USHORT>(t.packet - 2));
    const ULONG length = hw_usb_get32(TRUE, t.block + FIRMWARE_BLOCK_HEADER + CLASSIC_LENGTH_FIELD);
    // The length the image names must lie inside the file.
    if (length > t.size || length + CLASSIC_LENGTH_EXTRA < t.packet ||
        length + CLASSIC_LENGTH_EXTRA - t.packet > t.size - first) {
        DbgPrint("Ristel/hw_usb_download_firmware() firmware length 0x%x does not fit the file of 0x%x bytes\n",
                 length, t.size);
        return false;
    }
    *remaining = length + CLASSIC_LENGTH_EXTRA - t.packet;
    *blockSize = t.packet;
    DbgPrint("Ristel/hw_usb_download_firmware() loading KOLMAusb firmware please wait ... FwLength=0x%x "
             "TransferSize=0x%X\n",
             length, t.packet);
    return true;
}

bool SendBlocks(HW_TABLE_ENTRY* e, Transfer& t)
{
    const bool classic = e->Usb.ProductId == PRODUCT_CLASSIC;
    ULONG blockSize = 0;
    ULONG remaining = 0;
    if (!FirstBlock(e, t, &blockSize, &remaining))
        return false;
    for (;;) {
        if (!UsbBulkWrite(e, SELECT_SERVICE, t.block, blockSize)) {
            DbgPrint("Ristel/hw_usb_download_firmware() Error sending data\n");
            return false;
        }
        if (!ReadAnswer(e, FALSE))
            return false;
        blockSize = classic ? t.packet : t.packet - 2;
        const ULONG wanted = blockSize - FIRMWARE_BLOCK_HEADER;
        ULONG got = 0;
        const NTSTATUS status = firmware_read_file(t.file, t.block + FIRMWARE_BLOCK_HEADER, wanted, &got);
        if (!NT_SUCCESS(status)) {
            DbgPrint("Ristel/hw_usb_download_firmware() error reading firmware file Status=0x%x\n", status);
            return false;
        }
        remaining -= got < remaining ? got : remaining;
        if (got < wanted && remaining > 0) {
            DbgPrint("Ristel/hw_usb_download_firmware() could not read firmware Length=0x%x\n", got);
            return false;
        }
        t.block[5] = 1;
        hw_usb_put16(classic, t.block, static_cast<USHORT>(got + 4));
        if (remaining == 0)
            break;
    }
    firmware_close_file(t.file);
    t.file = nullptr;
    if (!UsbBulkWrite(e, SELECT_SERVICE, t.block, blockSize)) {
        DbgPrint("Ristel/hw_usb_download_firmware() error sending data\n");
        return false;
    }
    DbgPrint("Ristel/hw_usb_download_firmware() loading firmware successfully\n");
    DbgPrint("Ristel/hw_usb_download_firmware() programming flash ...\n");
    if (!ReadAnswer(e, TRUE))
        return false;
    DbgPrint("Ristel/hw_usb_download_firmware() programming flash successfully\n");
    DbgPrint("Ristel/hw_usb_download_firmware() update firmware successfully\n");
    return true;
}

bool DownloadFirmware(HW_TABLE_ENTRY* e)
{
    const USHORT product = e->Usb.ProductId;
    if (product != PRODUCT_CLASSIC && product != PRODUCT_PRO) {
        DbgPrint("Ristel/hw_usb_download_firmware() - leave - unknown DeviceId = 0x%x\n", product);
        return false;
    }
    Transfer t{nullptr, 0, nullptr, e->Usb.UpdatePacketSize};
    NTSTATUS status = hw_usb_open_firmware_file(product, &t.file);
    if (NT_SUCCESS(status))
        status = firmware_query_file_size(t.file, &t.size);
    if (!NT_SUCCESS(status) || t.size == 0) {
        DbgPrint("Ristel/hw_usb_download_firmware() - leave - can not open firmware file Status=0x%x\n", status);
        if (t.file)
            firmware_close_file(t.file);
        return false;
    }
    t.block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, t.packet, DRIVER_POOL_TAG));
    bool done = false;
    if (t.block) {
        RtlZeroMemory(t.block, t.packet);
        done = SendBlocks(e, t);
        ExFreePoolWithTag(t.block, DRIVER_POOL_TAG);
    }
    if (t.file)
        firmware_close_file(t.file);
    return done;
}

// A failed or unfinished update is kept as the board's Status 15, as on the
// shared-memory boards; the adapter still comes up with what its flash holds.
void UpdateFailed(HW_TABLE_ENTRY* e)
{
    DbgPrint("Ristel/hw_usb_update_firmware() - firmware update failed, the adapter keeps what its flash holds\n");
    e->Context.FirmwareStatus = BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR;
}

bool UpdateFirmware(HW_TABLE_ENTRY* e)
{
    if (!hw_usb_compare_firmware_version(&e->Context, e->Usb.ProductId))
        return true;
    if (!DownloadFirmware(e))
        UpdateFailed(e);
    if (!UsbAcquireConfigLock(e)) {
        DbgPrint("Ristel/hw_usb_update_firmware() leave - UsbAcquireConfigLock failed\n");
        UpdateFailed(e);
        return false;
    }
    if (!UsbVendorWrite(e, VENDOR_ACTIVATE_FIRMWARE))
        UpdateFailed(e);
    UsbDeviceControl(e, IOCTL_KOLMA_USB_RESET_PIPE, nullptr, 0, nullptr, 0, FALSE);
    UCHAR zeros[12] = {};
    UsbDeviceControl(e, IOCTL_KOLMA_USB_ABORT_PIPE, zeros, sizeof zeros, nullptr, 0, FALSE);
    UsbReleaseConfigLock(e);
    // What the adapter now reports.
    ReadDeviceInfo(e);
    return true;
}

// Vendor request 12; the caller holds the configuration lock.
void SendCompatibility(HW_TABLE_ENTRY* e)
{
    if (!UsbVendorWrite(e, VENDOR_V5_COMPATIBILITY))
        DbgPrint("Ristel/hw_usb_set_v5_compatibility_mode() - leave - Ristel stop failed\n");
}

} // namespace

// ---- Layer ----

void hw_usb_init_layer()
{
    KeInitializeMutex(&ArrivalMutex, 0);
    Notification = nullptr;
    for (HW_TABLE_ENTRY& e : hw_table) {
        KeInitializeSpinLock(&e.Usb.ConnectionLock);
        KeInitializeEvent(&e.Usb.NoUsers, NotificationEvent, TRUE);
        KeInitializeEvent(&e.Usb.Stopping, NotificationEvent, FALSE);
    }
}

void hw_usb_unregister_layer()
{
    if (Notification)
        IoUnregisterPlugPlayNotification(Notification);
    Notification = nullptr;
}

void hw_usb_release_interfaces()
{
    for (HW_TABLE_ENTRY& e : hw_table)
        if (Running(e.Context))
            ForgetInterface(&e);
}

NTSTATUS hw_usb_register_plug_play_notification(PDRIVER_OBJECT driver)
{
    const NTSTATUS status = IoRegisterPlugPlayNotification(
        EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
        const_cast<GUID*>(&INTERFACE_KOLMAUSB), driver, UsbOnPnpNotify, driver, &Notification);
    if (!NT_SUCCESS(status))
        Notification = nullptr;
    return status;
}

NTSTATUS UsbOnPnpNotify(PVOID notificationStructure, PVOID context)
{
    auto* notification = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(notificationStructure);
    auto* driver = static_cast<PDRIVER_OBJECT>(context);
    DbgPrint("Ristel/UsbOnPnpNotify() enter\n");
    NTSTATUS status = STATUS_SUCCESS;
    const bool arrival = IsEqualGUID(notification->Event, GUID_DEVICE_INTERFACE_ARRIVAL);
    const bool removal = IsEqualGUID(notification->Event, GUID_DEVICE_INTERFACE_REMOVAL);
    if (arrival || removal) {
        KeWaitForSingleObject(&ArrivalMutex, Executive, KernelMode, FALSE, nullptr);
        ULONG channel = 0;
        status = hw_usb_get_channel_id(arrival, notification->SymbolicLinkName, &channel);
        if (NT_SUCCESS(status) && arrival) {
            // A board that could not be created gives its key back; its Status says why.
            if (!NT_SUCCESS(Driver_CreateBoard(static_cast<USHORT>(channel), V6_HW_USB, driver)))
                ForgetInterface(&hw_table[channel]);
        } else if (NT_SUCCESS(status)) {
            // The deletion waits for the requests in the device routines; the name outlives them.
            Driver_DeleteBoard(static_cast<USHORT>(channel), driver);
            ForgetInterface(&hw_table[channel]);
        }
        KeReleaseMutex(&ArrivalMutex, FALSE);
    }
    DbgPrint("Ristel/UsbOnPnpNotify() leave - Status=%x\n", status);
    return status;
}

UNICODE_STRING hw_usb_serial_of(PCUNICODE_STRING name)
{
    UNICODE_STRING serial{};
    const ULONG count = name->Length / sizeof(WCHAR);
    ULONG last = count;
    ULONG before = count;
    for (ULONG i = count; i-- > 0;) {
        if (name->Buffer[i] != u'#')
            continue;
        if (last == count) {
            last = i;
        } else {
            before = i;
            break;
        }
    }
    if (before == count || last - before < 2)
        return serial;
    serial.Buffer = name->Buffer + before + 1;
    serial.Length = serial.MaximumLength = static_cast<USHORT>((last - before - 1) * sizeof(WCHAR));
    return serial;
}

NTSTATUS hw_usb_get_channel_id(BOOLEAN arrival, PCUNICODE_STRING name, PULONG channel)
{
    return arrival ? Arrival(name, channel) : Removal(name, channel);
}

NTSTATUS hw_usb_channel_init(ULONG channel, HW_TABLE_ENTRY* e)
{
    USB_CONTEXT& u = e->Usb;
    DbgPrint("Ristel/hw_usb_channel_init - state = 0x%x enter\n", u.State);
    ClearStop(u);
    e->Context.Channel = static_cast<USHORT>(channel);
    e->Context.HardwareType = V6_HW_USB;
    e->Context.FirmwareStatus = 0;
    u.RequestTimeout = kInitialTimeout;
    u.Sequence = 0;
    NTSTATUS status = ReadConfiguration(channel, e);
    if (!NT_SUCCESS(status))
        return status;
    u.HostImage = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, IMAGE_SIZE, DRIVER_POOL_TAG));
    u.ReceiveBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, MESSAGE_MAX, DRIVER_POOL_TAG));
    if (!u.HostImage || !u.ReceiveBuffer)
        return InitFailed(channel, e, BOARD_STATUS_SHARED_MEMORY_ERROR, STATUS_DEVICE_CONFIGURATION_ERROR);
    RtlZeroMemory(u.HostImage, IMAGE_SIZE);
    if (!StartThread(e))
        return InitFailed(channel, e, BOARD_STATUS_RECEIVE_THREAD_ERROR, STATUS_DEVICE_CONFIGURATION_ERROR);
    if (!NT_SUCCESS(Connect(e)))
        return InitFailed(channel, e, BOARD_STATUS_DEVICE_CONNECT_ERROR, STATUS_DEVICE_CONFIGURATION_ERROR);
    if (!ReadDeviceInfo(e))
        return InitFailed(channel, e, BOARD_STATUS_DEVICE_INFO_ERROR, STATUS_DEVICE_CONFIGURATION_ERROR);
    if (!ConfigureUsb(e, 0, 0, 0))
        return InitFailed(channel, e, BOARD_STATUS_SELECT_CONFIGURATION_ERROR, STATUS_DEVICE_CONFIGURATION_ERROR);
    ULONG seconds = USB_TIMEOUT_DEFAULT_SECONDS;
    RegistryReadUsbTimeout(&seconds);
    u.RequestTimeout = static_cast<LONGLONG>(seconds) * kSecond;
    UpdateFirmware(e);
    Disconnect(e);
    return STATUS_SUCCESS;
}

void hw_usb_channel_stop(ULONG, HW_TABLE_ENTRY* e)
{
    EndThread(e->Usb);
    Disconnect(e);
    FreeBuffers(e->Usb);
}

PUCHAR hw_usb_start_device(ULONG, HW_TABLE_ENTRY* e)
{
    if (e->Usb.HostImage)
        RtlZeroMemory(e->Usb.HostImage, IMAGE_SIZE);
    return e->Usb.HostImage;
}

BOOLEAN hw_usb_start_ristel(HW_TABLE_ENTRY* e, UCHAR argument)
{
    USB_CONTEXT& u = e->Usb;
    ClearStop(u);
    if (!NT_SUCCESS(Connect(e))) {
        DbgPrint("Ristel/hw_usb_start_ristel() - leave - can not connect device\n");
        return FALSE;
    }
    if (!UsbAcquireConfigLock(e)) {
        DbgPrint("Ristel/hw_usb_start_ristel() leave - Ristel start failed\n");
        return FALSE;
    }
    UCHAR answer[START_ANSWER_SIZE];
    if (!UsbVendorWrite(e, VENDOR_START_STACK, argument) || !UsbVendorRead(e, VENDOR_START_STACK, answer, sizeof answer) ||
        hw_usb_get32(FALSE, answer + START_ANSWER_RESULT) != 0) {
        UsbReleaseConfigLock(e);
        DbgPrint("Ristel/hw_usb_start_ristel() leave - Ristel start failed\n");
        return FALSE;
    }
    hw_usb_image_write(u.HostImage, 0, answer + START_ANSWER_HEADER, IMAGE_HEADER_SIZE);
    hw_usb_image_put16(Big(e), u.HostImage, DATA_AREA_SIZE_WORD, DATA_AREA_SIZE);
    SendCompatibility(e);
    ClearStop(u);
    // A stop the thread has not seen yet must not end the new run.
    KeClearEvent(&u.StopEvent);
    KeSetEvent(&u.StartEvent, IO_NO_INCREMENT, FALSE);
    UsbReleaseConfigLock(e);
    return TRUE;
}

void hw_usb_stop_ristel(HW_TABLE_ENTRY* e)
{
    // Ends the receive thread's waiting read, so the disconnect below need
    // not wait for its time-out.
    RequestStop(e->Usb);
    hw_usb_reset_device(e);
    KeSetEvent(&e->Usb.StopEvent, IO_NO_INCREMENT, FALSE);
    Disconnect(e);
    LARGE_INTEGER pause;
    pause.QuadPart = -kStopPause;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
}

void hw_usb_reset_device(HW_TABLE_ENTRY* e)
{
    if (!UsbAcquireConfigLock(e))
        return;
    if (!UsbVendorWrite(e, VENDOR_APPLICATION_RESET))
        DbgPrint("Ristel/hw_usb_reset_device() - USB_VENDOR_REQUEST_APPLIKATION_RESET - failed\n");
    UsbDeviceControl(e, IOCTL_KOLMA_USB_RESET_PIPE, nullptr, 0, nullptr, 0, FALSE);
    UsbReleaseConfigLock(e);
}

void hw_usb_set_v5_compatibility_mode(HW_TABLE_ENTRY* e)
{
    // Like every vendor request, under the configuration lock.
    if (!UsbAcquireConfigLock(e)) {
        DbgPrint("Ristel/hw_usb_set_v5_compatibility_mode() - leave - UsbAcquireConfigLock failed\n");
        return;
    }
    SendCompatibility(e);
    UsbReleaseConfigLock(e);
}

void hw_usb_send_signal(HW_TABLE_ENTRY* e)
{
    USB_CONTEXT& u = e->Usb;
    PUCHAR image = u.HostImage;
    if (!image)
        return;
    const BOOLEAN big = Big(e);
    USHORT word = hw_usb_image_get16(big, image, pm::HOST_SIGNAL);
    if (word == pm::SIGNAL_ACKNOWLEDGE) {
        // The host took what the adapter sent: nothing goes to the adapter.
        const USHORT controller = hw_usb_image_get16(big, image, pm::FIRMWARE_SIGNAL);
        hw_usb_image_put16(big, image, pm::FIRMWARE_SIGNAL, static_cast<USHORT>(controller & ~kSignalBitsAcknowledged));
        hw_usb_image_put16(big, image, pm::HOST_SIGNAL, pm::ACKNOWLEDGE_ANSWER);
        return;
    }
    if (!UsbAcquireConfigLock(e)) {
        DbgPrint("Ristel/hw_usb_send_signal() leave - UsbAcquireConfigLock failed\n");
        return;
    }
    bool sent = true;
    if (sent && (word & pm::SIGNAL_SERVICE_REQ_RES)) {
        sent = SendImageArea(e, SELECT_SERVICE, SERVICE_AREA, SERVICE_AREA_SIZE);
        word &= static_cast<USHORT>(~pm::SIGNAL_SERVICE_REQ_RES);
    }
    if (sent && (word & pm::SIGNAL_EVENT_REQ_RES)) {
        sent = SendImageArea(e, SELECT_EVENT, EVENT_AREA, EVENT_AREA_SIZE);
        hw_usb_image_put32(big, image, pm::EVENT_REQUEST, 0);
        word &= static_cast<USHORT>(~pm::SIGNAL_EVENT_REQ_RES);
    }
    if (sent && (word & pm::SIGNAL_EVENT_MASK)) {
        sent = SendImageArea(e, SELECT_EVENT, EVENT_AREA, EVENT_AREA_SIZE);
        word &= static_cast<USHORT>(~pm::SIGNAL_EVENT_MASK);
    }
    if (sent && (word & kSignalWordBits)) {
        UCHAR payload[SIGNAL_SIZE];
        hw_usb_put16(big, payload, word);
        sent = SendMessage(e, SELECT_SIGNAL, payload, sizeof payload);
        word = 0;
    }
    UsbReleaseConfigLock(e);
    if (!sent) {
        DbgPrint("Ristel/hw_usb_send_signal() leave - UsbBulkWrite failed\n");
        return;
    }
    word &= static_cast<USHORT>(~pm::SIGNAL_CLOSE);
    hw_usb_image_put16(big, image, pm::HOST_SIGNAL, word);
}

void hw_usb_send_slave_data(HW_TABLE_ENTRY* e, ULONG station)
{
    PUCHAR image = e->Usb.HostImage;
    if (!image || station >= STATIONS)
        return;
    const BOOLEAN big = Big(e);
    const ULONG record = STATION_RECORDS + station * STATION_RECORD_SIZE;
    const ULONG at = DATA_AREA + (hw_usb_image_get16(big, image, record + RECORD_OUTPUT_OFFSET) & ~1u);
    ULONG length = vesk_read8(image, record + RECORD_OUTPUT_LENGTH);
    // At most what the message holds, and only bytes of the image.
    if (length > SLAVE_DATA_MAX) {
        DbgPrint("Ristel/hw_usb_send_slave_data() - output length %d of station %d cut to %d\n", length, station,
                 SLAVE_DATA_MAX);
        length = SLAVE_DATA_MAX;
    }
    if (at > IMAGE_SIZE || length > IMAGE_SIZE - at) {
        DbgPrint("Ristel/hw_usb_send_slave_data() leave - outputs of station %d beyond the image\n", station);
        return;
    }
    UCHAR payload[SLAVE_DATA_SIZE] = {};
    payload[0] = static_cast<UCHAR>(station);
    hw_usb_put16(big, payload + 2, static_cast<USHORT>(length));
    hw_usb_image_read(image, at, payload + SLAVE_DATA_HEADER, length);
    if (!UsbAcquireConfigLock(e)) {
        DbgPrint("Ristel/hw_usb_send_slave_data() leave - UsbAcquireConfigLock failed\n");
        return;
    }
    if (!SendMessage(e, SELECT_SLAVE_DATA, payload, sizeof payload))
        DbgPrint("Ristel/hw_usb_send_slave_data() leave - UsbBulkWrite failed\n");
    UsbReleaseConfigLock(e);
}

LONG hw_usb_is_alive(const HW_TABLE_ENTRY* e)
{
    const LONG state = ReadAcquire(&e->Usb.State);
    return state == 1 ? 1 : state == -1 ? -1 : 0;
}

BOOLEAN hw_usb_is_big_endian(const HW_TABLE_ENTRY* e) { return e->Usb.ProductId != PRODUCT_PRO; }

} // namespace ristel
