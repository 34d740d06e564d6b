// A standard PA field device: a DPV1 slave whose device-management directory
// (slot 1, index 0 and on) lists one physical, one transducer and one function
// block, with the physical block's identification parameters filled in.
// All 16-bit values big-endian, strings blank-padded.
#pragma once

#include "Simulation/Segment/SegmentTypes.h"

#include <string>

namespace sim::segment {

inline constexpr uint16_t kPaProfileIdent = 0x9700;
inline constexpr uint8_t kPaDirectorySlot = 1;
// Where the builder puts its blocks (slot, start index, parameter count).
inline constexpr uint8_t kPaPhysicalBlockSlot = 0;
inline constexpr uint8_t kPaPhysicalBlockIndex = 16;
inline constexpr uint8_t kPaPhysicalBlockParameters = 26;
inline constexpr uint8_t kPaFunctionBlockSlot = 1;
inline constexpr uint8_t kPaFunctionBlockIndex = 16;
inline constexpr uint8_t kPaTransducerBlockSlot = 1;
inline constexpr uint8_t kPaTransducerBlockIndex = 32;
inline constexpr uint8_t kPaStandardParameters = 8;

// Relative indices of the physical block's parameters.
namespace pb {
inline constexpr uint8_t kBlockObject = 0;
inline constexpr uint8_t kStRev = 1;
inline constexpr uint8_t kTagDesc = 2;
inline constexpr uint8_t kSoftwareRevision = 8;
inline constexpr uint8_t kHardwareRevision = 9;
inline constexpr uint8_t kDeviceManId = 10;
inline constexpr uint8_t kDeviceId = 11;
inline constexpr uint8_t kDeviceSerNum = 12;
inline constexpr uint8_t kDescriptor = 20;
inline constexpr uint8_t kDeviceMessage = 21;
} // namespace pb

struct PaDeviceInfo {
    uint16_t manufacturerId = 279;
    std::string deviceId = "PA DEVICE";
    std::string serialNumber = "0000000001";
    std::string softwareRevision = "1.00";
    std::string hardwareRevision = "1.00";
    std::string tag;
    std::string descriptor;
    std::string message;
    std::string installationDate;
    uint16_t staticRevision = 1;
    // Bytes per directory object (at least 2); 0 puts the whole directory in
    // object 1. Small values split entries across objects, as some devices do.
    size_t directoryObjectSize = 0;
};

// The directory and block objects of a standard PA device.
std::vector<Dpv1Object> BuildPaObjects(const PaDeviceInfo& info);

// A PA device: DPV1 on, one 5-byte input (value and status), the objects above.
StationConfig MakePaDevice(uint8_t address, uint16_t ident = kPaProfileIdent, const PaDeviceInfo& info = {});

} // namespace sim::segment
