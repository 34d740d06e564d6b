// The USB bus layer (type 8): per adapter a 16 KB host image laid out like
// shared memory, kept in step with the adapter by bulk messages through the
// USB function driver (UsbLayout.h), a receive thread that turns the
// adapter's messages into image updates and controller signal bits, the
// sending of host signals and slave data, and the adapter's life cycle:
// arrival by serial number, channel initialisation with the firmware
// update over the bulk pipe, start and stop of the adapter's stack, reset
// and the V5-compatibility mode.
#pragma once

#include "Drivers/Ristel/Hardware.h"

namespace ristel {

// Lock, registration and the names kept (from hw_init_all, unload).
void hw_usb_init_layer();
NTSTATUS hw_usb_register_plug_play_notification(PDRIVER_OBJECT driver);
void hw_usb_unregister_layer();
void hw_usb_release_interfaces();
DRIVER_NOTIFICATION_CALLBACK_ROUTINE UsbOnPnpNotify;

// Arrival (claim a key) or removal (the key keeping the name, detached; the
// name is freed once the board is deleted).
NTSTATUS hw_usb_get_channel_id(BOOLEAN arrival, PCUNICODE_STRING interfaceName, PULONG channel);
// The serial component of a USB interface name
// ("...#USB#VID_xxxx&PID_xxxx#<serial>#{class}"): the text between the
// last two '#'; empty when the name has no such part.
UNICODE_STRING hw_usb_serial_of(PCUNICODE_STRING interfaceName);

NTSTATUS hw_usb_channel_init(ULONG channel, HW_TABLE_ENTRY* entry);
void hw_usb_channel_stop(ULONG channel, HW_TABLE_ENTRY* entry);
// The host image, cleared; installs the start and slave-data routines.
PUCHAR hw_usb_start_device(ULONG channel, HW_TABLE_ENTRY* entry);
BOOLEAN hw_usb_start_ristel(HW_TABLE_ENTRY* entry, UCHAR argument);
void hw_usb_stop_ristel(HW_TABLE_ENTRY* entry);
void hw_usb_reset_device(HW_TABLE_ENTRY* entry);
void hw_usb_set_v5_compatibility_mode(HW_TABLE_ENTRY* entry);
void hw_usb_send_signal(HW_TABLE_ENTRY* entry);
void hw_usb_send_slave_data(HW_TABLE_ENTRY* entry, ULONG station);
LONG hw_usb_is_alive(const HW_TABLE_ENTRY* entry);
BOOLEAN hw_usb_is_big_endian(const HW_TABLE_ENTRY* entry);

// Version comparison (FirmwareUpdate.cpp): true when the adapter must be
// updated; and the firmware file of the adapter kind, opened.
BOOLEAN hw_usb_compare_firmware_version(const HW_CONTEXT* context, USHORT productId);
NTSTATUS hw_usb_open_firmware_file(USHORT productId, PHANDLE file);

} // namespace ristel
