// The V5 board driver's user interface: device names and types, control codes,
// the service header with its layer, service and primitive codes, the interface
// result codes and the records that cross the user/kernel boundary.
// Shared by the driver Tavlon, the API library, the applet's probe and the DTM.
#pragma once

#include "Include/IoControlCodes.h"
#include "Platform/Base/WinTypes.h"

// ---- Device types (the u32 type kept in every device extension) ----
inline constexpr ULONG TYPE_BOARD = 1;
inline constexpr ULONG TYPE_SERVICE = 2;
inline constexpr ULONG TYPE_DPDATA = 3;
inline constexpr ULONG DEVICETYPE_DPS_INPUT_DATA = 4;
inline constexpr ULONG DEVICETYPE_DPS_OUTPUT_DATA = 5;
inline constexpr ULONG TYPE_HARDWARE = 6;
inline constexpr ULONG DEVICETYPE_ANALYZER = 7;

// Whether a board in the given operation mode has a device of the given type.
// The hardware control device is one per driver, not per board. A mode above 6
// gets the board device only.
inline constexpr bool V5DeviceExistsInMode(ULONG deviceType, ULONG operationMode)
{
    switch (deviceType) {
    case TYPE_BOARD:
        return true;
    case TYPE_SERVICE:
        return operationMode <= 6 && operationMode != 3;
    case TYPE_DPDATA:
        return operationMode <= 6 && operationMode != 2 && operationMode != 3;
    case DEVICETYPE_DPS_INPUT_DATA:
    case DEVICETYPE_DPS_OUTPUT_DATA:
        return operationMode == 2;
    case DEVICETYPE_ANALYZER:
        return operationMode == 3;
    default:
        return false;
    }
}

// ---- Device names ----
// Kernel side: \Device\PROFIBUS\Board<n>\Board and \Device\PROFIBUS\Board<n>\Pb0\<device>,
// links the same below \DosDevices\PROFIBUS; n is the board number in decimal
// without leading zeros. With a symbolic node name every device also gets the link
// \DosDevices\PROFIBUS\<alias>\<device> (no Pb0 level).
inline constexpr WCHAR V5_DEVICE_DIRECTORY[] = u"\\Device\\PROFIBUS";
inline constexpr WCHAR V5_LINK_DIRECTORY[] = u"\\DosDevices\\PROFIBUS";
inline constexpr WCHAR V5_BOARD_DIRECTORY_PREFIX[] = u"Board";
inline constexpr WCHAR V5_CHANNEL_DIRECTORY[] = u"Pb0";

inline constexpr WCHAR V5_NAME_BOARD[] = u"Board";
inline constexpr WCHAR V5_NAME_SERVICE[] = u"Service";
inline constexpr WCHAR V5_NAME_DPDATA[] = u"DpData";
inline constexpr WCHAR V5_NAME_DPS_INPUT_DATA[] = u"DpSlaveInputData";
inline constexpr WCHAR V5_NAME_DPS_OUTPUT_DATA[] = u"DpSlaveOutputData";
inline constexpr WCHAR V5_NAME_ANALYZER[] = u"Analyzer";

// One per driver, no link.
inline constexpr WCHAR V5_HARDWARE_DEVICE_NAME[] = u"\\Device\\PROFIBUS\\Hardware";
// The one analyzer link without a board number (first board created in analyzer mode).
inline constexpr WCHAR V5_ANALYZER_GLOBAL_LINK[] = u"\\DosDevices\\PROFIBUS\\Analyzer";
// The protocol driver's device that is told of a board's removal.
inline constexpr WCHAR PROTOCOL_DEVICE_NAME[] = u"\\Device\\PROFIBUS\\Protocol";

// Leaf name of a board's device of the given type, or nullptr for the hardware
// control device and unknown types.
inline constexpr const WCHAR* V5DeviceLeafName(ULONG deviceType)
{
    switch (deviceType) {
    case TYPE_BOARD: return V5_NAME_BOARD;
    case TYPE_SERVICE: return V5_NAME_SERVICE;
    case TYPE_DPDATA: return V5_NAME_DPDATA;
    case DEVICETYPE_DPS_INPUT_DATA: return V5_NAME_DPS_INPUT_DATA;
    case DEVICETYPE_DPS_OUTPUT_DATA: return V5_NAME_DPS_OUTPUT_DATA;
    case DEVICETYPE_ANALYZER: return V5_NAME_ANALYZER;
    default: return nullptr;
    }
}

// User mode (board number, then channel; the channel is always 0).
inline constexpr char KOLMA_BOARD_DEVICE_FORMAT[] = "\\\\.\\PROFIBUS\\Board%u\\Board";
inline constexpr char KOLMA_GLOBAL_BOARD_DEVICE_FORMAT[] = "\\\\.\\global\\profibus\\board%d\\board";
inline constexpr char KOLMA_SERVICE_DEVICE_FORMAT[] = "\\\\.\\PROFIBUS\\Board%u\\Pb%u\\Service";
inline constexpr char KOLMA_DPDATA_DEVICE_FORMAT[] = "\\\\.\\PROFIBUS\\Board%u\\Pb%u\\DpData";
inline constexpr char KOLMA_DPS_INPUT_DEVICE_FORMAT[] = "\\\\.\\PROFIBUS\\Board%u\\Pb%u\\DpSlaveInputData";
inline constexpr char KOLMA_DPS_OUTPUT_DEVICE_FORMAT[] = "\\\\.\\PROFIBUS\\Board%u\\Pb%u\\DpSlaveOutputData";
inline constexpr char KOLMA_ANALYZER_DEVICE_FORMAT[] = "\\\\.\\PROFIBUS\\Board%u\\Pb%u\\Analyzer";
// Served by the protocol driver, not by Tavlon.
inline constexpr char KOLMA_MANAGEMENT_DEVICE_FORMAT[] = "\\\\.\\PROFIBUS\\Board%u\\Pb%u\\Management";

// ---- Control codes ----
inline constexpr ULONG FILE_DEVICE_KOLMA = 0x8000;
inline constexpr ULONG FILE_DEVICE_KOLMA_ANALYZER = 0x9000;

#define KOLMA_CTL(fn, method, access) CTL_CODE(FILE_DEVICE_KOLMA, (fn), (method), (access))
#define KOLMA_ANALYZER_CTL(fn, method, access) CTL_CODE(FILE_DEVICE_KOLMA_ANALYZER, (fn), (method), (access))

// Management device (served by the protocol driver): u32 in, device name out (at most 128 bytes).
inline constexpr ULONG IOCTL_KOLMA_GET_DEVICE_NAME_1 = KOLMA_CTL(0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_DEVICE_NAME_2 = KOLMA_CTL(0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_DEVICE_NAME_3 = KOLMA_CTL(0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_DEVICE_NAME_4 = KOLMA_CTL(0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_DEVICE_NAME_5 = KOLMA_CTL(0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_DEVICE_NAME_6 = KOLMA_CTL(0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_DEVICE_NAME_7 = KOLMA_CTL(0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_DEVICE_NAME_9 = KOLMA_CTL(0x80E, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG KOLMA_DEVICE_NAME_MAX = 128;

// Service device.
inline constexpr ULONG IOCTL_KOLMA_SET_TIMEOUTS = KOLMA_CTL(0x808, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_TIMEOUTS = KOLMA_CTL(0x809, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Served outside the V5 driver, on handles the application passes.
inline constexpr ULONG IOCTL_KOLMA_SET_QUEUE_SIZE = KOLMA_CTL(0x80A, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_QUEUE_SIZE = KOLMA_CTL(0x80B, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_OVERRUN_COUNT = KOLMA_CTL(0x80C, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_READ_MULTI = KOLMA_CTL(0x80D, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Board device.
inline constexpr ULONG IOCTL_KOLMA_GET_DATA = KOLMA_CTL(0x80F, METHOD_BUFFERED, FILE_ANY_ACCESS);

// DP-slave input and DP data devices.
inline constexpr ULONG IOCTL_KOLMA_SET_DPS_INPUT_DATA = KOLMA_CTL(0x810, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_SET_OUTPUT_BIT = KOLMA_CTL(0x811, METHOD_BUFFERED, FILE_WRITE_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_CLEAR_OUTPUT_BIT = KOLMA_CTL(0x812, METHOD_BUFFERED, FILE_WRITE_ACCESS);

// Board device.
inline constexpr ULONG IOCTL_KOLMA_GET_LINK_STATE = KOLMA_CTL(0x813, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_WRITE_PORT = KOLMA_CTL(0x898, METHOD_BUFFERED, FILE_WRITE_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_READ_PORT = KOLMA_CTL(0x899, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_WRITE_DPRAM = KOLMA_CTL(0x89A, METHOD_BUFFERED, FILE_WRITE_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_READ_DPRAM = KOLMA_CTL(0x89B, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_STATISTICS = KOLMA_CTL(0x89C, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_NOP_2274 = KOLMA_CTL(0x89D, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_NOP_2278 = KOLMA_CTL(0x89E, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_NOP_227C = KOLMA_CTL(0x89F, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_NOP_2282 = KOLMA_CTL(0x8A0, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_CLEAR_STATISTICS = KOLMA_CTL(0x8A4, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_BOARD_CONFIGURATION = KOLMA_CTL(0x8A5, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_DEVICE_CONFIGURATION = KOLMA_CTL(0x8AF, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Internal requests between drivers.
inline constexpr ULONG IOCTL_KOLMA_BOARD_REMOVAL = KOLMA_CTL(0x8A3, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_SYMBOLIC_NODE_NAME = KOLMA_CTL(0x8A6, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_OPERATION_MODE = KOLMA_CTL(0x8A7, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_PNP_GET_CONFIGURATION = KOLMA_CTL(0x8AA, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_GET_BOARD_TYPE = KOLMA_CTL(0x8B0, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Analyzer device.
inline constexpr ULONG IOCTL_KOLMA_ANALYZER_SEND = KOLMA_ANALYZER_CTL(0x810, METHOD_OUT_DIRECT, FILE_WRITE_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_ANALYZER_READ = KOLMA_ANALYZER_CTL(0x811, METHOD_OUT_DIRECT, FILE_READ_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_ANALYZER_SET_TIMEOUT = KOLMA_ANALYZER_CTL(0x812, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr ULONG IOCTL_KOLMA_ANALYZER_GET_TIMEOUT = KOLMA_ANALYZER_CTL(0x813, METHOD_BUFFERED, FILE_READ_ACCESS);

#undef KOLMA_CTL
#undef KOLMA_ANALYZER_CTL

// The values peers and stored programs rely on.
static_assert(IOCTL_KOLMA_GET_DEVICE_NAME_1 == 0x80002000u && IOCTL_KOLMA_GET_DEVICE_NAME_7 == 0x80002018u);
static_assert(IOCTL_KOLMA_GET_DEVICE_NAME_9 == 0x80002038u);
static_assert(IOCTL_KOLMA_SET_TIMEOUTS == 0x80006020u && IOCTL_KOLMA_GET_TIMEOUTS == 0x80002024u);
static_assert(IOCTL_KOLMA_SET_QUEUE_SIZE == 0x80002028u && IOCTL_KOLMA_GET_QUEUE_SIZE == 0x8000202Cu);
static_assert(IOCTL_KOLMA_GET_OVERRUN_COUNT == 0x80002030u && IOCTL_KOLMA_READ_MULTI == 0x80002034u);
static_assert(IOCTL_KOLMA_GET_DATA == 0x8000203Cu && IOCTL_KOLMA_SET_DPS_INPUT_DATA == 0x80002041u);
static_assert(IOCTL_KOLMA_SET_OUTPUT_BIT == 0x8000A044u && IOCTL_KOLMA_CLEAR_OUTPUT_BIT == 0x8000A048u);
static_assert(IOCTL_KOLMA_GET_LINK_STATE == 0x8000204Cu);
static_assert(IOCTL_KOLMA_WRITE_PORT == 0x8000A260u && IOCTL_KOLMA_READ_PORT == 0x80006264u);
static_assert(IOCTL_KOLMA_WRITE_DPRAM == 0x8000A268u && IOCTL_KOLMA_READ_DPRAM == 0x8000226Eu);
static_assert(IOCTL_KOLMA_GET_STATISTICS == 0x80002270u);
static_assert(IOCTL_KOLMA_NOP_2274 == 0x80002274u && IOCTL_KOLMA_NOP_2278 == 0x80002278u);
static_assert(IOCTL_KOLMA_NOP_227C == 0x8000227Cu && IOCTL_KOLMA_NOP_2282 == 0x80002282u);
static_assert(IOCTL_KOLMA_BOARD_REMOVAL == 0x8000228Cu && IOCTL_KOLMA_CLEAR_STATISTICS == 0x80002290u);
static_assert(IOCTL_KOLMA_GET_BOARD_CONFIGURATION == 0x80002294u);
static_assert(IOCTL_KOLMA_GET_SYMBOLIC_NODE_NAME == 0x80002298u && IOCTL_KOLMA_GET_OPERATION_MODE == 0x8000229Cu);
static_assert(IOCTL_KOLMA_PNP_GET_CONFIGURATION == 0x800022A8u);
static_assert(IOCTL_KOLMA_GET_DEVICE_CONFIGURATION == 0x800022BCu && IOCTL_KOLMA_GET_BOARD_TYPE == 0x800022C0u);
static_assert(IOCTL_KOLMA_ANALYZER_SEND == 0x9000A042u && IOCTL_KOLMA_ANALYZER_READ == 0x90006046u);
static_assert(IOCTL_KOLMA_ANALYZER_SET_TIMEOUT == 0x90006048u && IOCTL_KOLMA_ANALYZER_GET_TIMEOUT == 0x9000604Cu);

// ---- Service blocks ----
#pragma pack(push, 1)

// Header of every service block; the service data follow it. One write on the
// Service device carries exactly one block, one read returns one block or none.
struct service_descr {
    USHORT comm_ref;  // only byte 0 travels to and from applications
    UCHAR layer;
    UCHAR service;
    UCHAR primitive;
    UCHAR user_tag;   // passed through unchanged
    SHORT result;     // 0 in a request, the outcome in a confirmation
};

#pragma pack(pop)

static_assert(sizeof(service_descr) == 8);
static_assert(offsetof(service_descr, comm_ref) == 0);
static_assert(offsetof(service_descr, layer) == 2);
static_assert(offsetof(service_descr, service) == 3);
static_assert(offsetof(service_descr, primitive) == 4);
static_assert(offsetof(service_descr, user_tag) == 5);
static_assert(offsetof(service_descr, result) == 6);

inline constexpr ULONG SERVICE_DESCR_SIZE = sizeof(service_descr);

// Primitives. Applications write only requests and responses.
inline constexpr UCHAR PRIMITIVE_REQ = 0;
inline constexpr UCHAR PRIMITIVE_CON = 1;
inline constexpr UCHAR PRIMITIVE_IND = 2;
inline constexpr UCHAR PRIMITIVE_RES = 3;

// Layers. Requests and responses carry the plain code, confirmations and
// indications come back with the _USR code.
inline constexpr UCHAR LAYER_1 = 1;
inline constexpr UCHAR LAYER_4 = 4;
inline constexpr UCHAR LAYER_FMB = 5;
inline constexpr UCHAR LAYER_FMB_USR = 8;
inline constexpr UCHAR LAYER_DPS = 9;
inline constexpr UCHAR LAYER_DPS_USR = 10;
inline constexpr UCHAR LAYER_DP = 11;
inline constexpr UCHAR LAYER_DP_USR = 12;
inline constexpr UCHAR LAYER_FDLIF = 13;
inline constexpr UCHAR LAYER_FDLIF_USR = 14;

// Services of layer DP (requests) and DP_USR (confirmations and indications).
inline constexpr UCHAR DP_SLAVE_DIAG = 3;
inline constexpr UCHAR DP_SET_SLAVE_ADD = 7;
inline constexpr UCHAR DP_INITIATE = 64;
inline constexpr UCHAR DP_ABORT = 65;
inline constexpr UCHAR DP_READ = 66;
inline constexpr UCHAR DP_WRITE = 67;
inline constexpr UCHAR DP_INIT_MASTER = 193;
inline constexpr UCHAR DP_ACT_PARAM_LOC = 194;
inline constexpr UCHAR DP_EXIT_MASTER = 196;

// Services of layer FMB and FMB_USR.
inline constexpr UCHAR FMB_SERVICE_20 = 20;  // its confirmation re-initialises the controller
inline constexpr UCHAR FMB_EXIT = 21;
inline constexpr UCHAR FMB_SET_BUSPARAMETER = 22;  // data: the 20-byte fdl_bus_param
inline constexpr UCHAR FMB_SET_CONFIGURATION = 27;
inline constexpr UCHAR FMB_EXCEPTION = 28;

// Services of layer DPS and DPS_USR.
inline constexpr UCHAR DPS_START = 1;
inline constexpr UCHAR DPS_STOP = 2;
inline constexpr UCHAR DPS_EXCEPTION = 7;

// Data bytes the driver looks at.
inline constexpr ULONG DP_INIT_MASTER_DATA_LENGTH = 40;
inline constexpr ULONG DP_INIT_MASTER_MODE_BYTE = 35;       // set to 3 in operation modes 0 and 5
inline constexpr UCHAR DP_ACT_PARAM_LOC_MODE_FLAG = 0x80;   // in data byte 1; data byte 2 is the DP mode
inline constexpr ULONG DPS_START_BUFFER_BYTE_1 = 18;        // output buffers set up from bytes 18 and 19
inline constexpr ULONG DPS_START_BUFFER_BYTE_2 = 19;

// ---- Interface result codes ----
// A request that fails for a reason of the interface completes with the status
// 0xE0000000 + code (customer bit set); the API hands the low 16 bits on.
inline constexpr ULONG E_IF_FATAL_ERROR = 7;
inline constexpr ULONG E_IF_NO_CNTRL_RES = 10;
inline constexpr ULONG E_IF_VERSION_CONFLICT = 11;
inline constexpr ULONG E_IF_INVALID_LAYER = 12;
inline constexpr ULONG E_IF_INVALID_SERVICE = 13;
inline constexpr ULONG E_IF_INVALID_PRIMITIVE = 14;
inline constexpr ULONG E_IF_INVALID_DATA_SIZE = 15;
inline constexpr ULONG E_IF_NO_BUFFER = 19;
inline constexpr ULONG E_IF_INVALID_OFFSET = 20;
inline constexpr ULONG E_IF_NO_MEMORY = 21;
inline constexpr ULONG E_IF_NO_PARALLEL_SERVICES = 22;
inline constexpr ULONG E_IF_BUSY = 23;
inline constexpr ULONG E_IF_NOT_SUPPORTED = 24;
inline constexpr ULONG E_IF_INVALID_STATE = 25;
inline constexpr ULONG E_IF_SERVICE_STATE_CONFLICT = 27;
inline constexpr ULONG E_IF_CHANNEL_NOT_IN_USE = 28;
inline constexpr ULONG E_IF_INVALID_PARAMETER = 30;
inline constexpr ULONG E_IF_NOT_OPEN = 33;  // API only, never a driver status
inline constexpr ULONG E_IF_NO_CONNECTION = 34;
inline constexpr ULONG E_IF_DP_DATA_FLAG2 = 0xF0;          // station flag bit 1 set
inline constexpr ULONG E_IF_DP_DATA_FLAG1 = 0xF1;          // station flag bit 0 set
inline constexpr ULONG E_IF_DP_DATA_NOT_AVAILABLE = 0xF2;  // not in the current DP mode
inline constexpr ULONG E_IF_UNKNOWN_RESULT = 0x11A;        // forwarding layer: unknown V6 result

inline constexpr ULONG E_IF_STATUS_BASE = 0xE0000000u;

// The completion status of an interface code (also of any other non-zero result
// byte the controller reports).
inline constexpr NTSTATUS IfErrorStatus(ULONG code)
{
    return static_cast<NTSTATUS>(E_IF_STATUS_BASE + code);
}

static_assert(static_cast<ULONG>(IfErrorStatus(E_IF_NO_CNTRL_RES)) == 0xE000000Au);
static_assert(static_cast<ULONG>(IfErrorStatus(E_IF_UNKNOWN_RESULT)) == 0xE000011Au);

// ---- Data objects ----
inline constexpr UCHAR ID_DP_PROCESS_IMAGE = 128;
inline constexpr UCHAR ID_DP_SLAVE_FLAGS = 129;           // 127 status bytes, stations 0-126
inline constexpr UCHAR ID_DP_SLAVE_IO_CONFIG_IMAGE = 130;  // dp_io_config_image
inline constexpr UCHAR ID_DPS_INPUT_DATA = 144;           // u8 length, u8 state, data
inline constexpr UCHAR ID_DPS_OUTPUT_DATA = 145;          // u8 length, u8 flags, data
inline constexpr UCHAR ID_DPS_BUFFER_TABLE = 146;
inline constexpr UCHAR ID_EXCEPTION_INFO = 240;           // kept by the driver
inline constexpr UCHAR ID_BOARD_INFO = 241;               // firmware name and version text
inline constexpr UCHAR ID_SERIAL_NUMBER = 242;            // 4 bytes

inline constexpr ULONG DP_SLAVE_FLAGS_SIZE = 127;
inline constexpr ULONG EXCEPTION_INFO_SIZE = 6;
inline constexpr ULONG SERIAL_NUMBER_SIZE = 4;

// DP data requests: a 32-bit key with this bit set names, in its low 16 bits, a
// station whose status byte is checked before the access.
inline constexpr ULONG DP_DATA_KEY_CHECK_STATION = 0x80000000u;

// ---- Records ----
#pragma pack(push, 1)

// Input of IOCTL_KOLMA_GET_DATA, exactly 6 bytes.
struct data_object_request {
    UCHAR data_id;
    UCHAR reserved1;
    USHORT offset;        // within the object
    UCHAR must_be_zero;
    UCHAR reserved2;
};

// Content of data object 130.
struct dp_io_config_image {
    USHORT input_offset;
    USHORT output_offset;
    USHORT input_length;
    USHORT output_length;
};

// Content of data object 240: the last exception indication or fatal error.
struct exception_info {
    ULONG info1;
    USHORT info2;
};

// Time-outs of a Service device in ms; both 0 until set.
struct service_timeouts {
    ULONG read_timeout;
    ULONG write_timeout;
};

// Output of IOCTL_KOLMA_GET_BOARD_CONFIGURATION (the first min(output length, 128)
// bytes). Fields a board family does not use are 0.
struct v5_board_configuration {
    USHORT BoardType;          // TYPE_*; 4 is reported as 2
    USHORT BoardSubType;       // 0
    ULONG OperationMode;
    UCHAR Reserved1[16];       // zero in the output
    ULONG IsaIoPort;
    ULONG InterruptLine;
    ULONGLONG PhysicalDpramAddr;
    ULONG DpramSize;
    USHORT PcCardSocket;       // 0 on a PC Card board, 0xFFFF on every other
    UCHAR Reserved2[22];
    ULONG GatewayIpAddress;
    USHORT Reserved3;
    USHORT GatewayRemoteBoardNumber;
    ULONG MaxIdleTime;
    ULONG MinDataIntervall;
    ULONG MaxDataIntervall;
    ULONG ConnectTimeout;
    ULONG ResponseTimeout;
    ULONG PciBusNumber;
    ULONG PciDeviceNumber;
    ULONG PciChannel;          // 0 or 1
    ULONG Reserved4;
    ULONGLONG PciCfgRegBaseAddr;
    ULONG PciCfgRegSize;
    ULONG ChannelCapability;   // from the board's serial EEPROM
};

// Output of IOCTL_KOLMA_GET_DEVICE_CONFIGURATION, 48 bytes.
struct device_configuration {
    ULONG BoardNumber;
    ULONG BoardType;
    ULONG BoardSubType;        // 0
    ULONG BoardChannel;        // the PCI channel
    ULONG OperationMode;
    ULONG PciBusNumber;
    ULONG PciDeviceNumber;
    ULONG IsaIoPort;
    ULONG InterruptLine;
    ULONG Reserved;
    ULONGLONG PhysicalDpramAddr;
};

// Output of IOCTL_KOLMA_GET_STATISTICS: 60 counters per board, zero at board
// creation and after IOCTL_KOLMA_CLEAR_STATISTICS.
inline constexpr ULONG BOARD_STATISTICS_COUNT = 60;
struct board_statistics {
    ULONG Counter[BOARD_STATISTICS_COUNT];
};

// Input of IOCTL_KOLMA_SET_OUTPUT_BIT and IOCTL_KOLMA_CLEAR_OUTPUT_BIT, exactly 4 bytes.
struct output_bit_request {
    USHORT byte_offset;   // in the process image
    UCHAR bit_mask;
    UCHAR reserved;
};

// Head of every analyzer request, record and answer; the data follow it.
union analyzer_telegram_header {
    struct {
        USHORT dpram_offset;   // where the data go, at least ANALYZER_MIN_DATA_OFFSET
        USHORT data_length;    // request length minus 12
        ULONG controller_word; // passed to the controller unchanged
        USHORT command;        // ANALYZER_COMMAND_RESET = reset request
        USHORT passed;         // passed unchanged
    } request;
    struct {
        USHORT dpram_offset;
        USHORT data_length;
        ULONG controller_word;
        ULONG kind;            // 110 to 113 carry data
    } record;
    struct {
        ULONG controller_word;
        USHORT dpram_offset;
        USHORT data_length;
        ULONG kind;            // 50 to 52 carry data
    } answer;
};

#pragma pack(pop)

static_assert(sizeof(data_object_request) == 6);
static_assert(offsetof(data_object_request, offset) == 2);
static_assert(offsetof(data_object_request, must_be_zero) == 4);
static_assert(sizeof(dp_io_config_image) == 8);
static_assert(sizeof(exception_info) == EXCEPTION_INFO_SIZE);
static_assert(sizeof(service_timeouts) == 8);
static_assert(offsetof(service_timeouts, write_timeout) == 4);

static_assert(sizeof(v5_board_configuration) == 128);
static_assert(offsetof(v5_board_configuration, OperationMode) == 4);
static_assert(offsetof(v5_board_configuration, IsaIoPort) == 24);
static_assert(offsetof(v5_board_configuration, InterruptLine) == 28);
static_assert(offsetof(v5_board_configuration, PhysicalDpramAddr) == 32);
static_assert(offsetof(v5_board_configuration, DpramSize) == 40);
static_assert(offsetof(v5_board_configuration, PcCardSocket) == 44);
static_assert(offsetof(v5_board_configuration, GatewayIpAddress) == 68);
static_assert(offsetof(v5_board_configuration, GatewayRemoteBoardNumber) == 74);
static_assert(offsetof(v5_board_configuration, MaxIdleTime) == 76);
static_assert(offsetof(v5_board_configuration, ResponseTimeout) == 92);
static_assert(offsetof(v5_board_configuration, PciBusNumber) == 96);
static_assert(offsetof(v5_board_configuration, PciChannel) == 104);
static_assert(offsetof(v5_board_configuration, PciCfgRegBaseAddr) == 112);
static_assert(offsetof(v5_board_configuration, PciCfgRegSize) == 120);
static_assert(offsetof(v5_board_configuration, ChannelCapability) == 124);

static_assert(sizeof(device_configuration) == 48);
static_assert(offsetof(device_configuration, OperationMode) == 16);
static_assert(offsetof(device_configuration, InterruptLine) == 32);
static_assert(offsetof(device_configuration, PhysicalDpramAddr) == 40);

static_assert(sizeof(board_statistics) == 240);
static_assert(sizeof(output_bit_request) == 4);
static_assert(offsetof(output_bit_request, bit_mask) == 2);

static_assert(sizeof(analyzer_telegram_header) == 12);
static_assert(offsetof(analyzer_telegram_header, request.command) == 8);
static_assert(offsetof(analyzer_telegram_header, record.kind) == 8);
static_assert(offsetof(analyzer_telegram_header, answer.dpram_offset) == 4);

inline constexpr USHORT V5_PCCARD_SOCKET_NONE = 0xFFFF;

// Statistics words.
enum BoardStatistic : ULONG {
    STAT_SERVICE_READS = 0,
    STAT_SERVICE_WRITES = 1,
    STAT_DPDATA_READS = 2,
    STAT_DPDATA_WRITES = 3,
    STAT_DP_DATA_CYCLES = 4,             // interrupt type 0xE0
    STAT_SERVICE_READS_EMPTY = 5,        // completed without a block
    STAT_SERVICE_WRITES_NO_CNTRL_RES = 6,
    STAT_SERVICE_READ_ERRORS = 7,
    STAT_SERVICE_WRITE_ERRORS = 8,
    STAT_SERVICE_READS_WAITING = 9,
    STAT_SERVICE_READS_WAITING_MAX = 10,
    STAT_SERVICE_WRITES_QUEUED = 11,
    STAT_SERVICE_WRITES_QUEUED_MAX = 12,
    STAT_CONTROLLER_UPTIME_MS = 13,      // 10 ms steps
    STAT_OPEN_COUNT = 14,                // filled in when the record is read
    STAT_DPS_OUTPUT_INTERRUPTS = 19,     // interrupt type 0x90
    STAT_DPS_OUTPUT_TRANSFERS = 20,
    STAT_DPS_OUTPUT_READS = 21,
    STAT_DPS_OUTPUT_READ_BYTES = 22,
    STAT_DPS_OUTPUT_RING_BYTES = 23,
    STAT_DPS_OUTPUT_LAST_READ_LENGTH = 24,
};

// Analyzer requests, records and answers.
inline constexpr ULONG ANALYZER_HEADER_SIZE = sizeof(analyzer_telegram_header);
inline constexpr USHORT ANALYZER_MIN_DATA_OFFSET = 28;
inline constexpr USHORT ANALYZER_COMMAND_RESET = 253;
inline constexpr bool AnalyzerRecordHasData(ULONG kind) { return kind >= 110 && kind <= 113; }
inline constexpr bool AnalyzerAnswerHasData(ULONG kind) { return kind >= 50 && kind <= 52; }
