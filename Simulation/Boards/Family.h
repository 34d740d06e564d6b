// The DPRAM board families: what is the same for every board of a family
// (type code, windows, handshake words, interrupt mode, PnP interface).
#pragma once

#include "Platform/Base/Guid.h"
#include "Platform/Base/WinTypes.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace sim::boards {

enum class Family { PcCard, Pci, ProPci, ProPc104, ProPcie };

struct FamilyTraits {
    Family family;
    ULONG typeCode;              // TYPE_*
    std::string_view name;       // in machine descriptions
    size_t dpramWindow;          // bytes of one channel's DPRAM
    size_t usable;               // usable DPRAM; the handshake words lie below it
    size_t c2h;                  // controller-to-host word
    size_t hostAck;              // host acknowledge counter
    size_t command;              // host-to-controller command word
    size_t hostCounter;          // host-to-controller counter
    size_t registerWindow;       // configuration registers (0: none)
    unsigned maxChannels;
    bool pro;                    // PRO bootblock (serial, device id, flash mode)
    ULONG interruptMode;         // PNP_INTERRUPT_*
    bool shareable;
    const GUID* interfaceGuid;   // the PnP interface class Sulmek publishes
};

const FamilyTraits& Traits(Family family);
std::optional<Family> FamilyFromName(std::string_view name);
std::optional<Family> FamilyFromType(ULONG typeCode);

} // namespace sim::boards
