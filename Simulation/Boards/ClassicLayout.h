// Where the classic firmware keeps its areas in the DPRAM. The interface
// numbers both sides rely on (header, handshake words, control bits,
// bootblock area, ready pattern) are the driver's shared layout,
// Drivers/HardwareDriver/DpramLayout.h; these are the firmware's own choice.
#pragma once

#include "Drivers/HardwareDriver/DpramLayout.h"

#include <cstddef>

namespace sim::boards {

// Above the classic download command block (256..2035), below the PC Card
// control bytes and below 0x10000 so that every translation mode reaches them.
namespace classic {
inline constexpr size_t kRequestHeader = 0x0800;
inline constexpr size_t kRequestData = 0x0810;
inline constexpr size_t kConfirmationHeader = 0x0C20;
inline constexpr size_t kConfirmationData = 0x0C30;
inline constexpr size_t kAreaSize = 0x0400;      // each data area
inline constexpr size_t kDescriptorTable = 0x1040;
inline constexpr size_t kDescriptorSize = 10;
inline constexpr size_t kObjectArea = 0x1100;

// The data objects, one after the other from kObjectArea; everything ends
// below the PC Card's handshake words (0x3DF4), the smallest usable DPRAM.
inline constexpr size_t kBoardInfo = 0x1100;          // 241, text
inline constexpr size_t kBoardInfoSize = 128;
inline constexpr size_t kSerialNumber = 0x1180;       // 242, u32
inline constexpr size_t kExceptionInfo = 0x1188;      // 240, u32 + u16
inline constexpr size_t kIoConfig = 0x1190;           // 130, 4 x u16
inline constexpr size_t kSlaveFlags = 0x11A0;         // 129, 127 bytes
inline constexpr size_t kDpsInput = 0x1220;           // 144, u8 length, u8 state, 244 bytes
inline constexpr size_t kDpsOutput = 0x1318;          // 145, u8 length, u8 flags, 244 bytes
inline constexpr size_t kDpsSlotSize = 2 + 244;
inline constexpr size_t kDpsBufferTable = 0x1410;     // 146, u16 active ring, two 12-byte rings at 4 and 16
inline constexpr size_t kDpsBufferTableSize = 28;
inline constexpr size_t kProcessImage = 0x1440;       // 128, inputs then outputs
inline constexpr size_t kImageInputs = 0;             // within 128
inline constexpr size_t kImageOutputs = 1024;
inline constexpr size_t kImageAreaSize = 1024;        // each of inputs and outputs
inline constexpr size_t kProcessImageSize = 2 * kImageAreaSize;
inline constexpr size_t kDpsRings = 0x1C40;           // ring entries, ring 0 then ring 1
inline constexpr size_t kRingEntrySize = 250;         // u8 length, u8 flags, 248 bytes
inline constexpr size_t kRingEntries = 16;            // per ring
inline constexpr size_t kObjectAreaEnd = kDpsRings + 2 * kRingEntries * kRingEntrySize;
static_assert(kDescriptorTable + 10 * kDescriptorSize <= kObjectArea);
static_assert(kProcessImage + kProcessImageSize <= kDpsRings);
static_assert(kObjectAreaEnd <= 0x3DF4);
} // namespace classic

// The PRO bootblock's version text runs up to the firmware version block.
inline constexpr size_t kBootblockTextSize = dpram::BB_FIRMWARE_TEXT - dpram::BB_VERSION_TEXT;

} // namespace sim::boards
