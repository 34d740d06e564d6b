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
} // namespace classic

// The PRO bootblock's version text runs up to the firmware version block.
inline constexpr size_t kBootblockTextSize = dpram::BB_FIRMWARE_TEXT - dpram::BB_VERSION_TEXT;

} // namespace sim::boards
