// The protocol firmware's shared memory as the V6 driver's protocol layer and
// the firmware share it: the channel header with the start marker, the signal
// words, interface versions and fatal-error record, the service areas, and
// the signal bits. Offsets from the channel's shared-memory base; numbers in
// the channel's byte order. Header only, no driver code: the board
// simulation includes it too, so both sides keep one set of numbers.
#pragma once

#include "Platform/Base/WinTypes.h"

namespace protocolmem {

// ---- Channel header ----
inline constexpr ULONG START = 0;                 // u32, the host writes the start marker
inline constexpr ULONG ECHO = 4;                  // u32, the firmware's echo of it; the host clears it
inline constexpr ULONG START_MARKER = 0x47325044; // "DP2G" on a little-endian channel
inline constexpr ULONG HOST_SIGNAL = 8;           // u16, host to firmware
inline constexpr ULONG FIRMWARE_SIGNAL = 10;      // u16, firmware to host
inline constexpr ULONG VERSIONS = 12;             // u16[8]
inline constexpr ULONG VERSION_COUNT = 8;
inline constexpr USHORT INTERFACE_VERSION = 0x0201;
inline constexpr ULONG CHANNEL_NUMBER = 34;       // u16, host

// The firmware's fatal-error record; all zero in normal operation.
inline constexpr ULONG FATAL_MODULE = 78;         // u16
inline constexpr ULONG FATAL_FILE = 80;           // u16
inline constexpr ULONG FATAL_ERROR = 82;          // u16
inline constexpr ULONG FATAL_USER = 84;           // u32
inline constexpr ULONG FATAL_TEXT = 88;           // 22 bytes
inline constexpr ULONG FATAL_TEXT_SIZE = 22;
inline constexpr ULONG FATAL_FIELDS_END = 88;     // module, file, error and user value: 78..87

inline constexpr ULONG ZERO = 110;                // 5 bytes the host clears
inline constexpr ULONG ZERO_SIZE = 5;
inline constexpr ULONG CHANNEL_MODE = 115;               // u8: 0 with a process image, 1 without
inline constexpr ULONG MAX_CONFIRMATIONS = 116;   // u8, most confirmations per block
inline constexpr ULONG MAX_INDICATIONS = 117;     // u8, most indications per block

// ---- Service areas ----
// Every entry: a 12-byte header and its data.
#pragma pack(push, 1)
struct ENTRY_HEADER {
    USHORT CommReference;
    UCHAR Instance;
    UCHAR Service;
    UCHAR Primitive;
    UCHAR Result;
    USHORT ClientId;
    USHORT UserTag;
    USHORT DataLength;
};
#pragma pack(pop)
static_assert(sizeof(ENTRY_HEADER) == 12);
inline constexpr ULONG ENTRY_HEADER_SIZE = 12;

// Requests, written by the host.
inline constexpr ULONG REQUEST_COUNT = 126;       // u16
inline constexpr ULONG REQUEST_RESULT = 128;      // i16, non-zero refuses every service
inline constexpr ULONG REQUEST_OFFSETS = 130;     // u16 at 130 + 4i: offset of service i
inline constexpr ULONG REQUEST_RESULTS = 132;     // i16 at 132 + 4i: result of service i
inline constexpr ULONG REQUEST_ENTRIES = 338;
inline constexpr ULONG REQUEST_MAX_SERVICES = 52;
inline constexpr ULONG REQUEST_OFFSET_MAX = 768;
inline constexpr ULONG REQUEST_AREA_END = 780;    // offset + 12 + length at most this

// Confirmations, written by the firmware.
inline constexpr ULONG CONFIRMATION_COUNT = 1118; // u16
inline constexpr ULONG CONFIRMATION_OFFSETS = 1120;  // u16 at 1120 + 2i
inline constexpr ULONG CONFIRMATION_ENTRIES = 1224;
inline constexpr ULONG CONFIRMATION_OFFSET_MAX = 768;
inline constexpr ULONG COMPATIBILITY = 2004;      // u8, host: 3 or 0
// Confirmations end before the compatibility byte: offset + 12 + length at most this.
inline constexpr ULONG CONFIRMATION_AREA_END = COMPATIBILITY - CONFIRMATION_ENTRIES;   // 780

// Indications, written by the firmware.
inline constexpr ULONG INDICATION_COUNT = 2006;   // u16
inline constexpr ULONG INDICATION_OFFSETS = 2008; // u16 at 2008 + 2i
inline constexpr ULONG INDICATION_ENTRIES = 2018;
inline constexpr ULONG INDICATION_OFFSET_MAX = 508;
inline constexpr ULONG EVENT_REQUEST = 2538;      // u32, host sets, firmware clears
// Indications end before the event request register.
inline constexpr ULONG INDICATION_AREA_END = EVENT_REQUEST - INDICATION_ENTRIES;       // 520

inline constexpr ULONG MAX_CONFIRMATIONS_PER_BLOCK = 52;
inline constexpr ULONG MAX_INDICATIONS_PER_BLOCK = 5;

// ---- Signals ----
// Firmware to host, and the same values for the host's requests.
inline constexpr USHORT SIGNAL_EVENT_CON_IND = 0x1;
inline constexpr USHORT SIGNAL_EVENT_REQ_RES = 0x2;
inline constexpr USHORT SIGNAL_EVENT_MASK = 0x4;
inline constexpr USHORT SIGNAL_DATA_IND = 0x8;
inline constexpr USHORT SIGNAL_SERVICE_IND = 0x10;
inline constexpr USHORT SIGNAL_SERVICE_CON = 0x20;
inline constexpr USHORT SIGNAL_SERVICE_REQ_RES = 0x40;
inline constexpr USHORT SIGNAL_DATA_IND_2 = 0x200;
inline constexpr USHORT SIGNAL_FATAL = 0x8000;    // firmware: its fatal-error record is set
inline constexpr USHORT SIGNAL_INVALID = 0x7D80;
// Host to firmware only.
inline constexpr USHORT SIGNAL_ACKNOWLEDGE = 0;   // interrupt acknowledge
inline constexpr USHORT SIGNAL_CLOSE = 0x4000;    // channel closed, or the host recorded a fatal error
inline constexpr USHORT ACKNOWLEDGE_ANSWER = 0xFFFF;  // the firmware's answer to the acknowledge

} // namespace protocolmem
