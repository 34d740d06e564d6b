// The firmware step of a shared-memory channel's initialisation: the
// board's version against the installed firmware, and when they differ the
// download through the bootblock's mailbox (a flash image on PRO boards, SBN
// records on PCI boards) and a restart. A download that fails is kept as the
// board's Status; the board comes up with whatever its flash then holds.
//
// Firmware names come from the installation key and are plain file names in
// the firmware folder (FirmwareFile.h). The files carry record sums and CRCs
// only, no signature.
#include "Drivers/Ristel/Driver.h"
#include "Drivers/Ristel/FirmwareFile.h"
#include "Drivers/Ristel/SharedMemoryBus.h"
#include "Drivers/Ristel/SharedMemoryLayout.h"
#include "Drivers/Ristel/UsbBus.h"
#include "Drivers/Ristel/UsbLayout.h"

namespace ristel {
namespace {

using namespace sharedmem;

constexpr WCHAR kInstallationKey[] = u"\\Registry\\Machine\\SOFTWARE\\Corvane\\PROFIBUS\\RTS\\";
constexpr ULONG kKeyPathBytes = 192;
constexpr ULONG kVersionBlockOffset = 512;   // of a PRO flash image
constexpr ULONG kLineEndBytes = 2;           // CR LF after a version file's text
constexpr ULONG kVersionFileMaximum = 4096;  // anything larger is no version file

// Where a layer's firmware is installed.
struct FirmwareSource {
    ULONG type;
    const WCHAR* subkey;
    bool sbn;   // PCI: an SBN file with a version file; PRO: one flash image
};
constexpr FirmwareSource kSources[] = {
    {V6_HW_PCI, u"KOLMApci", true},
    {V6_HW_PRO_PCI, u"KolmaProPci", false},
    {V6_HW_PRO_PCIE, u"KolmaProPciE", false},
    {V6_HW_PRO_PC104, u"KolmaProPc104", false},
    {V6_HW_USB, u"KOLMAusb", true},
};

const FirmwareSource* SourceOf(ULONG type)
{
    for (const FirmwareSource& source : kSources)
        if (source.type == type)
            return &source;
    return nullptr;
}

// A file name from the installation key, in a buffer of its own: a REG_SZ
// of at most 255 characters (longer values do not fit and read as missing).
struct FileName {
    WCHAR chars[256];
    UNICODE_STRING name;
};

bool ReadFileName(const FirmwareSource& source, PCWSTR value, FileName* out)
{
    WCHAR key[kKeyPathBytes / sizeof(WCHAR)];
    if (!NT_SUCCESS(RtlStringCbCopyW(key, sizeof(key), kInstallationKey)) ||
        !NT_SUCCESS(RtlStringCbCatW(key, sizeof(key), source.subkey)))
        return false;
    RtlZeroMemory(out->chars, sizeof(out->chars));
    out->name = UNICODE_STRING{0, sizeof(out->chars) - sizeof(WCHAR), out->chars};
    return NT_SUCCESS(RegistryReadString(key, value, &out->name)) && out->name.Length != 0;
}

// A block of the board's or a file's bytes as a terminated text for the log.
struct LogText {
    char text[BOARD_INFO_SIZE + 1];
};
LogText Printable(const UCHAR* bytes, ULONG length)
{
    LogText t{};
    RtlCopyMemory(t.text, bytes, length < BOARD_INFO_SIZE ? length : BOARD_INFO_SIZE);
    return t;
}

void LogLoadFailure(const char* routine, const char* layer, const char* what, FIRMWARE_LOAD_RESULT result,
                    const FIRMWARE_LOAD_DETAIL& detail)
{
    switch (result) {
    case FIRMWARE_LOAD_OK:
        break;
    case FIRMWARE_LOAD_NAME_REFUSED:
        DbgPrint("\nRistel/hw_%s_%s() - leave - %s name refused", layer, routine, what);
        break;
    case FIRMWARE_LOAD_OPEN_FAILED:
        DbgPrint("\nRistel/hw_%s_%s() - leave - can not open %s Status=0x%x", layer, routine, what, detail.Status);
        break;
    case FIRMWARE_LOAD_QUERY_FAILED:
        DbgPrint("\nRistel/hw_%s_%s() - leave - can not get size of %s Status=0x%x", layer, routine, what,
                 detail.Status);
        break;
    case FIRMWARE_LOAD_EMPTY:
        DbgPrint("\nRistel/hw_%s_%s() - leave - %s is empty", layer, routine, what);
        break;
    case FIRMWARE_LOAD_TOO_LARGE:
        DbgPrint("\nRistel/hw_%s_%s() - leave - firmware to large  0x%x ", layer, routine, detail.Length);
        break;
    case FIRMWARE_LOAD_NO_MEMORY:
        DbgPrint("\nRistel/hw_%s_%s() - leave - can not allocate memory for %s", layer, routine, what);
        break;
    case FIRMWARE_LOAD_READ_FAILED:
        DbgPrint("\nRistel/hw_%s_%s() - leave - can not read %s Status=0x%x Length=0x%x", layer, routine, what,
                 detail.Status, detail.Length);
        break;
    }
}

// ---- Version comparison: true when the board must be updated ----

void LogDifference(const char* layer, const HW_CONTEXT* c, const UCHAR* fileVersion, ULONG length)
{
    DbgPrint("\nRistel/hw_%s_compare_firmware_version() update firmware\n BoardVersion: %s\n FileVersion: %s", layer,
             Printable(c->BoardInfo.Text, BOARD_INFO_SIZE).text, Printable(fileVersion, length).text);
}

// The first `length` bytes of a file, zero behind a shorter one; false
// (logged) when it cannot be read or is empty.
bool ReadHead(const char* layer, const FileName& name, PUCHAR head, ULONG length)
{
    RtlZeroMemory(head, length);
    FIRMWARE_LOAD_DETAIL detail{};
    FIRMWARE_LOAD_RESULT result = FIRMWARE_LOAD_OK;
    HANDLE file = nullptr;
    detail.Status = firmware_open_file(&name.name, &file);
    ULONG size = 0;
    if (!NT_SUCCESS(detail.Status)) {
        result = firmware_file_name_valid(&name.name) ? FIRMWARE_LOAD_OPEN_FAILED : FIRMWARE_LOAD_NAME_REFUSED;
    } else if (!NT_SUCCESS(detail.Status = firmware_query_file_size(file, &size))) {
        result = FIRMWARE_LOAD_QUERY_FAILED;
    } else if (size == 0) {
        result = FIRMWARE_LOAD_EMPTY;
    } else {
        const ULONG wanted = size < length ? size : length;
        detail.Status = firmware_read_file(file, head, wanted, &detail.Length);
        if (!NT_SUCCESS(detail.Status) || detail.Length != wanted)
            result = FIRMWARE_LOAD_READ_FAILED;
    }
    firmware_close_file(file);
    LogLoadFailure("compare_firmware_version", layer, "firmware version file", result, detail);
    return result == FIRMWARE_LOAD_OK;
}

// PRO: the 128 bytes at offset 512 of the image, zero behind a file shorter
// than 640 bytes: the block the board reports once that file is flashed.
bool FlashImageDiffers(const char* layer, const HW_CONTEXT* c, const FileName& name)
{
    UCHAR head[kVersionBlockOffset + BOARD_INFO_SIZE];
    if (!ReadHead(layer, name, head, sizeof(head)))
        return false;
    const UCHAR* block = head + kVersionBlockOffset;
    const bool differs = !RtlEqualMemory(block, c->BoardInfo.Text, BOARD_INFO_SIZE);
    if (differs)
        LogDifference(layer, c, block, BOARD_INFO_SIZE);
    return differs;
}

// PCI: the version file's text (all but its 2-byte line end) against the
// first bytes of the board information. A file without a text, or with more
// text than the board information holds, names no version the board could
// report: no update.
bool VersionFileDiffers(const char* layer, const HW_CONTEXT* c, const FileName& name)
{
    FIRMWARE_FILE file{};
    FIRMWARE_LOAD_DETAIL detail{};
    const FIRMWARE_LOAD_RESULT result = firmware_load_file(&name.name, kVersionFileMaximum, FALSE, &file, &detail);
    if (result != FIRMWARE_LOAD_OK) {
        LogLoadFailure("compare_firmware_version", layer, "firmware version file", result, detail);
        return false;
    }
    bool differs = false;
    if (file.Size <= kLineEndBytes || file.Size - kLineEndBytes > BOARD_INFO_SIZE) {
        DbgPrint("\nRistel/hw_%s_compare_firmware_version() - leave - firmware version file of 0x%x bytes holds no "
                 "version text",
                 layer, file.Size);
    } else {
        const ULONG length = file.Size - kLineEndBytes;
        differs = !RtlEqualMemory(file.Data, c->BoardInfo.Text, length);
        if (differs)
            LogDifference(layer, c, file.Data, length);
    }
    firmware_free_file(&file);
    return differs;
}

bool FirmwareDiffers(const char* layer, const FirmwareSource& source, const HW_CONTEXT* c)
{
    FileName name;
    if (!ReadFileName(source, source.sbn ? u"DPMFirmwareVersion" : u"DPMFirmware", &name)) {
        DbgPrint("\nRistel/hw_%s_compare_firmware_version() - leave - no firmware version file in the registry",
                 layer);
        return false;
    }
    return source.sbn ? VersionFileDiffers(layer, c, name) : FlashImageDiffers(layer, c, name);
}

// ---- The bootblock's mailbox ----

void WriteArguments(HW_CONTEXT* c, USHORT flag, ULONG address, ULONG length)
{
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(c->SharedMemory + MAILBOX_FLAG), flag);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(c->SharedMemory + MAILBOX_ADDRESS), address);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(c->SharedMemory + MAILBOX_LENGTH), length);
}

SHORT Result(HW_CONTEXT* c)
{
    return static_cast<SHORT>(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(c->SharedMemory + MAILBOX_RESULT)));
}

// Sends the command; false (logged) when the controller never took it.
bool Command(const char* layer, ULONG channel, HW_CONTEXT* c, USHORT command)
{
    if (hw_pci_pro_send_signal_to_controller(channel, c, command))
        return true;
    DbgPrint("\nRistel/hw_%s_download_firmware() - leave - Status=ERR_NO_CONTROLLER_SIGNAL_ACK", layer);
    return false;
}

// A command whose result must be 0.
bool CommandSucceeds(const char* layer, ULONG channel, HW_CONTEXT* c, USHORT command)
{
    if (!Command(layer, channel, c, command))
        return false;
    const SHORT result = Result(c);
    if (result == 0)
        return true;
    DbgPrint("\nRistel/hw_%s_download_firmware() - leave - Status=0x%x", layer, static_cast<ULONG>(result) & 0xFFFF);
    return false;
}

bool EndDownload(const char* layer, ULONG channel, HW_CONTEXT* c)
{
    WriteArguments(c, FLAG_END, 0, 0);
    return CommandSucceeds(layer, channel, c, COMMAND_WRITE_FLASH);
}

// ---- PRO: the flash image ----

bool WriteFlashBlocks(const char* layer, ULONG channel, HW_CONTEXT* c, const FIRMWARE_FILE& image)
{
    for (ULONG done = 0; done < image.Size;) {
        const ULONG length = image.Size - done < MAILBOX_DATA_MAX ? image.Size - done : MAILBOX_DATA_MAX;
        WriteArguments(c, FLAG_BLOCK, FLASH_BASE + done, length);
        WRITE_REGISTER_BUFFER_UCHAR(c->SharedMemory + MAILBOX_DATA, image.Data + done, length);
        if (!CommandSucceeds(layer, channel, c, COMMAND_WRITE_FLASH))
            return false;
        done += length;
    }
    return true;
}

bool FlashChecksumMatches(const char* layer, ULONG channel, HW_CONTEXT* c, USHORT crc, const char* form)
{
    WriteArguments(c, FLAG_BLOCK, crc, 0);
    if (!Command(layer, channel, c, COMMAND_CHECK_FLASH))
        return false;
    const USHORT found = READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(c->SharedMemory + MAILBOX_FLAG));
    const ULONG address = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(c->SharedMemory + MAILBOX_ADDRESS));
    DbgPrint("\nRistel/hw_%s_download_firmware() BootblockCheckSum = 0x%x %s-ProtocolFwFlashChecksum = 0x%x 0x%x",
             layer, found, form, address, crc);
    return Result(c) == 0;
}

bool DownloadFlashImage(const char* layer, ULONG channel, HW_CONTEXT* c, const FileName& name)
{
    FIRMWARE_FILE image{};
    FIRMWARE_LOAD_DETAIL detail{};
    const FIRMWARE_LOAD_RESULT result = firmware_load_file(&name.name, FIRMWARE_FLASH_IMAGE_SIZE, TRUE, &image, &detail);
    if (result != FIRMWARE_LOAD_OK) {
        LogLoadFailure("download_firmware", layer, "firmware file", result, detail);
        return false;
    }
    // Over the whole flash region, the file zero-filled behind its end.
    const USHORT full = firmware_crc16(image.Data, FIRMWARE_FLASH_IMAGE_SIZE, FALSE);
    const USHORT partial = firmware_crc16(image.Data, FIRMWARE_FLASH_IMAGE_SIZE, TRUE);
    bool ok = WriteFlashBlocks(layer, channel, c, image) && EndDownload(layer, channel, c);
    firmware_free_file(&image);
    if (!ok)
        return false;
    if (FlashChecksumMatches(layer, channel, c, full, "Full") ||
        FlashChecksumMatches(layer, channel, c, partial, "Partial"))
        return true;
    DbgPrint("\nRistel/hw_%s_download_firmware() - leave - Status=0x%x", layer,
             static_cast<ULONG>(Result(c)) & 0xFFFF);
    return false;
}

// ---- PCI: the SBN file ----

// What the controller holds after programming a record: the 4 bytes of the
// length argument, the flag's value, the 4 bytes of the address argument
// and the data block, summed modulo 65536.
USHORT ProgrammedSum(HW_CONTEXT* c, ULONG length)
{
    ULONG sum = READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(c->SharedMemory + MAILBOX_FLAG));
    UCHAR bytes[4];
    READ_REGISTER_BUFFER_UCHAR(c->SharedMemory + MAILBOX_LENGTH, bytes, sizeof(bytes));
    for (UCHAR b : bytes)
        sum += b;
    READ_REGISTER_BUFFER_UCHAR(c->SharedMemory + MAILBOX_ADDRESS, bytes, sizeof(bytes));
    for (UCHAR b : bytes)
        sum += b;
    for (ULONG i = 0; i < length; ++i)
        sum += READ_REGISTER_UCHAR(c->SharedMemory + MAILBOX_DATA + i);
    return static_cast<USHORT>(sum);
}

bool ProgramRecord(const char* layer, ULONG channel, HW_CONTEXT* c, ULONG address, USHORT length, PUCHAR data,
                   USHORT checksum)
{
    WriteArguments(c, FLAG_BLOCK, address, length);
    WRITE_REGISTER_BUFFER_UCHAR(c->SharedMemory + MAILBOX_DATA, data, length);
    if (!CommandSucceeds(layer, channel, c, COMMAND_WRITE_FLASH))
        return false;
    WriteArguments(c, FLAG_BLOCK, address, length);
    const USHORT programmed = ProgrammedSum(c, length);
    if (programmed == checksum)
        return true;
    DbgPrint("\nRistel/hw_%s_download_firmware() - leave - Status=BOOTIF_ERROR_CHECK_SUM_ERROR RecordCheckSum=0x%x "
             "FlashCheckSum=0x%x",
             layer, checksum, programmed);
    return false;
}

// The next record's header fields (the packed header's own fields are not
// aligned for the reader's pointers).
bool ReadRecord(HANDLE file, PUCHAR data, SBN_RECORD_HEADER* header, PUSHORT checksum)
{
    USHORT type = 0;
    ULONG address = 0;
    USHORT length = 0;
    if (!hw_pci_read_sbn_record(file, SBN_MAX_RECORD_LENGTH_V6, data, &type, &address, &length, checksum))
        return false;
    header->Type = type;
    header->Address = address;
    header->Length = length;
    return true;
}

bool PassSbnRecords(const char* layer, ULONG channel, HW_CONTEXT* c, HANDLE file, PUCHAR data)
{
    SBN_RECORD_HEADER header{};
    USHORT checksum = 0;
    if (!ReadRecord(file, data, &header, &checksum) || !hw_pci_check_sbn_header(&header, data)) {
        DbgPrint("\nRistel/hw_%s_download_firmware() - leave - Status=ERR_FIRMWARE_FILE_IS_NO_SBN_FILE", layer);
        return false;
    }
    for (;;) {
        if (!ReadRecord(file, data, &header, &checksum))
            return false;
        if (header.Type == SBN_TYPE_END)
            return EndDownload(layer, channel, c);
        if (header.Type == SBN_TYPE_DATA &&
            !ProgramRecord(layer, channel, c, header.Address, header.Length, data, checksum))
            return false;
    }
}

bool DownloadSbnFile(const char* layer, ULONG channel, HW_CONTEXT* c, const FileName& name)
{
    HANDLE file = nullptr;
    NTSTATUS status = firmware_open_file(&name.name, &file);
    if (!NT_SUCCESS(status)) {
        DbgPrint("\nRistel/hw_%s_download_firmware() - leave - can not open firmware file Status=0x%x", layer, status);
        return false;
    }
    ULONG size = 0;
    status = firmware_query_file_size(file, &size);
    bool ok = false;
    if (!NT_SUCCESS(status) || size == 0) {
        DbgPrint("\nRistel/hw_%s_download_firmware() - leave - firmware file is empty Status=0x%x", layer, status);
    } else if (auto* data = static_cast<PUCHAR>(
                   ExAllocatePoolWithTag(NonPagedPool, SBN_MAX_RECORD_LENGTH_V6, DRIVER_POOL_TAG))) {
        ok = PassSbnRecords(layer, channel, c, file, data);
        ExFreePoolWithTag(data, DRIVER_POOL_TAG);
    } else {
        DbgPrint("\nRistel/hw_%s_download_firmware() - leave - can not allocate memory for firmware file", layer);
    }
    firmware_close_file(file);
    return ok;
}

bool DownloadFirmware(const char* layer, const FirmwareSource& source, ULONG channel, HW_CONTEXT* c)
{
    FileName name;
    if (!ReadFileName(source, u"DPMFirmware", &name)) {
        DbgPrint("\nRistel/hw_%s_download_firmware() - leave - no firmware file in the registry", layer);
        return false;
    }
    return source.sbn ? DownloadSbnFile(layer, channel, c, name) : DownloadFlashImage(layer, channel, c, name);
}

} // namespace

BOOLEAN hw_sm_update_firmware(ULONG channel, HW_CONTEXT* c)
{
    const FirmwareSource* source = SourceOf(c->HardwareType);
    const char* layer = hw_sm_layer_name(c->HardwareType);
    if (!source || !FirmwareDiffers(layer, *source, c))
        return TRUE;
    if (!DownloadFirmware(layer, *source, channel, c)) {
        DbgPrint("\nRistel/hw_%s_update_firmware() Channel=0x%x - firmware download failed, the board keeps what "
                 "its flash holds",
                 layer, channel);
        c->FirmwareStatus = BOARD_STATUS_FIRMWARE_DOWNLOAD_ERROR;
    }
    // The board starts again with what its flash now holds.
    if (!hw_sm_start_device(channel, c))
        return FALSE;
    hw_sm_read_board_identity(c);
    return TRUE;
}

// ---- USB adapters (the transfer itself is UsbBus.cpp) ----

namespace {

// PRO adapter: the u32 L at 4 and the L version bytes at 8 of its one file.
// An L of 0 or above the board information names no version: no update.
bool ProUsbFileDiffers(const HW_CONTEXT* c, const FileName& name)
{
    UCHAR head[usbmem::PRO_VERSION_TEXT + BOARD_INFO_SIZE];
    if (!ReadHead("usb", name, head, sizeof(head)))
        return false;
    const ULONG length = head[4] | head[5] << 8 | head[6] << 16 | static_cast<ULONG>(head[7]) << 24;
    if (length == 0 || length > BOARD_INFO_SIZE) {
        DbgPrint("\nRistel/hw_usb_compare_firmware_version() - leave - firmware version of 0x%x bytes", length);
        return false;
    }
    const UCHAR* version = head + usbmem::PRO_VERSION_TEXT;
    const bool differs = !RtlEqualMemory(version, c->BoardInfo.Text, length);
    if (differs)
        LogDifference("usb", c, version, length);
    return differs;
}

} // namespace

BOOLEAN hw_usb_compare_firmware_version(const HW_CONTEXT* c, USHORT productId)
{
    const FirmwareSource& source = *SourceOf(V6_HW_USB);
    const bool pro = productId == usbmem::PRODUCT_PRO;
    if (!pro && productId != usbmem::PRODUCT_CLASSIC) {
        DbgPrint("\nRistel/hw_usb_compare_firmware_version() - leave - unknown DeviceId = 0x%x", productId);
        return FALSE;
    }
    FileName name;
    if (!ReadFileName(source, pro ? u"DPMFirmwareProUsb" : u"DPMFirmwareVersion", &name)) {
        DbgPrint("\nRistel/hw_usb_compare_firmware_version() - leave - no firmware version file in the registry");
        return FALSE;
    }
    return pro ? ProUsbFileDiffers(c, name) : VersionFileDiffers("usb", c, name);
}

NTSTATUS hw_usb_open_firmware_file(USHORT productId, PHANDLE file)
{
    FileName name;
    const WCHAR* value = productId == usbmem::PRODUCT_PRO ? u"DPMFirmwareProUsb" : u"DPMFirmware";
    if (!ReadFileName(*SourceOf(V6_HW_USB), value, &name))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    return firmware_open_file(&name.name, file);
}

} // namespace ristel
