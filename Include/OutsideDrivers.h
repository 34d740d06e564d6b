// What the drivers exchange with the drivers outside the system: the device
// interfaces the PnP hardware driver Sulmek and the USB function driver
// publish per board family, Sulmek's configuration record, and the protocol
// driver Nesbor's board-removal notice and Management device names.
// The control codes themselves are in V5Interface.h:
// IOCTL_KOLMA_PNP_GET_CONFIGURATION (internal, no input, 88-byte output) and
// IOCTL_KOLMA_BOARD_REMOVAL (internal, u32 board number in, no output).
#pragma once

#include "Include/V5Interface.h"
#include "Platform/Base/Guid.h"
#include "Platform/Base/WinTypes.h"

#include <cstddef>

// ---- Device interface classes, one per board family ----
// Sulmek publishes the first five, the USB function driver the last one.
DEFINE_GUID(INTERFACE_KOLMA_PCI, 0x8bc262b9, 0xe4e8, 0x47dc, 0xbc, 0xf9, 0x55, 0xa7, 0xd7, 0x5b, 0x1c, 0x12);
DEFINE_GUID(INTERFACE_KOLMA_PCI_PRO, 0x060a7c4d, 0x2cfe, 0x4be6, 0xa6, 0x09, 0x71, 0xe1, 0x88, 0xe9, 0x7b, 0xc5);
DEFINE_GUID(INTERFACE_KOLMA_PC104_PRO, 0x7c5ec9f0, 0x2ead, 0x421f, 0x8a, 0x75, 0xb1, 0x95, 0x6d, 0xb4, 0xcd, 0x93);
DEFINE_GUID(INTERFACE_KOLMA_PCI_E_PRO, 0xd6903a3d, 0x70d9, 0x4151, 0x89, 0x4b, 0x89, 0x24, 0x63, 0x53, 0x28, 0xcc);
DEFINE_GUID(INTERFACE_KOLMA_CARD2, 0xc0415349, 0x06b1, 0x4b39, 0x80, 0x92, 0x28, 0x05, 0x82, 0x6c, 0x08, 0x9d);
DEFINE_GUID(INTERFACE_KOLMAUSB, 0x62040568, 0xb4fa, 0x46ae, 0x85, 0x04, 0x30, 0xe0, 0x3f, 0xca, 0x85, 0xac);

// ---- Configuration query of the PnP hardware driver ----
// Interrupt modes in pnp_device_configuration::InterruptMode.
inline constexpr ULONG PNP_INTERRUPT_LEVEL_SENSITIVE = 0;
inline constexpr ULONG PNP_INTERRUPT_LATCHED = 1;

#pragma pack(push, 1)

// Answer to IOCTL_KOLMA_PNP_GET_CONFIGURATION, little-endian. Reserved bytes
// are read by nobody; the driver fills them with 0.
struct pnp_device_configuration {
    USHORT SubType;               // kept with the board only
    UCHAR Reserved1[2];
    ULONG BoardType;              // TYPE_*
    UCHAR Reserved2[4];
    ULONG PciBus;
    ULONG PciDevice;
    UCHAR Reserved3[4];
    ULONGLONG CfgRegAddress;      // PCI family: configuration registers; PC Card: DPRAM
    ULONGLONG DprAddress0;        // DPRAM of channel 0
    ULONGLONG DprAddress1;        // DPRAM of channel 1; 0 on a single-channel board
    ULONG CfgRegLength;
    ULONG DprLength0;
    ULONG DprLength1;
    UCHAR InterruptLevel;
    UCHAR Reserved4[3];
    ULONG InterruptVector;        // also the board's interrupt line
    UCHAR Reserved5[4];
    ULONGLONG InterruptAffinity;
    ULONG InterruptMode;          // PNP_INTERRUPT_*
    UCHAR InterruptShareable;     // non-zero: the line may be shared
    UCHAR Reserved6[3];
};

// Input of IOCTL_KOLMA_BOARD_REMOVAL.
struct board_removal_notice {
    ULONG BoardNumber;
};

#pragma pack(pop)

inline constexpr ULONG PNP_DEVICE_CONFIGURATION_SIZE = 88;
static_assert(sizeof(pnp_device_configuration) == PNP_DEVICE_CONFIGURATION_SIZE);
static_assert(offsetof(pnp_device_configuration, SubType) == 0);
static_assert(offsetof(pnp_device_configuration, BoardType) == 4);
static_assert(offsetof(pnp_device_configuration, PciBus) == 12);
static_assert(offsetof(pnp_device_configuration, PciDevice) == 16);
static_assert(offsetof(pnp_device_configuration, CfgRegAddress) == 24);
static_assert(offsetof(pnp_device_configuration, DprAddress0) == 32);
static_assert(offsetof(pnp_device_configuration, DprAddress1) == 40);
static_assert(offsetof(pnp_device_configuration, CfgRegLength) == 48);
static_assert(offsetof(pnp_device_configuration, DprLength0) == 52);
static_assert(offsetof(pnp_device_configuration, DprLength1) == 56);
static_assert(offsetof(pnp_device_configuration, InterruptLevel) == 60);
static_assert(offsetof(pnp_device_configuration, InterruptVector) == 64);
static_assert(offsetof(pnp_device_configuration, InterruptAffinity) == 72);
static_assert(offsetof(pnp_device_configuration, InterruptMode) == 80);
static_assert(offsetof(pnp_device_configuration, InterruptShareable) == 84);
static_assert(sizeof(board_removal_notice) == 4);

// ---- Protocol driver ----
// PROTOCOL_DEVICE_NAME (V5Interface.h) receives the board-removal notice.
// The Management device of a board as the kernel names its link (user mode
// opens it as KOLMA_MANAGEMENT_DEVICE_FORMAT); board number, then channel.
inline constexpr WCHAR KOLMA_MANAGEMENT_LINK_FORMAT[] = u"\\DosDevices\\PROFIBUS\\Board%u\\Pb%u\\Management";
inline constexpr WCHAR KOLMA_NAME_MANAGEMENT[] = u"Management";

