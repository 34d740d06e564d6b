// Firmware files and board memory for the container reader: opening a named
// firmware file inside the firmware folder, reading it whole with a size
// limit, the V6 record reader over an open file, and the V5 loader that
// places an image's data records into board memory. Compiled into both
// drivers (see FirmwareModule.cmake); runs at PASSIVE_LEVEL.
#pragma once

#include "Drivers/Ristel/FirmwareContainer.h"
#include "Platform/Kernel/Kernel.h"

namespace DRIVER_MODULE_NAMESPACE {

// Names from the installation key are file names in this folder.
inline constexpr WCHAR FIRMWARE_FOLDER_PATH[] = u"\\DosDevices\\C:\\Firmware\\";

// Opens the firmware file for sequential reading. A name that is not a plain
// file name (firmware_file_name_valid) is refused with
// STATUS_OBJECT_NAME_INVALID and a log line; nothing is opened.
NTSTATUS firmware_open_file(PCUNICODE_STRING name, PHANDLE file);
// The file's size; a file of 4 GB or more gives STATUS_INVALID_PARAMETER.
NTSTATUS firmware_query_file_size(HANDLE file, PULONG size);
// Reads from the current position until `length` bytes or the end of the file.
NTSTATUS firmware_read_file(HANDLE file, PVOID buffer, ULONG length, PULONG bytesRead);
void firmware_close_file(HANDLE file);

// A whole firmware file in pool memory.
struct FIRMWARE_FILE {
    PUCHAR Data;        // BufferSize bytes; the bytes behind the file are 0
    ULONG Size;         // bytes of the file
    ULONG BufferSize;
};

// The step at which firmware_load_file stopped.
enum FIRMWARE_LOAD_RESULT {
    FIRMWARE_LOAD_OK = 0,
    FIRMWARE_LOAD_NAME_REFUSED,
    FIRMWARE_LOAD_OPEN_FAILED,
    FIRMWARE_LOAD_QUERY_FAILED,
    FIRMWARE_LOAD_EMPTY,
    FIRMWARE_LOAD_TOO_LARGE,    // detail Length = the file's size
    FIRMWARE_LOAD_NO_MEMORY,
    FIRMWARE_LOAD_READ_FAILED,  // detail Length = the bytes read
};

struct FIRMWARE_LOAD_DETAIL {
    NTSTATUS Status;
    ULONG Length;
};

// Reads the named file whole. A file larger than maximumSize is refused
// before anything is read into memory. With `padded` the buffer holds
// maximumSize bytes (the image buffer of a flash download), else the file's
// size. Callers log each result with their own text; the file is closed on
// every path and `file` is untouched unless the result is FIRMWARE_LOAD_OK.
FIRMWARE_LOAD_RESULT firmware_load_file(PCUNICODE_STRING name, ULONG maximumSize, BOOLEAN padded,
                                        FIRMWARE_FILE* file, FIRMWARE_LOAD_DETAIL* detail);
void firmware_free_file(FIRMWARE_FILE* file);

// The V6 reader: the next record of an open SBN file, at most maximumLength
// data bytes into `data` (which holds maximumLength bytes); each failure is
// logged with its reason.
BOOLEAN hw_pci_read_sbn_record(HANDLE file, USHORT maximumLength, PUCHAR data, PUSHORT type, PULONG address,
                               PUSHORT length, PUSHORT checksum);

// Board memory the V5 loader writes into: the mapped window and the number of
// its bytes that may be written.
struct SBN_MEMORY {
    volatile UCHAR* Base;
    ULONG Size;
};

// Loads an image: its header record first, then every data record at
// (address - baseAddress + windowOffset), written and read back; other
// record types are skipped; success at the end record. Fails on a bad
// record, an image that ends before its end record, a record that would not
// lie wholly inside the board memory, or a read-back difference.
BOOLEAN sbn_load_memory(const SBN_MEMORY* board, const UCHAR* image, ULONG imageSize, ULONG windowOffset,
                        ULONG baseAddress);

} // namespace DRIVER_MODULE_NAMESPACE
