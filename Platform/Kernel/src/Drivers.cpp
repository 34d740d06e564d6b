// Driver and device objects: loading driver modules, DriverEntry and unload
// (with the checks that run when a driver goes), device creation and
// deletion, controller objects.
#include "Platform/Kernel/src/Internal.h"

#include "Platform/Base/Clock.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <set>
#include <shared_mutex>

namespace plat::kernel::detail {

// Per-driver private state, reached through both the object header's priv and
// DRIVER_OBJECT::DriverSection. registryPath and the driver's name strings point into the
// u16string members, so an instance must stay where it was allocated. unloadStarted lets exactly
// one thread run the unload. keepModule makes DestroyDriver leave the module mapped.
struct DriverInfo {
    std::u16string service;
    std::u16string registryPathText;
    UNICODE_STRING registryPath{};
    std::u16string nameText;
    void* module = nullptr;
    uintptr_t base = 0;
    std::string file;
    bool builtin = false;
    DriverState state = DriverState::Running;
    std::atomic<bool> unloadStarted{false};
    bool keepModule = false;
};

// deleted is set by IoDeleteDevice. listed stays true while the device is in its driver's
// DeviceObject list. Both change under g_ioLock.
struct DeviceInfo {
    PDRIVER_OBJECT driver = nullptr;
    bool deleted = false;
    bool listed = true;
};

namespace {

// Guards g_drivers, g_builtins and g_mappedFiles.
std::mutex g_driverLock;
std::map<std::u16string, PDRIVER_OBJECT> g_drivers;   // by folded service name
// Entries registered by RegisterBuiltinDriver, keyed by folded service name; LoadDriverForService
// prefers these over module files.
std::map<std::u16string, PDRIVER_INITIALIZE> g_builtins;
// Canonical paths of mapped driver modules, so one file cannot be loaded twice under different
// service names.
std::set<std::string> g_mappedFiles;

// Guards device open counts, deletion and the drivers' device lists.
std::mutex g_ioLock;

// One loadable segment [start, end) of a driver module. base is the module's load address and is
// shared by all of that module's entries.
struct ModuleRange {
    uintptr_t base;
    uintptr_t start;
    uintptr_t end;
    std::u16string name;
};
// ModuleOf and ModuleName read under a shared lock; adding and removing ranges takes it
// exclusively.
std::shared_mutex g_moduleLock;
std::vector<ModuleRange> g_modules;

std::mutex g_problemLock;
std::vector<std::string> g_problems;

// Default for every major function: completes the IRP with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Finds the module's load address from its link map, then scans the loaded objects for the one
// with that address. The callback returns 1 to stop at the match. The ranges are collected before
// g_moduleLock is taken.
void AddModuleRanges(void* handle, uintptr_t* base, const std::u16string& name)
{
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map)
        return;
    struct Search {
        uintptr_t address;
        std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    } search{map->l_addr, {}};
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            // Returning 0 moves dl_iterate_phdr on to the next loaded object.
            if (info->dlpi_addr != s->address)
                return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD)
                    s->ranges.emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
            }
            return 1;
        },
        &search);
    *base = map->l_addr;
    std::unique_lock<std::shared_mutex> guard(g_moduleLock);
    for (auto& [start, end] : search.ranges)
        g_modules.push_back(ModuleRange{map->l_addr, start, end, name});
}

void RemoveModuleRanges(uintptr_t base)
{
    std::unique_lock<std::shared_mutex> guard(g_moduleLock);
    // Drops every segment of the module at once, since all of them share base.
    std::erase_if(g_modules, [base](const ModuleRange& r) { return r.base == base; });
}

// Runs when the last reference to a driver object goes. With keepModule set, the module stays
// mapped and its ranges stay registered, so ModuleOf still attributes addresses in it. The file is
// dropped from g_mappedFiles either way, so it can be loaded again.
void DestroyDriver(ObjectHeader* h)
{
    auto* info = static_cast<DriverInfo*>(h->priv);
    if (info->module) {
        if (!info->keepModule) {
            RemoveModuleRanges(info->base);
            dlclose(info->module);
        }
        std::lock_guard<std::mutex> guard(g_driverLock);
        g_mappedFiles.erase(info->file);
    }
    delete info;
}

// Takes a still-queued DPC off the queue and reports it, then frees the extension. Finally it
// drops the driver reference that IoCreateDevice took.
void DestroyDevice(ObjectHeader* h)
{
    auto* device = BodyOf<DEVICE_OBJECT>(h);
    auto* info = static_cast<DeviceInfo*>(h->priv);
    if (device->Dpc.DeferredRoutine || device->Dpc.KernelIoRoutine) {
        if (KeRemoveQueueDpc(&device->Dpc))
            NoteUnloadProblem("device " + ToUtf8(h->name) + " freed with its DPC queued");
    }
    ::operator delete(device->DeviceExtension);
    // Read before info is deleted, because the final driver dereference needs it.
    PDRIVER_OBJECT driver = info->driver;
    delete info;
    DereferenceHeader(HeaderOf(driver, "device's driver"));
}

// Takes a deleted device out of its driver's list once no file object is
// open on it; called with g_ioLock held. Returns true when the creation
// reference must be dropped.
bool CompleteDeleteLocked(PDEVICE_OBJECT device, DeviceInfo* info)
{
    // Example: a device deleted while one file is open has ReferenceCount 1, so nothing happens
    // here; the later close brings the count to 0 and completes the delete. listed makes sure the
    // creation reference is dropped only once.
    if (!info->deleted || !info->listed || device->ReferenceCount != 0)
        return false;
    info->listed = false;
    PDRIVER_OBJECT driver = info->driver;
    // Walking a pointer to each link unlinks the list head and inner nodes alike.
    for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
        if (*link == device) {
            *link = device->NextDevice;
            break;
        }
    }
    return true;
}

// The body holds DRIVER_OBJECT followed directly by DRIVER_EXTENSION, which is why DriverExtension
// is driver + 1. UNICODE_STRING lengths are in bytes: service "abc" gives Length 6. The object is
// named \Driver\<service>. On a failed insert, the dereference runs DestroyDriver, which frees
// info.
ObjectHeader* CreateDriverObject(std::u16string_view service, bool builtin, NTSTATUS* status)
{
    auto* info = new DriverInfo;
    info->service = std::u16string(service);
    info->registryPathText = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + info->service;
    info->registryPath.Buffer = info->registryPathText.data();
    info->registryPath.Length = static_cast<USHORT>(info->registryPathText.size() * sizeof(WCHAR));
    info->registryPath.MaximumLength = info->registryPath.Length;
    info->nameText = u"\\Driver\\" + info->service;
    info->builtin = builtin;
    ObjectHeader* h =
        AllocateObject(ObjectKind::Driver, sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION), info, &DestroyDriver);
    auto* driver = BodyOf<DRIVER_OBJECT>(h);
    driver->Type = 4;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverSection = info;
    driver->DriverExtension = reinterpret_cast<PDRIVER_EXTENSION>(driver + 1);
    driver->DriverExtension->DriverObject = driver;
    driver->DriverExtension->ServiceKeyName.Buffer = info->service.data();
    driver->DriverExtension->ServiceKeyName.Length = static_cast<USHORT>(info->service.size() * sizeof(WCHAR));
    driver->DriverExtension->ServiceKeyName.MaximumLength = driver->DriverExtension->ServiceKeyName.Length;
    driver->DriverName.Buffer = info->nameText.data();
    driver->DriverName.Length = static_cast<USHORT>(info->nameText.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = driver->DriverName.Length;
    for (auto& routine : driver->MajorFunction)
        routine = &InvalidDeviceRequest;
    h->permanent = true;
    *status = InsertObject(info->nameText, h, false, nullptr);
    if (!NT_SUCCESS(*status)) {
        DereferenceHeader(h);
        return nullptr;
    }
    return h;
}

// Checks what a driver left behind and lets its object go.
void FinishDriver(ObjectHeader* h, const char* when)
{
    auto* driver = BodyOf<DRIVER_OBJECT>(h);
    auto* info = static_cast<DriverInfo*>(h->priv);
    const std::string name = ToUtf8(info->service);
    {
        std::lock_guard<std::mutex> guard(g_driverLock);
        info->state = DriverState::NotLoaded;
        g_drivers.erase(FoldName(info->service));
    }
    // Collected under g_ioLock but deleted outside it, because IoDeleteDevice takes g_ioLock
    // itself.
    std::vector<PDEVICE_OBJECT> leftover;
    {
        std::lock_guard<std::mutex> guard(g_ioLock);
        for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) {
            if (!DeviceInfoOf(d)->deleted)
                leftover.push_back(d);
        }
    }
    for (PDEVICE_OBJECT d : leftover) {
        NoteUnloadProblem("driver " + name + ": device " + ToUtf8(HeaderOf(d, "device")->name) + " left " + when);
        IoDeleteDevice(d);
    }
    RemoveDriverNotifications(driver, info->service);
    if (info->module) {
        RemoveModuleDpcs(info->base, info->service);
        RemoveModuleTimers(info->base, info->service);
        RemoveModuleInterrupts(info->base, info->service);
        bool threadsRunning = false;
        ReportModuleThreads(info->base, info->service, &threadsRunning);
        // While a thread still runs in the module, it must not be unmapped.
        info->keepModule = threadsRunning;
        ReportLeaks(info->base, info->service);
    }
    RemoveName(h);
    DereferenceHeader(h);
}

// Runs the unload routine with the same checks as DriverEntry, then removes whatever the driver
// left.
void RunUnload(ObjectHeader* h)
{
    auto* driver = BodyOf<DRIVER_OBJECT>(h);
    {
        ActiveScope active;
        ReturnCheck check;
        driver->DriverUnload(driver);
        check.Verify("driver unload routine");
    }
    FinishDriver(h, "after unload");
}

// Runs an unload deferred by UnloadDriver once no device of the driver is open. The exchange lets
// exactly one of the racing callers run it.
void CheckPendingUnload(PDRIVER_OBJECT driver)
{
    auto* info = DriverInfoOf(driver);
    {
        std::lock_guard<std::mutex> guard(g_ioLock);
        if (info->state != DriverState::UnloadPending)
            return;
        for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) {
            if (d->ReferenceCount != 0)
                return;
        }
    }
    if (info->unloadStarted.exchange(true))
        return;
    ObjectHeader* h = HeaderOf(driver, "driver");
    ReferenceHeader(h);
    RunUnload(h);
    DereferenceHeader(h);
}

// The driver enters g_drivers before DriverEntry runs, so it can be found during entry. A failed
// entry has its devices and object removed through FinishDriver.
NTSTATUS RunEntry(ObjectHeader* h, PDRIVER_INITIALIZE entry)
{
    auto* driver = BodyOf<DRIVER_OBJECT>(h);
    auto* info = static_cast<DriverInfo*>(h->priv);
    driver->DriverInit = entry;
    {
        std::lock_guard<std::mutex> guard(g_driverLock);
        g_drivers[FoldName(info->service)] = driver;
    }
    NTSTATUS status;
    {
        ActiveScope active;
        ReturnCheck check;
        status = entry(driver, &info->registryPath);
        check.Verify("DriverEntry");
    }
    if (!NT_SUCCESS(status)) {
        LogLine("kernel: DriverEntry of " + ToUtf8(info->service) + " failed with " + Hex(static_cast<ULONG>(status)));
        FinishDriver(h, "after a failed DriverEntry");
    }
    return status;
}

bool ServiceLoaded(std::u16string_view service)
{
    std::lock_guard<std::mutex> guard(g_driverLock);
    return g_drivers.count(FoldName(service)) != 0;
}

} // namespace

DeviceInfo* DeviceInfoOf(PDEVICE_OBJECT device)
{
    return static_cast<DeviceInfo*>(HeaderOf(device, "device object")->priv);
}

DriverInfo* DriverInfoOf(PDRIVER_OBJECT driver) { return static_cast<DriverInfo*>(driver->DriverSection); }

// Counts one open. A deleted device, a driver not Running (for example UnloadPending) or a device
// still marked initializing gives STATUS_NO_SUCH_DEVICE. A second open of an exclusive device
// gives STATUS_ACCESS_DENIED.
bool DeviceAcceptsOpen(PDEVICE_OBJECT device, NTSTATUS* status)
{
    std::lock_guard<std::mutex> guard(g_ioLock);
    DeviceInfo* info = DeviceInfoOf(device);
    DriverInfo* driver = DriverInfoOf(info->driver);
    if (info->deleted || driver->state != DriverState::Running || (device->Flags & DO_DEVICE_INITIALIZING)) {
        *status = STATUS_NO_SUCH_DEVICE;
        return false;
    }
    if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount != 0) {
        *status = STATUS_ACCESS_DENIED;
        return false;
    }
    __atomic_add_fetch(&device->ReferenceCount, 1, __ATOMIC_SEQ_CST);
    *status = STATUS_SUCCESS;
    return true;
}

// The driver reference is taken before the device's creation reference is dropped. DestroyDevice
// dereferences the driver, and CheckPendingUnload may run the unload and drop the driver's
// creation reference.
void DeviceOpenClosed(PDEVICE_OBJECT device)
{
    bool dropCreation = false;
    DeviceInfo* info = DeviceInfoOf(device);
    PDRIVER_OBJECT driver = info->driver;
    {
        std::lock_guard<std::mutex> guard(g_ioLock);
        if (__atomic_sub_fetch(&device->ReferenceCount, 1, __ATOMIC_SEQ_CST) < 0)
            BugCheck("device open count below zero");
        dropCreation = CompleteDeleteLocked(device, info);
    }
    // Keeps the driver object while a pending unload may run.
    ObjectHeader* driverHeader = HeaderOf(driver, "driver");
    ReferenceHeader(driverHeader);
    if (dropCreation)
        DereferenceHeader(HeaderOf(device, "device"));
    CheckPendingUnload(driver);
    DereferenceHeader(driverHeader);
}

// Linear scan over all segments; 0 means the address is in no driver module.
uintptr_t ModuleOf(const void* address)
{
    const auto a = reinterpret_cast<uintptr_t>(address);
    std::shared_lock<std::shared_mutex> guard(g_moduleLock);
    for (const ModuleRange& r : g_modules) {
        if (a >= r.start && a < r.end)
            return r.base;
    }
    return 0;
}

std::u16string ModuleName(uintptr_t module)
{
    std::shared_lock<std::shared_mutex> guard(g_moduleLock);
    for (const ModuleRange& r : g_modules) {
        if (r.base == module)
            return r.name;
    }
    return u"?";
}

// Logged at once and kept until ClearUnloadProblems, so UnloadProblems can return them later.
void NoteUnloadProblem(const std::string& problem)
{
    LogLine("kernel: " + problem);
    std::lock_guard<std::mutex> guard(g_problemLock);
    g_problems.push_back(problem);
}

// Each pass takes the first registered driver. FinishDriver erases it from g_drivers, so the loop
// ends once every driver is gone. An unload already started elsewhere is waited out by sleeping 1
// ms and retrying.
void UnloadAllDrivers()
{
    for (;;) {
        PDRIVER_OBJECT driver = nullptr;
        {
            std::lock_guard<std::mutex> guard(g_driverLock);
            if (g_drivers.empty())
                return;
            driver = g_drivers.begin()->second;
        }
        auto* info = DriverInfoOf(driver);
        ObjectHeader* h = HeaderOf(driver, "driver");
        ReferenceHeader(h);
        if (info->unloadStarted.exchange(true)) {
            // Its unload runs on another thread (which may wait on the
            // clock); wait for it to finish.
            DereferenceHeader(h);
            plat::clock::BlockedScope blocked;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        bool open = false;
        {
            std::lock_guard<std::mutex> guard(g_ioLock);
            // Setting UnloadPending makes DeviceAcceptsOpen refuse new opens. Open devices are
            // only reported; the unload runs anyway.
            info->state = DriverState::UnloadPending;
            for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice)
                open = open || d->ReferenceCount != 0;
        }
        if (open)
            NoteUnloadProblem("driver " + ToUtf8(info->service) + ": devices still open at kernel reset");
        // A driver without an unload routine is still removed, along with whatever it left.
        if (driver->DriverUnload)
            RunUnload(h);
        else
            FinishDriver(h, "at kernel reset");
        DereferenceHeader(h);
    }
}

} // namespace plat::kernel::detail

using namespace plat::kernel::detail;

// ---- Devices ----
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject, std::source_location site)
{
    // When ShouldFail reports a failure, its status is returned, or STATUS_INSUFFICIENT_RESOURCES
    // if that status is 0. The header starts with no destroy callback. If the name insert fails,
    // info and the extension are freed here and priv is cleared. DestroyDevice is attached only
    // after success, together with the driver reference it releases.
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice");
    NTSTATUS injected = 0;
    if (ShouldFail("IoCreateDevice", site, 0, 0, &injected))
        return injected ? injected : STATUS_INSUFFICIENT_RESOURCES;
    ObjectHeader* driverHeader = HeaderOf(driverObject, "IoCreateDevice");
    auto* info = new DeviceInfo;
    info->driver = driverObject;
    ObjectHeader* h = AllocateObject(ObjectKind::Device, sizeof(DEVICE_OBJECT), info, nullptr);
    auto* device = BodyOf<DEVICE_OBJECT>(h);
    device->Type = 3;
    device->Size = sizeof(DEVICE_OBJECT);
    device->DriverObject = driverObject;
    device->DeviceType = deviceType;
    device->Characteristics = deviceCharacteristics;
    device->StackSize = 1;
    // DO_DEVICE_INITIALIZING makes DeviceAcceptsOpen refuse opens while it is set.
    device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0) | (deviceName ? DO_DEVICE_HAS_NAME : 0);
    device->DeviceObjectExtension = info;
    KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);
    if (deviceExtensionSize) {
        device->DeviceExtension = ::operator new(deviceExtensionSize);
        std::memset(device->DeviceExtension, 0, deviceExtensionSize);
    }
    if (deviceName) {
        NTSTATUS status = InsertObject(ToU16(deviceName), h, false, nullptr);
        if (!NT_SUCCESS(status)) {
            ::operator delete(device->DeviceExtension);
            delete info;
            h->priv = nullptr;
            DereferenceHeader(h);
            return status;
        }
    }
    h->destroy = &DestroyDevice;
    ReferenceHeader(driverHeader);
    {
        std::lock_guard<std::mutex> guard(g_ioLock);
        // New devices go to the head of the driver's list.
        device->NextDevice = driverObject->DeviceObject;
        driverObject->DeviceObject = device;
    }
    *deviceObject = device;
    return STATUS_SUCCESS;
}

// A second delete bugchecks. The device keeps its timer, interfaces and name only until this
// point. The creation reference is dropped here only if no file is open; otherwise the last
// DeviceOpenClosed drops it.
void IoDeleteDevice(PDEVICE_OBJECT deviceObject)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice");
    ObjectHeader* h = HeaderOf(deviceObject, "IoDeleteDevice");
    DeviceInfo* info = DeviceInfoOf(deviceObject);
    {
        std::lock_guard<std::mutex> guard(g_ioLock);
        if (info->deleted)
            BugCheck("IoDeleteDevice of a device that was deleted already");
        info->deleted = true;
    }
    FreeIoTimer(deviceObject);
    DisableInterfacesOf(deviceObject);
    RemoveName(h);
    bool dropCreation;
    {
        std::lock_guard<std::mutex> guard(g_ioLock);
        dropCreation = CompleteDeleteLocked(deviceObject, info);
    }
    if (dropCreation)
        DereferenceHeader(h);
}

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT fileObject) { return fileObject->DeviceObject; }

// ---- Controllers ----
namespace {
void FreeController(void* p)
{
    auto* controller = static_cast<PCONTROLLER_OBJECT>(p);
    ::operator delete(controller->ControllerExtension);
    delete controller;
}
} // namespace

// The extension is at least one byte, so its pointer is non-null even for size 0. The allocation
// is tracked under the caller's module, found through the return address.
PCONTROLLER_OBJECT IoCreateController(ULONG size, std::source_location site)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateController");
    if (ShouldFail("IoCreateController", site, 0, size))
        return nullptr;
    auto* controller = new CONTROLLER_OBJECT{};
    controller->Type = 2;
    controller->Size = sizeof(CONTROLLER_OBJECT);
    controller->ControllerExtension = ::operator new(size ? size : 1);
    std::memset(controller->ControllerExtension, 0, size ? size : 1);
    InitializeListHead(&controller->DeviceWaitQueue);
    TrackAllocation(controller, AllocationKind::Controller, 0, size, ModuleOf(__builtin_return_address(0)), site,
                    &FreeController);
    return controller;
}

void IoDeleteController(PCONTROLLER_OBJECT controllerObject)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteController");
    UntrackAllocation(controllerObject, AllocationKind::Controller, "IoDeleteController");
    FreeController(controllerObject);
}

// ---- Host control ----
namespace plat::kernel {

void EnsureKernelStarted();

// Refuses a service already loaded or a canonical file already mapped. The file is recorded and
// its segments registered before DriverEntry runs. *driverObject is set before entry and cleared
// if entry fails, since FinishDriver has let the object go by then.
NTSTATUS LoadDriver(const std::filesystem::path& module, std::u16string_view serviceName,
                    PDRIVER_OBJECT* driverObject)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "LoadDriver");
    EnsureKernelStarted();
    std::error_code ec;
    // The error code is ignored here; exists() below catches a missing file.
    const std::string file = std::filesystem::weakly_canonical(module, ec).string();
    {
        std::lock_guard<std::mutex> guard(g_driverLock);
        if (g_drivers.count(FoldName(serviceName)) || g_mappedFiles.count(file))
            return STATUS_IMAGE_ALREADY_LOADED;
    }
    if (!std::filesystem::exists(module, ec)) {
        LogLine("kernel: driver module " + module.string() + " not found");
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // RTLD_LOCAL keeps the module's symbols out of the lookups of modules loaded later.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = dlerror();
        LogLine("kernel: cannot load driver module " + module.string() + ": " + (error ? error : "?"));
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(handle, "DriverEntry"));
    if (!entry) {
        LogLine("kernel: driver module " + module.string() + " has no DriverEntry");
        dlclose(handle);
        return STATUS_PROCEDURE_NOT_FOUND;
    }
    NTSTATUS status;
    ObjectHeader* h = CreateDriverObject(serviceName, false, &status);
    if (!h) {
        dlclose(handle);
        return status;
    }
    auto* info = static_cast<DriverInfo*>(h->priv);
    info->module = handle;
    info->file = file;
    {
        std::lock_guard<std::mutex> guard(g_driverLock);
        g_mappedFiles.insert(file);
    }
    AddModuleRanges(handle, &info->base, info->service);
    if (driverObject)
        *driverObject = BodyOf<DRIVER_OBJECT>(h);
    status = RunEntry(h, entry);
    if (!NT_SUCCESS(status) && driverObject)
        *driverObject = nullptr;
    return status;
}

// A built-in driver has no module, so FinishDriver skips the DPC, timer, interrupt, thread and
// leak checks for it.
NTSTATUS LoadBuiltinDriver(std::u16string_view serviceName, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driverObject)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "LoadBuiltinDriver");
    EnsureKernelStarted();
    if (ServiceLoaded(serviceName))
        return STATUS_IMAGE_ALREADY_LOADED;
    NTSTATUS status;
    ObjectHeader* h = CreateDriverObject(serviceName, true, &status);
    if (!h)
        return status;
    if (driverObject)
        *driverObject = BodyOf<DRIVER_OBJECT>(h);
    status = RunEntry(h, entry);
    if (!NT_SUCCESS(status) && driverObject)
        *driverObject = nullptr;
    return status;
}

void RegisterBuiltinDriver(std::u16string_view serviceName, PDRIVER_INITIALIZE entry)
{
    std::lock_guard<std::mutex> guard(g_driverLock);
    g_builtins[FoldName(serviceName)] = entry;
}

NTSTATUS LoadDriverForService(std::u16string_view serviceName, const std::filesystem::path& module)
{
    PDRIVER_INITIALIZE builtin = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_driverLock);
        auto it = g_builtins.find(FoldName(serviceName));
        if (it != g_builtins.end())
            builtin = it->second;
    }
    return builtin ? LoadBuiltinDriver(serviceName, builtin) : LoadDriver(module, serviceName);
}

DriverState QueryDriver(std::u16string_view serviceName)
{
    std::lock_guard<std::mutex> guard(g_driverLock);
    auto it = g_drivers.find(FoldName(serviceName));
    return it == g_drivers.end() ? DriverState::NotLoaded : DriverInfoOf(it->second)->state;
}

PDRIVER_OBJECT FindDriver(std::u16string_view serviceName)
{
    std::lock_guard<std::mutex> guard(g_driverLock);
    auto it = g_drivers.find(FoldName(serviceName));
    return it == g_drivers.end() ? nullptr : it->second;
}

// Pending means devices are still open or an unload is already under way. The state stays
// UnloadPending, and the last close runs the unload through CheckPendingUnload.
UnloadResult UnloadDriver(std::u16string_view serviceName)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "UnloadDriver");
    PDRIVER_OBJECT driver = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_driverLock);
        auto it = g_drivers.find(FoldName(serviceName));
        if (it == g_drivers.end())
            return UnloadResult::NotLoaded;
        driver = it->second;
    }
    if (!driver->DriverUnload)
        return UnloadResult::NoUnloadRoutine;
    auto* info = DriverInfoOf(driver);
    {
        std::lock_guard<std::mutex> guard(g_ioLock);
        if (info->state == DriverState::UnloadPending)
            return UnloadResult::Pending;
        info->state = DriverState::UnloadPending;
        for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) {
            if (d->ReferenceCount != 0)
                return UnloadResult::Pending;
        }
    }
    // Lost the race to another thread that already began this driver's unload.
    if (info->unloadStarted.exchange(true))
        return UnloadResult::Pending;
    ObjectHeader* h = HeaderOf(driver, "driver");
    ReferenceHeader(h);
    RunUnload(h);
    DereferenceHeader(h);
    return UnloadResult::Unloaded;
}

// Returns a copy, so the list can change after the lock is released.
std::vector<std::string> UnloadProblems()
{
    std::lock_guard<std::mutex> guard(g_problemLock);
    return g_problems;
}

void ClearUnloadProblems()
{
    std::lock_guard<std::mutex> guard(g_problemLock);
    g_problems.clear();
}

} // namespace plat::kernel
