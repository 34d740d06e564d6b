// The numbers the V6 driver's USB layer and a USB adapter (through the USB
// function driver) share: the function driver's control codes and records,
// the vendor requests, the bulk messages in both directions, the host image
// areas they carry and the firmware transfer blocks. The simulated function
// driver and adapter include it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace usbmem {

// ---- Control codes of the function driver (device type 0x8000) ----
inline constexpr uint32_t IOCTL_KOLMA_USB_BULK_READ = 0x80002800;
inline constexpr uint32_t IOCTL_KOLMA_USB_BULK_READ_LARGE = 0x8000280A;
inline constexpr uint32_t IOCTL_KOLMA_USB_BULK_WRITE = 0x8000280D;
inline constexpr uint32_t IOCTL_KOLMA_USB_ABORT_PIPE = 0x80002818;
inline constexpr uint32_t IOCTL_KOLMA_USB_RESET_PIPE = 0x8000281C;
inline constexpr uint32_t IOCTL_KOLMA_USB_GET_DEVICE_DESCRIPTOR = 0x80002820;
inline constexpr uint32_t IOCTL_KOLMA_USB_GET_CONFIGURATION_DESCRIPTOR = 0x80002824;
inline constexpr uint32_t IOCTL_KOLMA_USB_SELECT_CONFIGURATION = 0x80002848;
inline constexpr uint32_t IOCTL_KOLMA_USB_ACQUIRE_CONFIG_LOCK = 0x8000285C;
inline constexpr uint32_t IOCTL_KOLMA_USB_RELEASE_CONFIG_LOCK = 0x80002860;
inline constexpr uint32_t IOCTL_KOLMA_USB_GET_SELECTED_CONFIGURATION = 0x80002864;
inline constexpr uint32_t IOCTL_KOLMA_USB_PRESELECT_CONFIGURATION = 0x80002868;
inline constexpr uint32_t IOCTL_KOLMA_USB_VENDOR_REQUEST_IN = 0x8000286C;
inline constexpr uint32_t IOCTL_KOLMA_USB_VENDOR_REQUEST_OUT = 0x80002871;

// Reads from 4096 bytes on use the large read.
inline constexpr uint32_t LARGE_READ_FROM = 4096;

#pragma pack(push, 1)
// {0, selector, 2}: selector 0 for reads.
struct BULK_RECORD {
    uint32_t Reserved;
    uint32_t Selector;
    uint32_t Pipe;
};
static_assert(sizeof(BULK_RECORD) == 12);

// {2, 0, code, 0, 0, 0}.
struct VENDOR_SETUP {
    uint32_t Type;
    uint32_t Reserved1;
    uint32_t Request;
    uint32_t Reserved2;
    uint32_t Reserved3;
    uint32_t Reserved4;
};
static_assert(sizeof(VENDOR_SETUP) == 24);

inline constexpr size_t INTERFACE_DATA_SIZE = 1024;
struct CONFIGURATION_RECORD {
    uint32_t Selected;                 // non-zero while a configuration is active
    uint32_t ConfigurationValue;
    uint32_t PreSelect;                // 1 in a pre-selection
    uint8_t Interface[INTERFACE_DATA_SIZE];   // u32 interface number first
    uint8_t Alternate[INTERFACE_DATA_SIZE];   // u32 alternate setting first
};
static_assert(sizeof(CONFIGURATION_RECORD) == 2060);
#pragma pack(pop)

inline constexpr uint32_t BULK_PIPE = 2;
inline constexpr uint32_t VENDOR_TYPE = 2;

// ---- Vendor requests ----
inline constexpr uint32_t VENDOR_ACTIVATE_FIRMWARE = 1;
inline constexpr uint32_t VENDOR_APPLICATION_RESET = 2;
inline constexpr uint32_t VENDOR_START_STACK = 3;
inline constexpr uint32_t VENDOR_DEVICE_INFO = 4;
inline constexpr uint32_t VENDOR_V5_COMPATIBILITY = 12;
// The out blocks of requests 1, 2, 3 and 12.
inline constexpr uint32_t VENDOR_OUT_SIZE = 32;

// Device information (request 4 in).
inline constexpr uint32_t DEVICE_INFO_SIZE = 256;
inline constexpr size_t DEVICE_INFO_SERIAL = 4;        // u32
inline constexpr size_t DEVICE_INFO_PRODUCT = 8;       // u16
inline constexpr size_t DEVICE_INFO_BOARD_INFO = 86;   // 128 bytes

// Start answer (request 3 in): u32 result (0 started), then the image header.
inline constexpr uint32_t START_ANSWER_SIZE = 256;
inline constexpr size_t START_ANSWER_RESULT = 0;
inline constexpr size_t START_ANSWER_HEADER = 4;
inline constexpr uint32_t IMAGE_HEADER_SIZE = 78;

// ---- Descriptors ----
inline constexpr uint32_t DEVICE_DESCRIPTOR_SIZE = 18;
inline constexpr size_t DEVICE_DESCRIPTOR_PRODUCT = 10;   // idProduct
inline constexpr size_t DEVICE_DESCRIPTOR_RELEASE = 12;   // bcdDevice
inline constexpr uint8_t DESCRIPTOR_CONFIGURATION = 2;
inline constexpr uint8_t DESCRIPTOR_INTERFACE = 4;
inline constexpr uint8_t DESCRIPTOR_ENDPOINT = 5;
inline constexpr uint32_t CONFIGURATION_DESCRIPTOR_SIZE = 9;
inline constexpr size_t CONFIGURATION_TOTAL_LENGTH = 2;   // u16 wTotalLength
inline constexpr size_t CONFIGURATION_INTERFACES = 4;     // bNumInterfaces
inline constexpr uint32_t INTERFACE_DESCRIPTOR_SIZE = 9;
inline constexpr size_t INTERFACE_ENDPOINTS = 4;          // bNumEndpoints
inline constexpr uint32_t ENDPOINT_DESCRIPTOR_SIZE = 7;
inline constexpr size_t ENDPOINT_ADDRESS = 2;
inline constexpr size_t ENDPOINT_MAX_PACKET = 4;          // u16 wMaxPacketSize
inline constexpr uint8_t UPDATE_ENDPOINT = 1;
// The update endpoint's packets must hold a firmware block header and the
// first block of a PRO adapter.
inline constexpr uint16_t MIN_UPDATE_PACKET = 10;

// Product ids: the classic adapter (big-endian) and the PRO adapter.
inline constexpr uint16_t PRODUCT_CLASSIC = 0x0810;
inline constexpr uint16_t PRODUCT_PRO = 0x0820;

// ---- Host-to-adapter messages: {u16 payload length, u16 sequence}, payload ----
inline constexpr uint32_t MESSAGE_HEADER_SIZE = 4;
inline constexpr uint32_t SELECT_SERVICE = 1;     // also the firmware transfer
inline constexpr uint32_t SELECT_EVENT = 3;
inline constexpr uint32_t SELECT_SLAVE_DATA = 5;
inline constexpr uint32_t SELECT_SIGNAL = 7;

inline constexpr size_t SERVICE_AREA = 126;
inline constexpr uint32_t SERVICE_AREA_SIZE = 992;
inline constexpr size_t EVENT_AREA = 2538;
inline constexpr uint32_t EVENT_AREA_SIZE = 94;
inline constexpr uint32_t SIGNAL_SIZE = 2;
inline constexpr uint32_t SLAVE_DATA_SIZE = 248;
inline constexpr uint32_t SLAVE_DATA_HEADER = 4;  // station, unused, u16 length
inline constexpr uint32_t SLAVE_DATA_MAX = 244;

// ---- Adapter-to-host messages: u16 kind at 4, payload from 6 ----
inline constexpr uint32_t MESSAGE_MAX = 1024;
inline constexpr size_t MESSAGE_KIND = 4;
inline constexpr size_t MESSAGE_PAYLOAD = 6;

inline constexpr uint16_t KIND_EXCEPTION = 0x100;
inline constexpr uint16_t KIND_SERVICE_ACK = 0x200;
inline constexpr uint16_t KIND_CONFIRMATIONS = 0x300;
inline constexpr uint16_t KIND_INDICATIONS = 0x400;
inline constexpr uint16_t KIND_EVENTS = 0x500;
inline constexpr uint16_t KIND_SLAVE_TABLE = 0x600;
inline constexpr uint16_t KIND_SLAVE_DATA = 0x700;
inline constexpr uint16_t KIND_EVENT_TAKEN = 0x800;
inline constexpr uint16_t KIND_DATA_INDICATION = 0x900;
// The adapter took an event mask: controller bit 0x04, as the shared-memory
// firmware raises it (the mask module waits for it before the next mask).
inline constexpr uint16_t KIND_EVENT_MASK_TAKEN = 0xA00;

// Image areas the messages fill.
inline constexpr size_t SERVICE_ACK_AREA = 126;
inline constexpr uint32_t SERVICE_ACK_SIZE = 212;
inline constexpr size_t CONFIRMATION_AREA = 1118;
inline constexpr uint32_t CONFIRMATION_SIZE = 886;
inline constexpr size_t INDICATION_AREA = 2004;
inline constexpr uint32_t INDICATION_SIZE = 534;
inline constexpr size_t EVENT_IND_AREA = 2632;
inline constexpr uint32_t EVENT_IND_SIZE = 260;
inline constexpr size_t DATA_FLAGS = 2976;
inline constexpr size_t NEW_DATA_BITMAP = 2980;
inline constexpr uint32_t NEW_DATA_BITMAP_SIZE = 16;
inline constexpr size_t DATA_AREA_SIZE_WORD = 3036;
inline constexpr uint16_t DATA_AREA_SIZE = 12336;
inline constexpr size_t STATION_RECORDS = 3040;
inline constexpr uint32_t STATION_RECORD_SIZE = 8;
inline constexpr uint32_t STATIONS = 126;
inline constexpr size_t RECORD_NEW_DATA = 2;
inline constexpr size_t RECORD_INPUT_LENGTH = 1;
inline constexpr size_t RECORD_OUTPUT_LENGTH = 3;
inline constexpr size_t RECORD_INPUT_OFFSET = 4;
inline constexpr size_t RECORD_OUTPUT_OFFSET = 6;
inline constexpr size_t DATA_AREA = 4048;
inline constexpr uint32_t IMAGE_SIZE = 16384;

inline constexpr uint16_t DATA_FLAG_INDICATION = 0x1;
inline constexpr uint16_t DATA_FLAG_SLAVE_DATA = 0x4;
inline constexpr uint16_t DATA_FLAG_SLAVE_TABLE = 0x8;

// Exception message fields (payload offsets are message offsets).
inline constexpr size_t EXCEPTION_SOURCE = 6;
inline constexpr size_t EXCEPTION_MODULE = 14;
inline constexpr size_t EXCEPTION_FILE = 18;
inline constexpr size_t EXCEPTION_ERROR = 22;
inline constexpr size_t EXCEPTION_USER = 26;
inline constexpr size_t EXCEPTION_DATA = 30;
inline constexpr uint32_t EXCEPTION_DATA_SIZE = 16;
inline constexpr size_t EXCEPTION_VALUE32 = 46;
inline constexpr size_t EXCEPTION_VALUE16 = 50;
inline constexpr uint32_t EXCEPTION_SIZE = 52;

// Slave data message (kind 0x700): station at 6, u16 length at 8, data at 10.
inline constexpr size_t SLAVE_DATA_STATION = 6;
inline constexpr size_t SLAVE_DATA_LENGTH = 8;
inline constexpr size_t SLAVE_DATA_BYTES = 10;

// ---- Firmware transfer (selector 1) ----
inline constexpr uint32_t FIRMWARE_BLOCK_HEADER = 6;   // u16 length, 0x13, 0x40, 0x02, continuation
inline constexpr uint8_t FIRMWARE_SERVICE = 0x13;
inline constexpr uint8_t FIRMWARE_SERVICE_START = 0x40;
inline constexpr uint8_t FIRMWARE_PRIMITIVE_REQUEST = 0x02;
inline constexpr uint8_t FIRMWARE_PRIMITIVE_ANSWER = 0x20;
inline constexpr uint8_t FIRMWARE_FLASHED = 0xFF;
inline constexpr uint32_t FIRMWARE_ANSWER_SIZE = 6;
inline constexpr uint32_t PRO_FIRST_BLOCK = 10;
// Classic image: the big-endian u32 at 12 plus this many bytes is the file.
inline constexpr size_t CLASSIC_LENGTH_FIELD = 12;
inline constexpr uint32_t CLASSIC_LENGTH_EXTRA = 26;
// PRO file: u32 version length at 4, version text at 8.
inline constexpr size_t PRO_VERSION_LENGTH = 4;
inline constexpr size_t PRO_VERSION_TEXT = 8;

} // namespace usbmem
