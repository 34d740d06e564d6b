#include "Drivers/Ristel/FirmwareFile.h"
#include "Drivers/Ristel/ModuleLog.h"

namespace DRIVER_MODULE_NAMESPACE {
namespace {

constexpr ULONG kFolderChars = sizeof(FIRMWARE_FOLDER_PATH) / sizeof(WCHAR) - 1;
constexpr ULONG kReadBackChunk = 64;

ULONG NameChars(PCUNICODE_STRING name)
{
    ULONG chars = name->Length / sizeof(WCHAR);
    while (chars > 0 && name->Buffer[chars - 1] == u'\0')
        --chars;
    return chars;
}

NTSTATUS ReadFromSource(PVOID context, PVOID buffer, ULONG length, PULONG bytesRead)
{
    return firmware_read_file(static_cast<HANDLE>(context), buffer, length, bytesRead);
}

// Writes one data record into board memory and reads it back.
bool PlaceRecord(const SBN_MEMORY* board, ULONG offset, const UCHAR* data, ULONG length)
{
    volatile UCHAR* target = board->Base + offset;
    WRITE_REGISTER_BUFFER_UCHAR(target, const_cast<PUCHAR>(data), length);
    UCHAR readBack[kReadBackChunk];
    for (ULONG done = 0; done < length;) {
        const ULONG n = length - done < kReadBackChunk ? length - done : kReadBackChunk;
        READ_REGISTER_BUFFER_UCHAR(target + done, readBack, n);
        const SIZE_T same = RtlCompareMemory(readBack, data + done, n);
        if (same != n) {
            ModuleLog("sbn_load_memory", "- leave - read back differs Offset=0x%x", offset + done + ULONG(same));
            return false;
        }
        done += n;
    }
    return true;
}

} // namespace

NTSTATUS firmware_open_file(PCUNICODE_STRING name, PHANDLE file)
{
    *file = nullptr;
    if (!firmware_file_name_valid(name)) {
        ModuleLog("firmware_open_file", "- leave - firmware file name refused, not a file name in the firmware folder: %wZ",
            name);
        return STATUS_OBJECT_NAME_INVALID;
    }
    const ULONG chars = kFolderChars + NameChars(name);
    auto* buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), DRIVER_POOL_TAG));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(buffer, FIRMWARE_FOLDER_PATH, kFolderChars * sizeof(WCHAR));
    RtlCopyMemory(buffer + kFolderChars, name->Buffer, (chars - kFolderChars) * sizeof(WCHAR));
    UNICODE_STRING path{static_cast<USHORT>(chars * sizeof(WCHAR)), static_cast<USHORT>(chars * sizeof(WCHAR)),
                        buffer};

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    const NTSTATUS status =
        ZwCreateFile(file, GENERIC_READ | SYNCHRONIZE, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                     FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    ExFreePoolWithTag(buffer, DRIVER_POOL_TAG);
    if (!NT_SUCCESS(status))
        *file = nullptr;
    return status;
}

NTSTATUS firmware_query_file_size(HANDLE file, PULONG size)
{
    *size = 0;
    FILE_STANDARD_INFORMATION info{};
    IO_STATUS_BLOCK iosb{};
    const NTSTATUS status = ZwQueryInformationFile(file, &iosb, &info, sizeof(info), FileStandardInformation);
    if (!NT_SUCCESS(status))
        return status;
    if (info.EndOfFile.QuadPart < 0 || info.EndOfFile.QuadPart > LONGLONG{0xFFFFFFFF})
        return STATUS_INVALID_PARAMETER;
    *size = static_cast<ULONG>(info.EndOfFile.QuadPart);
    return STATUS_SUCCESS;
}

NTSTATUS firmware_read_file(HANDLE file, PVOID buffer, ULONG length, PULONG bytesRead)
{
    *bytesRead = 0;
    auto* bytes = static_cast<PUCHAR>(buffer);
    while (*bytesRead < length) {
        IO_STATUS_BLOCK iosb{};
        const NTSTATUS status =
            ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, bytes + *bytesRead, length - *bytesRead, nullptr, nullptr);
        if (status == STATUS_END_OF_FILE)
            break;
        if (!NT_SUCCESS(status))
            return status;
        if (iosb.Information == 0 || iosb.Information > length - *bytesRead)
            break;
        *bytesRead += static_cast<ULONG>(iosb.Information);
    }
    return STATUS_SUCCESS;
}

void firmware_close_file(HANDLE file)
{
    if (file)
        ZwClose(file);
}

FIRMWARE_LOAD_RESULT firmware_load_file(PCUNICODE_STRING name, ULONG maximumSize, BOOLEAN padded,
                                        FIRMWARE_FILE* file, FIRMWARE_LOAD_DETAIL* detail)
{
    *detail = FIRMWARE_LOAD_DETAIL{STATUS_SUCCESS, 0};
    HANDLE handle = nullptr;
    NTSTATUS status = firmware_open_file(name, &handle);
    if (!NT_SUCCESS(status)) {
        detail->Status = status;
        return status == STATUS_OBJECT_NAME_INVALID && !firmware_file_name_valid(name) ? FIRMWARE_LOAD_NAME_REFUSED
                                                                                      : FIRMWARE_LOAD_OPEN_FAILED;
    }
    FIRMWARE_LOAD_RESULT result = FIRMWARE_LOAD_OK;
    ULONG size = 0;
    PUCHAR buffer = nullptr;
    ULONG bufferSize = 0;
    status = firmware_query_file_size(handle, &size);
    if (!NT_SUCCESS(status)) {
        detail->Status = status;
        result = FIRMWARE_LOAD_QUERY_FAILED;
    } else if (size == 0) {
        result = FIRMWARE_LOAD_EMPTY;
    } else if (size > maximumSize) {
        detail->Length = size;
        result = FIRMWARE_LOAD_TOO_LARGE;
    } else {
        bufferSize = padded ? maximumSize : size;
        buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bufferSize, DRIVER_POOL_TAG));
        if (!buffer) {
            result = FIRMWARE_LOAD_NO_MEMORY;
        } else {
            RtlZeroMemory(buffer, bufferSize);
            ULONG got = 0;
            status = firmware_read_file(handle, buffer, size, &got);
            if (!NT_SUCCESS(status) || got != size) {
                *detail = FIRMWARE_LOAD_DETAIL{status, got};
                result = FIRMWARE_LOAD_READ_FAILED;
            }
        }
    }
    firmware_close_file(handle);
    if (result != FIRMWARE_LOAD_OK) {
        if (buffer)
            ExFreePoolWithTag(buffer, DRIVER_POOL_TAG);
        return result;
    }
    *file = FIRMWARE_FILE{buffer, size, bufferSize};
    return FIRMWARE_LOAD_OK;
}

void firmware_free_file(FIRMWARE_FILE* file)
{
    if (file->Data)
        ExFreePoolWithTag(file->Data, DRIVER_POOL_TAG);
    *file = FIRMWARE_FILE{};
}

BOOLEAN hw_pci_read_sbn_record(HANDLE file, USHORT maximumLength, PUCHAR data, PUSHORT type, PULONG address,
                               PUSHORT length, PUSHORT checksum)
{
    const SBN_SOURCE source{ReadFromSource, file};
    SBN_RECORD_HEADER header{};
    SBN_READ_DETAIL detail{};
    const SBN_READ_RESULT result = sbn_read_record_from(&source, maximumLength, data, &header, checksum, &detail);
    switch (result) {
    case SBN_READ_OK:
        *type = header.Type;
        *address = header.Address;
        *length = header.Length;
        return TRUE;
    case SBN_READ_SHORT_HEADER:
        ModuleLog("hw_pci_read_sbn_record", "- could not read header information Status=0x%x Length=0x%x", detail.Status,
            detail.Length);
        break;
    case SBN_READ_INVALID_LENGTH:
        ModuleLog("hw_pci_read_sbn_record", "- invalid record length Length=0x%x", detail.Length);
        break;
    case SBN_READ_SHORT_DATA:
        ModuleLog("hw_pci_read_sbn_record", "- could not read data from sbn record Status=0x%x Length=0x%x", detail.Status,
            detail.Length);
        break;
    case SBN_READ_SHORT_CHECKSUM:
        ModuleLog("hw_pci_read_sbn_record", "- could not read checksum from sbn record Status=0x%x Length=0x%x",
            detail.Status, detail.Length);
        break;
    case SBN_READ_CHECKSUM_ERROR:
        ModuleLog("hw_pci_read_sbn_record", "- checksum error in sbn record");
        break;
    }
    return FALSE;
}

BOOLEAN sbn_load_memory(const SBN_MEMORY* board, const UCHAR* image, ULONG imageSize, ULONG windowOffset,
                        ULONG baseAddress)
{
    const UCHAR* cursor = image;
    ULONG remaining = imageSize;
    SBN_RECORD_HEADER header;
    const UCHAR* data = nullptr;
    USHORT checksum = 0;
    if (!sbn_read_header(&cursor, &remaining, &header, &data, &checksum)) {
        ModuleLog("sbn_load_memory", "- leave - no header record");
        return FALSE;
    }
    for (;;) {
        if (!sbn_read_record(&cursor, &remaining, &header, &data, &checksum)) {
            ModuleLog("sbn_load_memory", "- leave - bad record or no end record");
            return FALSE;
        }
        if (header.Type == SBN_TYPE_END)
            return TRUE;
        if (header.Type != SBN_TYPE_DATA)
            continue;
        // In 64 bits: neither the subtraction nor the sums may wrap.
        const LONGLONG offset = LONGLONG{header.Address} - baseAddress + windowOffset;
        if (offset < 0 || offset + header.Length > LONGLONG{board->Size}) {
            const ULONG address = header.Address;
            const ULONG length = header.Length;
            ModuleLog("sbn_load_memory", "- leave - record outside the board memory Address=0x%x Length=0x%x", address,
                length);
            return FALSE;
        }
        if (!PlaceRecord(board, static_cast<ULONG>(offset), data, header.Length))
            return FALSE;
    }
}

} // namespace DRIVER_MODULE_NAMESPACE
