#include "Simulation/Boards/Family.h"

#include "Drivers/HardwareDriver/DpramLayout.h"
#include "Include/BoardRegistry.h"
#include "Include/OutsideDrivers.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace sim::boards {

namespace {

constexpr FamilyTraits Make(Family family, ULONG type, std::string_view name, const dpram::FamilyLayout& layout,
                            unsigned maxChannels, bool pro, ULONG interruptMode, bool shareable, const GUID* guid)
{
    return {family, type, name, layout.windowSize, layout.usableSize, layout.c2hOffset, layout.hostAckOffset,
            layout.cmdOffset, layout.h2cOffset, layout.cfgWindowSize, maxChannels, pro, interruptMode, shareable, guid};
}

const std::array<FamilyTraits, 5> kFamilies = {{
    Make(Family::PcCard, TYPE_KOLMACARD_2, "pccard", dpram::kPcCard, 1, false, PNP_INTERRUPT_LATCHED, false,
         &INTERFACE_KOLMA_CARD2),
    Make(Family::Pci, TYPE_KOLMAPCI, "pci", dpram::kPci, 2, false, PNP_INTERRUPT_LEVEL_SENSITIVE, true,
         &INTERFACE_KOLMA_PCI),
    Make(Family::ProPci, TYPE_KOLMAPRO_PCI, "pro-pci", dpram::kPro, 2, true, PNP_INTERRUPT_LEVEL_SENSITIVE, true,
         &INTERFACE_KOLMA_PCI_PRO),
    Make(Family::ProPc104, TYPE_KOLMAPRO_PC104, "pro-pc104", dpram::kPro, 1, true, PNP_INTERRUPT_LEVEL_SENSITIVE,
         true, &INTERFACE_KOLMA_PC104_PRO),
    Make(Family::ProPcie, TYPE_KOLMAPRO_PCI_E, "pro-pcie", dpram::kProPcie, 2, true, PNP_INTERRUPT_LEVEL_SENSITIVE,
         true, &INTERFACE_KOLMA_PCI_E_PRO),
}};

bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

const FamilyTraits& Traits(Family family) { return kFamilies[static_cast<size_t>(family)]; }

std::optional<Family> FamilyFromName(std::string_view name)
{
    for (const FamilyTraits& t : kFamilies) {
        if (EqualNoCase(t.name, name))
            return t.family;
    }
    return std::nullopt;
}

std::optional<Family> FamilyFromType(ULONG typeCode)
{
    for (const FamilyTraits& t : kFamilies) {
        if (t.typeCode == typeCode)
            return t.family;
    }
    return std::nullopt;
}

} // namespace sim::boards
