/*
 * Node classes for the board families: ISA, PCI, PC Card and USB, all built on CKolmaNode. Each
 * constructor sets the display name and the record's type text, and most families read their
 * values through ReadGenericAndOwnValues. Describe adds the common rows, an empty separator row,
 * then the family's resource rows and the device names. Each Get and Set pair copies values
 * between the caller and m_record, and each Set reports through NoteChange whether a value
 * differed. A resource row shows "auto" with the probed value once m_state is NODE_STATE_CHECKED.
 */
#include "ControlPanel/BoardNodes.h"

#include "ControlPanel/BoardTexts.h"
#include "Platform/Base/Format.h"

namespace olvane {
namespace {

constexpr WCHAR kAuto[] = u"auto";

// A resource row: the set value, or "auto" with the probed value once the
// board is checked.
std::u16string AutomaticValue(bool automatic, bool checked, DWORD probed, const std::u16string& set)
{
    if (!automatic)
        return set;
    // For example, automatic and checked with probed 0xD0000 gives "auto (0xD0000)"; automatic and
    // unchecked gives "auto"; otherwise the set text is returned unchanged.
    return checked ? plat::Format(u"auto (0x%X)", probed).text : std::u16string(kAuto);
}

} // namespace

// ---- ISA board family ----

CKolmaBoard::CKolmaBoard(int boardNumber, DWORD operationMode)
    : CKolmaBoard(boardNumber, TYPE_KOLMABOARD, TYPE_KOLMABOARD, operationMode, u"DUVIDadidi ZUD")
{
}

CKolmaBoard::CKolmaBoard(int boardNumber, DWORD typeId, DWORD subTypeId, DWORD operationMode,
                         const WCHAR* displayName)
    : CKolmaNode(boardNumber, typeId, subTypeId, operationMode)
{
    m_displayName = displayName;
    // The type text follows the type id even when the sub type comes from DefaultSubTypeId.
    m_record.typeText = TypeTextOf(typeId);
}

CKolma104::CKolma104(int boardNumber, DWORD operationMode)
    : CKolmaBoard(boardNumber, TYPE_KOLMA104, DefaultSubTypeId(TYPE_KOLMA104), operationMode, u"KOLMA104")
{
}

CKolma104S::CKolma104S(int boardNumber, DWORD operationMode)
    : CKolma104(boardNumber, TYPE_KOLMA104_S, DefaultSubTypeId(TYPE_KOLMA104_S), operationMode, u"KOLMA104-S")
{
}

bool CKolmaBoard::ReadFromRegistry() { return ReadGenericAndOwnValues(); }

bool CKolmaBoard::Describe(PropertyList& list, std::u16string& statusText, std::u16string& titleText)
{
    DescribeCommon(list, statusText, titleText);
    // The empty row separates the common rows from the family's resource rows.
    AddListRow(list, u"", u"");
    const bool checked = m_state == NODE_STATE_CHECKED;
    // ISA boards mark an automatic DPRAM address or port with 0, not BOARD_VALUE_AUTOMATIC as the
    // PCI and card rows do.
    const DWORD dpram = m_record.physBaseAddress;
    const DWORD port = m_record.ioPort;
    AddListRow(list, u"Dual Port RAM",
               AutomaticValue(dpram == 0, checked, ProbedDpramAddress(), plat::Format(u"0x%X", dpram).text));
    AddListRow(list, u"IO Port Address",
               AutomaticValue(port == 0, checked, ProbedIoPort(), plat::Format(u"0x%3.3X", port).text));
    DescribeInterrupt(list, m_record.interrupt);
    DescribeDeviceNames(list);
    return true;
}

bool CKolmaBoard::GetBoardValues(DWORD& operationMode, DWORD& dpramAddress, DWORD& interrupt, DWORD& ioPort) const
{
    operationMode = m_record.operationMode;
    dpramAddress = m_record.physBaseAddress;
    interrupt = m_record.interrupt;
    ioPort = m_record.ioPort;
    return true;
}

bool CKolmaBoard::SetBoardValues(DWORD operationMode, DWORD dpramAddress, DWORD interrupt, DWORD ioPort)
{
    // This is compared before the record is overwritten, so it reflects the old values; the method
    // always returns true.
    const bool changed = operationMode != m_record.operationMode || dpramAddress != m_record.physBaseAddress ||
                         interrupt != m_record.interrupt || ioPort != m_record.ioPort;
    m_record.operationMode = operationMode;
    m_record.physBaseAddress = dpramAddress;
    m_record.interrupt = interrupt;
    m_record.ioPort = ioPort;
    NoteChange(changed);
    return true;
}

// ---- PCI family ----

CKolmaPciNode::CKolmaPciNode(int boardNumber, DWORD typeId, DWORD subTypeId, DWORD operationMode,
                             const WCHAR* displayName)
    : CKolmaNode(boardNumber, typeId, subTypeId, operationMode)
{
    m_displayName = displayName;
    // All PCI families use the same type for type and sub type except Lindar PCIe, which takes
    // DefaultSubTypeId.
    m_record.typeText = TypeTextOf(typeId);
}

CKolmaPci::CKolmaPci(int boardNumber, DWORD operationMode)
    : CKolmaPciNode(boardNumber, TYPE_KOLMAPCI, TYPE_KOLMAPCI, operationMode, u"KOLMAboard PCI")
{
}

CKolmaProPci::CKolmaProPci(int boardNumber, DWORD operationMode)
    : CKolmaPciNode(boardNumber, TYPE_KOLMAPRO_PCI, TYPE_KOLMAPRO_PCI, operationMode, u"Lindar PCI / Lindar cPCI")
{
}

CKolmaProPciE::CKolmaProPciE(int boardNumber, DWORD operationMode)
    : CKolmaPciNode(boardNumber, TYPE_KOLMAPRO_PCI_E, DefaultSubTypeId(TYPE_KOLMAPRO_PCI_E), operationMode,
                    u"Lindar PCIe")
{
}

CKolmaPro104::CKolmaPro104(int boardNumber, DWORD operationMode)
    : CKolmaPciNode(boardNumber, TYPE_KOLMAPRO_PC104, TYPE_KOLMAPRO_PC104, operationMode,
                    u"Lindar PC104+ / Lindar PCI104")
{
}

bool CKolmaPciNode::ReadFromRegistry() { return ReadGenericAndOwnValues(); }

bool CKolmaPciNode::Describe(PropertyList& list, std::u16string& statusText, std::u16string& titleText)
{
    DescribeCommon(list, statusText, titleText);
    AddListRow(list, u"", u"");
    const bool checked = m_state == NODE_STATE_CHECKED;
    // The rows are built from a table of name, set value and probed value; the channel row shows
    // pciFunction.
    const struct {
        const WCHAR* name;
        DWORD set;
        DWORD probed;
    } rows[] = {{u"PCI Bus", m_record.pciBus, ProbedPciBus()},
                {u"PCI Slot", m_record.pciSlot, ProbedPciDevice()},
                {u"Channel", m_record.pciFunction, ProbedPciChannel()}};
    for (const auto& row : rows) {
        // The set value prints in decimal but the probed one in hex: bus 2 set shows "2", while an
        // automatic bus probed as 2 shows "auto (0x2)".
        AddListRow(list, row.name,
                   AutomaticValue(row.set == BOARD_VALUE_AUTOMATIC, checked, row.probed,
                                  plat::Format(u"%d", row.set).text));
    }
    DescribeDeviceNames(list);
    return true;
}

bool CKolmaPciNode::GetPciValues(DWORD& operationMode, DWORD& bus, DWORD& slot, DWORD& channel) const
{
    operationMode = m_record.operationMode;
    bus = m_record.pciBus;
    slot = m_record.pciSlot;
    channel = m_record.pciFunction;
    return true;
}

bool CKolmaPciNode::SetPciValues(DWORD operationMode, DWORD bus, DWORD slot, DWORD channel)
{
    // This is compared before the fields are overwritten; NoteChange gets true if any of the four
    // values differed.
    const bool changed = operationMode != m_record.operationMode || bus != m_record.pciBus ||
                         slot != m_record.pciSlot || channel != m_record.pciFunction;
    m_record.operationMode = operationMode;
    m_record.pciBus = bus;
    m_record.pciSlot = slot;
    m_record.pciFunction = channel;
    NoteChange(changed);
    return true;
}

CKolmaScanPnpCard::CKolmaScanPnpCard(int boardNumber, DWORD operationMode)
    : CKolmaPciNode(boardNumber, TYPE_KOLMA_GEN_PNP_CARD, TYPE_KOLMA_GEN_PNP_CARD, operationMode,
                    u"PROFIBUS PCI interfaces. Please wait.")
{
}

// The scan placeholder skips CKolmaPciNode's overrides and uses the base node's reading and
// description, so it shows no PCI rows.
bool CKolmaScanPnpCard::ReadFromRegistry() { return CKolmaNode::ReadFromRegistry(); }

bool CKolmaScanPnpCard::Describe(PropertyList& list, std::u16string& statusText, std::u16string& titleText)
{
    return CKolmaNode::Describe(list, statusText, titleText);
}

// ---- PC Card ----

CKolmaCard::CKolmaCard(int boardNumber, DWORD operationMode)
    : CKolmaNode(boardNumber, TYPE_KOLMACARD_2, TYPE_KOLMACARD_2, operationMode)
{
    m_displayName = u"ROVIZadez 2";
    m_record.typeText = TYPE_TEXT_KOLMACARD_2;
}

bool CKolmaCard::ReadFromRegistry() { return ReadGenericAndOwnValues(); }

bool CKolmaCard::Describe(PropertyList& list, std::u16string& statusText, std::u16string& titleText)
{
    DescribeCommon(list, statusText, titleText);
    AddListRow(list, u"", u"");
    const DWORD socket = m_record.socket;
    // Socket uses BOARD_VALUE_AUTOMATIC as its automatic marker, like the PCI rows.
    AddListRow(list, u"Socket",
               AutomaticValue(socket == BOARD_VALUE_AUTOMATIC, m_state == NODE_STATE_CHECKED, ProbedSocket(),
                              plat::Format(u"%d", socket).text));
    DescribeDeviceNames(list);
    return true;
}

bool CKolmaCard::GetCardValues(DWORD& operationMode, DWORD& socket) const
{
    operationMode = m_record.operationMode;
    socket = m_record.socket;
    return true;
}

bool CKolmaCard::SetCardValues(DWORD operationMode, DWORD socket)
{
    const bool changed = socket != m_record.socket;
    m_record.operationMode = operationMode;
    m_record.socket = socket;
    NoteChange(changed);
    return true;
}

// ---- USB adapter ----

CKolmaUsb::CKolmaUsb(int boardNumber, DWORD operationMode)
    : CKolmaNode(boardNumber, TYPE_KOLMAUSB, TYPE_KOLMAUSB, operationMode)
{
    m_displayName = u"Lindar USB / KOLMAusb";
    m_record.typeText = TYPE_TEXT_KOLMAUSB;
}

bool CKolmaUsb::ReadFromRegistry() { return ReadGenericAndOwnValues(); }

bool CKolmaUsb::Describe(PropertyList& list, std::u16string& statusText, std::u16string& titleText)
{
    DescribeCommon(list, statusText, titleText);
    // The USB node adds no resource rows of its own, only the separator and the device names.
    AddListRow(list, u"", u"");
    DescribeDeviceNames(list);
    return true;
}

bool CKolmaUsb::GetUsbValues(DWORD& operationMode, std::u16string& serialNumber) const
{
    operationMode = m_record.operationMode;
    serialNumber = m_record.serialDeviceNumber;
    return true;
}

bool CKolmaUsb::SetUsbValues(DWORD operationMode, const std::u16string& serialNumber)
{
    const bool changed = serialNumber != m_record.serialDeviceNumber;
    m_record.operationMode = operationMode;
    m_record.serialDeviceNumber = serialNumber;
    NoteChange(changed);
    return true;
}

} // namespace olvane
