// Arbitrary bytes as a firmware file: both readers walk it to its end.
#include "Drivers/Ristel/FirmwareContainer.h"
#include "Platform/Testing/FuzzTarget.h"
#include "Simulation/Firmware/FirmwareFiles.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace ristel;

// Read position over the fuzz input, passed as the opaque context of the SBN_SOURCE; `at` never
// passes `size` because Read copies at most `size - at` bytes.
struct Cursor {
    const uint8_t* data;
    size_t size;
    size_t at;
};

NTSTATUS Read(PVOID context, PVOID buffer, ULONG length, PULONG bytesRead)
{
    auto* c = static_cast<Cursor*>(context);
    // Odd-sized pieces, as a file system may hand them out.
    const size_t n = std::min({size_t(length), c->size - c->at, size_t(1) + c->at % 7});
    std::memcpy(buffer, c->data + c->at, n);
    c->at += n;
    *bytesRead = ULONG(n);
    return n ? STATUS_SUCCESS : STATUS_END_OF_FILE;
}

void WalkInMemory(const uint8_t* data, size_t size)
{
    const UCHAR* cursor = data;
    ULONG remaining = ULONG(size);
    SBN_RECORD_HEADER h;
    const UCHAR* record = nullptr;
    USHORT sum = 0;
    volatile ULONG total = 0;
    // If no header is accepted, cursor and remaining are set back so the record walk starts at the
    // input's first byte.
    if (!sbn_read_header(&cursor, &remaining, &h, &record, &sum)) {
        cursor = data;
        remaining = ULONG(size);
    }
    // Odd-sized inputs pass the running sum and even-sized ones pass null, so the fuzzer drives
    // both forms of the call.
    while (sbn_read_record(&cursor, &remaining, &h, &record, (size & 1) ? &sum : nullptr)) {
        // Every byte of each record is added into a volatile total, which keeps the reads of
        // record[0..Length) from being dropped.
        for (USHORT i = 0; i < h.Length; ++i)
            total = total + record[i];
    }
}

void WalkFromSource(const uint8_t* data, size_t size)
{
    Cursor c{data, size, 0};
    const SBN_SOURCE source{Read, &c};
    // The buffer has the same capacity that is passed as the record limit, so any record accepted
    // up to that limit fits in it.
    std::vector<UCHAR> buffer(SBN_MAX_RECORD_LENGTH_V6);
    SBN_RECORD_HEADER h;
    USHORT sum = 0;
    SBN_READ_DETAIL detail;
    // The walk stops at the first result other than SBN_READ_OK; each accepted record's header is
    // checked against the bytes read into the buffer.
    while (sbn_read_record_from(&source, SBN_MAX_RECORD_LENGTH_V6, buffer.data(), &h, &sum, &detail) == SBN_READ_OK)
        hw_pci_check_sbn_header(&h, buffer.data());
}

} // namespace

// Small files of each kind the firmware tests write.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    namespace fw = sim::firmware;
    fw::ClassicFirmware classic;
    classic.codeSize = 600;
    classic.recordSize = 200;
    fw::ClassicFirmware agHeader = classic;
    // The little-endian seed is the classic file with only its header text replaced.
    agHeader.headerText = std::string(fw::kHeaderAgLittleEndian);
    return {
        {"classic-firmware", fw::BuildClassicFirmware(classic)},
        {"classic-little-endian", fw::BuildClassicFirmware(agHeader)},
        {"memory-image", fw::BuildMemoryImage(0x1000, fw::Pattern(300, 1), 128)},
        {"bad-sum", fw::SbnWriter().Header().Add(fw::MakeRecord(fw::kRecordData, 0x10, {1, 2, 3}).WithSum(7)).End().Build()},
        {"long-length", fw::SbnWriter().Header().Add(fw::MakeRecord(fw::kRecordData, 0, {1}).WithDeclaredLength(900)).Build()},
        {"pro-version-block", fw::VersionBlock("PROFIBUS PRO FIRMWARE DP/FDL V2.10")},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    WalkInMemory(data, size);
    WalkFromSource(data, size);
    // Bit 1 of the size picks the flag, so both settings of the CRC are reached.
    firmware_crc16(data, ULONG(size), size & 2 ? TRUE : FALSE);
    return 0;
}
