/*
 * Runs four shared-memory board layers from one trait table, kLayers, indexed by LayerId, with
 * each layer's mutex, spin lock and registration handle kept in States. An interface arrival
 * claims a free hw_table entry whose board key is configured for the layer, stores the interface
 * name there and creates the board. A removal finds the entry by that name, deletes the board and
 * frees the entry. Each entry's Claimed word holds the owning layer's type, or 0 when free.
 * Channel initialisation maps the register and shared-memory windows and connects the interrupt;
 * the reset, doorbell, start and stop calls return early while no shared memory is mapped.
 */
#include "Drivers/Ristel/SharedMemoryBus.h"

#include "Drivers/Ristel/Driver.h"
#include "Drivers/Ristel/PnpQuery.h"
#include "Drivers/Ristel/SharedMemoryLayout.h"
#include "Drivers/Ristel/Vesk.h"
#include "Include/OutsideDrivers.h"

namespace ristel {
namespace {

using namespace sharedmem;

// The order of the ids must match the rows of kLayers; LAYER_COUNT also serves as the "no layer"
// result of LayerOf.
enum LayerId : ULONG { LAYER_PCI, LAYER_PRO_PCI, LAYER_PRO_PC104, LAYER_PRO_PCIE, LAYER_COUNT };

// What differs between the four layers.
struct LayerTraits {
    // The hardware type read from a board key; it is also the value written into an entry's
    // Claimed word.
    ULONG type;
    const char* name;               // log lines name the layer's routines "hw_<name>_<routine>()"
    const char* notifyName;         // the arrival handler's name in its log lines
    const char* arrivalLine;        // logged for each channel an arrival claims
    const GUID* interfaceClass;     // null: the layer registers for no interface
    ULONG pciChannels;              // channels an arrival tries
    bool swapsChannels;             // two channels: the key of PCI channel 0 drives hardware channel 1
    bool clearsHardwareChannel;     // removal also clears the stored hardware channel
    bool clearsSignature;           // mapping clears the signature word
    bool locked;                    // register changes take the layer's spin lock
    bool commandRegisters;          // reset, run and doorbell are u16 commands in shared memory
    // Byte offset, in the register window, of the interrupt-enable register.
    ULONG irqRegister;
    // Indexed by HardwareChannel; PC/104 repeats its one bit, so index 1 reads the same bit as
    // index 0.
    ULONG irqBits[2];               // by hardware channel
    ULONG controlRegister;          // run and doorbell bits (not with command registers)
    // Byte offset of the signature word in shared memory; the interrupt routine checks this word.
    ULONG signatureOffset;
};

// Rows follow LayerId. The PRO-PCIe row has empty log names, no interface class and control
// register 0, because its run and doorbell go through command words instead.
constexpr LayerTraits kLayers[LAYER_COUNT] = {
    {V6_HW_PCI, "pci", "PciOnPnpNotify", "\nRistel/PciOnPnpNotify() - new VAVEZeroza-DOZ -> Channel=%d PciChannel=%d",
     &INTERFACE_KOLMA_PCI, 2, false, true, false, true, false, REG_IRQ_ENABLE, {IRQ_ENABLE_BIT[0], IRQ_ENABLE_BIT[1]},
     REG_PCI_CONTROL, PCI_SIGNATURE_OFFSET},
    {V6_HW_PRO_PCI, "pci_pro", "PciProOnPnpNotify",
     "\nRistel/PciProOnPnpNotify() - RUZUVuvaro-DUR-UVO -> Channel=%d PciChannel=%d", &INTERFACE_KOLMA_PCI_PRO, 2,
     true, false, true, true, false, REG_IRQ_ENABLE, {IRQ_ENABLE_BIT[0], IRQ_ENABLE_BIT[1]}, REG_PRO_CONTROL,
     PRO_SIGNATURE_OFFSET},
    {V6_HW_PRO_PC104, "pc104_pro", "Pc104ProOnPnpNotify",
     "\nRistel/Pc104ProOnPnpNotify() - RUZUVuvaro-DUR-UVO -> Channel=%d PciChannel=%d", &INTERFACE_KOLMA_PC104_PRO, 1,
     false, true, false, false, false, REG_IRQ_ENABLE, {IRQ_ENABLE_BIT[0], IRQ_ENABLE_BIT[0]}, REG_PRO_CONTROL,
     PRO_SIGNATURE_OFFSET},
    {V6_HW_PRO_PCIE, "pcie_pro", "", "", nullptr, 2, true, false, false, true, true, REG_PCIE_IRQ,
     {PCIE_IRQ_ENABLE_BIT, PCIE_IRQ_ENABLE_BIT}, 0, PRO_SIGNATURE_OFFSET},
};

// The layers' locks and registrations.
struct LayerState {
    // Held for the whole of one arrival or removal, so a layer's claims and releases never
    // interleave.
    KMUTEX arrivalMutex;
    // Guards read-modify-write of registers that both hardware channels of a board share; taken
    // only when the layer's locked flag is set.
    KSPIN_LOCK registerLock;
    // The handle from IoRegisterPlugPlayNotification; null when the layer is not registered.
    PVOID notification;
};
// Unusable until hw_sm_init_layers has initialised every mutex and spin lock.
LayerState States[LAYER_COUNT];

// The longest wait for a PRO-PCIe controller to take its reset command.
constexpr ULONG kPcieResetTimeoutUs = 1'000'000;
// Board key paths are built in a buffer of this size on the stack.
constexpr ULONG kBoardPathChars = 256;

// Linear search over the four rows; for example, V6_HW_PRO_PC104 yields LAYER_PRO_PC104 (2), and
// an unknown type yields LAYER_COUNT.
LayerId LayerOf(ULONG type)
{
    for (ULONG id = 0; id < LAYER_COUNT; ++id)
        if (kLayers[id].type == type)
            return static_cast<LayerId>(id);
    return LAYER_COUNT;
}

// ---- Registers and shared memory ----

volatile ULONG* Register(HW_CONTEXT* c, ULONG offset) { return reinterpret_cast<volatile ULONG*>(c->Registers + offset); }
// Offsets are in bytes. MapMemory's length check keeps the layer's fixed offsets inside the
// window.
volatile ULONG* Memory32(HW_CONTEXT* c, ULONG offset)
{
    return reinterpret_cast<volatile ULONG*>(c->SharedMemory + offset);
}
volatile USHORT* Memory16(HW_CONTEXT* c, ULONG offset)
{
    return reinterpret_cast<volatile USHORT*>(c->SharedMemory + offset);
}

// The register bytes the layer touches.
ULONG RegistersNeeded(const LayerTraits& layer)
{
    // The window must reach past the higher of the two registers. For PRO-PCIe the control
    // register is 0, so it needs irqRegister + 4 bytes.
    const ULONG last = layer.irqRegister > layer.controlRegister ? layer.irqRegister : layer.controlRegister;
    return last + sizeof(ULONG);
}

// The shared memory the layer touches: the bootblock mailbox and the signature word.
ULONG MemoryNeeded(const LayerTraits& layer)
{
    // Takes whichever ends later, the mailbox or the signature word.
    const ULONG signatureEnd = layer.signatureOffset + sizeof(USHORT);
    return signatureEnd > MAILBOX_END ? signatureEnd : MAILBOX_END;
}

// Without the lock, for example on PC/104, the returned PASSIVE_LEVEL is never used by
// UnlockRegisters.
KIRQL LockRegisters(LayerId id)
{
    KIRQL irql = PASSIVE_LEVEL;
    if (kLayers[id].locked)
        KeAcquireSpinLock(&States[id].registerLock, &irql);
    return irql;
}

void UnlockRegisters(LayerId id, KIRQL irql)
{
    if (kLayers[id].locked)
        KeReleaseSpinLock(&States[id].registerLock, irql);
}

// Clears, then sets bits of a register; the caller holds the layer's lock.
void ChangeRegister(HW_CONTEXT* c, ULONG offset, ULONG clear, ULONG set)
{
    // A bit that is both cleared and set ends up set. Callers pass one of the two masks as 0.
    volatile ULONG* reg = Register(c, offset);
    WRITE_REGISTER_ULONG(reg, (READ_REGISTER_ULONG(reg) & ~clear) | set);
}

void SetInterruptEnabled(LayerId id, HW_CONTEXT* c, bool enabled)
{
    // The bit depends on the channel this entry drives, so one channel's change leaves the other
    // channel's bit as it was.
    const ULONG bit = kLayers[id].irqBits[c->HardwareChannel];
    const KIRQL irql = LockRegisters(id);
    ChangeRegister(c, kLayers[id].irqRegister, enabled ? 0 : bit, enabled ? bit : 0);
    UnlockRegisters(id, irql);
}

void WriteCommand(HW_CONTEXT* c, ULONG offset) { WRITE_REGISTER_USHORT(Memory16(c, offset), 1); }

// Busy-waits in POLL_US steps on the performance counter until the condition
// holds (true) or more than the time-out has passed (false).
template <class Condition>
bool PollFor(ULONG timeoutUs, Condition done)
{
    // Frequency is in ticks per second, so elapsed µs = ticks × 1,000,000 / frequency. For
    // example, at 10,000,000 Hz, 25,000,000 ticks are 2,500,000 µs, which is past a 1,000,000 µs
    // time-out.
    LARGE_INTEGER frequency;
    const LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
    for (;;) {
        // The condition is checked before any time is measured, so a condition that already holds
        // returns true without a wait.
        if (done())
            return true;
        const LONGLONG elapsedUs = (KeQueryPerformanceCounter(nullptr).QuadPart - start) * 1'000'000 / frequency.QuadPart;
        if (elapsedUs > LONGLONG{timeoutUs})
            return false;
        vesk_delay(POLL_US);
    }
}

// PRO-PCIe: the controller clears bit 0 of its reset register once reset.
void WaitResetTaken(HW_CONTEXT* c)
{
    // Runs only after a reset command has been written. The reset word is polled for bit 0 to
    // drop.
    volatile USHORT* reset = Memory16(c, PCIE_RESET);
    // A time-out is only logged, and callers go on as if the reset had been taken.
    if (!PollFor(kPcieResetTimeoutUs, [&] { return (READ_REGISTER_USHORT(reset) & 1) == 0; }))
        DbgPrint("\nRistel/hw_pcie_pro_reset() - reset not taken within %d us", kPcieResetTimeoutUs);
}

// Holds the controller in reset or lets it run.
void SetRun(LayerId id, HW_CONTEXT* c, bool run)
{
    // PRO-PCIe takes a 1 in its run or reset word and needs no lock; the other layers toggle their
    // RUN bit in the control register.
    if (kLayers[id].commandRegisters) {
        WriteCommand(c, run ? PCIE_RUN : PCIE_RESET);
        return;
    }
    const ULONG bit = RUN_BIT[c->HardwareChannel];
    const KIRQL irql = LockRegisters(id);
    ChangeRegister(c, kLayers[id].controlRegister, run ? 0 : bit, run ? bit : 0);
    UnlockRegisters(id, irql);
}

// Reset, then run: the bootblock starts.
void Restart(LayerId id, HW_CONTEXT* c)
{
    // Writing to the reset word, waiting, and then writing to the run word restarts the
    // controller's bootblock.
    if (kLayers[id].commandRegisters) {
        WriteCommand(c, PCIE_RESET);
        KeStallExecutionProcessor(PCIE_RESET_STALL_US);
        WriteCommand(c, PCIE_RUN);
        return;
    }
    // The clear, the stall and the set all happen under one lock, so the other channel's register
    // changes cannot slip between them. The stall therefore runs at the lock's raised IRQL.
    const ULONG bit = RUN_BIT[c->HardwareChannel];
    const KIRQL irql = LockRegisters(id);
    ChangeRegister(c, kLayers[id].controlRegister, bit, 0);
    KeStallExecutionProcessor(RESET_STALL_US);
    ChangeRegister(c, kLayers[id].controlRegister, 0, bit);
    UnlockRegisters(id, irql);
}

// Used on stop and after a failed start. Only PRO-PCIe confirms that the reset was taken.
void HoldInReset(LayerId id, HW_CONTEXT* c)
{
    SetRun(id, c, false);
    if (kLayers[id].commandRegisters)
        WaitResetTaken(c);
}

// ---- Resources ----

void TakeResources(LayerId id, HW_CONTEXT* c, const pnp_device_configuration& record)
{
    // Copies the queried resources into the context. The PCI bus and device are kept as well as
    // the windows and the interrupt.
    c->PciBus = record.PciBus;
    c->PciDevice = record.PciDevice;
    c->RegisterAddress.QuadPart = static_cast<LONGLONG>(record.CfgRegAddress);
    c->RegisterLength = record.CfgRegLength;
    // A two-channel layer counts as dual only when both DPR windows exist; PC/104 never does.
    c->DualChannel = kLayers[id].pciChannels == 2 && record.DprAddress0 != 0 && record.DprAddress1 != 0;
    // HardwareChannel was set at claim time and picks the window. For example, on a dual PRO-PCI
    // board, PCI channel 0 maps to hardware channel 1 and so takes DprAddress1.
    const bool second = c->HardwareChannel == 1;
    c->MemoryAddress.QuadPart = static_cast<LONGLONG>(second ? record.DprAddress1 : record.DprAddress0);
    c->MemoryLength = second ? record.DprLength1 : record.DprLength0;
    c->InterruptLevel = record.InterruptLevel;
    c->InterruptVector = record.InterruptVector;
    c->InterruptAffinity = static_cast<KAFFINITY>(record.InterruptAffinity);
    // Any mode other than latched is treated as level-sensitive.
    c->InterruptMode = record.InterruptMode == PNP_INTERRUPT_LATCHED ? Latched : LevelSensitive;
    c->InterruptShared = record.InterruptShareable != 0;
}

// Can be called on a half-mapped context. Each window is unmapped only if present, and every
// pointer ends up null, so a later stop or second call does nothing.
void UnmapMemory(HW_CONTEXT* c)
{
    // Cleared first, so the interrupt routine sees no signature once the unmapping begins.
    c->Signature = nullptr;
    if (c->SharedMemory)
        MmUnmapIoSpace(c->SharedMemory, c->MemoryLength);
    if (c->Registers)
        MmUnmapIoSpace(c->Registers, c->RegisterLength);
    c->SharedMemory = nullptr;
    c->Registers = nullptr;
}

PUCHAR Map(PHYSICAL_ADDRESS address, ULONG length)
{
    // A zero physical address means the window is absent and counts as a failed mapping.
    return address.QuadPart ? static_cast<PUCHAR>(MmMapIoSpace(address, length, MmNonCached)) : nullptr;
}

// Windows shorter than the registers and shared memory the layer touches
// are refused: every later access stays inside its mapping.
bool MapMemory(LayerId id, HW_CONTEXT* c)
{
    const LayerTraits& layer = kLayers[id];
    // A short register window is never mapped, so Registers stays null and the failure path below
    // is taken.
    if (c->RegisterLength >= RegistersNeeded(layer))
        c->Registers = Map(c->RegisterAddress, c->RegisterLength);
    if (!c->Registers) {
        DbgPrint("\nRistel/hw_%s_map_memory() - mapping of configuration memory failt.", layer.name);
        return false;
    }
    // The same applies to shared memory. On failure the registers already mapped are released
    // again.
    if (c->MemoryLength >= MemoryNeeded(layer))
        c->SharedMemory = Map(c->MemoryAddress, c->MemoryLength);
    if (!c->SharedMemory) {
        UnmapMemory(c);
        DbgPrint("\nRistel/hw_%s_map_memory() - mapping of host shared memory failt.", layer.name);
        return false;
    }
    c->Signature = reinterpret_cast<volatile USHORT*>(c->SharedMemory + layer.signatureOffset);
    // Only PRO-PCI clears the word here, so a value left over from before cannot match SIGNATURE
    // at the first interrupt.
    if (layer.clearsSignature)
        WRITE_REGISTER_USHORT(c->Signature, 0);
    return true;
}

bool ConnectInterrupt(LayerId id, HW_CONTEXT* c)
{
    // The deferred call is ready before the first interrupt can queue it.
    KeInitializeDpc(&c->Dpc, hw_dpm_dpc, c);
    // The interrupt is connected without a floating-point save. The context is passed to
    // hw_dpm_isr.
    const NTSTATUS status =
        IoConnectInterrupt(&c->Interrupt, hw_dpm_isr, c, nullptr, c->InterruptVector, c->InterruptLevel,
                           c->InterruptLevel, c->InterruptMode, c->InterruptShared, c->InterruptAffinity, FALSE);
    if (!NT_SUCCESS(status)) {
        // Null marks the interrupt as not connected, so DisconnectInterrupt returns at once.
        c->Interrupt = nullptr;
        return false;
    }
    // The board's enable bit is set only after the routine is connected, so no interrupt arrives
    // without a handler.
    SetInterruptEnabled(id, c, true);
    return true;
}

void DisconnectInterrupt(LayerId id, HW_CONTEXT* c)
{
    if (!c->Interrupt)
        return;
    // The bit is cleared before the disconnect, so the board stops raising this channel's
    // interrupt first.
    SetInterruptEnabled(id, c, false);
    IoDisconnectInterrupt(c->Interrupt);
    c->Interrupt = nullptr;
    // A deferred call the last interrupt queued runs before the memory goes.
    KeRemoveQueueDpc(&c->Dpc);
    KeFlushQueuedDpcs();
}

// Starts the bootblock, reads what it reports and brings the firmware up to
// date; false when the board does not start.
bool StartWithFirmware(ULONG channel, HW_CONTEXT* c)
{
    // Board identity is read only after the bootblock reports, since it is the bootblock that
    // wrote it.
    if (!hw_sm_start_device(channel, c))
        return false;
    hw_sm_read_board_identity(c);
    return hw_sm_update_firmware(channel, c);
}

NTSTATUS InitFailed(ULONG channel, ULONG boardStatus)
{
    // The board is not created: its key says why instead of keeping the 0 of the claim.
    RegistrySetBoardConfigStatus(static_cast<USHORT>(channel), boardStatus);
    return STATUS_DEVICE_CONFIGURATION_ERROR;
}

// ---- Arrival and removal ----

bool ClaimedBy(HW_CONTEXT& c, const LayerTraits& layer) { return ReadULongAcquire(&c.Claimed) == layer.type; }

// Frees the interface name and, last, gives the entry free.
void ForgetInterface(HW_CONTEXT* c)
{
    // Runs on a failed claim, on a failed board creation, after removal and at unload. A null
    // buffer is skipped.
    if (c->InterfaceName.Buffer)
        ExFreePoolWithTag(c->InterfaceName.Buffer, DRIVER_POOL_TAG);
    c->InterfaceName = UNICODE_STRING{};
    // The release write comes last, so a claimer that wins this entry never sees the old name.
    WriteULongRelease(&c->Claimed, 0u);
}

// Claims the first key 0 to 11 configured for this layer in operation mode 1
// whose entry keeps no interface; each key path in a buffer of its own.
bool ClaimFreeKey(const LayerTraits& layer, ULONG* channel)
{
    // One buffer, rebuilt for each key. A path that cannot be built ends the search with no claim.
    WCHAR path[kBoardPathChars];
    for (ULONG key = 0; key < V6_MAX_CHANNELS; ++key) {
        if (!NT_SUCCESS(RegistryBuildBoardParameterPath(static_cast<USHORT>(key), path, sizeof(path))))
            return false;
        ULONG typeId = 0;
        ULONG mode = 0;
        // A missing value reads as the default 0, which matches no layer type and no mode.
        RegistryReadDWord(path, BoardValue::TypeId, &typeId, 0);
        RegistryReadDWord(path, BoardValue::OperationMode, &mode, 0);
        // The compare-exchange sets Claimed only if it is 0. Layers hold separate mutexes but
        // share hw_table, so two layers cannot win the same entry.
        if (typeId == layer.type && mode == OPERATION_MODE_RISTEL_MASTER &&
            InterlockedCompareExchange(&hw_table[key].Context.Claimed, layer.type, 0u) == 0) {
            *channel = key;
            return true;
        }
    }
    return false;
}

NTSTATUS ClaimForArrival(LayerId id, PCUNICODE_STRING name, ULONG pciChannel, PULONG channel)
{
    const LayerTraits& layer = kLayers[id];
    pnp_device_configuration record;
    NTSTATUS status = PnpQueryConfiguration(name, &record);
    if (!NT_SUCCESS(status)) {
        DbgPrint("\nRistel/hw_%s_get_channel_id() leave - getting device configuration failt Status: %x", layer.name,
                 status);
        return status;
    }
    // For a two-channel layer, PCI channel 1 exists only if the board has a second DPR window.
    if (layer.pciChannels == 2 && pciChannel == 1 && record.DprAddress1 == 0) {
        DbgPrint("\nRistel/hw_%s_get_channel_id() leave - VAVEZeroza-DOZ with one channel", layer.name);
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    ULONG key = 0;
    if (!ClaimFreeKey(layer, &key)) {
        DbgPrint("\nRistel/hw_%s_get_channel_id() Status: %x", layer.name, STATUS_DEVICE_DOES_NOT_EXIST);
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    HW_CONTEXT& c = hw_table[key].Context;
    // Computed now because the channel swap depends on it. TakeResources recomputes it later from
    // a fresh query.
    c.DualChannel = layer.pciChannels == 2 && record.DprAddress0 != 0 && record.DprAddress1 != 0;
    if (layer.pciChannels == 1)
        c.HardwareChannel = 0;
    else
        c.HardwareChannel = layer.swapsChannels && c.DualChannel ? pciChannel ^ 1u : pciChannel;
    // Sized to name->Length bytes with no terminator; the copy keeps the same Length and
    // MaximumLength.
    auto* buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, name->Length, DRIVER_POOL_TAG));
    if (!buffer) {
        // Gives the claimed entry back before reporting the failure in that key's Status.
        ForgetInterface(&c);
        RegistrySetBoardConfigStatus(static_cast<USHORT>(key), BOARD_STATUS_NO_MEMORY);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(buffer, name->Buffer, name->Length);
    c.InterfaceName = UNICODE_STRING{name->Length, name->Length, buffer};
    RegistrySetBoardConfigStatus(static_cast<USHORT>(key), BOARD_STATUS_OK);
    DbgPrint("\nRistel/hw_%s_get_channel_id() leave - ChannelId: %x Status: %x", layer.name, key, STATUS_SUCCESS);
    *channel = key;
    return STATUS_SUCCESS;
}

// The entry keeping the removed interface's name; Status 3.
bool FindForRemoval(LayerId id, PCUNICODE_STRING name, PULONG channel)
{
    // Returns the first entry this layer claimed under that name. Since Removal frees each found
    // entry, a second call finds the board's other channel.
    for (ULONG key = 0; key < V6_MAX_CHANNELS; ++key) {
        HW_CONTEXT& c = hw_table[key].Context;
        if (!ClaimedBy(c, kLayers[id]) || !RtlEqualUnicodeString(&c.InterfaceName, name, FALSE))
            continue;
        // Status is set before the board is deleted, so the key already reads "not found" while
        // the deletion runs.
        RegistrySetBoardConfigStatus(static_cast<USHORT>(key), BOARD_STATUS_NOT_FOUND);
        *channel = key;
        return true;
    }
    return false;
}

// After the board's deletion, which stopped its hardware channel: the entry
// is given free.
void ReleaseAfterRemoval(LayerId id, HW_CONTEXT* c)
{
    // PCI and PC/104 reset the stored channel to 0; the PRO-PCI and PRO-PCIe entries keep it, and
    // the next claim sets it again.
    if (kLayers[id].clearsHardwareChannel)
        c->HardwareChannel = 0;
    ForgetInterface(c);
}

NTSTATUS Arrival(LayerId id, PCUNICODE_STRING name, PDRIVER_OBJECT driver)
{
    const LayerTraits& layer = kLayers[id];
    NTSTATUS status = STATUS_SUCCESS;
    // Tries one claim per PCI channel. A one-channel board on a two-channel layer fails the second
    // claim; nothing is claimed for it.
    for (ULONG pciChannel = 0; pciChannel < layer.pciChannels; ++pciChannel) {
        ULONG channel = 0;
        status = ClaimForArrival(id, name, pciChannel, &channel);
        if (!NT_SUCCESS(status))
            continue;
        DbgPrint(layer.arrivalLine, channel, pciChannel);
        // A board that could not be created gives its key back, so that the
        // board arriving again is tried again; its Status says what failed.
        if (!NT_SUCCESS(Driver_CreateBoard(static_cast<USHORT>(channel), static_cast<USHORT>(layer.type), driver)))
            ForgetInterface(&hw_table[channel].Context);
    }
    // This is the status of the last claim tried. A failed board creation does not change it.
    return status;
}

// Each channel's board is deleted (its hardware channel stopped) before its
// entry forgets the name and the hardware channel.
void Removal(LayerId id, PCUNICODE_STRING name, PDRIVER_OBJECT driver)
{
    // Loops as many times as the layer has channels, and skips a channel whose name is no longer
    // kept.
    for (ULONG pciChannel = 0; pciChannel < kLayers[id].pciChannels; ++pciChannel) {
        ULONG channel = 0;
        if (!FindForRemoval(id, name, &channel))
            continue;
        Driver_DeleteBoard(static_cast<USHORT>(channel), driver);
        // Uses the entry's stored HardwareChannel. Deletion has already stopped the channel
        // through it, and the release comes only afterwards.
        ReleaseAfterRemoval(id, &hw_table[channel].Context);
    }
}

NTSTATUS OnPnpNotify(LayerId id, PVOID notificationStructure, PVOID context)
{
    const LayerTraits& layer = kLayers[id];
    auto* notification = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(notificationStructure);
    auto* driver = static_cast<PDRIVER_OBJECT>(context);
    DbgPrint("\nRistel/%s() enter", layer.notifyName);
    NTSTATUS status = STATUS_SUCCESS;
    // Events other than arrival and removal only produce the enter and leave lines, and return
    // success.
    const bool arrival = IsEqualGUID(notification->Event, GUID_DEVICE_INTERFACE_ARRIVAL);
    const bool removal = IsEqualGUID(notification->Event, GUID_DEVICE_INTERFACE_REMOVAL);
    if (arrival || removal) {
        // Waits with no time-out, so this handler must run at PASSIVE_LEVEL.
        KeWaitForSingleObject(&States[id].arrivalMutex, Executive, KernelMode, FALSE, nullptr);
        if (arrival)
            status = Arrival(id, notification->SymbolicLinkName, driver);
        else
            Removal(id, notification->SymbolicLinkName, driver);
        KeReleaseMutex(&States[id].arrivalMutex, FALSE);
    }
    DbgPrint("\nRistel/%s() leave - Status=%x", layer.notifyName, status);
    return status;
}

NTSTATUS RegisterLayer(LayerId id, PDRIVER_OBJECT driver, PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback)
{
    // Including existing interfaces makes the handler run at once for boards already present. The
    // driver object is the context each handler receives.
    const NTSTATUS status = IoRegisterPlugPlayNotification(
        EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
        const_cast<GUID*>(kLayers[id].interfaceClass), driver, callback, driver, &States[id].notification);
    if (!NT_SUCCESS(status)) {
        // Kept null on failure, so hw_sm_unregister_layers skips this layer.
        States[id].notification = nullptr;
        DbgPrint("\nRistel/hw_%s_register_plug_play_notification - leave - Status=%x", kLayers[id].name, status);
    }
    return status;
}

} // namespace

void hw_sm_init_layers()
{
    // Must run before any registration, because the handlers wait on these mutexes and take these
    // locks.
    for (LayerState& state : States) {
        KeInitializeMutex(&state.arrivalMutex, 0);
        KeInitializeSpinLock(&state.registerLock);
        state.notification = nullptr;
    }
}

void hw_sm_unregister_layers()
{
    for (LayerState& state : States) {
        // Only layers that hold a handle are unregistered; the handle is then nulled, so a second
        // call does nothing.
        if (state.notification)
            IoUnregisterPlugPlayNotification(state.notification);
        state.notification = nullptr;
    }
}

void hw_sm_release_interfaces()
{
    // Frees the name of every entry whose Claimed word IsSharedMemoryType accepts, and gives that
    // entry free.
    for (HW_TABLE_ENTRY& entry : hw_table)
        if (IsSharedMemoryType(ReadULongAcquire(&entry.Context.Claimed)))
            ForgetInterface(&entry.Context);
}

NTSTATUS hw_pci_register_plug_play_notification(PDRIVER_OBJECT driver)
{
    // PRO-PCIe has no such function, since its row names no interface class.
    return RegisterLayer(LAYER_PCI, driver, PciOnPnpNotify);
}

NTSTATUS hw_pci_pro_register_plug_play_notification(PDRIVER_OBJECT driver)
{
    return RegisterLayer(LAYER_PRO_PCI, driver, PciProOnPnpNotify);
}

NTSTATUS hw_pc104_pro_register_plug_play_notification(PDRIVER_OBJECT driver)
{
    return RegisterLayer(LAYER_PRO_PC104, driver, Pc104ProOnPnpNotify);
}

// Each handler only binds its layer id; OnPnpNotify does the work.
NTSTATUS PciOnPnpNotify(PVOID notification, PVOID context) { return OnPnpNotify(LAYER_PCI, notification, context); }

NTSTATUS PciProOnPnpNotify(PVOID notification, PVOID context)
{
    return OnPnpNotify(LAYER_PRO_PCI, notification, context);
}

NTSTATUS Pc104ProOnPnpNotify(PVOID notification, PVOID context)
{
    return OnPnpNotify(LAYER_PRO_PC104, notification, context);
}

NTSTATUS hw_sm_channel_init(ULONG channel, ULONG hardwareType, HW_CONTEXT* c)
{
    // An unknown type fails without writing any Status.
    const LayerId id = LayerOf(hardwareType);
    if (id == LAYER_COUNT)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    const char* name = kLayers[id].name;
    c->Channel = static_cast<USHORT>(channel);
    c->HardwareType = hardwareType;
    // Cleared before the firmware step, which records a failed download in it.
    c->FirmwareStatus = 0;
    pnp_device_configuration record;
    // Queries the interface name stored at claim time a second time, now for the resources
    // themselves.
    if (!NT_SUCCESS(PnpQueryConfiguration(&c->InterfaceName, &record))) {
        DbgPrint("\nRistel/hw_%s_channel_init()  Channel=0x%x - getting device configuration failt", name, channel);
        return InitFailed(channel, BOARD_STATUS_DEVICE_INFO_ERROR);
    }
    // Every failure below undoes the earlier steps in reverse order and then writes its own board
    // Status.
    TakeResources(id, c, record);
    if (!MapMemory(id, c)) {
        DbgPrint("\nRistel/hw_%s_channel_init() Channel=0x%x - mapping resources failt", name, channel);
        return InitFailed(channel, BOARD_STATUS_DPRAM_MAPPING_ERROR);
    }
    if (!ConnectInterrupt(id, c)) {
        UnmapMemory(c);
        DbgPrint("\nRistel/hw_%s_channel_init() Channel=0x%x - connecting interrupt failt", name, channel);
        return InitFailed(channel, BOARD_STATUS_IRQ_MAPPING_ERROR);
    }
    if (!StartWithFirmware(channel, c)) {
        DisconnectInterrupt(id, c);
        UnmapMemory(c);
        DbgPrint("\nRistel/hw_%s_channel_init() Channel=0x%x - can not start the device", name, channel);
        return InitFailed(channel, BOARD_STATUS_FIRMWARE_NOT_RUNNING);
    }
    return STATUS_SUCCESS;
}

void hw_sm_channel_stop(ULONG channel, HW_CONTEXT* c)
{
    const LayerId id = LayerOf(c->HardwareType);
    // A context that is not mapped returns at once, so a stop after a failed init, or a second
    // stop, has no effect.
    if (id == LAYER_COUNT || !c->SharedMemory)
        return;
    // The controller is held in reset before the interrupt and memory go, so it no longer signals
    // or touches shared memory.
    HoldInReset(id, c);
    DisconnectInterrupt(id, c);
    UnmapMemory(c);
}

BOOLEAN hw_sm_start_device(ULONG channel, HW_CONTEXT* c)
{
    const LayerId id = LayerOf(c->HardwareType);
    if (id == LAYER_COUNT || !c->SharedMemory)
        return FALSE;
    volatile ULONG* marker = Memory32(c, BOOTBLOCK_MARKER);
    // The marker is cleared first, so a MARKER_BOOT left over from an earlier run cannot count as
    // an answer.
    WRITE_REGISTER_ULONG(marker, 0);
    Restart(id, c);
    ULONG seen = 0;
    // Each poll keeps the value it read, so the matched marker value is written back to HOST_WORD.
    if (PollFor(BOOTBLOCK_TIMEOUT_US, [&] { return (seen = READ_REGISTER_ULONG(marker)) == MARKER_BOOT; })) {
        WRITE_REGISTER_ULONG(Memory32(c, HOST_WORD), seen);
        return TRUE;
    }
    // When the bootblock does not answer, the controller is left in reset.
    HoldInReset(id, c);
    DbgPrint("\nRistel/hw_%s_start_device () - leave - Status=ERR_BOOTBLOCK_NOT_EXIST", kLayers[id].name);
    return FALSE;
}

void hw_sm_reset(HW_CONTEXT* c, USHORT hold)
{
    const LayerId id = LayerOf(c->HardwareType);
    // A hold of 0 lets the controller run; any other value holds it in reset. An unmapped context
    // is ignored.
    if (id != LAYER_COUNT && c->SharedMemory)
        SetRun(id, c, hold == 0);
}

ULONG hw_sm_usable_length(const HW_CONTEXT* c)
{
    const LayerId id = LayerOf(c->HardwareType);
    if (!c->SharedMemory || id == LAYER_COUNT)
        return 0;
    // For example, with a signature offset of 0x3FFE and a MemoryLength of 0x4000, the result is
    // 0x3FFE. MapMemory's check makes the signature offset the result for every layer except
    // PRO-PCIe.
    ULONG end = kLayers[id].commandRegisters ? PCIE_RESET : kLayers[id].signatureOffset;
    return end < c->MemoryLength ? end : c->MemoryLength;
}

void hw_sm_doorbell(HW_CONTEXT* c)
{
    const LayerId id = LayerOf(c->HardwareType);
    if (id == LAYER_COUNT || !c->SharedMemory)
        return;
    // PRO-PCIe rings the doorbell with a command word; the other layers pulse the DOORBELL bit.
    if (kLayers[id].commandRegisters) {
        WriteCommand(c, PCIE_DOORBELL);
        return;
    }
    const ULONG bit = DOORBELL_BIT[c->HardwareChannel];
    const KIRQL irql = LockRegisters(id);
    // The bit is cleared and then set under one lock, so it goes low and then high even if it was
    // already set.
    ChangeRegister(c, kLayers[id].controlRegister, bit, 0);
    ChangeRegister(c, kLayers[id].controlRegister, 0, bit);
    UnlockRegisters(id, irql);
}

void hw_sm_read_board_identity(HW_CONTEXT* c)
{
    // Does not check SharedMemory; it expects a mapped context, as left by a successful start.
    c->SerialDeviceNumber = READ_REGISTER_ULONG(Memory32(c, SERIAL_NUMBER));
    READ_REGISTER_BUFFER_UCHAR(c->SharedMemory + BOARD_INFO, c->BoardInfo.Text, BOARD_INFO_SIZE);
}

const char* hw_sm_layer_name(ULONG hardwareType)
{
    const LayerId id = LayerOf(hardwareType);
    // Unknown types get "unknown", so log lines still have a name.
    return id == LAYER_COUNT ? "unknown" : kLayers[id].name;
}

BOOLEAN hw_pci_pro_send_signal_to_controller(ULONG channel, HW_CONTEXT* c, USHORT command)
{
    // Does not check SharedMemory. The command word is the controller's acknowledgement channel.
    volatile USHORT* word = Memory16(c, MAILBOX_COMMAND);
    WRITE_REGISTER_USHORT(word, command);
    // The controller takes the command by writing 0 back. A command of 0 therefore reads back as
    // taken at once.
    if (PollFor(MAILBOX_TIMEOUT_US, [&] { return READ_REGISTER_USHORT(word) == 0; }))
        return TRUE;
    // Only PRO-PCI logs the time-out; the other types fail silently.
    if (c->HardwareType == V6_HW_PRO_PCI)
        DbgPrint("\nRistel/hw_pci_pro_send_signal_to_controller() wait for Signal Acknowledge failed");
    return FALSE;
}

BOOLEAN hw_dpm_isr(PKINTERRUPT interrupt, PVOID serviceContext)
{
    auto* c = static_cast<HW_CONTEXT*>(serviceContext);
    // Returns FALSE without a signature, for example after UnmapMemory, so a shared interrupt goes
    // on to the other handlers.
    if (!c || !c->Signature)
        return FALSE;
    if (READ_REGISTER_USHORT(c->Signature) != SIGNATURE)
        return FALSE;
    // Clearing the word acknowledges it, so the next interrupt needs a fresh SIGNATURE. A second
    // interrupt before the deferred call runs does not queue it again.
    WRITE_REGISTER_USHORT(c->Signature, 0);
    KeInsertQueueDpc(&c->Dpc, nullptr, nullptr);
    return TRUE;
}

void hw_dpm_dpc(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2)
{
    // Runs at DISPATCH_LEVEL and passes the channel number alone to vesk_handshake_process.
    vesk_handshake_process(static_cast<HW_CONTEXT*>(deferredContext)->Channel);
}

} // namespace ristel
