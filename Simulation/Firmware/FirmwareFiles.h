// Firmware files for tests, made on the spot (never copied from anywhere):
// a writer for the record container the drivers read ("Structured Binary
// Format"), the CRC-16 a PRO bootblock checks its flash with, and builders
// for the files of each board family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::firmware {

using Bytes = std::vector<uint8_t>;

// ---- Container records ----
inline constexpr uint16_t kRecordData = 0;
inline constexpr uint16_t kRecordEnd = 1;
inline constexpr uint16_t kRecordStart = 3;
inline constexpr uint16_t kRecordHeader = 0xFFFF;

inline constexpr std::string_view kHeaderGmbh = "Structured Binary Format, Corvane GmbH";
inline constexpr std::string_view kHeaderGmbhLittleEndian = "Structured Binary Format, Corvane GmbH, little endian";
inline constexpr std::string_view kHeaderAgLittleEndian = "Structured Binary Format, Corvane AG, little endian";

// Data bytes per record the classic bootblock takes.
inline constexpr size_t kClassicRecordSize = 1760;

struct Record {
    uint16_t type = kRecordData;
    uint32_t address = 0;
    Bytes data;
    std::optional<uint16_t> sum;             // a sum other than the right one
    std::optional<uint16_t> declaredLength;  // a length field other than data.size()

    Record& WithSum(uint16_t value) { sum = value; return *this; }
    Record& WithDeclaredLength(uint16_t value) { declaredLength = value; return *this; }
};

Record MakeRecord(uint16_t type, uint32_t address = 0, Bytes data = {});

// The right sum of a record: its 8 header bytes (as written) and its data, modulo 65536.
uint16_t RecordSum(const Record& record);

// Builds a container record by record: u16 type, u32 address, u16 length,
// data, u16 sum, little-endian.
class SbnWriter {
public:
    // The header record; with withZero the text's terminating zero is part of the data.
    SbnWriter& Header(std::string_view text = kHeaderGmbh, bool withZero = true);
    SbnWriter& Data(uint32_t address, std::span<const uint8_t> bytes);
    // Data records of at most recordSize bytes each, at consecutive addresses.
    SbnWriter& DataSplit(uint32_t address, std::span<const uint8_t> bytes, size_t recordSize = kClassicRecordSize);
    SbnWriter& Start(uint32_t address);
    SbnWriter& End(uint32_t address = 0);
    SbnWriter& Add(Record record);

    const std::vector<Record>& Records() const { return records_; }
    // The file; the byte offset at which each record begins.
    Bytes Build() const;
    std::vector<size_t> RecordOffsets() const;

private:
    std::vector<Record> records_;
};

Bytes EncodeRecord(const Record& record);

// ---- CRC-16/XMODEM (polynomial 0x1021, initial 0, MSB first), bit by bit ----
inline constexpr size_t kFlashImageSize = 0x38000;
inline constexpr size_t kCrcWindowBegin = 0x7000;   // left out by the partial form
inline constexpr size_t kCrcWindowEnd = 0x8000;

uint16_t Crc16(std::span<const uint8_t> bytes, bool skipWindow = false);

struct FlashChecksums {
    uint16_t full;
    uint16_t partial;
};
// The two checksums of a flash image: the bytes zero-padded to 0x38000 (longer input is cut there).
FlashChecksums FlashImageChecksums(std::span<const uint8_t> image);

// ---- Builders ----
// Filler bytes that differ from position to position, the same for a seed.
Bytes Pattern(size_t size, uint32_t seed);

// A classic firmware file: header, the code as data records of at most
// recordSize bytes from loadAddress, beginning with the version text and its
// zero (found by the host's marker search), then a start record and the end
// record.
struct ClassicFirmware {
    std::string versionText = "PROFIBUS FIRMWARE V5.20 DP/FMS";
    uint32_t loadAddress = 0x00100000;
    size_t codeSize = 4096;              // including the version text
    uint32_t startAddress = 0x00100000;
    bool startRecord = true;
    std::string headerText = std::string(kHeaderGmbh);
    size_t recordSize = kClassicRecordSize;
    uint32_t seed = 1;
};
Bytes BuildClassicFirmware(const ClassicFirmware& spec);
// The code bytes BuildClassicFirmware places at loadAddress.
Bytes ClassicFirmwareCode(const ClassicFirmware& spec);

// An image loaded straight into board memory (boot or update loader):
// header, the bytes as data records from baseAddress, the end record.
Bytes BuildMemoryImage(uint32_t baseAddress, std::span<const uint8_t> bytes, size_t recordSize = kClassicRecordSize);

// A PRO flash image of `size` bytes: pattern bytes with the 128-byte version
// block (the text, zero-filled) at offset 512.
inline constexpr size_t kVersionBlockOffset = 512;
inline constexpr size_t kVersionBlockSize = 128;
Bytes BuildProFlashImage(std::string_view versionText, size_t size = 0x20000, uint32_t seed = 7);
// The 128-byte version block a PRO board shows for that text.
Bytes VersionBlock(std::string_view versionText);

// A version file: the text and CR LF.
Bytes BuildVersionFile(std::string_view versionText);

// USB adapter images, `size` bytes of pattern with the version placed as the
// simulated adapter reads it. Classic: the big-endian u32 at 12 is the size
// less 20, the 128-byte version block at 16. PRO: the u32 text length at 4
// (little-endian), the text at 8.
Bytes BuildClassicUsbImage(std::string_view versionText, size_t size = 0x3000, uint32_t seed = 11);
Bytes BuildProUsbImage(std::string_view versionText, size_t size = 0x3000, uint32_t seed = 13);

// Writes the file into the firmware folder of the current system root and
// returns its path.
std::filesystem::path WriteFirmwareFile(std::string_view name, std::span<const uint8_t> bytes);

} // namespace sim::firmware
