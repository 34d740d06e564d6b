// Device interfaces and their arrival and removal notifications.
#include "Platform/Kernel/src/Internal.h"

#include "Platform/Base/Clock.h"
#include "Platform/Base/WideString.h"

#include <deque>
#include <list>
#include <map>
#include <memory>

namespace plat::kernel::detail {
namespace {

// Makes the deliveries of one event to several registrations run together.
struct Barrier {
    // Arrive is called once by each delivery thread. It counts the thread in, wakes the others,
    // then waits up to 5 seconds for all expected threads. With expected 3, the first two block
    // until the third arrives; if one never comes, the rest go on after the timeout.
    std::mutex mutex;
    clock::Condition allArrived;
    unsigned expected;
    unsigned arrived = 0;
    explicit Barrier(unsigned n) : expected(n) {}
    void Arrive()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        allArrived.NotifyAll();
        allArrived.WaitForReal(lock, std::chrono::seconds(5), [&] { return arrived >= expected; });
    }
};

// One queued notification. The link string is owned by the event, so the callback's UNICODE_STRING
// stays valid after the lock is dropped; barrier is null unless overlap was on when the event was
// broadcast.
struct Event {
    GUID event;
    GUID interfaceClass;
    std::u16string link;
    std::shared_ptr<Barrier> barrier;
};

// One IoRegisterPlugPlayNotification entry, allocated with new and handed out as the notification
// entry. It holds a driver reference that is released when it is freed.
struct Registration {
    GUID interfaceClass;
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback;
    PVOID context;
    PDRIVER_OBJECT driver;
    std::deque<Event> queue;
    // EnqueueLocked sets running before it queues a worker, and Drain clears it, so at most one
    // worker drains a registration at a time; removed stops that worker after the current
    // callback.
    bool running = false;
    bool removed = false;
    bool freeWhenDrained = false;   // unregistered from its own callback
    // The id of the thread draining this registration, set by the worker under the lock.
    // RemoveRegistration compares it to detect an unregister from inside the registration's own
    // callback.
    std::thread::id runner;
};

// One interface registered by IoRegisterDeviceInterface. It starts disabled, and
// IoSetDeviceInterfaceState toggles it.
struct Interface {
    GUID interfaceClass;
    PDEVICE_OBJECT device;
    std::u16string link;   // "\??\..."
    bool enabled = false;
};

// Guards every global below except g_overlap, and each registration's queue and flags.
std::mutex g_pnpLock;
clock::Condition g_drained;   // a registration stopped running
std::list<Registration*> g_registrations;
std::vector<Interface> g_interfaces;
// Numbers new interfaces; the number also builds the default device name and instance path.
unsigned g_interfaceCounter = 0;
std::map<PDEVICE_OBJECT, std::u16string> g_instancePaths;   // for the device's next interface
std::atomic<bool> g_overlap{false};

// Runs on a worker and delivers queued events in order. The lock is dropped around the barrier and
// the callback, so a callback can register, unregister or change interface state without
// deadlocking on g_pnpLock. It stops when the queue is empty or the registration was removed, then
// frees the registration only if it was unregistered from its own callback.
void Drain(Registration* reg)
{
    std::unique_lock<std::mutex> lock(g_pnpLock);
    while (!reg->queue.empty() && !reg->removed) {
        Event event = std::move(reg->queue.front());
        reg->queue.pop_front();
        lock.unlock();
        if (event.barrier)
            event.barrier->Arrive();
        // Length and MaximumLength are in bytes and no terminator is counted: a 40-character link
        // gives 80 for both.
        UNICODE_STRING link{static_cast<USHORT>(event.link.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(event.link.size() * sizeof(WCHAR)), event.link.data()};
        DEVICE_INTERFACE_CHANGE_NOTIFICATION notification{1, sizeof(DEVICE_INTERFACE_CHANGE_NOTIFICATION),
                                                          event.event, event.interfaceClass, &link};
        ReturnCheck check;
        reg->callback(&notification, reg->context);
        check.Verify("PnP notification callback");
        lock.lock();
    }
    // running is cleared under the lock, so a later EnqueueLocked sees it false and starts a new
    // worker instead of leaving the event unread.
    reg->running = false;
    const bool orphan = reg->freeWhenDrained;
    g_drained.NotifyAll();
    lock.unlock();
    // The free happens after the lock is released and waiters are woken; no other thread frees a
    // registration marked freeWhenDrained.
    if (orphan) {
        ObDereferenceObject(reg->driver);
        delete reg;
    }
    NotifyIdleWaiters();
}

// Queues an event for a registration; called with g_pnpLock held.
void EnqueueLocked(Registration* reg, Event event)
{
    // If a worker is already draining, it will pop this event in turn, so no second worker is
    // started.
    reg->queue.push_back(std::move(event));
    if (reg->running)
        return;
    reg->running = true;
    // The runner id is written under the lock before any callback runs, so RemoveRegistration
    // never reads a stale id for a running registration.
    QueueWorker([reg] {
        {
            std::lock_guard<std::mutex> guard(g_pnpLock);
            reg->runner = std::this_thread::get_id();
        }
        Drain(reg);
    });
}

// Targets are collected before anything is queued, so every matching registration shares one
// barrier. With overlap on and two matching registrations, Barrier(2) makes each worker wait in
// Arrive until the other has reached this event, so both callbacks run at the same time.
void BroadcastLocked(const GUID& eventGuid, const Interface& itf)
{
    std::vector<Registration*> targets;
    for (Registration* reg : g_registrations) {
        if (!reg->removed && reg->interfaceClass == itf.interfaceClass)
            targets.push_back(reg);
    }
    std::shared_ptr<Barrier> barrier;
    if (g_overlap && targets.size() > 1)
        barrier = std::make_shared<Barrier>(static_cast<unsigned>(targets.size()));
    for (Registration* reg : targets)
        EnqueueLocked(reg, Event{eventGuid, itf.interfaceClass, itf.link, barrier});
}

std::u16string LinkObjectPath(const std::u16string& link)
{
    // "\??\X" lives in \GLOBAL??.
    if (link.rfind(u"\\??\\", 0) == 0)
        return u"\\GLOBAL??\\" + link.substr(4);
    return link;
}

// Called and returning with the lock held, but it drops the lock while the symbolic link is
// created or deleted. An unchanged state returns early, so repeated enables or disables send no
// duplicate notifications.
void SetEnabledLocked(Interface& itf, bool enable, std::unique_lock<std::mutex>& lock)
{
    if (itf.enabled == enable)
        return;
    itf.enabled = enable;
    const Interface copy = itf;   // the vector may change while the lock is dropped
    const std::u16string linkPath = LinkObjectPath(itf.link);
    // The link targets the device object's own name, which IoRegisterDeviceInterface gives unnamed
    // devices.
    const std::u16string target = PathOf(HeaderOf(itf.device, "interface device"));
    lock.unlock();
    std::u16string linkCopy = linkPath;
    std::u16string targetCopy = target;
    UNICODE_STRING linkName{static_cast<USHORT>(linkCopy.size() * 2), static_cast<USHORT>(linkCopy.size() * 2),
                            linkCopy.data()};
    UNICODE_STRING targetName{static_cast<USHORT>(targetCopy.size() * 2), static_cast<USHORT>(targetCopy.size() * 2),
                              targetCopy.data()};
    if (enable)
        IoCreateSymbolicLink(&linkName, &targetName);
    else
        IoDeleteSymbolicLink(&linkName);
    lock.lock();
    // Broadcast runs only after the link was created or deleted, so arrival callbacks can already
    // open the link.
    BroadcastLocked(enable ? GUID_DEVICE_INTERFACE_ARRIVAL : GUID_DEVICE_INTERFACE_REMOVAL, copy);
}

// The caller holds the lock, and it is held again on return. The registration is marked removed
// and its queue cleared first, so a running Drain stops after its current callback. From inside
// that callback the thread cannot wait for itself, so freeing is left to Drain; otherwise this
// waits until the drain ends, then frees the registration with the lock dropped.
void RemoveRegistration(Registration* reg, std::unique_lock<std::mutex>& lock)
{
    reg->removed = true;
    reg->queue.clear();
    g_registrations.remove(reg);
    if (reg->running && reg->runner == std::this_thread::get_id()) {
        reg->freeWhenDrained = true;   // its own callback: Drain frees it
        return;
    }
    {
        WaitSuspend suspend;
        g_drained.Wait(lock, [&] { return !reg->running; });
    }
    lock.unlock();
    ObDereferenceObject(reg->driver);
    delete reg;
    lock.lock();
}

std::u16string GuidText(const GUID& guid) { return plat::GuidToString(guid); }

} // namespace

// Rescans from the start after each removal because RemoveRegistration may drop the lock and the
// list can change meanwhile. Each leftover registration is reported as an unload problem, then
// removed.
void RemoveDriverNotifications(PDRIVER_OBJECT driver, const std::u16string& driverName)
{
    std::unique_lock<std::mutex> lock(g_pnpLock);
    for (;;) {
        Registration* found = nullptr;
        for (Registration* reg : g_registrations) {
            if (reg->driver == driver) {
                found = reg;
                break;
            }
        }
        if (!found)
            return;
        lock.unlock();
        NoteUnloadProblem("driver " + ToUtf8(driverName) + ": PnP notification still registered after unload");
        lock.lock();
        RemoveRegistration(found, lock);
    }
}

// All of the device's interfaces are taken out of g_interfaces first, and the copies are disabled
// afterwards. Enabled ones have their link deleted and a removal broadcast; disabled ones are
// dropped silently. The index only advances when nothing was erased, because erase shifts the next
// element into place.
void DisableInterfacesOf(PDEVICE_OBJECT device)
{
    std::unique_lock<std::mutex> lock(g_pnpLock);
    std::vector<Interface> gone;
    for (size_t i = 0; i < g_interfaces.size();) {
        if (g_interfaces[i].device == device) {
            gone.push_back(g_interfaces[i]);
            g_interfaces.erase(g_interfaces.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    for (Interface& itf : gone)
        SetEnabledLocked(itf, false, lock);
}

// Every registration is removed, waiting for running deliveries, before interfaces are forgotten.
// Interfaces are cleared without deleting links or sending removal notifications, and numbering
// restarts at 0.
void ClearPnp()
{
    std::unique_lock<std::mutex> lock(g_pnpLock);
    while (!g_registrations.empty())
        RemoveRegistration(g_registrations.front(), lock);
    g_interfaces.clear();
    g_interfaceCounter = 0;
}

// True only if no registration has a running worker or queued events.
bool PnpIdle()
{
    std::lock_guard<std::mutex> guard(g_pnpLock);
    for (Registration* reg : g_registrations) {
        if (reg->running || !reg->queue.empty())
            return false;
    }
    return true;
}

} // namespace plat::kernel::detail

namespace plat::kernel {

// g_drained is notified each time a Drain ends. Unregistered entries are no longer listed and so
// do not hold up the wait. Returns false if the driver still has deliveries pending when the limit
// expires.
bool WaitForPnpDeliveries(PDRIVER_OBJECT driver, std::chrono::milliseconds limit)
{
    using namespace detail;
    std::unique_lock<std::mutex> lock(g_pnpLock);
    return g_drained.WaitForReal(lock, limit, [driver] {
        for (const Registration* reg : g_registrations) {
            if (reg->driver == driver && (reg->running || !reg->queue.empty()))
                return false;
        }
        return true;
    });
}

} // namespace plat::kernel

using namespace plat::kernel::detail;

// Only device interface change notifications are accepted. The driver is referenced for as long as
// the registration lives. With the include-existing flag, each interface of the class that is
// enabled at this moment is queued as an arrival, without a barrier. The returned entry is the
// registration pointer itself.
NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY eventCategory, ULONG eventCategoryFlags,
                                        PVOID eventCategoryData, PDRIVER_OBJECT driverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callbackRoutine, PVOID context,
                                        PVOID* notificationEntry)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoRegisterPlugPlayNotification");
    if (eventCategory != EventCategoryDeviceInterfaceChange || !eventCategoryData || !callbackRoutine)
        return STATUS_INVALID_PARAMETER;
    ObReferenceObject(driverObject);
    auto* reg = new Registration{*static_cast<const GUID*>(eventCategoryData), callbackRoutine, context, driverObject,
                                 {}, false, false, false, {}};
    std::lock_guard<std::mutex> guard(g_pnpLock);
    g_registrations.push_back(reg);
    if (eventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) {
        for (const Interface& itf : g_interfaces) {
            if (itf.enabled && itf.interfaceClass == reg->interfaceClass)
                EnqueueLocked(reg, Event{GUID_DEVICE_INTERFACE_ARRIVAL, itf.interfaceClass, itf.link, nullptr});
        }
    }
    *notificationEntry = reg;
    return STATUS_SUCCESS;
}

// An entry not in the list, for example one unregistered twice, bug checks. Removal waits for an
// in-flight callback unless it is called from that registration's own callback.
NTSTATUS IoUnregisterPlugPlayNotification(PVOID notificationEntry)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoUnregisterPlugPlayNotification");
    std::unique_lock<std::mutex> lock(g_pnpLock);
    auto* reg = static_cast<Registration*>(notificationEntry);
    bool known = false;
    for (Registration* r : g_registrations)
        known = known || r == reg;
    if (!known)
        BugCheck("IoUnregisterPlugPlayNotification of an entry that is not registered");
    RemoveRegistration(reg, lock);
    return STATUS_SUCCESS;
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    ObjectHeader* h = HeaderOf(physicalDeviceObject, "IoRegisterDeviceInterface");
    std::u16string link;
    {
        std::lock_guard<std::mutex> guard(g_pnpLock);
        for (const Interface& itf : g_interfaces) {
            if (itf.device == physicalDeviceObject && itf.interfaceClass == *interfaceClassGuid)
                link = itf.link;
        }
    }
    if (link.empty()) {
        unsigned number;
        {
            std::lock_guard<std::mutex> guard(g_pnpLock);
            number = g_interfaceCounter++;
        }
        if (!h->named) {
            // Interfaces point at the device by name; give it one as PDOs have.
            const std::string digits = std::to_string(number);
            // The number is padded with zeros to 8 digits: 7 gives \Device\00000007.
            std::u16string devicePath = u"\\Device\\" + std::u16string(8 - std::min<size_t>(8, digits.size()), u'0');
            for (char c : digits)
                devicePath += static_cast<char16_t>(c);
            if (NT_SUCCESS(InsertObject(devicePath, h, false, nullptr)))
                physicalDeviceObject->Flags |= DO_DEVICE_HAS_NAME;
        }
        const std::string driverName = ToUtf8(ToU16(&physicalDeviceObject->DriverObject->DriverExtension->ServiceKeyName));
        std::string number4 = std::to_string(number);
        // 12 becomes "0012", giving instance ROOT#<service>#0012; numbers of 4 or more digits are
        // kept as they are.
        number4.insert(0, 4 - std::min<size_t>(4, number4.size()), '0');
        std::u16string instance = u"ROOT#" + plat::Utf8ToUtf16(driverName) + u"#" + plat::Utf8ToUtf16(number4);
        {
            std::lock_guard<std::mutex> guard(g_pnpLock);
            // A path set by SetDeviceInstancePath replaces the default once and is then consumed.
            auto it = g_instancePaths.find(physicalDeviceObject);
            if (it != g_instancePaths.end()) {
                instance = it->second;
                g_instancePaths.erase(it);
            }
        }
        link = u"\\??\\" + instance + u"#" + GuidText(*interfaceClassGuid);
        if (referenceString && referenceString->Length)
            link += u"\\" + ToU16(referenceString);
        std::lock_guard<std::mutex> guard(g_pnpLock);
        g_interfaces.push_back(Interface{*interfaceClassGuid, physicalDeviceObject, link, false});
    }
    const size_t bytes = link.size() * sizeof(WCHAR);
    // One extra WCHAR holds the terminator, which MaximumLength counts but Length does not.
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), plat::kernel::PoolTag("Pnp ")));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, link.data(), bytes);
    buffer[link.size()] = 0;
    symbolicLinkName->Buffer = buffer;
    symbolicLinkName->Length = static_cast<USHORT>(bytes);
    symbolicLinkName->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Both names are passed through FoldName before comparing, and the first matching interface is
// changed. A link never registered gives STATUS_OBJECT_NAME_NOT_FOUND; setting the state it
// already has succeeds without a notification.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
    const std::u16string key = FoldName(ToU16(symbolicLinkName));
    std::unique_lock<std::mutex> lock(g_pnpLock);
    for (Interface& itf : g_interfaces) {
        if (FoldName(itf.link) == key) {
            SetEnabledLocked(itf, enable != FALSE, lock);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

namespace plat::kernel {
// Only events broadcast after the change use the new setting; events already queued keep their
// barrier or lack of one.
void SetPnpCallbackOverlap(bool on) { detail::g_overlap = on; }
} // namespace plat::kernel

namespace plat::kernel::sim {
// Replaces any path set earlier for the device. It is used only when IoRegisterDeviceInterface
// creates a new interface for that device.
void SetDeviceInstancePath(PDEVICE_OBJECT device, std::u16string_view path)
{
    std::lock_guard<std::mutex> guard(g_pnpLock);
    g_instancePaths[device] = std::u16string(path);
}
} // namespace plat::kernel::sim
