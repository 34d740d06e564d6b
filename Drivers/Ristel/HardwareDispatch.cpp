// The bus-layer table and the dispatch of hardware operations by the
// entry's hardware type. The USB layer joins the dispatch with its own
// issue; until then a USB type is handled as an unknown one.
#include "Drivers/Ristel/Hardware.h"
#include "Drivers/Ristel/SharedMemoryBus.h"
#include "Drivers/Ristel/Vesk.h"

namespace ristel {

HW_TABLE_ENTRY hw_table[V6_MAX_CHANNELS];

namespace {

// The entry of a channel whose type a shared-memory layer serves, or null.
HW_TABLE_ENTRY* SharedMemoryEntry(ULONG channel)
{
    if (!IsChannel(channel) || !IsSharedMemoryType(hw_table[channel].HardwareType))
        return nullptr;
    return &hw_table[channel];
}

bool IsInitialised(ULONG channel) { return IsChannel(channel) && ReadULongAcquire(&hw_table[channel].Initialised); }

} // namespace

void hw_init_all()
{
    RtlZeroMemory(hw_table, sizeof(hw_table));
    hw_sm_init_layers();
}

void hw_register_plug_play_notifications(PDRIVER_OBJECT driver)
{
    hw_pci_register_plug_play_notification(driver);
    // The USB layer registers here, between PCI and PRO-PCI.
    hw_pci_pro_register_plug_play_notification(driver);
    hw_pc104_pro_register_plug_play_notification(driver);
}

void hw_unload_all() { hw_sm_unload_layers(); }

NTSTATUS hw_channel_init(ULONG channel, ULONG hardwareType)
{
    if (!IsChannel(channel))
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    HW_TABLE_ENTRY& entry = hw_table[channel];
    entry.BoardNumber = static_cast<USHORT>(channel);
    entry.HardwareType = hardwareType;
    NTSTATUS status = STATUS_DEVICE_CONFIGURATION_ERROR;
    if (IsSharedMemoryType(hardwareType))
        status = hw_sm_channel_init(channel, hardwareType, &entry.Context);
    WriteULongRelease(&entry.Initialised, NT_SUCCESS(status) ? 1u : 0u);
    return status;
}

void hw_channel_stop(ULONG channel)
{
    if (!IsInitialised(channel))
        return;
    vesk_channel_close(channel);
    if (HW_TABLE_ENTRY* entry = SharedMemoryEntry(channel))
        hw_sm_channel_stop(channel, &entry->Context);
    WriteULongRelease(&hw_table[channel].Initialised, 0u);
}

void hw_start_device(ULONG channel, PUCHAR* base)
{
    *base = nullptr;
    if (HW_TABLE_ENTRY* entry = SharedMemoryEntry(channel)) {
        *base = entry->Context.SharedMemory;
        hw_sm_start_device(channel, &entry->Context);
    }
}

LONG hw_is_alive(ULONG channel) { return SharedMemoryEntry(channel) ? 1 : 0; }

void hw_reset_board(ULONG channel, USHORT hold)
{
    if (!IsInitialised(channel))
        return;
    vesk_channel_close(channel);
    if (HW_TABLE_ENTRY* entry = SharedMemoryEntry(channel))
        hw_sm_reset(&entry->Context, hold);
}

void hw_send_signal(ULONG channel)
{
    if (HW_TABLE_ENTRY* entry = SharedMemoryEntry(channel))
        hw_sm_doorbell(&entry->Context);
}

ULONG hw_shared_memory_length(ULONG channel)
{
    HW_TABLE_ENTRY* entry = SharedMemoryEntry(channel);
    return entry ? hw_sm_usable_length(&entry->Context) : 0;
}

void hw_send_slave_data(ULONG channel, ULONG station) {}

void hw_set_v5_compatibility_mode(ULONG channel) {}

BOOLEAN hw_start_ristel(ULONG channel, UCHAR argument) { return TRUE; }

void hw_stop_ristel(ULONG channel) {}

BOOLEAN hw_is_big_endian(ULONG channel) { return FALSE; }

BOOLEAN hw_is_shared_memory(ULONG channel) { return TRUE; }

} // namespace ristel
