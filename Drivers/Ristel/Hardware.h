// The bus-layer table and the hardware-type dispatch: one entry per channel
// (the channel number is the board number), and the operations every other
// module reaches the hardware by. The dispatch picks the bus layer by the
// entry's hardware type; the shared-memory layers are SharedMemoryBus.cpp.
#pragma once

#include "Include/V6Interface.h"
#include "Platform/Kernel/Kernel.h"

namespace ristel {

// ---- The layer part of an entry (shared-memory boards) ----
struct HW_CONTEXT {
    USHORT Channel;
    ULONG HardwareType;
    // While the entry keeps an interface name: the hardware type of the
    // layer that claimed it; 0 while free. Arrivals of different layers run
    // at the same time: a layer reads the name only of entries it claimed.
    volatile ULONG Claimed;
    ULONG SerialDeviceNumber;        // read after every start of the bootblock
    v6_board_info BoardInfo;
    UNICODE_STRING InterfaceName;    // the symbolic link of the board's PnP interface
    ULONG PciBus;
    ULONG PciDevice;
    ULONG HardwareChannel;           // 0 or 1: which window and which register bits
    BOOLEAN DualChannel;
    ULONG FirmwareStatus;            // a firmware problem's board Status (0: none)

    // Resources from the PnP hardware driver's record.
    PHYSICAL_ADDRESS RegisterAddress;
    ULONG RegisterLength;
    PHYSICAL_ADDRESS MemoryAddress;
    ULONG MemoryLength;
    KIRQL InterruptLevel;
    ULONG InterruptVector;
    KAFFINITY InterruptAffinity;
    KINTERRUPT_MODE InterruptMode;
    BOOLEAN InterruptShared;

    // Mappings and what points into them.
    PUCHAR Registers;
    PUCHAR SharedMemory;
    volatile USHORT* Signature;      // the interrupt signature word

    PKINTERRUPT Interrupt;
    KDPC Dpc;
};

// ---- The USB layer's part of an entry (UsbBus.cpp) ----
struct USB_CONTEXT {
    volatile LONG State;             // 0 not claimed, 1 claimed and usable, -1 the receive path failed
    USHORT ProductId;                // from the device descriptor (and the device information)
    USHORT Release;
    LONGLONG RequestTimeout;         // 100 ns units
    UNICODE_STRING SerialText;       // SerialDeviceNumber of the key, 22-byte buffer
    PUCHAR HostImage;                // 16 KB, laid out like shared memory
    PUCHAR ReceiveBuffer;            // one adapter message
    USHORT Sequence;                 // of the host's messages
    HANDLE ThreadHandle;
    PVOID Thread;
    KEVENT StartEvent;
    KEVENT StopEvent;
    KEVENT TerminateEvent;
    // The function driver's file and device while connected; requests in
    // flight count as users, and a disconnect waits for them.
    KSPIN_LOCK ConnectionLock;
    PFILE_OBJECT FileObject;
    PDEVICE_OBJECT DeviceObject;
    LONG Users;
    KEVENT NoUsers;
    USHORT UpdatePacketSize;         // endpoint 1
    // Set while the stack or the channel is being stopped; the event ends
    // the receive thread's waiting read at once.
    volatile LONG StopFlag;
    KEVENT Stopping;
};

struct HW_TABLE_ENTRY {
    volatile ULONG Initialised;      // 1 after a successful hw_channel_init
    USHORT BoardNumber;
    ULONG HardwareType;              // 0 while the entry was never used
    HW_CONTEXT Context;
    USB_CONTEXT Usb;
};

// Indexed by channel 0 to 11.
extern HW_TABLE_ENTRY hw_table[V6_MAX_CHANNELS];

inline bool IsChannel(ULONG channel) { return channel < V6_MAX_CHANNELS; }

// The types the shared-memory layers serve (PCI, PRO-PCI, PRO-PC/104, PRO-PCIe).
inline bool IsSharedMemoryType(ULONG type)
{
    return type == V6_HW_PCI || type == V6_HW_PRO_PCI || type == V6_HW_PRO_PC104 || type == V6_HW_PRO_PCIE;
}

// ---- Driver-wide operations ----
// Clears the table and initialises the layers' locks (from vesk_init).
void hw_init_all();
// Registers the bus layers' interface notifications in the order PCI, USB,
// PRO-PCI, PRO-PC/104 (driver entry); existing interfaces arrive at once.
void hw_register_plug_play_notifications(PDRIVER_OBJECT driver);
// Unload: removes every registration (no arrival creates a board behind
// the deletions); after the boards are deleted, frees the interface names
// still kept.
void hw_unregister_plug_play_notifications();
void hw_release_interfaces();

// ---- Dispatch by the entry's hardware type ----
// Stores board number and type, runs the layer's initialisation; an unknown
// type gives STATUS_DEVICE_CONFIGURATION_ERROR.
NTSTATUS hw_channel_init(ULONG channel, ULONG hardwareType);
// Closes the protocol channel, then stops the layer (initialised entries only).
void hw_channel_stop(ULONG channel);
// The mapped shared memory, after the layer's start (reset and bootblock).
void hw_start_device(ULONG channel, PUCHAR* base);
// 1 usable, 0 not ready, -1 failed.
LONG hw_is_alive(ULONG channel);
// Closes the protocol channel, then holds the controller in reset (non-zero)
// or lets it run (0).
void hw_reset_board(ULONG channel, USHORT hold);
void hw_send_signal(ULONG channel);
// Bytes of the mapped shared memory the protocol may use (below the
// interrupt signature word); 0 without a mapping.
ULONG hw_shared_memory_length(ULONG channel);
void hw_send_slave_data(ULONG channel, ULONG station);
void hw_set_v5_compatibility_mode(ULONG channel);
BOOLEAN hw_start_ristel(ULONG channel, UCHAR argument);
void hw_stop_ristel(ULONG channel);
BOOLEAN hw_is_big_endian(ULONG channel);
BOOLEAN hw_is_shared_memory(ULONG channel);

} // namespace ristel
