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

// ---- Event areas ----
// Settings: the host writes the request bits and the areas, the firmware
// clears the register when it took them.
inline constexpr ULONG EVENT_MASK = 2542;         // u32, host: kinds that raise no notification
inline constexpr ULONG EVENT_OPERATION_MODE = 2546;   // u16
inline constexpr ULONG EVENT_SLAVE_STATE_1 = 2548;    // 16 bytes
inline constexpr ULONG EVENT_SLAVE_STATE_2 = 2564;    // 16 bytes
inline constexpr ULONG EVENT_GLOBAL_CONTROL = 2580;   // 8 x {command & 0x3C, group}
inline constexpr ULONG EVENT_GLOBAL_CONTROLS = 8;
inline constexpr ULONG EVENT_TIME = 2596;             // u32, u32, u16, each big-endian
inline constexpr ULONG EVENT_DYNAMIC_BUS = 2606;      // 4 bytes, u16, u16, u32, u32
inline constexpr ULONG EVENT_DYNAMIC_BUS_SIZE = 16;
inline constexpr ULONG STATION_LIST_SIZE = 16;        // bit k of byte j: station 8j + k
inline constexpr UCHAR GLOBAL_CONTROL_COMMAND_MASK = 0x3C;
// Request bits of the register at EVENT_REQUEST.
inline constexpr ULONG EVENT_REQ_OPERATION_MODE = 0x1;
inline constexpr ULONG EVENT_REQ_SLAVE_STATE = 0x2;
inline constexpr ULONG EVENT_REQ_GLOBAL_CONTROL = 0x4;
inline constexpr ULONG EVENT_REQ_TIME = 0x8;
inline constexpr ULONG EVENT_REQ_DYNAMIC_BUS = 0x10;
inline constexpr ULONG EVENT_REQ_FLUSH_DIAG_HISTORY = 0x20;

// Indications: the firmware sets kinds in the register and fills their
// areas, the host clears the register.
inline constexpr ULONG EVENT_REGISTER = 2632;     // u32
inline constexpr ULONG EVENT_IND_MODE = 2636;     // u16 operation mode
inline constexpr ULONG EVENT_IND_STATE = 2638;    // u16 state, one bit per state code
inline constexpr ULONG EVENT_IND_KIND2 = 2656;    // 10 bytes: u32, u32, u16, each big-endian
inline constexpr ULONG EVENT_IND_LISTS = 2666;    // station lists of kinds 0x4..0x40, 16 bytes each
inline constexpr ULONG EVENT_IND_LIST_1024 = 2872; // station list of kind 0x400
inline constexpr ULONG EVENT_KIND_OPERATION_MODE = 0x1;
inline constexpr ULONG EVENT_KIND_2 = 0x2;
inline constexpr ULONG EVENT_KIND_DIAG_HISTORY_FULL = 0x80;
inline constexpr ULONG EVENT_KIND_OUTPUT_UPDATE = 0x100;
inline constexpr ULONG EVENT_KIND_OPERATION_MODE_2 = 0x200;
inline constexpr ULONG EVENT_KIND_1024 = 0x400;
inline constexpr ULONG EVENT_KIND_2048 = 0x800;
inline constexpr ULONG EVENT_KINDS_INVALID = 0xFFFFF000;

// ---- Process data ----
inline constexpr ULONG DATA_CLEARED_BYTE = 2974;  // u8, host clears
inline constexpr ULONG DATA_REGISTER = 2976;      // u16, firmware sets, host clears
inline constexpr ULONG DATA_MASK = 2978;          // u16, host
inline constexpr ULONG DATA_NEW_INPUTS = 2980;    // 16 bytes: stations with new input data
inline constexpr ULONG DATA_KIND32_LIST = 3012;   // 16 bytes
inline constexpr ULONG DATA_CYCLE_COUNTER = 3030; // u16
inline constexpr ULONG DATA_CLEARED_WORD = 3034;  // u16, host clears
inline constexpr ULONG DATA_IMAGE_SIZE = 3036;    // u16, firmware
inline constexpr ULONG SLAVE_TABLE = 3040;        // 8 bytes per station 0..125
inline constexpr ULONG SLAVE_ENTRY_SIZE = 8;
inline constexpr ULONG SLAVE_STATIONS = 126;
inline constexpr ULONG PROCESS_IMAGE = 4048;
// Data register bits.
inline constexpr USHORT DATA_OUTPUT_CYCLE = 0x1;
inline constexpr USHORT DATA_KIND2 = 0x2;
inline constexpr USHORT DATA_INDICATION = 0x4;
inline constexpr USHORT DATA_TABLE_CHANGED = 0x8;
inline constexpr USHORT DATA_KIND32 = 0x20;
inline constexpr USHORT DATA_INVALID = 0xFFD0;

// A slave table entry: semaphores, lengths and offsets into the image.
#pragma pack(push, 1)
struct SLAVE_ENTRY {
    UCHAR HostSemaphore;
    UCHAR InputLength;
    UCHAR FirmwareSemaphore;      // NOT_IN_DATA_EXCHANGE, or the firmware's halves
    UCHAR OutputLength;
    USHORT InputOffset;
    USHORT OutputOffset;
};
#pragma pack(pop)
static_assert(sizeof(SLAVE_ENTRY) == SLAVE_ENTRY_SIZE);
inline constexpr ULONG SLAVE_HOST_SEMAPHORE = 0;
inline constexpr ULONG SLAVE_FIRMWARE_SEMAPHORE = 2;
inline constexpr UCHAR NOT_IN_DATA_EXCHANGE = 0xFF;
// Semaphore halves: input bits 0..2, output bits 4..6.
inline constexpr ULONG INPUT_HALF_SHIFT = 0;
inline constexpr ULONG OUTPUT_HALF_SHIFT = 4;
inline constexpr UCHAR HALF_MASK = 0x7;
// Host half: 1 request, 2 waiting, 4 holding. Firmware half: 0 idle,
// 2 yielding, anything else busy.
inline constexpr UCHAR HOST_REQUEST = 1;
inline constexpr UCHAR HOST_WAITING = 2;
inline constexpr UCHAR HOST_HOLDING = 4;
inline constexpr UCHAR FIRMWARE_IDLE = 0;
inline constexpr UCHAR FIRMWARE_YIELDING = 2;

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
