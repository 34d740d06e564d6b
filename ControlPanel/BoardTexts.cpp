#include "ControlPanel/BoardTexts.h"

#include "Include/BoardRegistry.h"

#include <array>
#include <iterator>

namespace olvane {
namespace {

// Indexed by status value.
constexpr std::array<const WCHAR*, BOARD_STATUS_COUNT> kStatusTexts = {
    u"This device is working properly",
    u"Error reading board parameters from registry",
    u"Error reading firmware parameters from registry",
    u"Board not found",
    u"No free or valid IRQ found",
    u"Configured IRQ cannot be used",
    u"IRQ mapping error",
    u"No free address space for DPRAM found",
    u"Configured DPRAM address cannot be used",
    u"DPRAM mapping error",
    u"Configured IRQ or DPR already in use",
    u"No board found at configured I/O port",
    u"I/O port mapping error",
    u"Configured I/O port already in use",
    u"PROFIBUS firmware not running",
    u"Download PROFIBUS firmware error",
    u"PROFIBUS firmware for download not found",
    u"Board does not support DP/FMS Master operation mode",
    u"Board does not support DP Master operation mode",
    u"Board does not support DP Slave operation mode",
    u"Board does not support analyzer operation mode",
    u"Board does not support PROFIBUS operation modes",
    u"Initialization of PC Card Services failed",
    u"Bad resources enabled for KOLMAcard NT",
    u"More than one KOLMAcard NT configured",
    u"Not enough system memory available",
    u"Cannot create logical device(s)",
    u"Cannot create symbolic link name",
    u"Maximum number of nodes overflow",
    u"Cannot initialize TCP/IP",
    u"Cannot read config string from remote interface",
    u"Cannot connect to remote interface device server",
    u"Cannot open remote interface devices",
    u"No communication with remote interfaces",
    u"Cannot connect to remote interface",
    u"Cannot select device configuration",
    u"Cannot read device information",
    u"Cannot connect to device",
    u"Download PROFIBUS firmware error",
    u"Cannot create receive thread",
    u"Cannot allocate host shared memory",
    u"Current OS does not support this board type",
};

// Indexed by operation mode.
constexpr const WCHAR* kModeTexts[] = {
    u"DP/FMS Master", u"Ristel Master", u"DP Slave", u"Analyzer",
    u"FMS Master",    u"DP Master",     u"Ristel Master PA",
};

struct DisplayName {
    DWORD typeId;
    const WCHAR* name;
};

constexpr DisplayName kDisplayNames[] = {
    {TYPE_KOLMABOARD, u"DUVIDadidi ZUD"},
    {TYPE_KOLMACARD_2, u"ROVIZadez 2"},
    {TYPE_KOLMAUSB, u"Lindar USB / KOLMAusb"},
    {TYPE_KOLMA104, u"KOLMA104"},
    {TYPE_KOLMA104_S, u"KOLMA104-S"},
    {TYPE_KOLMAPCI, u"KOLMAboard PCI"},
    {TYPE_KOLMAGATE, u"Lindar ETH / HX series"},
    {TYPE_KOLMAPRO_PCI, u"Lindar PCI / Lindar cPCI"},
    {TYPE_KOLMAPRO_PC104, u"Lindar PC104+ / Lindar PCI104"},
    {TYPE_KOLMAPRO_PCI_E, u"Lindar PCIe"},
    {TYPE_KOLMA_GEN_PNP_CARD, u"PROFIBUS PCI interfaces. Please wait."},
};

constexpr const WCHAR* kProxyDisplayName = u"Ardwyn PB / Velmor PB";

} // namespace

const WCHAR* BoardStatusText(DWORD status)
{
    return status < kStatusTexts.size() ? kStatusTexts[status] : nullptr;
}

UINT BoardStatusStringId(DWORD status)
{
    return status < kStatusTexts.size() ? IDS_BOARD_STATUS_FIRST + status : 0;
}

const WCHAR* OperationModeText(DWORD operationMode)
{
    return operationMode < std::size(kModeTexts) ? kModeTexts[operationMode] : u"<unknown>";
}

const WCHAR* BoardDisplayName(DWORD typeId, DWORD subTypeId)
{
    if (typeId == TYPE_KOLMAGATE && subTypeId == SUBTYPE_KOLMAGATE_PROXY)
        return kProxyDisplayName;
    for (const DisplayName& entry : kDisplayNames) {
        if (entry.typeId == typeId)
            return entry.name;
    }
    return u"";
}

} // namespace olvane
