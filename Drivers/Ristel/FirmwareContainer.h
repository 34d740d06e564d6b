// The firmware container ("Structured Binary Format", SBN) and the CRC-16 of
// flash images, compiled into both drivers (see FirmwareModule.cmake). This
// part only parses bytes: it never touches a file or a board, so every
// length and address it hands out has been checked against the bytes it was
// given. Reading files and loading board memory: FirmwareFile.h.
//
// The container carries record sums only, no signature: whoever can place a
// firmware file decides what code the board runs (the code runs on the
// board, not on the host).
#pragma once

#include "Drivers/Ristel/SharedModule.h"
#include "Platform/Kernel/NtDef.h"

#include <cstddef>

namespace DRIVER_MODULE_NAMESPACE {

// ---- Records: u16 type, u32 address, u16 length n, n data bytes, u16 sum ----
#pragma pack(push, 1)
struct SBN_RECORD_HEADER {
    USHORT Type;
    ULONG Address;
    USHORT Length;
};
#pragma pack(pop)
static_assert(sizeof(SBN_RECORD_HEADER) == 8);
static_assert(offsetof(SBN_RECORD_HEADER, Address) == 2);
static_assert(offsetof(SBN_RECORD_HEADER, Length) == 6);

inline constexpr ULONG SBN_CHECKSUM_SIZE = 2;

inline constexpr USHORT SBN_TYPE_DATA = 0;
inline constexpr USHORT SBN_TYPE_END = 1;
inline constexpr USHORT SBN_TYPE_START = 3;
inline constexpr USHORT SBN_TYPE_HEADER = 0xFFFF;

// Data bytes per record: the V6 file reader and the V5 in-memory reader.
inline constexpr USHORT SBN_MAX_RECORD_LENGTH_V6 = 2048;
inline constexpr USHORT SBN_MAX_RECORD_LENGTH_V5 = 1760;

// The 33 leading bytes every header text of the maker begins with.
inline constexpr char SBN_HEADER_PREFIX[] = "Structured Binary Format, Corvane";
inline constexpr ULONG SBN_HEADER_PREFIX_LENGTH = sizeof(SBN_HEADER_PREFIX) - 1;
static_assert(SBN_HEADER_PREFIX_LENGTH == 33);

// ---- Flash images of the PRO boards ----
inline constexpr ULONG FIRMWARE_FLASH_IMAGE_SIZE = 0x38000;   // 229,376 bytes
inline constexpr ULONG FIRMWARE_CRC_WINDOW_BEGIN = 0x7000;    // left out by the partial CRC
inline constexpr ULONG FIRMWARE_CRC_WINDOW_END = 0x8000;

// CRC-16/XMODEM (polynomial 0x1021, initial 0, MSB first, no final XOR) over
// the bytes in order; with skipWindow the bytes at offsets 0x7000..0x7FFF are
// left out. An empty input gives 0.
USHORT firmware_crc16(const void* data, ULONG length, BOOLEAN skipWindow);

// The record sum: the 8 header bytes and the n data bytes, modulo 65536.
USHORT sbn_record_sum(const SBN_RECORD_HEADER* header, const UCHAR* data);

// ---- The V5 reader, over an image in memory ----
// Takes the next record at *cursor: fails when fewer than 8 bytes remain, when
// the data length is above 1760, or when fewer than length + 2 bytes follow
// the header. *data points into the image. With a checksum asked for, the
// record's sum must match and *checksum receives it. On success the cursor
// moves past the record; on failure nothing changes.
BOOLEAN sbn_read_record(const UCHAR** cursor, PULONG remaining, SBN_RECORD_HEADER* header, const UCHAR** data,
                        PUSHORT checksum);
// sbn_read_record with the sum checked, of type 0xFFFF, whose data begins
// with "Structured Binary Format, Corvane".
BOOLEAN sbn_read_header(const UCHAR** cursor, PULONG remaining, SBN_RECORD_HEADER* header, const UCHAR** data,
                        PUSHORT checksum);

// ---- The V6 reader, over a byte source ----
// The V6 header record: type 0xFFFF and a text, up to a zero byte inside the
// data, that is one of the three the maker wrote.
BOOLEAN hw_pci_check_sbn_header(const SBN_RECORD_HEADER* header, const UCHAR* data);

// A sequential source of bytes: fills up to `length` bytes and says how many.
struct SBN_SOURCE {
    NTSTATUS (*Read)(PVOID context, PVOID buffer, ULONG length, PULONG bytesRead);
    PVOID Context;
};

enum SBN_READ_RESULT {
    SBN_READ_OK = 0,
    SBN_READ_SHORT_HEADER,      // fewer than 8 header bytes
    SBN_READ_INVALID_LENGTH,    // data length above the maximum
    SBN_READ_SHORT_DATA,
    SBN_READ_SHORT_CHECKSUM,
    SBN_READ_CHECKSUM_ERROR,
};

// What a failed read saw: the status and byte count of the last read, or the
// refused data length.
struct SBN_READ_DETAIL {
    NTSTATUS Status;
    ULONG Length;
};

// Reads the next record: header, at most maximumLength data bytes into
// `data` (which holds maximumLength bytes), and the sum, which must match.
SBN_READ_RESULT sbn_read_record_from(const SBN_SOURCE* source, USHORT maximumLength, PUCHAR data,
                                     SBN_RECORD_HEADER* header, PUSHORT checksum, SBN_READ_DETAIL* detail);

// ---- Firmware file names ----
// Longest name taken from the installation key (one file-name component).
inline constexpr ULONG FIRMWARE_FILE_NAME_MAX_CHARS = 255;

// A firmware file name is a plain file name inside the firmware folder: not
// empty, at most 255 characters, no path separator ('\', '/'), no drive or
// stream colon, no "..", no NUL inside (trailing NULs of a registry string
// are ignored).
BOOLEAN firmware_file_name_valid(PCUNICODE_STRING name);

} // namespace DRIVER_MODULE_NAMESPACE
