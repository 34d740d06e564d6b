#include "Simulation/Drivers/UsbPublisher.h"

#include "Drivers/Ristel/UsbLayout.h"
#include "Include/OutsideDrivers.h"
#include "Platform/Kernel/Control.h"
#include "Simulation/Drivers/PublishedDevices.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace sim::drivers {

namespace um = usbmem;

namespace {

PublishedDevices& Devices()
{
    static PublishedDevices devices(u"KolmaUsb");
    return devices;
}

// A request answered late, after its cancel.
struct LateCompletion {
    KTIMER timer;
    KDPC dpc;
    PIRP irp;
    NTSTATUS status;
};

// What the driver keeps per plugged-in adapter.
struct UsbDevice {
    std::shared_ptr<boards::UsbAdapter> adapter;
    std::mutex mutex;
    std::deque<std::vector<uint8_t>> toHost;   // adapter messages not yet read
    PIRP pendingRead = nullptr;
    bool unplugged = false;
    bool configLocked = false;
    std::deque<PIRP> lockWaiters;
    um::CONFIGURATION_RECORD selected{};
    um::CONFIGURATION_RECORD preselected{};
    bool hasPreselection = false;
    std::map<ULONG, usb::UsbFault> faults;
    std::map<ULONG, unsigned> seen;
    std::vector<PIRP> held;
    unsigned cancelledHeld = 0;
    unsigned emptyReads = 0;
};

std::mutex g_devicesMutex;
std::map<int, std::shared_ptr<UsbDevice>> g_devices;

std::shared_ptr<UsbDevice> Find(int id)
{
    std::lock_guard<std::mutex> lock(g_devicesMutex);
    auto it = g_devices.find(id);
    return it == g_devices.end() ? nullptr : it->second;
}

std::shared_ptr<UsbDevice> DeviceOf(PDEVICE_OBJECT device) { return Find(PublishedDevices::IdOf(device)); }

// ---- Buffers of a request ----

PIO_STACK_LOCATION Stack(PIRP irp) { return IoGetCurrentIrpStackLocation(irp); }
ULONG InputLength(PIRP irp) { return Stack(irp)->Parameters.DeviceIoControl.InputBufferLength; }
ULONG OutputLength(PIRP irp) { return Stack(irp)->Parameters.DeviceIoControl.OutputBufferLength; }
PUCHAR SystemBuffer(PIRP irp) { return static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer); }

// The direct-I/O data of a request (bulk and vendor writes, large reads).
std::vector<uint8_t> DirectData(PIRP irp)
{
    if (!irp->MdlAddress)
        return {};
    auto* p = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    return p ? std::vector<uint8_t>(p, p + MmGetMdlByteCount(irp->MdlAddress)) : std::vector<uint8_t>{};
}

// Copies an answer into the request's output (buffered, or direct for the
// large read); returns the bytes given.
ULONG GiveOutput(PIRP irp, const std::vector<uint8_t>& data)
{
    const ULONG room = OutputLength(irp);
    const ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), room));
    PUCHAR target = SystemBuffer(irp);
    if (Stack(irp)->Parameters.DeviceIoControl.IoControlCode == um::IOCTL_KOLMA_USB_BULK_READ_LARGE)
        target = irp->MdlAddress ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                                 : nullptr;
    if (n && target)
        std::memcpy(target, data.data(), n);
    return target ? n : 0;
}

// ---- Pending requests ----

// Takes the pending read (null when none or its cancel already runs).
PIRP TakePendingRead(UsbDevice& d)
{
    PIRP irp = d.pendingRead;
    d.pendingRead = nullptr;
    if (irp && !IoSetCancelRoutine(irp, nullptr))
        return nullptr;
    return irp;
}

void CancelRead(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    std::shared_ptr<UsbDevice> d = DeviceOf(device);
    if (d) {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->pendingRead == irp)
            d->pendingRead = nullptr;
    }
    CompleteRequest(irp, STATUS_CANCELLED);
}

void CancelLockWait(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (std::shared_ptr<UsbDevice> d = DeviceOf(device)) {
        std::lock_guard<std::mutex> lock(d->mutex);
        std::erase(d->lockWaiters, irp);
    }
    CompleteRequest(irp, STATUS_CANCELLED);
}

void LateDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* late = static_cast<LateCompletion*>(context);
    PIRP irp = late->irp;
    const NTSTATUS status = late->status;
    delete late;
    CompleteRequest(irp, status);
}

void CancelHeld(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    std::shared_ptr<UsbDevice> d = DeviceOf(device);
    usb::HeldCancel how = usb::HeldCancel::AtOnce;
    NTSTATUS lateStatus = STATUS_SUCCESS;
    if (d) {
        std::lock_guard<std::mutex> lock(d->mutex);
        std::erase(d->held, irp);
        ++d->cancelledHeld;
        auto it = d->faults.find(Stack(irp)->Parameters.DeviceIoControl.IoControlCode);
        if (it != d->faults.end()) {
            how = it->second.cancel;
            lateStatus = it->second.lateStatus;
        }
    }
    if (how == usb::HeldCancel::AtOnce) {
        CompleteRequest(irp, STATUS_CANCELLED);
        return;
    }
    // Completed once the canceller went on: a timer of 1 ms.
    auto* late = new LateCompletion{};
    late->irp = irp;
    late->status = lateStatus;
    KeInitializeTimer(&late->timer);
    KeInitializeDpc(&late->dpc, LateDpc, late);
    LARGE_INTEGER due;
    due.QuadPart = -10'000;
    KeSetTimer(&late->timer, due, &late->dpc);
}

NTSTATUS Pend(PIRP irp, PDRIVER_CANCEL cancel)
{
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, cancel);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    return STATUS_PENDING;
}

// ---- The adapter's messages ----

// The sink the adapter sends to (under the adapter's lock): a waiting read
// gets the message, else it waits for the next read.
void Deliver(const std::weak_ptr<UsbDevice>& weak, std::vector<uint8_t> message)
{
    std::shared_ptr<UsbDevice> d = weak.lock();
    if (!d)
        return;
    PIRP irp;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->unplugged)
            return;
        irp = TakePendingRead(*d);
        if (!irp) {
            d->toHost.push_back(std::move(message));
            return;
        }
    }
    CompleteRequest(irp, STATUS_SUCCESS, GiveOutput(irp, message));
}

NTSTATUS BulkRead(UsbDevice& d, PIRP irp)
{
    std::unique_lock<std::mutex> lock(d.mutex);
    if (d.emptyReads > 0) {
        --d.emptyReads;
        lock.unlock();
        return CompleteRequest(irp, STATUS_SUCCESS, 0);
    }
    if (!d.toHost.empty()) {
        std::vector<uint8_t> message = std::move(d.toHost.front());
        d.toHost.pop_front();
        lock.unlock();
        return CompleteRequest(irp, STATUS_SUCCESS, GiveOutput(irp, message));
    }
    if (d.pendingRead) {
        lock.unlock();
        return CompleteRequest(irp, STATUS_DEVICE_BUSY);
    }
    d.pendingRead = irp;
    return Pend(irp, CancelRead);
}

void AbortRead(UsbDevice& d, NTSTATUS status)
{
    PIRP irp;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        irp = TakePendingRead(d);
    }
    if (irp)
        CompleteRequest(irp, status);
}

// ---- Configuration lock ----

NTSTATUS AcquireLock(UsbDevice& d, PIRP irp)
{
    std::unique_lock<std::mutex> lock(d.mutex);
    if (!d.configLocked) {
        d.configLocked = true;
        lock.unlock();
        return CompleteRequest(irp, STATUS_SUCCESS);
    }
    d.lockWaiters.push_back(irp);
    return Pend(irp, CancelLockWait);
}

NTSTATUS ReleaseLock(UsbDevice& d, PIRP irp)
{
    PIRP next = nullptr;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        while (!d.lockWaiters.empty() && !next) {
            PIRP waiter = d.lockWaiters.front();
            d.lockWaiters.pop_front();
            if (IoSetCancelRoutine(waiter, nullptr))
                next = waiter;   // the lock passes to it
        }
        if (!next)
            d.configLocked = false;
    }
    if (next)
        CompleteRequest(next, STATUS_SUCCESS);
    return CompleteRequest(irp, STATUS_SUCCESS);
}

// ---- Requests that reach the adapter ----

NTSTATUS Vendor(UsbDevice& d, PIRP irp, bool in)
{
    if (InputLength(irp) < sizeof(um::VENDOR_SETUP))
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
    um::VENDOR_SETUP setup;
    std::memcpy(&setup, SystemBuffer(irp), sizeof setup);
    if (setup.Type != um::VENDOR_TYPE)
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
    if (in) {
        std::optional<std::vector<uint8_t>> answer = d.adapter->VendorIn(setup.Request, OutputLength(irp));
        if (!answer)
            return CompleteRequest(irp, STATUS_UNSUCCESSFUL);
        return CompleteRequest(irp, STATUS_SUCCESS, GiveOutput(irp, *answer));
    }
    return CompleteRequest(irp, d.adapter->VendorOut(setup.Request, DirectData(irp)) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
}

NTSTATUS BulkWrite(UsbDevice& d, PIRP irp)
{
    if (InputLength(irp) < sizeof(um::BULK_RECORD))
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
    um::BULK_RECORD record;
    std::memcpy(&record, SystemBuffer(irp), sizeof record);
    std::vector<uint8_t> data = DirectData(irp);
    const auto length = static_cast<ULONG>(data.size());
    d.adapter->BulkWrite(record.Selector, data);
    return CompleteRequest(irp, STATUS_SUCCESS, length);
}

NTSTATUS ConfigurationDescriptor(UsbDevice& d, PIRP irp)
{
    if (InputLength(irp) < sizeof(ULONG))
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
    ULONG index;
    std::memcpy(&index, SystemBuffer(irp), sizeof index);
    if (index != 0)
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
    return CompleteRequest(irp, STATUS_SUCCESS, GiveOutput(irp, d.adapter->ConfigurationDescriptor()));
}

NTSTATUS Configuration(UsbDevice& d, PIRP irp, ULONG code)
{
    std::unique_lock<std::mutex> lock(d.mutex);
    switch (code) {
    case um::IOCTL_KOLMA_USB_GET_SELECTED_CONFIGURATION: {
        std::vector<uint8_t> record(sizeof d.selected);
        std::memcpy(record.data(), &d.selected, sizeof d.selected);
        lock.unlock();
        if (OutputLength(irp) < record.size())
            return CompleteRequest(irp, STATUS_BUFFER_TOO_SMALL);
        return CompleteRequest(irp, STATUS_SUCCESS, GiveOutput(irp, record));
    }
    case um::IOCTL_KOLMA_USB_PRESELECT_CONFIGURATION:
        if (InputLength(irp) < sizeof d.preselected) {
            lock.unlock();
            return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
        }
        std::memcpy(&d.preselected, SystemBuffer(irp), sizeof d.preselected);
        d.hasPreselection = true;
        break;
    default:   // select
        if (!d.hasPreselection) {
            lock.unlock();
            return CompleteRequest(irp, STATUS_INVALID_DEVICE_STATE);
        }
        d.selected = d.preselected;
        d.selected.Selected = 1;
        d.selected.PreSelect = 0;
        d.hasPreselection = false;
        break;
    }
    lock.unlock();
    return CompleteRequest(irp, STATUS_SUCCESS);
}

// A fault set for the code hits this request: failed or held (true), else false.
bool Faulted(UsbDevice& d, PIRP irp, ULONG code, NTSTATUS* result)
{
    std::unique_lock<std::mutex> lock(d.mutex);
    const unsigned seen = d.seen[code]++;
    auto it = d.faults.find(code);
    if (it == d.faults.end() || seen < it->second.skip)
        return false;
    const usb::UsbFault fault = it->second;
    if (fault.count != 0 && seen >= fault.skip + fault.count)
        return false;
    if (fault.hold) {
        d.held.push_back(irp);
        *result = Pend(irp, CancelHeld);
        return true;
    }
    lock.unlock();
    *result = CompleteRequest(irp, fault.status);
    return true;
}

NTSTATUS DeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    std::shared_ptr<UsbDevice> d = DeviceOf(device);
    if (!d || !d->adapter)
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->unplugged)
            return CompleteRequest(irp, STATUS_DEVICE_NOT_CONNECTED);
    }
    const ULONG code = Stack(irp)->Parameters.DeviceIoControl.IoControlCode;
    NTSTATUS faulted;
    if (Faulted(*d, irp, code, &faulted))
        return faulted;
    switch (code) {
    case um::IOCTL_KOLMA_USB_BULK_READ:
    case um::IOCTL_KOLMA_USB_BULK_READ_LARGE: return BulkRead(*d, irp);
    case um::IOCTL_KOLMA_USB_BULK_WRITE: return BulkWrite(*d, irp);
    case um::IOCTL_KOLMA_USB_ABORT_PIPE:
        d->adapter->ResetPipe();
        AbortRead(*d, STATUS_CANCELLED);
        return CompleteRequest(irp, STATUS_SUCCESS);
    case um::IOCTL_KOLMA_USB_RESET_PIPE:
        d->adapter->ResetPipe();
        return CompleteRequest(irp, STATUS_SUCCESS);
    case um::IOCTL_KOLMA_USB_GET_DEVICE_DESCRIPTOR:
        return CompleteRequest(irp, STATUS_SUCCESS, GiveOutput(irp, d->adapter->DeviceDescriptor()));
    case um::IOCTL_KOLMA_USB_GET_CONFIGURATION_DESCRIPTOR: return ConfigurationDescriptor(*d, irp);
    case um::IOCTL_KOLMA_USB_SELECT_CONFIGURATION:
    case um::IOCTL_KOLMA_USB_GET_SELECTED_CONFIGURATION:
    case um::IOCTL_KOLMA_USB_PRESELECT_CONFIGURATION: return Configuration(*d, irp, code);
    case um::IOCTL_KOLMA_USB_ACQUIRE_CONFIG_LOCK: return AcquireLock(*d, irp);
    case um::IOCTL_KOLMA_USB_RELEASE_CONFIG_LOCK: return ReleaseLock(*d, irp);
    case um::IOCTL_KOLMA_USB_VENDOR_REQUEST_IN: return Vendor(*d, irp, true);
    case um::IOCTL_KOLMA_USB_VENDOR_REQUEST_OUT: return Vendor(*d, irp, false);
    default: return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) { return CompleteRequest(irp, STATUS_SUCCESS); }

NTSTATUS Unsupported(PDEVICE_OBJECT, PIRP irp) { return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST); }

// Ends every request the device holds with the status.
void EndAll(UsbDevice& d, NTSTATUS status)
{
    std::vector<PIRP> ends;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.unplugged = true;
        if (PIRP read = TakePendingRead(d))
            ends.push_back(read);
        for (PIRP irp : d.lockWaiters)
            if (IoSetCancelRoutine(irp, nullptr))
                ends.push_back(irp);
        d.lockWaiters.clear();
        for (PIRP irp : d.held)
            if (IoSetCancelRoutine(irp, nullptr))
                ends.push_back(irp);
        d.held.clear();
        d.toHost.clear();
    }
    for (PIRP irp : ends)
        CompleteRequest(irp, status);
}

void Forget(int id)
{
    std::shared_ptr<UsbDevice> d;
    {
        std::lock_guard<std::mutex> lock(g_devicesMutex);
        auto it = g_devices.find(id);
        if (it == g_devices.end())
            return;
        d = it->second;
        g_devices.erase(it);
    }
    if (d->adapter) {
        d->adapter->Unplug();
        d->adapter->SetSink(nullptr);
    }
    EndAll(*d, STATUS_DEVICE_NOT_CONNECTED);
}

void Unload(PDRIVER_OBJECT)
{
    std::vector<int> ids;
    {
        std::lock_guard<std::mutex> lock(g_devicesMutex);
        for (const auto& [id, d] : g_devices)
            ids.push_back(id);
    }
    for (int id : ids)
        Forget(id);
    Devices().Detach();
}

std::u16string InstancePath(const boards::UsbAdapter& adapter)
{
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string path = u"USB#VID_0A5A&PID_";
    for (int shift = 12; shift >= 0; shift -= 4)
        path.push_back(digits[(adapter.ProductId() >> shift) & 0xF]);
    path += u"#";
    for (char c : adapter.SerialText())
        path.push_back(static_cast<char16_t>(c));
    return path;
}

} // namespace

NTSTATUS UsbDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction)
        routine = Unsupported;
    driver->MajorFunction[IRP_MJ_CREATE] = Succeed;
    driver->MajorFunction[IRP_MJ_CLOSE] = Succeed;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
    driver->DriverUnload = Unload;
    Devices().Attach(driver);
    return STATUS_SUCCESS;
}

namespace usb {

NTSTATUS Load()
{
    plat::kernel::RegisterBuiltinDriver(kUsbService, UsbDriverEntry);
    return plat::kernel::LoadBuiltinDriver(kUsbService, UsbDriverEntry);
}

bool Loaded() { return Devices().Attached(); }

NTSTATUS Publish(int* id) { return Devices().Publish(INTERFACE_KOLMAUSB, id); }

NTSTATUS Plug(std::shared_ptr<boards::UsbAdapter> adapter, int* id, const std::map<ULONG, UsbFault>& faults)
{
    auto device = std::make_shared<UsbDevice>();
    device->adapter = adapter;
    device->faults = faults;
    std::weak_ptr<UsbDevice> weak = device;
    adapter->SetSink([weak](std::vector<uint8_t> message) { Deliver(weak, std::move(message)); });
    auto prepare = [device](int newId) {
        std::lock_guard<std::mutex> lock(g_devicesMutex);
        g_devices[newId] = device;
    };
    const NTSTATUS status = Devices().Publish(INTERFACE_KOLMAUSB, id, prepare, InstancePath(*adapter));
    if (!NT_SUCCESS(status))
        adapter->SetSink(nullptr);
    return status;
}

NTSTATUS Unplug(int id)
{
    Forget(id);
    return Devices().Withdraw(id);
}

NTSTATUS Withdraw(int id)
{
    Forget(id);
    return Devices().Withdraw(id);
}

std::u16string LinkName(int id) { return Devices().LinkName(id); }

void SetFault(int id, ULONG code, const UsbFault& fault)
{
    if (std::shared_ptr<UsbDevice> d = Find(id)) {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->faults[code] = fault;
        d->seen[code] = 0;
    }
}

void SetEmptyReads(int id, unsigned count)
{
    if (std::shared_ptr<UsbDevice> d = Find(id)) {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->emptyReads = count;
    }
}

std::map<ULONG, unsigned> Requests(int id)
{
    std::shared_ptr<UsbDevice> d = Find(id);
    if (!d)
        return {};
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->seen;
}

unsigned CancelledHeld(int id)
{
    std::shared_ptr<UsbDevice> d = Find(id);
    if (!d)
        return 0;
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->cancelledHeld;
}

bool ReadPending(int id)
{
    std::shared_ptr<UsbDevice> d = Find(id);
    if (!d)
        return false;
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->pendingRead != nullptr;
}

bool FailPendingRead(int id, NTSTATUS status)
{
    std::shared_ptr<UsbDevice> d = Find(id);
    if (!d)
        return false;
    PIRP irp;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        irp = TakePendingRead(*d);
    }
    if (irp)
        CompleteRequest(irp, status);
    return irp != nullptr;
}

} // namespace usb
} // namespace sim::drivers
