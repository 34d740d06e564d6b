// The shared-memory boards as the V6 driver and the board's bootblock share
// them: configuration registers and their bits per hardware channel, the
// interrupt signature word, the bootblock area and its mailbox, and the
// host's waits. Header only, no driver code: the board simulation includes
// it too, so both sides keep one set of numbers.
#pragma once

#include "Platform/Base/WinTypes.h"

namespace sharedmem {

// ---- Configuration registers (32-bit), offsets in the register window ----
inline constexpr ULONG REG_IRQ_ENABLE = 76;       // PCI, PRO-PCI, PRO-PC/104
inline constexpr ULONG REG_PCI_CONTROL = 80;      // PCI: run and doorbell
inline constexpr ULONG REG_PRO_CONTROL = 84;      // PRO-PCI, PRO-PC/104: run and doorbell
inline constexpr ULONG REG_PCIE_IRQ = 104;        // PRO-PCIe: interrupt enable of both channels
inline constexpr ULONG REGISTER_WINDOW_MIN = 108; // the registers the driver touches
// By hardware channel: the first bit serves hardware channel 0, the second 1.
inline constexpr ULONG IRQ_ENABLE_BIT[2] = {0x1, 0x8};
inline constexpr ULONG RUN_BIT[2] = {0x20, 0x800};        // 0 holds the controller in reset
inline constexpr ULONG DOORBELL_BIT[2] = {0x4, 0x100};    // cleared, then set: the rising edge rings
inline constexpr ULONG PCIE_IRQ_ENABLE_BIT = 0x800;

// ---- Shared memory of one channel ----
inline constexpr ULONG PRO_WINDOW_SIZE = 0x20000;
inline constexpr ULONG PCI_WINDOW_SIZE = 0x4000;
// The controller writes SIGNATURE here when it interrupts the host; the host clears it.
inline constexpr ULONG PRO_SIGNATURE_OFFSET = 0x1FFFE;
inline constexpr ULONG PCI_SIGNATURE_OFFSET = 0x3FFC;
inline constexpr USHORT SIGNATURE = 0xA55A;
// PRO-PCIe command registers (u16, writing 1 acts).
inline constexpr ULONG PCIE_RESET = 0x1FFF8;      // bit 0 reads 1 until the reset is done
inline constexpr ULONG PCIE_RUN = 0x1FFFA;
inline constexpr ULONG PCIE_DOORBELL = 0x1FFFC;

// ---- Bootblock area and mailbox ----
inline constexpr ULONG HOST_WORD = 0;             // the host writes "BOOT" once the bootblock answered
inline constexpr ULONG MAILBOX_COMMAND = 30;      // u16; the controller clears it when taken
inline constexpr ULONG SERIAL_NUMBER = 104;       // u32
inline constexpr ULONG BOOTBLOCK_MARKER = 112;    // u32, "BOOT" once the bootblock runs
inline constexpr ULONG BOARD_INFO = 192;          // 128 bytes
inline constexpr ULONG BOARD_INFO_SIZE = 128;
inline constexpr ULONG MAILBOX_RESULT = 320;      // i16, 0 = success
inline constexpr ULONG MAILBOX_FLAG = 322;        // u16
inline constexpr ULONG MAILBOX_ADDRESS = 324;     // u32
inline constexpr ULONG MAILBOX_LENGTH = 328;      // u32
inline constexpr ULONG MAILBOX_DATA = 332;
inline constexpr ULONG MAILBOX_DATA_MAX = 2048;
inline constexpr ULONG MAILBOX_END = MAILBOX_DATA + MAILBOX_DATA_MAX;   // 2380

// "BOOT" read as a little-endian u32.
inline constexpr ULONG MARKER_BOOT = 0x544F4F42;

inline constexpr USHORT COMMAND_WRITE_FLASH = 4;  // flag 0: a block at the address; flag 1: end of download
inline constexpr USHORT COMMAND_CHECK_FLASH = 9;  // the expected CRC-16 in the address's low half
inline constexpr USHORT FLAG_BLOCK = 0;
inline constexpr USHORT FLAG_END = 1;

// PRO flash images: written from here upwards in blocks of MAILBOX_DATA_MAX.
inline constexpr ULONG FLASH_BASE = 0xC08000;

// ---- Host waits (busy waits in POLL_US steps) ----
inline constexpr ULONG POLL_US = 100;
inline constexpr ULONG RESET_STALL_US = 35;       // run bit cleared before it is set again
inline constexpr ULONG PCIE_RESET_STALL_US = 50;
inline constexpr ULONG BOOTBLOCK_TIMEOUT_US = 8'192'000;
inline constexpr ULONG MAILBOX_TIMEOUT_US = 4'096'000;

} // namespace sharedmem
