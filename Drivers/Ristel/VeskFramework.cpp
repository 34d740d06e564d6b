// The protocol layer's framework: the module registry, the layer's start and
// stop, and the per-channel utilities every module uses (channel lock, wait
// events, busy waits, byte order, pool, copies). Also the two modules that
// carry no protocol of their own: the root (20), which registers the other
// modules, and the base recorder (25).
#include "Drivers/Ristel/Hardware.h"
#include "Drivers/Ristel/SharedModule.h"
#include "Drivers/Ristel/Vesk.h"

namespace ristel {
namespace {

// ---- Registry ----
struct RegistryEntry {
    LIST_ENTRY Link;                 // in registration order
    const VESK_MODULE_TABLE* Table;  // null while the id is not registered
};
// Indexed by module id. An entry's Link is in Registered only while its Table is non-null.
RegistryEntry Registry[VESK_MODULE_IDS];
// Holds the order of first registration, which vesk_init uses to run each module's Init.
LIST_ENTRY Registered;

// ---- Per-channel utilities ----
inline constexpr ULONG kWaitEvents = 16;

// Filled by vesk_channel_prepare. SpinLockKind picks which of SpinLock or Mutex is initialised and
// used. SavedIrql holds a meaningful value only while the spin lock is held.
struct ChannelUtilities {
    BOOLEAN InUse;
    BOOLEAN SpinLockKind;            // shared-memory boards; USB boards take the mutex
    BOOLEAN BigEndian;
    KSPIN_LOCK SpinLock;
    KIRQL SavedIrql;
    KMUTEX Mutex;
    KEVENT Events[kWaitEvents];
};
ChannelUtilities Channels[V6_MAX_CHANNELS];

// Is 1 between vesk_init and vesk_exit. The atomic exchange lets only one caller run each of them.
volatile LONG Initialised;

void ResetRegistry()
{
    InitializeListHead(&Registered);
    for (RegistryEntry& entry : Registry)
        entry = RegistryEntry{};
}

// ---- Root module (20): registers the modules below it ----
PVOID RootQuery(ULONG interfaceNumber);
void RootInit() {}
const VESK_MODULE_TABLE RootTable{RootQuery, RootInit};
// The root module offers only its table.
PVOID RootQuery(ULONG interfaceNumber)
{
    return interfaceNumber == VESK_IF_TABLE ? const_cast<VESK_MODULE_TABLE*>(&RootTable) : nullptr;
}

// ---- Base module (25): keeps the channel's shared-memory base ----
PUCHAR Bases[V6_MAX_CHANNELS];

// Keeps the base per channel for later lookup. Opening again overwrites it.
void BaseOpen(ULONG channel, ULONG mode, PUCHAR base) { Bases[channel] = base; }
void BaseClose(ULONG channel) { Bases[channel] = nullptr; }
void BaseInit()
{
    for (PUCHAR& base : Bases)
        base = nullptr;
}
struct BaseModule {
    VESK_MODULE_TABLE Table;
    VESK_CHANNEL_OPS Channel;
};
PVOID BaseQuery(ULONG interfaceNumber);
const BaseModule BaseTable{{BaseQuery, BaseInit}, {BaseOpen, BaseClose}};
PVOID BaseQuery(ULONG interfaceNumber)
{
    switch (interfaceNumber) {
    case VESK_IF_TABLE: return const_cast<BaseModule*>(&BaseTable);
    case VESK_IF_CHANNEL: return const_cast<VESK_CHANNEL_OPS*>(&BaseTable.Channel);
    default: return nullptr;
    }
}

} // namespace

// ---- Registry ----

BOOLEAN vesk_register_module(const VESK_MODULE_TABLE* table, ULONG id)
{
    // Registering an id again replaces its table but keeps its place in Registered, because the
    // link is inserted only while the entry is empty.
    if (id >= VESK_MODULE_IDS || !table)
        return FALSE;
    RegistryEntry& entry = Registry[id];
    if (!entry.Table)
        InsertTailList(&Registered, &entry.Link);
    entry.Table = table;
    return TRUE;
}

PVOID vesk_get_interface(ULONG id, ULONG interfaceNumber)
{
    if (id >= VESK_MODULE_IDS || !Registry[id].Table)
        return nullptr;
    return Registry[id].Table->Query(interfaceNumber);
}

void vesk_for_each_interface(ULONG interfaceNumber, void (*fn)(ULONG id, PVOID ops, PVOID context), PVOID context)
{
    // Visits ids in numeric order, not registration order, and skips ids without that interface.
    for (ULONG id = 0; id < VESK_MODULE_IDS; ++id)
        if (PVOID ops = vesk_get_interface(id, interfaceNumber))
            fn(id, ops, context);
}

void vesk_root_register()
{
    // This registration order is also the order in which vesk_init runs each module's Init.
    vesk_register_module(&RootTable, VESK_MODULE_ROOT);
    vesk_handshake_register();
    vesk_service_register();
    vesk_event_register();
    vesk_base_register();
    vesk_data_register();
}

void vesk_base_register()
{
    BaseInit();
    vesk_register_module(&BaseTable.Table, VESK_MODULE_BASE);
}

// ---- Start and stop ----

void vesk_init()
{
    // Only the first call after start, or after vesk_exit, proceeds. Later calls return at once.
    if (InterlockedExchange(&Initialised, 1) != 0)
        return;
    ResetRegistry();
    for (ChannelUtilities& c : Channels)
        c.InUse = FALSE;
    hw_init_all();
    vesk_channel_register();
    vesk_root_register();
    // Init runs only after every module is registered, in registration order.
    for (PLIST_ENTRY link = Registered.Flink; link != &Registered; link = link->Flink)
        CONTAINING_RECORD(link, RegistryEntry, Link)->Table->Init();
}

void vesk_exit()
{
    // Only the channels are marked unused. The registry stays until the next vesk_init resets it.
    if (InterlockedExchange(&Initialised, 0) == 0)
        return;
    for (ChannelUtilities& c : Channels)
        c.InUse = FALSE;
}

// ---- Per-channel utilities ----

void vesk_channel_prepare(ULONG channel)
{
    if (!IsChannel(channel))
        return;
    ChannelUtilities& c = Channels[channel];
    c.InUse = TRUE;
    c.BigEndian = hw_is_big_endian(channel);
    c.SpinLockKind = hw_is_shared_memory(channel);
    // Shared-memory boards get a spin lock and the others a mutex. vesk_lock must not run on a
    // channel before this choice.
    if (c.SpinLockKind)
        KeInitializeSpinLock(&c.SpinLock);
    else
        KeInitializeMutex(&c.Mutex, 0);
    // Notification events start non-signalled and stay signalled once set, until vesk_wait_events
    // resets them.
    for (KEVENT& event : c.Events)
        KeInitializeEvent(&event, NotificationEvent, FALSE);
}

void vesk_lock(ULONG channel)
{
    ChannelUtilities& c = Channels[channel];
    if (c.SpinLockKind) {
        KIRQL irql;
        KeAcquireSpinLock(&c.SpinLock, &irql);
        // SavedIrql is written only after acquisition, since only the holder may touch it.
        // vesk_unlock restores that level.
        c.SavedIrql = irql;
    } else {
        KeWaitForSingleObject(&c.Mutex, Executive, KernelMode, FALSE, nullptr);
    }
}

void vesk_unlock(ULONG channel)
{
    ChannelUtilities& c = Channels[channel];
    if (c.SpinLockKind)
        KeReleaseSpinLock(&c.SpinLock, c.SavedIrql);
    else
        KeReleaseMutex(&c.Mutex, FALSE);
}

void vesk_set_events(ULONG channel, USHORT indexMask)
{
    for (ULONG index = 0; index < kWaitEvents; ++index)
        if (indexMask & (1u << index))
            KeSetEvent(&Channels[channel].Events[index], IO_NO_INCREMENT, FALSE);
}

USHORT vesk_wait_events(ULONG channel, USHORT indexMask, ULONG timeout)
{
    ChannelUtilities& c = Channels[channel];
    PVOID objects[kWaitEvents];
    ULONG indexOf[kWaitEvents];
    ULONG count = 0;
    for (ULONG index = 0; index < kWaitEvents; ++index) {
        if (indexMask & (1u << index)) {
            objects[count] = &c.Events[index];
            indexOf[count++] = index;
        }
    }
    if (count == 0)
        return 0;
    // The wait is unbounded only when asked for and only below DISPATCH_LEVEL. Every other case
    // waits with a zero timeout, which makes it a poll.
    const bool forever = timeout == VESK_WAIT_FOREVER && KeGetCurrentIrql() < DISPATCH_LEVEL;
    LARGE_INTEGER zero{};
    // A caller-supplied wait block array is needed because up to 16 objects may exceed the
    // thread's built-in wait blocks.
    KWAIT_BLOCK blocks[kWaitEvents];
    const NTSTATUS status = KeWaitForMultipleObjects(count, objects, WaitAny, Executive, KernelMode, FALSE,
                                                     forever ? nullptr : &zero, blocks);
    // A timeout returns 1, and a failed wait returns 0.
    if (status == STATUS_TIMEOUT)
        return 1;
    // Example: indexMask 0x0024 waits on indices 2 and 5. If 5 is signalled, status is
    // STATUS_WAIT_0 + 1, so which is 1 and 0x20 is returned.
    const ULONG which = static_cast<ULONG>(status - STATUS_WAIT_0);
    if (!NT_SUCCESS(status) || which >= count)
        return 0;
    // The signalled event is reset so the next wait does not return at once.
    KeResetEvent(&c.Events[indexOf[which]]);
    return static_cast<USHORT>(1u << indexOf[which]);
}

void vesk_delay(ULONG microseconds)
{
    LARGE_INTEGER frequency;
    const LARGE_INTEGER start = KeQueryPerformanceCounter(&frequency);
    // Example: 50 microseconds at a 10 MHz counter gives 500 ticks.
    const LONGLONG ticks = LONGLONG{microseconds} * frequency.QuadPart / 1'000'000;
    // The stall is the busy wait itself; the counter keeps the total exact
    // when a stall comes back early.
    while (KeQueryPerformanceCounter(nullptr).QuadPart - start.QuadPart < ticks)
        KeStallExecutionProcessor(microseconds);
}

USHORT vesk_swap16(ULONG channel, USHORT value)
{
    if (!IsChannel(channel) || !Channels[channel].BigEndian)
        return value;
    // Swaps only on big-endian channels, so 0x1234 becomes 0x3412. An invalid channel returns the
    // value unchanged.
    return static_cast<USHORT>((value >> 8) | (value << 8));
}

ULONG vesk_swap32(ULONG channel, ULONG value)
{
    if (!IsChannel(channel) || !Channels[channel].BigEndian)
        return value;
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

PVOID vesk_alloc(ULONG size) { return ExAllocatePoolWithTag(NonPagedPoolNx, size, DRIVER_POOL_TAG); }

void vesk_free(PVOID pointer)
{
    // A null pointer is ignored.
    if (pointer)
        ExFreePoolWithTag(pointer, DRIVER_POOL_TAG);
}

void vesk_copy(PVOID to, const void* from, ULONG length) { RtlCopyMemory(to, from, length); }

void vesk_copy16(PVOID to, const void* from, ULONG words) { RtlCopyMemory(to, from, words * sizeof(USHORT)); }

void vesk_copy_text(PUCHAR field, ULONG size, const char* text)
{
    // Copies up to size characters, stops at a NUL, and zero-fills the rest. Example: size 8 with
    // "abc" gives a b c and five zeros. Text filling the whole field gets no terminator, and null
    // text gives all zeros.
    ULONG i = 0;
    for (; text && i < size && text[i]; ++i)
        field[i] = static_cast<UCHAR>(text[i]);
    for (; i < size; ++i)
        field[i] = 0;
}

void vesk_fill(PVOID to, ULONG length, UCHAR value) { RtlFillMemory(to, length, value); }

} // namespace ristel
