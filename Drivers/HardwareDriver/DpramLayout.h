// The DPRAM controller interface as the driver and the controller's firmware
// share it: windows and handshake words per board family, reset and
// interrupt control bits, the dpram_header, the bootblock area and the ready
// pattern. Header only, no driver code: the board simulations include it too,
// so both sides keep one set of numbers.
#pragma once

#include "Include/BoardRegistry.h"
#include "Platform/Base/WinTypes.h"

namespace dpram {

// ---- Windows and handshake words per family ----
struct FamilyLayout {
    ULONG windowSize;      // bytes mapped
    ULONG usableSize;      // bytes of the interface; handshake words below it
    ULONG c2hOffset;       // controller-to-host word (interrupt type)
    ULONG hostAckOffset;   // host acknowledge counter
    ULONG cmdOffset;       // host-to-controller command word
    ULONG h2cOffset;       // host-to-controller counter
    ULONG cfgWindowSize;   // configuration registers mapped (0: none)
};

inline constexpr FamilyLayout kPcCard{0x4000, 0x3E00, 0x3E00 - 4, 0x3E00 - 10, 0x3E00 - 2, 0x3E00 - 12, 0};
inline constexpr FamilyLayout kPci{0x4000, 0x4000, 0x4000 - 4, 0x4000 - 6, 0x4000 - 2, 0x4000 - 8, 128};
inline constexpr FamilyLayout kPro{0x20000, 0x20000, 0x20000 - 2, 0x20000 - 6, 0x20000 - 4, 0x20000 - 8, 128};
inline constexpr FamilyLayout kProPcie{0x80000, 0x80000, 0x80000 - 2, 0x80000 - 10, 0x80000 - 4, 0x80000 - 12, 512};

// Null for a family without a DPRAM interface.
inline constexpr const FamilyLayout* LayoutOf(ULONG boardType)
{
    switch (boardType) {
    case TYPE_KOLMACARD_2: return &kPcCard;
    case TYPE_KOLMAPCI: return &kPci;
    case TYPE_KOLMAPRO_PCI:
    case TYPE_KOLMAPRO_PC104: return &kPro;
    case TYPE_KOLMAPRO_PCI_E: return &kProPcie;
    default: return nullptr;
    }
}

// ---- Reset and interrupt control ----
// PC Card: bytes in the DPRAM window.
inline constexpr ULONG PCCARD_CONTROL = 0x3E00;       // bit 0 set: released; bit 2: interrupts on
inline constexpr ULONG PCCARD_IRQ_TO_CONTROLLER = 0x3E01;
inline constexpr ULONG PCCARD_IRQ_FLAG = 0x3E02;      // the controller's interrupt flag to the host
inline constexpr UCHAR PCCARD_CONTROL_RUN = 0x01;
inline constexpr UCHAR PCCARD_CONTROL_IRQ_ENABLE = 0x04;

// PCI and PRO-PCI/PRO-PC/104: 32-bit configuration registers. The second
// channel of a two-channel board uses the second bit of each pair.
inline constexpr ULONG PCI_REG_IRQ_ENABLE = 0x4C;     // bit 0 / 3
inline constexpr ULONG PCI_REG_CONTROL = 0x50;        // PCI: reset bit 5 / 11, doorbell bit 2 / 8; EEPROM
inline constexpr ULONG PRO_REG_CONTROL = 0x54;        // PRO: reset bit 5 / 11, doorbell bit 2 / 8
inline constexpr ULONG PRO_REG_SETUP_BITS = 0x80054000; // ORed into 0x50 before every reset change
inline constexpr ULONG PCI_IRQ_ENABLE_BIT[2] = {1u << 0, 1u << 3};
inline constexpr ULONG PCI_RESET_BIT[2] = {1u << 5, 1u << 11};   // set: released
inline constexpr ULONG PCI_DOORBELL_BIT[2] = {1u << 2, 1u << 8}; // rising edge interrupts the controller

// Serial EEPROM of a PCI board, in register 0x50.
inline constexpr ULONG EEPROM_CLOCK = 1u << 24;
inline constexpr ULONG EEPROM_CHIP_SELECT = 1u << 25;
inline constexpr ULONG EEPROM_DATA_IN = 1u << 26;   // to the EEPROM
inline constexpr ULONG EEPROM_DATA_OUT = 1u << 27;  // from the EEPROM
// The read command clocked out before the 16 data bits.
inline constexpr UCHAR EEPROM_READ_COMMAND[10] = {1, 1, 0, 1, 1, 0, 0, 1, 0, 0};
// Channel capability bytes (low byte: selector 0, high byte: selector 1).
inline constexpr UCHAR CAPABILITY_MASTER = 1;
inline constexpr UCHAR CAPABILITY_SLAVE = 2;
inline constexpr UCHAR CAPABILITY_EITHER = 3;

// PRO-PCIe: write-triggered u16 locations in the DPRAM, and register 0x68.
inline constexpr ULONG PCIE_HOLD_RESET = 0x7FFF8;
inline constexpr ULONG PCIE_RELEASE_RESET = 0x7FFFA;
inline constexpr ULONG PCIE_REG_IRQ = 0x68;
inline constexpr ULONG PCIE_IRQ_BIT_A = 1u << 8;
inline constexpr ULONG PCIE_IRQ_BIT_ENABLE = 1u << 11;

// ---- dpram_header at offset 0 ----
inline constexpr ULONG HDR_HOST_WORD = 0;            // u32 ready pattern; "BOOT"/"PROG" in download
inline constexpr ULONG HDR_CLEARED_4 = 4;            // u32
inline constexpr ULONG HDR_MODE_CODE = 8;            // u8
inline constexpr ULONG HDR_IRQ_CODE = 9;             // u8
inline constexpr ULONG HDR_TRANSLATE = 10;           // u8, 12 = addresses are translated
inline constexpr ULONG HDR_HOST_REQUEST = 11;        // u8, 5 = enter configuration mode
inline constexpr ULONG HDR_REQ_HEADER_ADDR = 12;     // u32
inline constexpr ULONG HDR_REQ_DATA_ADDR = 16;       // u32
inline constexpr ULONG HDR_REQ_HEADER_LENGTH = 20;   // u16
inline constexpr ULONG HDR_REQ_DATA_LENGTH = 22;     // u16; after init the largest accepted
inline constexpr ULONG HDR_REQ_PENDING = 24;         // u8
inline constexpr ULONG HDR_REQ_RESULT = 25;          // u8
inline constexpr ULONG HDR_CLEARED_26 = 26;          // u8
inline constexpr ULONG HDR_CLEARED_27 = 27;          // u8
inline constexpr ULONG HDR_DESCRIPTOR_TABLE = 28;    // u32
inline constexpr ULONG HDR_READY_ANSWER = 32;        // u32, complement of the pattern
inline constexpr ULONG HDR_ADDRESS_BASE = 36;        // u32
inline constexpr ULONG HDR_CONTROLLER_ID = 40;       // u8
inline constexpr ULONG HDR_TRANSLATION_MODE = 42;    // u8
inline constexpr ULONG HDR_CONTROLLER_STATE = 43;    // u8, 5 = configuration mode
inline constexpr ULONG HDR_CON_HEADER_ADDR = 44;     // u32
inline constexpr ULONG HDR_CON_DATA_ADDR = 48;       // u32
inline constexpr ULONG HDR_CON_DATA_LENGTH = 54;     // u16
inline constexpr ULONG HDR_CON_AVAILABLE = 56;       // u8
inline constexpr ULONG HDR_CONTROLLER_ERROR = 57;    // u8
inline constexpr ULONG HDR_EXCEPTION_INFO_1 = 672;   // u32
inline constexpr ULONG HDR_EXCEPTION_INFO_2 = 676;   // u16

// The ready pattern the host writes; the firmware answers its complement.
inline constexpr ULONG READY_PATTERN = 0x5AA5C33Cu;
inline constexpr ULONG READY_ANSWER = ~READY_PATTERN;
inline constexpr UCHAR MODE_CODE_MASTER = 0xA1;      // operation modes 0, 4, 5
inline constexpr UCHAR MODE_CODE_OTHER = 0xB1;
inline constexpr UCHAR TRANSLATE_ADDRESSES = 12;
inline constexpr UCHAR REQUEST_CONFIG_MODE = 5;
inline constexpr UCHAR STATE_CONFIG_MODE = 5;
inline constexpr UCHAR CONTROLLER_ID = 0xCA;
inline constexpr UCHAR REQUEST_RESULT_FATAL = 255;

// Interrupt code (header byte 9) by the board's interrupt line.
inline constexpr UCHAR InterruptCode(ULONG line)
{
    switch (line) {
    case 5: return 0x13;
    case 10: return 0x23;
    case 11: return 0x33;
    case 12: return 0x43;
    case 15: return 0x53;
    default: return 0x03;
    }
}

// Controller address -> DPRAM offset by the translation mode (header byte 42)
// and the address base (header offset 36).
inline constexpr ULONG ByteSwap(ULONG x)
{
    return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
}
inline constexpr ULONG Fold(ULONG x) { return ((x & 0xFFFF0000u) << 12) + (x & 0xFFFFu); }
inline constexpr ULONG TranslateAddress(ULONG address, ULONG base, UCHAR mode)
{
    switch (mode) {
    case 0: return Fold(ByteSwap(address) - ByteSwap(base));
    case 1: return ByteSwap(address) - ByteSwap(base);
    case 2: return Fold(ByteSwap(address));
    case 3: return ByteSwap(address);
    case 8: return Fold(address - base);
    case 9:
    case 12: return address - base;
    case 10: return Fold(address);
    default: return address;
    }
}

// ---- Interrupt types (controller to host, low byte of the C2H word) ----
inline constexpr UCHAR IRQ_REQUEST_FREE = 0x0F;
inline constexpr UCHAR IRQ_CONFIRMATION = 0xF0;
inline constexpr UCHAR IRQ_FATAL = 0xB0;
inline constexpr UCHAR IRQ_DPS_OUTPUT = 0x90;
inline constexpr UCHAR IRQ_DP_FALLBACK = 0xD0;
inline constexpr UCHAR IRQ_DATA_CYCLE = 0xE0;
inline constexpr UCHAR IRQ_IGNORED = 0xC0;           // also 10 to 14

// ---- Commands (host to controller, command word) ----
inline constexpr UCHAR CMD_REQUEST = 0xF0;
inline constexpr UCHAR CMD_CONFIRMATION_TAKEN = 0x0F;
inline constexpr UCHAR CMD_DPS_INPUT = 0xA0;
inline constexpr UCHAR CMD_CYCLE_BEGIN = 0x0E;
inline constexpr UCHAR CMD_CYCLE_END = 0xE0;
inline constexpr UCHAR CMD_FALLBACK_ACK = 0x0D;
inline constexpr UCHAR CMD_DPS_OUTPUT_TAKEN = 0x09;

// ---- Bootblock area ----
inline constexpr ULONG BB_SERIAL_NUMBER = 104;       // u32, PRO
inline constexpr ULONG BB_DEVICE_ID = 108;           // u16, PRO
inline constexpr ULONG BB_HW_REVISION = 110;         // u16, PRO
inline constexpr ULONG BB_MARKER = 112;              // u32
inline constexpr ULONG BB_VERSION_DIGITS = 117;      // 3 ASCII digits
inline constexpr ULONG BB_VERSION_TEXT = 120;        // text, PRO
inline constexpr ULONG BB_FIRMWARE_TEXT = 192;       // classic: text of 64 bytes; PRO: 128-byte block
inline constexpr ULONG BB_FIRMWARE_TEXT_SIZE = 64;
inline constexpr ULONG BB_PRO_VERSION_BLOCK_SIZE = 128;
inline constexpr ULONG BB_ANALYZER_MIN_VERSION = 250;

// Four-character markers as their bytes in memory order.
inline constexpr ULONG Marker(const char (&text)[5])
{
    return ULONG(UCHAR(text[0])) | ULONG(UCHAR(text[1])) << 8 | ULONG(UCHAR(text[2])) << 16 |
           ULONG(UCHAR(text[3])) << 24;
}
inline constexpr ULONG MARKER_BOOT = Marker("BOOT");
inline constexpr ULONG MARKER_NOBB = Marker("NOBB");
inline constexpr ULONG MARKER_PROG = Marker("PROG");

// Host waits.
inline constexpr ULONG RESET_HOLD_US = 35;
inline constexpr ULONG HANDSHAKE_TIMEOUT_MS = 3000;   // ready answer, configuration mode, request end
inline constexpr ULONG COUNTER_SYNC_TIMEOUT_MS = 1000;
inline constexpr ULONG BOOTBLOCK_TIMEOUT_MS = 3000;

} // namespace dpram
