#include "Drivers/Ristel/FirmwareContainer.h"

#include <array>
#include <cstring>

namespace DRIVER_MODULE_NAMESPACE {
namespace {

constexpr USHORT kCrcPolynomial = 0x1021;

constexpr std::array<USHORT, 256> MakeCrcTable()
{
    std::array<USHORT, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        USHORT crc = static_cast<USHORT>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<USHORT>((crc & 0x8000) ? (crc << 1) ^ kCrcPolynomial : crc << 1);
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<USHORT, 256> kCrcTable = MakeCrcTable();

USHORT CrcUpdate(USHORT crc, const UCHAR* bytes, ULONG length)
{
    for (ULONG i = 0; i < length; ++i)
        crc = static_cast<USHORT>((crc << 8) ^ kCrcTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
    return crc;
}

USHORT ByteSum(const UCHAR* bytes, ULONG length)
{
    ULONG sum = 0;
    for (ULONG i = 0; i < length; ++i)
        sum += bytes[i];
    return static_cast<USHORT>(sum);
}

USHORT LoadU16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

// The three header texts of the V6 reader, each with its terminating zero.
constexpr const char* kV6HeaderTexts[] = {
    "Structured Binary Format, Corvane GmbH",
    "Structured Binary Format, Corvane GmbH, little endian",
    "Structured Binary Format, Corvane AG, little endian",
};

// Fills exactly `length` bytes from the source; a short or failed read
// leaves its status and the bytes it got in `detail`.
bool ReadExactly(const SBN_SOURCE* source, PUCHAR buffer, ULONG length, SBN_READ_DETAIL* detail)
{
    ULONG total = 0;
    NTSTATUS status = STATUS_SUCCESS;
    while (total < length) {
        ULONG got = 0;
        status = source->Read(source->Context, buffer + total, length - total, &got);
        if (!NT_SUCCESS(status) || got == 0 || got > length - total)
            break;
        total += got;
    }
    detail->Status = status;
    detail->Length = total;
    return total == length;
}

} // namespace

USHORT firmware_crc16(const void* data, ULONG length, BOOLEAN skipWindow)
{
    const auto* bytes = static_cast<const UCHAR*>(data);
    if (!skipWindow || length <= FIRMWARE_CRC_WINDOW_BEGIN)
        return CrcUpdate(0, bytes, length);
    USHORT crc = CrcUpdate(0, bytes, FIRMWARE_CRC_WINDOW_BEGIN);
    if (length > FIRMWARE_CRC_WINDOW_END)
        crc = CrcUpdate(crc, bytes + FIRMWARE_CRC_WINDOW_END, length - FIRMWARE_CRC_WINDOW_END);
    return crc;
}

USHORT sbn_record_sum(const SBN_RECORD_HEADER* header, const UCHAR* data)
{
    return static_cast<USHORT>(ByteSum(reinterpret_cast<const UCHAR*>(header), sizeof(*header)) +
                               ByteSum(data, header->Length));
}

BOOLEAN sbn_read_record(const UCHAR** cursor, PULONG remaining, SBN_RECORD_HEADER* header, const UCHAR** data,
                        PUSHORT checksum)
{
    if (*remaining < sizeof(SBN_RECORD_HEADER))
        return FALSE;
    SBN_RECORD_HEADER h;
    std::memcpy(&h, *cursor, sizeof(h));
    if (h.Length > SBN_MAX_RECORD_LENGTH_V5)
        return FALSE;
    const ULONG after = *remaining - sizeof(SBN_RECORD_HEADER);
    if (after < ULONG{h.Length} + SBN_CHECKSUM_SIZE)
        return FALSE;
    const UCHAR* recordData = *cursor + sizeof(SBN_RECORD_HEADER);
    const USHORT stored = LoadU16(recordData + h.Length);
    if (checksum) {
        if (stored != sbn_record_sum(&h, recordData))
            return FALSE;
        *checksum = stored;
    }
    *header = h;
    *data = recordData;
    *cursor = recordData + h.Length + SBN_CHECKSUM_SIZE;
    *remaining = after - h.Length - SBN_CHECKSUM_SIZE;
    return TRUE;
}

BOOLEAN sbn_read_header(const UCHAR** cursor, PULONG remaining, SBN_RECORD_HEADER* header, const UCHAR** data,
                        PUSHORT checksum)
{
    const UCHAR* c = *cursor;
    ULONG r = *remaining;
    SBN_RECORD_HEADER h;
    const UCHAR* d = nullptr;
    USHORT sum = 0;
    if (!sbn_read_record(&c, &r, &h, &d, &sum))
        return FALSE;
    if (h.Type != SBN_TYPE_HEADER || h.Length < SBN_HEADER_PREFIX_LENGTH ||
        std::memcmp(d, SBN_HEADER_PREFIX, SBN_HEADER_PREFIX_LENGTH) != 0)
        return FALSE;
    *cursor = c;
    *remaining = r;
    *header = h;
    *data = d;
    if (checksum)
        *checksum = sum;
    return TRUE;
}

BOOLEAN hw_pci_check_sbn_header(const SBN_RECORD_HEADER* header, const UCHAR* data)
{
    if (header->Type != SBN_TYPE_HEADER)
        return FALSE;
    for (const char* text : kV6HeaderTexts) {
        const ULONG withZero = static_cast<ULONG>(std::strlen(text)) + 1;
        if (header->Length >= withZero && std::memcmp(data, text, withZero) == 0)
            return TRUE;
    }
    return FALSE;
}

SBN_READ_RESULT sbn_read_record_from(const SBN_SOURCE* source, USHORT maximumLength, PUCHAR data,
                                     SBN_RECORD_HEADER* header, PUSHORT checksum, SBN_READ_DETAIL* detail)
{
    *detail = SBN_READ_DETAIL{STATUS_SUCCESS, 0};
    if (!ReadExactly(source, reinterpret_cast<PUCHAR>(header), sizeof(*header), detail))
        return SBN_READ_SHORT_HEADER;
    if (header->Length > maximumLength) {
        *detail = SBN_READ_DETAIL{STATUS_SUCCESS, header->Length};
        return SBN_READ_INVALID_LENGTH;
    }
    if (!ReadExactly(source, data, header->Length, detail))
        return SBN_READ_SHORT_DATA;
    UCHAR stored[SBN_CHECKSUM_SIZE];
    if (!ReadExactly(source, stored, sizeof(stored), detail))
        return SBN_READ_SHORT_CHECKSUM;
    *checksum = LoadU16(stored);
    if (*checksum != sbn_record_sum(header, data))
        return SBN_READ_CHECKSUM_ERROR;
    return SBN_READ_OK;
}

BOOLEAN firmware_file_name_valid(PCUNICODE_STRING name)
{
    if (!name || !name->Buffer)
        return FALSE;
    ULONG chars = name->Length / sizeof(WCHAR);
    while (chars > 0 && name->Buffer[chars - 1] == u'\0')
        --chars;
    if (chars == 0 || chars > FIRMWARE_FILE_NAME_MAX_CHARS)
        return FALSE;
    for (ULONG i = 0; i < chars; ++i) {
        const WCHAR c = name->Buffer[i];
        if (c == u'\\' || c == u'/' || c == u':' || c == u'\0')
            return FALSE;
        if (c == u'.' && i + 1 < chars && name->Buffer[i + 1] == u'.')
            return FALSE;
    }
    return TRUE;
}

} // namespace DRIVER_MODULE_NAMESPACE
