/*
 * Builds synthetic firmware files for tests. SbnWriter collects records and encodes each as a
 * little-endian header of type, address and data length, then the data, then a 16-bit sum.
 * Optional overrides let a record carry a declared length or sum that differs from its real one.
 * The Build helpers combine records into classic firmware and memory images, while the flash and
 * USB builders place a version text into seeded pseudo-random bytes at fixed offsets. Crc16 gives
 * the flash checksums, and WriteFirmwareFile stores any result in the platform's firmware folder.
 */
#include "Simulation/Firmware/FirmwareFiles.h"

#include "Platform/Base/SystemRoot.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace sim::firmware {
namespace {

// Little-endian: 0x1234 is written as 0x34 then 0x12.
void PutU16(Bytes& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes HeaderBytes(const Record& r)
{
    Bytes h;
    PutU16(h, r.type);
    PutU32(h, r.address);
    // A declaredLength overrides the real size in the length field only; all data bytes are still
    // written.
    PutU16(h, r.declaredLength.value_or(static_cast<uint16_t>(r.data.size())));
    return h;
}

// Adds in 32 bits and keeps the low 16. The start argument chains a second span onto the first:
// header 01 00 00 00 00 00 02 00 followed by data 10 20 sums to 0x33.
uint16_t Sum(std::span<const uint8_t> bytes, uint32_t start = 0)
{
    for (uint8_t b : bytes)
        start += b;
    return static_cast<uint16_t>(start);
}

// Takes one byte most significant bit first: the byte goes into the top 8 bits, and each of eight
// left shifts XORs in 0x1021 when the bit shifted out was set.
uint16_t CrcStep(uint16_t crc, uint8_t byte)
{
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
        crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    return crc;
}

} // namespace

Record MakeRecord(uint16_t type, uint32_t address, Bytes data)
{
    Record r;
    r.type = type;
    r.address = address;
    r.data = std::move(data);
    return r;
}

uint16_t RecordSum(const Record& record)
{
    // The sum covers the encoded header, with any declared length, and the data, but not the sum
    // field itself.
    return Sum(record.data, Sum(HeaderBytes(record)));
}

Bytes EncodeRecord(const Record& record)
{
    Bytes out = HeaderBytes(record);
    out.insert(out.end(), record.data.begin(), record.data.end());
    // An explicit sum is written as it stands, so a record can carry a wrong checksum.
    PutU16(out, record.sum.value_or(RecordSum(record)));
    return out;
}

SbnWriter& SbnWriter::Header(std::string_view text, bool withZero)
{
    Bytes data(text.begin(), text.end());
    if (withZero)
        data.push_back(0);
    return Add(MakeRecord(kRecordHeader, 0, std::move(data)));
}

SbnWriter& SbnWriter::Data(uint32_t address, std::span<const uint8_t> bytes)
{
    return Add(MakeRecord(kRecordData, address, Bytes(bytes.begin(), bytes.end())));
}

// Example: 10 bytes with record size 4 at 0x100 give records at 0x100, 0x104 and 0x108 holding 4,
// 4 and 2 bytes. Empty input adds nothing, and a size of 0 is refused because the loop would never
// advance.
SbnWriter& SbnWriter::DataSplit(uint32_t address, std::span<const uint8_t> bytes, size_t recordSize)
{
    if (recordSize == 0)
        throw std::invalid_argument("record size 0");
    for (size_t at = 0; at < bytes.size(); at += recordSize)
        Data(address + static_cast<uint32_t>(at), bytes.subspan(at, std::min(recordSize, bytes.size() - at)));
    return *this;
}

SbnWriter& SbnWriter::Start(uint32_t address) { return Add(MakeRecord(kRecordStart, address)); }

SbnWriter& SbnWriter::End(uint32_t address) { return Add(MakeRecord(kRecordEnd, address)); }

SbnWriter& SbnWriter::Add(Record record)
{
    // The length field has 16 bits, so 65536 data bytes could not be described.
    if (record.data.size() > 0xFFFF)
        throw std::invalid_argument("record data longer than its 16-bit length field");
    records_.push_back(std::move(record));
    return *this;
}

Bytes SbnWriter::Build() const
{
    Bytes out;
    for (const Record& r : records_) {
        Bytes e = EncodeRecord(r);
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

std::vector<size_t> SbnWriter::RecordOffsets() const
{
    std::vector<size_t> offsets;
    size_t at = 0;
    for (const Record& r : records_) {
        offsets.push_back(at);
        // Each encoded record is 8 header bytes, its data and 2 sum bytes; declaredLength does not
        // change this, because the real data is always written.
        at += 8 + r.data.size() + 2;
    }
    return offsets;
}

uint16_t Crc16(std::span<const uint8_t> bytes, bool skipWindow)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Bytes inside [kCrcWindowBegin, kCrcWindowEnd) are skipped entirely, so their contents
        // have no effect on the result.
        if (skipWindow && i >= kCrcWindowBegin && i < kCrcWindowEnd)
            continue;
        crc = CrcStep(crc, bytes[i]);
    }
    return crc;
}

FlashChecksums FlashImageChecksums(std::span<const uint8_t> image)
{
    // Shorter images are zero-padded and longer ones truncated to kFlashImageSize before both CRCs
    // are taken.
    Bytes flash(kFlashImageSize, 0);
    std::copy_n(image.begin(), std::min(image.size(), kFlashImageSize), flash.begin());
    return {Crc16(flash, false), Crc16(flash, true)};
}

Bytes Pattern(size_t size, uint32_t seed)
{
    Bytes out(size);
    // The seed is mixed once into the starting state. Each byte is the top 8 bits of a 32-bit
    // state after a multiply-add, so the same seed and size always give the same bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

Bytes ClassicFirmwareCode(const ClassicFirmware& spec)
{
    Bytes code(spec.versionText.begin(), spec.versionText.end());
    code.push_back(0);
    // A version text longer than codeSize is not cut. Example: "V1" with codeSize 8 gives 'V',
    // '1', 0 and five pattern bytes.
    if (code.size() < spec.codeSize) {
        Bytes filler = Pattern(spec.codeSize - code.size(), spec.seed);
        code.insert(code.end(), filler.begin(), filler.end());
    }
    return code;
}

Bytes BuildClassicFirmware(const ClassicFirmware& spec)
{
    SbnWriter w;
    w.Header(spec.headerText).DataSplit(spec.loadAddress, ClassicFirmwareCode(spec), spec.recordSize);
    if (spec.startRecord)
        w.Start(spec.startAddress);
    return w.End().Build();
}

Bytes BuildMemoryImage(uint32_t baseAddress, std::span<const uint8_t> bytes, size_t recordSize)
{
    return SbnWriter().Header().DataSplit(baseAddress, bytes, recordSize).End().Build();
}

Bytes VersionBlock(std::string_view versionText)
{
    Bytes block(kVersionBlockSize, 0);
    // The rest of the block is zero-filled; a text of kVersionBlockSize or more bytes has no
    // terminating zero.
    std::copy_n(versionText.begin(), std::min(versionText.size(), kVersionBlockSize), block.begin());
    return block;
}

Bytes BuildProFlashImage(std::string_view versionText, size_t size, uint32_t seed)
{
    Bytes image = Pattern(size, seed);
    Bytes block = VersionBlock(versionText);
    // The block is clipped at the image end; an image no longer than the offset stays pure
    // pattern.
    for (size_t i = 0; i < kVersionBlockSize && kVersionBlockOffset + i < size; ++i)
        image[kVersionBlockOffset + i] = block[i];
    return image;
}

Bytes BuildVersionFile(std::string_view versionText)
{
    Bytes out(versionText.begin(), versionText.end());
    out.push_back('\r');
    out.push_back('\n');
    return out;
}

Bytes BuildClassicUsbImage(std::string_view versionText, size_t size, uint32_t seed)
{
    // The minimum size makes room for the version block at offset 16. Bytes 12 to 15 hold the size
    // minus 20, big-endian, so size 100 gives 00 00 00 50.
    Bytes out = Pattern(std::max<size_t>(size, 16 + kVersionBlockSize), seed);
    const auto length = static_cast<uint32_t>(out.size() - 20);
    for (int i = 0; i < 4; ++i)
        out[12 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    const Bytes block = VersionBlock(versionText);
    std::copy(block.begin(), block.end(), out.begin() + 16);
    return out;
}

Bytes BuildProUsbImage(std::string_view versionText, size_t size, uint32_t seed)
{
    Bytes out = Pattern(std::max<size_t>(size, 8 + versionText.size()), seed);
    const auto length = static_cast<uint32_t>(versionText.size());
    // Bytes 4 to 7 hold the text length little-endian, and the text follows at 8 with no
    // terminator: "1.2" gives 03 00 00 00.
    for (int i = 0; i < 4; ++i)
        out[4 + i] = static_cast<uint8_t>(length >> (8 * i));
    std::copy(versionText.begin(), versionText.end(), out.begin() + 8);
    return out;
}

std::filesystem::path WriteFirmwareFile(std::string_view name, std::span<const uint8_t> bytes)
{
    const std::filesystem::path path = plat::FirmwareFolder() / std::string(name);
    // Truncates any existing file. The stream check after writing also catches a failed open and
    // throws.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write firmware file " + path.string());
    return path;
}

} // namespace sim::firmware
