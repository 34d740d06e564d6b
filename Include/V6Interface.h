// The V6 driver's user interface: device names, the board device's control
// codes and records, and what crosses the channel devices (service, event,
// data): their control codes, the service entry and read block, the records
// of the settings, and the protocol layer's results. Shared by the driver
// Ristel, the V5 driver's forwarding layer and the applet's probe.
#pragma once

#include "Include/IoControlCodes.h"
#include "Platform/Base/WinTypes.h"

#include <cstddef>

// ---- Device names ----
// Kernel side: \Device\RISTEL\Board<n>\Board and \Device\RISTEL\Board<n>\Pb0\<device>,
// links the same below \DosDevices\RISTEL; n is the board number in decimal
// without leading zeros. With a symbolic node name every device also gets the
// link \DosDevices\RISTEL\<alias>\<device> (no Board<n> and no Pb0 level).
inline constexpr WCHAR V6_DEVICE_DIRECTORY[] = u"\\Device\\RISTEL";
inline constexpr WCHAR V6_LINK_DIRECTORY[] = u"\\DosDevices\\RISTEL";
inline constexpr WCHAR V6_NAME_BOARD[] = u"Board";
inline constexpr WCHAR V6_NAME_SERVICE[] = u"Service";
inline constexpr WCHAR V6_NAME_DATA[] = u"Data";
inline constexpr WCHAR V6_NAME_EVENT[] = u"Event";

// User mode: the board device by board number (the applet's probe).
inline constexpr char RISTEL_GLOBAL_BOARD_DEVICE_FORMAT[] = "\\\\.\\global\\ristel\\board%d\\board";

// Board numbers the V6 driver serves: its bus-layer table has twelve entries
// and a board's number is also its protocol channel.
inline constexpr ULONG V6_MAX_CHANNELS = 12;

// ---- Board device control codes (device type 0x8000, buffered) ----
// The codes carry no access bits; the driver itself refuses RESET_BOARD to a
// handle opened without write access.
inline constexpr ULONG FILE_DEVICE_RISTEL = 0x8000;
inline constexpr ULONG IOCTL_KOLMA_GET_V6_DEVICE_CONFIGURATION =
    CTL_CODE(FILE_DEVICE_RISTEL, 0x930, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_SERIAL_NUMBER = CTL_CODE(FILE_DEVICE_RISTEL, 0x931, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_BOARD_INFO = CTL_CODE(FILE_DEVICE_RISTEL, 0x932, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Input: u16, non-zero holds the controller in reset, 0 lets it run.
inline constexpr ULONG IOCTL_KOLMA_RESET_BOARD = CTL_CODE(FILE_DEVICE_RISTEL, 0x936, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_KOLMA_GET_V6_DEVICE_CONFIGURATION == 0x800024C0u);
static_assert(IOCTL_KOLMA_GET_SERIAL_NUMBER == 0x800024C4u);
static_assert(IOCTL_KOLMA_GET_BOARD_INFO == 0x800024C8u);
static_assert(IOCTL_KOLMA_RESET_BOARD == 0x800024D8u);

// ---- Hardware type codes of the V6 driver (the board type bits) ----
inline constexpr ULONG V6_HW_USB = 8;
inline constexpr ULONG V6_HW_PCI = 64;
inline constexpr ULONG V6_HW_PRO_PCI = 256;
inline constexpr ULONG V6_HW_PRO_PC104 = 512;
inline constexpr ULONG V6_HW_PRO_PCIE = 1024;

// ---- Records, little-endian ----
#pragma pack(push, 1)

// The board information block as the controller presents it: a text that
// begins with the firmware version ("Ristel 6.01 ..."), not necessarily
// terminated.
struct v6_board_info {
    UCHAR Text[128];
};

struct v6_device_configuration {
    ULONG HardwareType;         // V6_HW_*
    UCHAR Reserved4[4];
    ULONG BoardMode;            // always 1: the board is run by the V6 driver
    ULONG SerialDeviceNumber;
    v6_board_info BoardInfo;
    UCHAR Reserved144[16];
    ULONG PciBus;               // PCI family
    ULONG PciDevice;
    ULONG PciChannel;           // order of arrival on a two-channel board (not PRO-PC/104)
};

#pragma pack(pop)

inline constexpr ULONG V6_BOARD_INFO_SIZE = 128;
inline constexpr ULONG V6_DEVICE_CONFIGURATION_SIZE = 172;
static_assert(sizeof(v6_board_info) == V6_BOARD_INFO_SIZE);
static_assert(sizeof(v6_device_configuration) == V6_DEVICE_CONFIGURATION_SIZE);
static_assert(offsetof(v6_device_configuration, BoardMode) == 8);
static_assert(offsetof(v6_device_configuration, SerialDeviceNumber) == 12);
static_assert(offsetof(v6_device_configuration, BoardInfo) == 16);
static_assert(offsetof(v6_device_configuration, PciBus) == 160);
static_assert(offsetof(v6_device_configuration, PciDevice) == 164);
static_assert(offsetof(v6_device_configuration, PciChannel) == 168);

// ---- Channel devices: control codes (device type 0x8000, buffered) ----
// The codes carry no access bits; the driver refuses the codes that change
// the channel to a handle opened without write access.
inline constexpr ULONG IOCTL_KOLMA_SET_OPERATION_MODE = CTL_CODE(FILE_DEVICE_RISTEL, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_SET_SLAVE_STATE = CTL_CODE(FILE_DEVICE_RISTEL, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_SET_TIME = CTL_CODE(FILE_DEVICE_RISTEL, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_FLUSH_SLAVE_DIAG_HISTORY =
    CTL_CODE(FILE_DEVICE_RISTEL, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_SET_EVENT_MASK = CTL_CODE(FILE_DEVICE_RISTEL, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_WAIT_EVENT = CTL_CODE(FILE_DEVICE_RISTEL, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_DATA_INFO = CTL_CODE(FILE_DEVICE_RISTEL, 0x906, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_READ_SLAVE_DATA = CTL_CODE(FILE_DEVICE_RISTEL, 0x907, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_WRITE_SLAVE_DATA = CTL_CODE(FILE_DEVICE_RISTEL, 0x908, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_SET_V5_COMPATIBILITY_MODE =
    CTL_CODE(FILE_DEVICE_RISTEL, 0x90C, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_SET_GLOBAL_CONTROL = CTL_CODE(FILE_DEVICE_RISTEL, 0x90D, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_SET_DYNAMIC_BUS_PARAMETERS =
    CTL_CODE(FILE_DEVICE_RISTEL, 0x90E, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_SET_DATA_MASK = CTL_CODE(FILE_DEVICE_RISTEL, 0x90F, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_OPEN_CHANNEL = CTL_CODE(FILE_DEVICE_RISTEL, 0x920, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_CLOSE_CHANNEL = CTL_CODE(FILE_DEVICE_RISTEL, 0x921, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Input u32: non-zero, a read or event wait that finds nothing pends; 0, it completes at once.
inline constexpr ULONG IOCTL_KOLMA_SET_PENDING_READ = CTL_CODE(FILE_DEVICE_RISTEL, 0x922, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_KOLMA_SET_OPERATION_MODE == 0x80002400u);
static_assert(IOCTL_KOLMA_FLUSH_SLAVE_DIAG_HISTORY == 0x8000240Cu);
static_assert(IOCTL_KOLMA_WAIT_EVENT == 0x80002414u);
static_assert(IOCTL_KOLMA_WRITE_SLAVE_DATA == 0x80002420u);
static_assert(IOCTL_KOLMA_SET_V5_COMPATIBILITY_MODE == 0x80002430u);
static_assert(IOCTL_KOLMA_SET_DATA_MASK == 0x8000243Cu);
static_assert(IOCTL_KOLMA_OPEN_CHANNEL == 0x80002480u);
static_assert(IOCTL_KOLMA_SET_PENDING_READ == 0x80002488u);

// ---- Service entries ----
inline constexpr ULONG VESK_PRIMITIVE_REQ = 1;
inline constexpr ULONG VESK_PRIMITIVE_RES = 2;
inline constexpr ULONG VESK_PRIMITIVE_CON = 3;
inline constexpr ULONG VESK_PRIMITIVE_IND = 4;

inline constexpr USHORT CLIENT_ID_FMB = 8;
inline constexpr USHORT CLIENT_ID_DPV2 = 12;   // DP
inline constexpr USHORT CLIENT_ID_FDL = 14;

// A service write carries one entry of at most this many bytes, header and data.
inline constexpr ULONG V6_SERVICE_WRITE_MAX = 1728;
// Data bytes of one entry the protocol layer takes.
inline constexpr ULONG V6_SERVICE_DATA_MAX = 768;
// Entries of a read block: confirmations, or indications.
inline constexpr ULONG V6_READ_BLOCK_OFFSETS = 57;
inline constexpr ULONG V6_MAX_CONFIRMATIONS = 52;
inline constexpr ULONG V6_MAX_INDICATIONS = 5;

// ---- Results of the protocol layer ----
// 0 success, 1 to 15 what a call found, 256 to 282 errors. A channel-device
// request that fails with a result completes with 0xE0000000 | result.
inline constexpr ULONG VESK_OK = 0;
inline constexpr ULONG vesk_no_fatal_error = 1;
inline constexpr ULONG vesk_fatal_error_copied = 2;
inline constexpr ULONG vesk_service_req_res_result_not_received = 3;
inline constexpr ULONG vesk_service_req_res_result_received = 4;
inline constexpr ULONG vesk_no_service_con_received = 5;
inline constexpr ULONG vesk_service_con_received = 6;
inline constexpr ULONG vesk_no_service_ind_received = 7;
inline constexpr ULONG vesk_service_ind_received = 8;
inline constexpr ULONG vesk_no_event_ind_received = 9;
inline constexpr ULONG vesk_event_ind_received = 10;
inline constexpr ULONG vesk_diag_history_not_full = 11;
inline constexpr ULONG vesk_diag_history_full = 12;
inline constexpr ULONG vesk_slave_not_in_data_exchange = 13;
inline constexpr ULONG vesk_no_data_ind_received = 14;
inline constexpr ULONG vesk_data_ind_received = 15;

inline constexpr ULONG VESK_ERR_FATAL_ERROR = 256;
inline constexpr ULONG VESK_ERR_INVALID_CHANNEL = 257;
inline constexpr ULONG VESK_ERR_CHANNEL_ALREADY_IN_USE = 258;
inline constexpr ULONG VESK_ERR_CHANNEL_NOT_IN_USE = 259;
inline constexpr ULONG VESK_ERR_NO_PROTOCOL_SOFTWARE_RESPONSE = 260;
inline constexpr ULONG VESK_ERR_INVALID_ARRAY_INDEX = 261;
inline constexpr ULONG VESK_ERR_INVALID_POINTER = 262;
inline constexpr ULONG VESK_ERR_SERVICE_INTERFACE_BUSY = 263;
inline constexpr ULONG VESK_ERR_INVALID_SLAVE_ADDRESS = 264;
inline constexpr ULONG VESK_ERR_INVALID_DATA_SIZE = 265;
inline constexpr ULONG VESK_ERR_INVALID_DATA_OFFSET = 266;
inline constexpr ULONG VESK_ERR_MEMORY_ALLOCATION_FAILED = 267;
inline constexpr ULONG VESK_ERR_INTERFACE_VERSION_CONFLICT = 268;
inline constexpr ULONG VESK_ERR_INVALID_NUMBER_OF_SERVICES = 269;
inline constexpr ULONG VESK_ERR_INVALID_LENGTH = 270;
inline constexpr ULONG VESK_ERR_INVALID_OFFSET = 271;
inline constexpr ULONG VESK_ERR_INVALID_MODE = 272;
inline constexpr ULONG VESK_ERR_BOARD_DETACHED = 273;
inline constexpr ULONG VESK_ERR_MODE_NOT_SUPPORTED = 275;
inline constexpr ULONG VESK_ERR_INVALID_INSTANCE = 276;
inline constexpr ULONG VESK_ERR_INVALID_SERVICE = 277;
inline constexpr ULONG VESK_ERR_SERVICE_NOT_SUPPORTED = 278;
inline constexpr ULONG VESK_ERR_NO_PARALLEL_SERVICES = 279;
inline constexpr ULONG VESK_ERR_SERVICE_TEMPORARILY_NOT_EXECUTABLE = 280;
inline constexpr ULONG VESK_ERR_SERVICE_STATE_CONFLICT = 281;
inline constexpr ULONG VESK_ERR_UNKNOWN_RESULT = 282;

// The status a channel-device request completes with for a result.
constexpr NTSTATUS VeskStatus(ULONG result) { return static_cast<NTSTATUS>(0xE0000000u | result); }

// ---- Channel-device records, little-endian ----
#pragma pack(push, 1)

// The header of one service entry; its data follow at once.
struct v6_service_descr {
    ULONG CommReference;        // only the low 16 bits reach the firmware
    ULONG Instance;             // 0, 1 or 2 on a write
    ULONG Service;              // 8 bits reach the firmware
    ULONG Primitive;            // VESK_PRIMITIVE_*
    ULONG Result;               // the firmware's result byte in a confirmation or indication
    USHORT ClientId;            // CLIENT_ID_*
    USHORT UserTag;
    ULONG DataLength;           // 16 bits reach the firmware
};

// What a read of the service device returns: confirmations or indications.
struct v6_service_read_block {
    ULONG Count;
    // Offset of each entry, counted from Entries; behind the last entry, while
    // Count is below 57, one more marks the end of the used area.
    ULONG Offset[V6_READ_BLOCK_OFFSETS];
    UCHAR Entries[2288];
};

struct v6_channel_open {
    USHORT Mode;                // 0 with a process image (DP master), 1 without
    USHORT V5Compatibility;     // non-zero: one service per block
};

struct v6_slave_state {
    UCHAR List1[16];            // bit k of byte j is station 8j + k
    UCHAR List2[16];
};

struct v6_time {
    ULONG Value0;
    ULONG Value4;
    USHORT Value8;
};

struct v6_global_control {
    UCHAR Command;              // masked with 0x3C before it reaches the firmware
    UCHAR Group;
};

struct v6_dynamic_bus_parameters {
    UCHAR Raw[4];
    USHORT Value4;
    USHORT Value6;
    ULONG Value8;
    ULONG Value12;
};

struct v6_event_record {
    ULONG ResultBits;           // which parts below were delivered
    ULONG OperationMode;        // 0x1
    ULONG StateCode;
    UCHAR Kind2[10];            // 0x2, in the layout of v6_time
    UCHAR Stations4[16];        // 0x4
    UCHAR Stations8[16];        // 0x8
    UCHAR Stations16[16];       // 0x10
    UCHAR Stations32[16];       // 0x20
    UCHAR Stations64[16];       // 0x40
};

// The event record with the station list of event kind 0x400 behind it: a
// caller whose output buffer holds this much gets that list too.
struct v6_event_record_ex {
    v6_event_record Record;
    UCHAR Stations1024[16];     // 0x100
};

struct v6_data_info {
    UCHAR NewInputs[16];
    USHORT CycleCounter;
    ULONG Value18;
    ULONG Value22;
};

// Followed by the data (write) or room for it (read).
struct v6_slave_data_request {
    ULONG Station;              // bit 7 selects the output area on a read
    ULONG Length;
};

#pragma pack(pop)

inline constexpr ULONG V6_SERVICE_DESCR_SIZE = 28;
inline constexpr ULONG V6_READ_BLOCK_SIZE = 2520;
inline constexpr ULONG V6_READ_BLOCK_HEADER_SIZE = 232;
inline constexpr ULONG V6_EVENT_RECORD_SIZE = 102;
inline constexpr ULONG V6_EVENT_RECORD_EX_SIZE = 118;
inline constexpr ULONG V6_DATA_INFO_SIZE = 26;
// Result bits of the event record.
inline constexpr ULONG V6_EVENT_OPERATION_MODE = 0x1;
inline constexpr ULONG V6_EVENT_KIND2 = 0x2;
inline constexpr ULONG V6_EVENT_STATIONS4 = 0x4;
inline constexpr ULONG V6_EVENT_STATIONS8 = 0x8;
inline constexpr ULONG V6_EVENT_STATIONS16 = 0x10;
inline constexpr ULONG V6_EVENT_STATIONS32 = 0x20;
inline constexpr ULONG V6_EVENT_STATIONS64 = 0x40;
inline constexpr ULONG V6_EVENT_DIAG_HISTORY_FULL = 0x80;
inline constexpr ULONG V6_EVENT_STATIONS1024 = 0x100;   // only in the longer record
inline constexpr ULONG V6_EVENT_KIND2048 = 0x200;
// Data device addressing: the byte offset's bits 15..8 name the station,
// 7..0 the data offset; on a read bit 15 selects the output area.
inline constexpr ULONG V6_DATA_OUTPUT_AREA = 0x8000;
inline constexpr ULONG V6_DATA_STATION_SHIFT = 8;
inline constexpr ULONG V6_SLAVE_DATA_OUTPUT = 0x80;
static_assert(sizeof(v6_service_descr) == V6_SERVICE_DESCR_SIZE);
static_assert(offsetof(v6_service_descr, ClientId) == 20);
static_assert(offsetof(v6_service_descr, UserTag) == 22);
static_assert(offsetof(v6_service_descr, DataLength) == 24);
static_assert(sizeof(v6_service_read_block) == V6_READ_BLOCK_SIZE);
static_assert(offsetof(v6_service_read_block, Entries) == V6_READ_BLOCK_HEADER_SIZE);
static_assert(sizeof(v6_channel_open) == 4);
static_assert(sizeof(v6_slave_state) == 32);
static_assert(sizeof(v6_time) == 10);
static_assert(sizeof(v6_global_control) == 2);
static_assert(sizeof(v6_dynamic_bus_parameters) == 16);
static_assert(sizeof(v6_event_record) == V6_EVENT_RECORD_SIZE);
static_assert(offsetof(v6_event_record, Kind2) == 12);
static_assert(offsetof(v6_event_record, Stations4) == 22);
static_assert(offsetof(v6_event_record, Stations64) == 86);
static_assert(sizeof(v6_event_record_ex) == V6_EVENT_RECORD_EX_SIZE);
static_assert(sizeof(v6_data_info) == V6_DATA_INFO_SIZE);
static_assert(sizeof(v6_slave_data_request) == 8);

