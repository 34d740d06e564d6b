/*
 * Base of every node. The constructor fills the board record and picks a free slot when asked.
 * Read and write go through the board-record helpers, and SetName or NoteChange move the node into
 * the not-checked state. Describe methods append rows to a property list from the record, the
 * state and the probe results. The probe fills the two raw configuration arrays, and the Probed
 * getters read fixed offsets from the V6 array in operation mode 1, else from the V5 array.
 */
#include "ControlPanel/KolmaNode.h"

#include "ControlPanel/AppletFlags.h"
#include "ControlPanel/BoardTexts.h"
#include "ControlPanel/NodeNames.h"
#include "ControlPanel/OlvaneApp.h"
#include "Platform/Base/Format.h"

#include <cstring>

namespace olvane {
namespace {

constexpr WCHAR kAnalyzerFirmware[] = u"Torrin Analyzer 1.33.0.00.release";
constexpr WCHAR kNotChecked[] = u"The settings of this device are not checked";

// Offsets of the probed values in the drivers' records.
constexpr size_t kV5IoPort = 24;
constexpr size_t kV5Interrupt = 28;
constexpr size_t kV5DpramAddress = 32;   // u64, low 32 bits shown
constexpr size_t kV5Socket = 44;         // u16
constexpr size_t kV5PciBus = 96;
constexpr size_t kV5PciDevice = 100;
constexpr size_t kV5PciChannel = 104;
constexpr size_t kV6PciBus = 160;
constexpr size_t kV6PciDevice = 164;
constexpr size_t kV6PciChannel = 168;

// memcpy avoids unaligned reads. There is no bounds check, so offset + 4 must not exceed N.
template <size_t N>
DWORD Read32(const std::array<uint8_t, N>& record, size_t offset)
{
    DWORD value = 0;
    std::memcpy(&value, record.data() + offset, sizeof value);
    return value;
}

// With no current application, -1 is kept as the board number.
int ResolveBoardNumber(int boardNumber, DWORD operationMode)
{
    if (boardNumber != kFirstFreeSlot)
        return boardNumber;
    const COlvaneApp* app = COlvaneApp::Current();
    return app ? app->FindFreeSlot(operationMode) : kFirstFreeSlot;
}

// Only the two gateway subtypes have a name; every other subtype shows dashes.
std::u16string InterfaceTypeText(DWORD subTypeId)
{
    switch (subTypeId) {
    case SUBTYPE_KOLMAGATE_ETH: return u"Lindar ETH";
    case SUBTYPE_KOLMAGATE_PROXY: return u"Velmor PB";
    default: return u"---------";
    }
}

// The device rows of one operation mode: the last parts of the device names.
struct DeviceRows {
    // Only the first `count` entries are used; a master fills two of the three.
    std::u16string_view devices[3];
    size_t count;
};

} // namespace

CKolmaNode::CKolmaNode(int boardNumber, DWORD typeId, DWORD subTypeId, DWORD operationMode)
{
    m_boardNumber = ResolveBoardNumber(boardNumber, operationMode);
    m_record.boardNumber = static_cast<DWORD>(m_boardNumber);
    m_record.typeId = typeId;
    m_record.subTypeId = subTypeId;
    m_record.operationMode = operationMode;
    // The default name follows the resolved number: board 3 gives "Node3", and an unresolved -1
    // gives "Node-1".
    m_record.symbolicLinkName = plat::Format(u"Node%d", m_boardNumber).text;
}

bool CKolmaNode::ReadFromRegistry() { return ReadGenericValues(m_record.boardNumber, m_record); }

bool CKolmaNode::ReadGenericAndOwnValues()
{
    // The call is qualified so it does not dispatch back to a subclass override.
    // CKolmaGate::ReadFromRegistry calls this method, so a virtual call would recurse.
    CKolmaNode::ReadFromRegistry();
    ReadOwnValues(m_record);
    return true;
}

bool CKolmaNode::WriteToRegistry(WriteFailure* failure) { return WriteBoardRecord(m_record, failure) != FALSE; }

bool CKolmaNode::SetName(const std::u16string& name)
{
    if (!IsValidNodeName(name))
        return false;
    const bool changed = name != m_record.symbolicLinkName;
    m_record.symbolicLinkName = name;
    NoteChange(changed);
    return true;
}

void CKolmaNode::SetBoardNumber(int boardNumber)
{
    m_boardNumber = boardNumber;
    // The node's number and the record's number are set together so that keys and rows agree.
    m_record.boardNumber = static_cast<DWORD>(boardNumber);
}

void CKolmaNode::SetState(DWORD state)
{
    m_state = state;
    if (state != NODE_STATE_CHECKED)
        m_boardInformation = kUnknownText;
}

bool CKolmaNode::DeleteRegistryKeys()
{
    DeleteBoardRecord(m_record.boardNumber);
    return true;
}

void CKolmaNode::NoteChange(bool changed)
{
    // For example, SetName with the same name passes false: the state stays, but a node that is
    // already not checked still marks the configuration changed.
    if (changed)
        SetState(NODE_STATE_NOT_CHECKED);
    if (m_state == NODE_STATE_NOT_CHECKED)
        SetConfigurationChanged(true);
}

bool CKolmaNode::Describe(PropertyList& list, std::u16string& statusText, std::u16string& titleText)
{
    DescribeCommon(list, statusText, titleText);
    return true;
}

void CKolmaNode::DescribeCommon(PropertyList& list, std::u16string& statusText, std::u16string& titleText)
{
    const DWORD mode = m_record.operationMode;
    titleText = plat::Format(u"%s %s", m_displayName, m_record.symbolicLinkName).text;
    AddListRowNumber(list, u"Interface Number", m_boardNumber);
    if (m_record.typeId == TYPE_KOLMAGATE)
        AddListRow(list, u"Interface Type", InterfaceTypeText(m_record.subTypeId));
    if (m_serialDeviceNumber != -1)
        AddListRow(list, u"Serial Number", plat::Format(u"%09ld", m_serialDeviceNumber).text);
    else
        AddListRow(list, u"Serial Number", mode == OPERATION_MODE_ANALYZER ? u"--------" : kUnknownText);
    AddListRow(list, u"", u"");
    AddListRow(list, u"Firmware Type", OperationModeText(mode));
    AddListRow(list, u"Firmware Version", mode == OPERATION_MODE_ANALYZER ? kAnalyzerFirmware : m_boardInformation);

    const DWORD status = ReadBoardStatus(m_record);
    // Order matters: a not-checked node shows that text whatever the board reports. A board status
    // with no text leaves statusText as the caller passed it.
    if (status == BOARD_STATUS_OK && m_state == NODE_STATE_CHECKED)
        statusText = BoardStatusText(BOARD_STATUS_OK);
    else if (m_state == NODE_STATE_NOT_CHECKED)
        statusText = kNotChecked;
    else if (status == kNoBoardStatus)
        statusText.clear();
    else if (const WCHAR* text = BoardStatusText(status))
        statusText = text;
}

bool CKolmaNode::DescribeInterrupt(PropertyList& list, DWORD interrupt)
{
    // 0 means automatic. Only a checked node has a probed interrupt to show, padded to two places,
    // for example "auto ( 5)".
    if (interrupt != 0)
        AddListRowNumber(list, u"Interrupt", static_cast<int>(interrupt));
    else if (m_state == NODE_STATE_CHECKED)
        AddListRow(list, u"Interrupt", plat::Format(u"auto (%2d)", ProbedInterrupt()).text);
    else
        AddListRow(list, u"Interrupt", u"auto");
    return true;
}

bool CKolmaNode::DescribeDeviceNames(PropertyList& list)
{
    if (m_state != NODE_STATE_CHECKED)
        return false;
    static constexpr DeviceRows kMaster{{u"Service", u"DpData"}, 2};
    static constexpr DeviceRows kSlave{{u"Service", u"DpSlaveInputData", u"DpSlaveOutputData"}, 3};
    const DeviceRows* rows = nullptr;
    switch (m_record.operationMode) {
    case OPERATION_MODE_DP_FMS_MASTER:
    case OPERATION_MODE_RISTEL_MASTER:
    case OPERATION_MODE_FMS_MASTER:
    case OPERATION_MODE_DP_MASTER:
    case OPERATION_MODE_RISTEL_MASTER_PA: rows = &kMaster; break;
    case OPERATION_MODE_DP_SLAVE: rows = &kSlave; break;
    // Other modes publish no device names; this still returns true with no rows added.
    default: return true;
    }
    AddListRow(list, u"", u"");
    const int n = m_boardNumber;
    const std::u16string& alias = m_record.symbolicLinkName;
    // For board 2 as a master this gives "\\.\PROFIBUS\Board2\Board", then
    // "...\Board2\Pb0\Service" and "...\Board2\Pb0\DpData". The alias rows repeat this without
    // Board2\Pb0.
    AddListRow(list, u"Device Names", plat::Format(u"\\\\.\\PROFIBUS\\Board%d\\Board", n).text);
    for (size_t i = 0; i < rows->count; ++i)
        AddListRow(list, u"", plat::Format(u"\\\\.\\PROFIBUS\\Board%d\\Pb0\\%s", n, rows->devices[i]).text);
    AddListRow(list, u"", u"");
    AddListRow(list, u"Alias Dev. Names", plat::Format(u"\\\\.\\PROFIBUS\\%s\\Board", alias).text);
    for (size_t i = 0; i < rows->count; ++i)
        AddListRow(list, u"", plat::Format(u"\\\\.\\PROFIBUS\\%s\\%s", alias, rows->devices[i]).text);
    return true;
}

DWORD CKolmaNode::ProbedPciBus() const
{
    return ProbedInV6Record() ? Read32(m_v6Configuration, kV6PciBus) : Read32(m_v5Configuration, kV5PciBus);
}

DWORD CKolmaNode::ProbedPciDevice() const
{
    return ProbedInV6Record() ? Read32(m_v6Configuration, kV6PciDevice) : Read32(m_v5Configuration, kV5PciDevice);
}

DWORD CKolmaNode::ProbedPciChannel() const
{
    return ProbedInV6Record() ? Read32(m_v6Configuration, kV6PciChannel) : Read32(m_v5Configuration, kV5PciChannel);
}

// The V6 record has no ISA resources, socket or gateway port: a board of those
// families in mode 1 never gets checked, so these read the V5 record only.
DWORD CKolmaNode::ProbedIoPort() const { return ProbedInV6Record() ? 0 : Read32(m_v5Configuration, kV5IoPort); }

DWORD CKolmaNode::ProbedInterrupt() const { return ProbedInV6Record() ? 0 : Read32(m_v5Configuration, kV5Interrupt); }

DWORD CKolmaNode::ProbedDpramAddress() const
{
    return ProbedInV6Record() ? 0 : Read32(m_v5Configuration, kV5DpramAddress);
}

DWORD CKolmaNode::ProbedSocket() const
{
    uint16_t socket = 0;
    // The socket is two bytes at offset 44, widened to a DWORD; the V6 record yields 0.
    if (!ProbedInV6Record())
        std::memcpy(&socket, m_v5Configuration.data() + kV5Socket, sizeof socket);
    return socket;
}

} // namespace olvane
