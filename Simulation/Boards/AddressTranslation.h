// How the classic firmware writes the addresses of its DPRAM areas into the
// header: in the controller's own address form, for the translation mode and
// address base it reports. The host's reading is dpram::TranslateAddress.
#pragma once

#include "Drivers/HardwareDriver/DpramLayout.h"

#include <cstdint>

namespace sim::boards {

// The controller address for DPRAM offset `offset`. The folding modes reach
// only offsets below 0x10000; the firmware keeps its areas there.
constexpr uint32_t EncodeAddress(uint8_t mode, uint32_t base, uint32_t offset)
{
    switch (mode) {
    case 0:
    case 1: return dpram::ByteSwap(offset + dpram::ByteSwap(base));
    case 2:
    case 3: return dpram::ByteSwap(offset);
    case 8:
    case 9:
    case 12: return offset + base;
    default: return offset;
    }
}

static_assert(dpram::TranslateAddress(EncodeAddress(0, 0x00800000, 0x0C20), 0x00800000, 0) == 0x0C20);

} // namespace sim::boards
