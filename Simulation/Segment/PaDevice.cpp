#include "Simulation/Segment/PaDevice.h"

#include <algorithm>

namespace sim::segment {
namespace {

// Block object kinds.
constexpr uint8_t kPhysicalBlock = 1;
constexpr uint8_t kFunctionBlock = 2;
constexpr uint8_t kTransducerBlock = 3;
constexpr uint8_t kModeAuto = 0x08;
constexpr uint8_t kModeOutOfService = 0x80;
constexpr uint16_t kWriteLockingOff = 2457;

struct Block {
    uint8_t kind;
    uint8_t parentClass;
    uint8_t blockClass;
    uint8_t slot;
    uint8_t index;
    uint8_t parameters;
};

constexpr Block kPhysical{kPhysicalBlock, 1, 250, kPaPhysicalBlockSlot, kPaPhysicalBlockIndex,
                          kPaPhysicalBlockParameters};
constexpr Block kTransducer{kTransducerBlock, 1, 1, kPaTransducerBlockSlot, kPaTransducerBlockIndex,
                            kPaStandardParameters};
constexpr Block kFunction{kFunctionBlock, 1, 1, kPaFunctionBlockSlot, kPaFunctionBlockIndex,
                          kPaStandardParameters};

void PutU16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v & 0xFF));
}

Bytes U16(uint16_t v)
{
    Bytes b;
    PutU16(b, v);
    return b;
}

// A visible or octet string of fixed length: cut, then padded with blanks.
Bytes Text(const std::string& s, size_t length)
{
    Bytes b(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), length)));
    b.resize(length, ' ');
    return b;
}

Bytes BlockObject(const Block& block)
{
    Bytes b{0, block.kind, block.parentClass, block.blockClass, 0, 0, 0, 0};   // DD reference 0
    PutU16(b, 0);          // DD revision
    b.push_back(0x40);     // profile
    b.push_back(0x02);
    PutU16(b, 0x0302);     // profile revision
    b.push_back(0);        // execution time
    PutU16(b, block.parameters);
    PutU16(b, 0);          // address of view 1
    b.push_back(0);        // number of views
    return b;
}

void Add(std::vector<Dpv1Object>& objects, const Block& block, uint8_t relative, Bytes data, bool writable)
{
    objects.push_back({block.slot, static_cast<uint8_t>(block.index + relative), std::move(data), writable, true});
}

// Relative indices 0..7, which every block has.
void AddStandardParameters(std::vector<Dpv1Object>& objects, const Block& block, const PaDeviceInfo& info)
{
    Add(objects, block, 0, BlockObject(block), false);
    Add(objects, block, 1, U16(info.staticRevision), false);
    Add(objects, block, 2, Text(info.tag, 32), true);
    Add(objects, block, 3, U16(0), true);                                   // STRATEGY
    Add(objects, block, 4, {0}, true);                                      // ALERT_KEY
    Add(objects, block, 5, {kModeAuto}, true);                              // TARGET_MODE
    Add(objects, block, 6, {kModeAuto, kModeAuto | kModeOutOfService, kModeAuto}, false);   // MODE_BLK
    Add(objects, block, 7, Bytes(8, 0), false);                             // ALARM_SUM
}

void AddPhysicalBlockParameters(std::vector<Dpv1Object>& objects, const PaDeviceInfo& info)
{
    const Block& pb = kPhysical;
    Add(objects, pb, pb::kSoftwareRevision, Text(info.softwareRevision, 16), false);
    Add(objects, pb, pb::kHardwareRevision, Text(info.hardwareRevision, 16), false);
    Add(objects, pb, pb::kDeviceManId, U16(info.manufacturerId), false);
    Add(objects, pb, pb::kDeviceId, Text(info.deviceId, 16), false);
    Add(objects, pb, pb::kDeviceSerNum, Text(info.serialNumber, 16), false);
    Add(objects, pb, 13, Bytes(4, 0), false);        // DIAGNOSIS
    Add(objects, pb, 14, Bytes(6, 0), false);        // DIAGNOSIS_EXTENSION
    Add(objects, pb, 15, Bytes(4, 0), false);        // DIAGNOSIS_MASK
    Add(objects, pb, 16, Bytes(6, 0), false);        // DIAGNOSIS_MASK_EXTENSION
    Add(objects, pb, 17, Text("", 32), false);       // DEVICE_CERTIFICATION
    Add(objects, pb, 18, U16(kWriteLockingOff), true);
    Add(objects, pb, 19, U16(0), true);              // FACTORY_RESET
    Add(objects, pb, pb::kDescriptor, Text(info.descriptor, 32), true);
    Add(objects, pb, pb::kDeviceMessage, Text(info.message, 32), true);
    Add(objects, pb, 22, Text(info.installationDate, 16), true);
    Add(objects, pb, 23, {1}, true);                 // LOCAL_OP_ENA
    Add(objects, pb, 24, {1}, true);                 // IDENT_NUMBER_SELECTOR
    Add(objects, pb, 25, {0}, false);                // HW_WRITE_PROTECTION
}

// Header at index 0, then the 4-byte entries spread over indices 1..n:
// list entries for physical, transducer and function blocks and link
// objects, then one composite entry per block.
void AddDirectory(std::vector<Dpv1Object>& objects, const PaDeviceInfo& info)
{
    const Block* blocks[] = {&kPhysical, &kTransducer, &kFunction};
    constexpr uint16_t kListEntries = 4;
    constexpr uint16_t kEntries = kListEntries + 3;
    // At least two bytes an object, so the directory (indices 1..14 at most)
    // stays below the blocks that start at index 16.
    size_t chunk = info.directoryObjectSize == 0 ? kEntries * 4 : std::max<size_t>(info.directoryObjectSize, 2);
    auto objectOf = [chunk](uint16_t entry) { return static_cast<uint8_t>(1 + (entry - 1) * 4 / chunk); };

    Bytes entries;
    for (uint16_t i = 0; i < 3; ++i) {
        uint16_t first = static_cast<uint16_t>(kListEntries + 1 + i);
        entries.push_back(objectOf(first));
        entries.push_back(static_cast<uint8_t>(first));
        PutU16(entries, 1);
    }
    entries.insert(entries.end(), {0, 0, 0, 0});   // no link objects
    for (const Block* block : blocks) {
        entries.push_back(block->slot);
        entries.push_back(block->index);
        PutU16(entries, block->parameters);
    }

    uint8_t count = 0;
    for (size_t pos = 0; pos < entries.size(); pos += chunk) {
        size_t end = std::min(entries.size(), pos + chunk);
        objects.push_back({kPaDirectorySlot, ++count,
                           Bytes(entries.begin() + static_cast<std::ptrdiff_t>(pos),
                                 entries.begin() + static_cast<std::ptrdiff_t>(end)),
                           false, true});
    }
    Bytes header;
    PutU16(header, 0);             // directory id
    PutU16(header, 1);             // revision
    PutU16(header, count);         // directory objects
    PutU16(header, kEntries);
    PutU16(header, 1);             // first list entry
    PutU16(header, kListEntries);
    objects.push_back({kPaDirectorySlot, 0, header, false, true});
}

} // namespace

std::vector<Dpv1Object> BuildPaObjects(const PaDeviceInfo& info)
{
    std::vector<Dpv1Object> objects;
    AddDirectory(objects, info);
    AddStandardParameters(objects, kPhysical, info);
    AddPhysicalBlockParameters(objects, info);
    AddStandardParameters(objects, kTransducer, info);
    AddStandardParameters(objects, kFunction, info);
    return objects;
}

StationConfig MakePaDevice(uint8_t address, uint16_t ident, const PaDeviceInfo& info)
{
    StationConfig c;
    c.address = address;
    c.type = StationType::PaDevice;
    c.ident = ident;
    c.config = {0x94};   // 5 input bytes, consistent: a float value and its status
    c.inputs.assign(5, 0);
    c.dpv1 = true;
    c.objects = BuildPaObjects(info);
    return c;
}

} // namespace sim::segment
