// The bus-layer table and the dispatch of hardware operations by the
// entry's hardware type: the shared-memory layers or the USB layer.
#include "Drivers/Ristel/Hardware.h"
#include "Drivers/Ristel/SharedMemoryBus.h"
#include "Drivers/Ristel/UsbBus.h"
#include "Drivers/Ristel/UsbLayout.h"
#include "Drivers/Ristel/Vesk.h"

namespace ristel {

// The array is indexed by channel, and hw_channel_init stores that same index as BoardNumber.
// Every dispatch below picks the layer from the entry's HardwareType, so the type stored at init
// decides the layer for all later calls.
HW_TABLE_ENTRY hw_table[V6_MAX_CHANNELS];

namespace {

// The entry of a channel whose type a shared-memory layer serves, or null.
HW_TABLE_ENTRY* SharedMemoryEntry(ULONG channel)
{
    // The bound check comes first so the array read stays in range. A type of 0 (never used) or
    // V6_HW_USB gives null, so callers fall through to the USB branch or do nothing.
    if (!IsChannel(channel) || !IsSharedMemoryType(hw_table[channel].HardwareType))
        return nullptr;
    return &hw_table[channel];
}

// The entry of a USB channel, or null.
HW_TABLE_ENTRY* UsbEntry(ULONG channel)
{
    if (!IsChannel(channel) || hw_table[channel].HardwareType != V6_HW_USB)
        return nullptr;
    return &hw_table[channel];
}

// This acquire read pairs with the release writes in hw_channel_init and hw_channel_stop.
// Out-of-range channels count as not initialised.
bool IsInitialised(ULONG channel) { return IsChannel(channel) && ReadULongAcquire(&hw_table[channel].Initialised); }

// The protocol start of a USB channel: the adapter starts its stack.
void UsbProtocolStart(ULONG channel, ULONG mode)
{
    // hw_start_device installs this as a USB channel's protocol start. A refused start is recorded
    // as the channel's start result rather than returned.
    if (!hw_start_ristel(channel, static_cast<UCHAR>(mode)))
        vesk_set_start_result(channel, VESK_ERR_NO_PROTOCOL_SOFTWARE_RESPONSE);
}

} // namespace

void hw_init_all()
{
    // Zeroing leaves every HardwareType and Initialised at 0, so no dispatch finds an entry until
    // hw_channel_init runs.
    RtlZeroMemory(hw_table, sizeof(hw_table));
    hw_sm_init_layers();
    hw_usb_init_layer();
}

void hw_register_plug_play_notifications(PDRIVER_OBJECT driver)
{
    hw_pci_register_plug_play_notification(driver);
    hw_usb_register_plug_play_notification(driver);
    hw_pci_pro_register_plug_play_notification(driver);
    hw_pc104_pro_register_plug_play_notification(driver);
}

void hw_unregister_plug_play_notifications()
{
    hw_sm_unregister_layers();
    hw_usb_unregister_layer();
}

void hw_release_interfaces()
{
    hw_sm_release_interfaces();
    hw_usb_release_interfaces();
}

NTSTATUS hw_channel_init(ULONG channel, ULONG hardwareType)
{
    if (!IsChannel(channel))
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    HW_TABLE_ENTRY& entry = hw_table[channel];
    // The type is stored even when the layer's init then fails. Dispatches by type (hw_is_alive,
    // hw_send_signal) still reach that layer, while Initialised stays 0.
    entry.BoardNumber = static_cast<USHORT>(channel);
    entry.HardwareType = hardwareType;
    // An unknown type keeps this status, and Initialised becomes 0.
    NTSTATUS status = STATUS_DEVICE_CONFIGURATION_ERROR;
    // The shared-memory layer gets only its context, while the USB layer gets the whole entry
    // because its state lives in entry.Usb.
    if (IsSharedMemoryType(hardwareType))
        status = hw_sm_channel_init(channel, hardwareType, &entry.Context);
    else if (hardwareType == V6_HW_USB)
        status = hw_usb_channel_init(channel, &entry);
    // This is written after the layer's init, so a reader that sees 1 through IsInitialised also
    // sees what the init filled in.
    WriteULongRelease(&entry.Initialised, NT_SUCCESS(status) ? 1u : 0u);
    return status;
}

void hw_channel_stop(ULONG channel)
{
    // A failed or never-run init makes the stop a no-op.
    if (!IsInitialised(channel))
        return;
    vesk_channel_close(channel);
    if (HW_TABLE_ENTRY* entry = SharedMemoryEntry(channel))
        hw_sm_channel_stop(channel, &entry->Context);
    else if (HW_TABLE_ENTRY* usb = UsbEntry(channel))
        hw_usb_channel_stop(channel, usb);
    // Initialised is cleared last and HardwareType is kept, so type-based dispatch still finds the
    // entry after a stop.
    WriteULongRelease(&hw_table[channel].Initialised, 0u);
}

void hw_start_device(ULONG channel, PUCHAR* base)
{
    *base = nullptr;
    // For shared memory, the base is the mapping kept in the context, handed out before the
    // layer's start. For USB, it is what the layer's start returns. An unknown channel leaves the
    // base null.
    if (HW_TABLE_ENTRY* entry = SharedMemoryEntry(channel)) {
        *base = entry->Context.SharedMemory;
        hw_sm_start_device(channel, &entry->Context);
    } else if (HW_TABLE_ENTRY* usb = UsbEntry(channel)) {
        *base = hw_usb_start_device(channel, usb);
        // USB channels also get protocol-start and slave-data routines, because the adapter runs
        // these rather than shared memory.
        vesk_set_protocol_start(channel, UsbProtocolStart);
        vesk_set_slave_data_routine(channel, hw_send_slave_data);
    }
}

LONG hw_is_alive(ULONG channel)
{
    // USB reports its own 1, 0 or -1. Any shared-memory entry counts as usable, and anything else
    // gives 0.
    if (HW_TABLE_ENTRY* usb = UsbEntry(channel))
        return hw_usb_is_alive(usb);
    return SharedMemoryEntry(channel) ? 1 : 0;
}

void hw_reset_board(ULONG channel, USHORT hold)
{
    if (!IsInitialised(channel))
        return;
    vesk_channel_close(channel);
    // The hold argument reaches only the shared-memory layer; the USB reset does not take it.
    if (HW_TABLE_ENTRY* entry = SharedMemoryEntry(channel))
        hw_sm_reset(&entry->Context, hold);
    else if (HW_TABLE_ENTRY* usb = UsbEntry(channel))
        hw_usb_reset_device(usb);
}

void hw_send_signal(ULONG channel)
{
    if (HW_TABLE_ENTRY* entry = SharedMemoryEntry(channel))
        hw_sm_doorbell(&entry->Context);
    else if (HW_TABLE_ENTRY* usb = UsbEntry(channel))
        hw_usb_send_signal(usb);
}

ULONG hw_shared_memory_length(ULONG channel)
{
    // USB gives the host image's whole size once it is allocated, and 0 before that.
    if (HW_TABLE_ENTRY* usb = UsbEntry(channel))
        return usb->Usb.HostImage ? usbmem::IMAGE_SIZE : 0;
    HW_TABLE_ENTRY* entry = SharedMemoryEntry(channel);
    return entry ? hw_sm_usable_length(&entry->Context) : 0;
}

void hw_send_slave_data(ULONG channel, ULONG station)
{
    if (HW_TABLE_ENTRY* usb = UsbEntry(channel))
        hw_usb_send_slave_data(usb, station);
}

void hw_set_v5_compatibility_mode(ULONG channel)
{
    if (HW_TABLE_ENTRY* usb = UsbEntry(channel))
        hw_usb_set_v5_compatibility_mode(usb);
}

BOOLEAN hw_start_ristel(ULONG channel, UCHAR argument)
{
    HW_TABLE_ENTRY* usb = UsbEntry(channel);
    // Non-USB channels report success, so a protocol start on them never fails here.
    return usb ? hw_usb_start_ristel(usb, argument) : TRUE;
}

void hw_stop_ristel(ULONG channel)
{
    if (HW_TABLE_ENTRY* usb = UsbEntry(channel))
        hw_usb_stop_ristel(usb);
}

BOOLEAN hw_is_big_endian(ULONG channel)
{
    HW_TABLE_ENTRY* usb = UsbEntry(channel);
    return usb ? hw_usb_is_big_endian(usb) : FALSE;
}

// This is true for any channel that is not USB, including out-of-range and never-used entries,
// because UsbEntry returns null for them.
BOOLEAN hw_is_shared_memory(ULONG channel) { return UsbEntry(channel) == nullptr; }

} // namespace ristel
