// The shared-memory bus layers: PCI (64), PRO-PCI (256), PRO-PC/104 (512)
// and PRO-PCIe (1024). One design serves all four; a table of layer traits
// holds what differs (interface class, registers and bits, signature word,
// channel swap). Each layer claims a configured board key for every channel
// of an arriving board, creates the board, and serves the hardware-type
// dispatch: channel initialisation, reset, doorbell, start and stop.
//
// PRO-PCIe is served when a channel of its type is initialised, but nothing
// creates one: the layer registers for no interface and no key is claimed
// for it.
#pragma once

#include "Drivers/Ristel/Hardware.h"

namespace ristel {

// Locks and arrival mutexes of the layers (from hw_init_all).
void hw_sm_init_layers();
// Unload: removes the layers' registrations; frees the interface names still kept.
void hw_sm_unregister_layers();
void hw_sm_release_interfaces();

NTSTATUS hw_pci_register_plug_play_notification(PDRIVER_OBJECT driver);
NTSTATUS hw_pci_pro_register_plug_play_notification(PDRIVER_OBJECT driver);
NTSTATUS hw_pc104_pro_register_plug_play_notification(PDRIVER_OBJECT driver);

// Arrival and removal handlers (context: the driver object).
DRIVER_NOTIFICATION_CALLBACK_ROUTINE PciOnPnpNotify;
DRIVER_NOTIFICATION_CALLBACK_ROUTINE PciProOnPnpNotify;
DRIVER_NOTIFICATION_CALLBACK_ROUTINE Pc104ProOnPnpNotify;

// The layer of the context's hardware type does the work. Initialisation
// failures return STATUS_DEVICE_CONFIGURATION_ERROR and write the board's
// Status (see README.md).
NTSTATUS hw_sm_channel_init(ULONG channel, ULONG hardwareType, HW_CONTEXT* context);
void hw_sm_channel_stop(ULONG channel, HW_CONTEXT* context);
// Reset and wait for the bootblock; false when it did not answer (the
// controller is then left in reset).
BOOLEAN hw_sm_start_device(ULONG channel, HW_CONTEXT* context);
void hw_sm_reset(HW_CONTEXT* context, USHORT hold);
void hw_sm_doorbell(HW_CONTEXT* context);
// The mapped bytes below the signature word and the command registers; 0
// without a mapping.
ULONG hw_sm_usable_length(const HW_CONTEXT* context);

// Reads the serial number and the board information the bootblock wrote.
void hw_sm_read_board_identity(HW_CONTEXT* context);
// "pci", "pci_pro", "pc104_pro", "pcie_pro": log lines name a layer's
// routines "hw_<name>_<routine>()".
const char* hw_sm_layer_name(ULONG hardwareType);

// One bootblock mailbox command: written at +30, taken when the controller
// clears it; false after MAILBOX_TIMEOUT_US without that.
BOOLEAN hw_pci_pro_send_signal_to_controller(ULONG channel, HW_CONTEXT* context, USHORT command);

// The firmware step of the channel's initialisation (FirmwareUpdate.cpp):
// when the installed firmware differs from the board's, download it and
// start the board again. A failed download is kept in the context's
// FirmwareStatus; false only when the board does not start again.
BOOLEAN hw_sm_update_firmware(ULONG channel, HW_CONTEXT* context);

KSERVICE_ROUTINE hw_dpm_isr;
KDEFERRED_ROUTINE hw_dpm_dpc;

} // namespace ristel
