/*
 * Drives a wizard that adds or edits one board node. Prepare records the node being edited (null
 * for a new board), proposes a name and loads that family's values into the pages. ResetPages then
 * builds the page list from the start mode and Run shows the sheet. On Finish, Commit either uses
 * the edited node or builds a new one with MakeNode, and StoreValues copies the page values into
 * it. The pages, m_node, m_newNode and the board-type page's index carry state between these
 * calls, so Prepare must run before Run for every start mode except the root.
 */
#include "ControlPanel/KolmaWizard.h"

#include "ControlPanel/AppletResources.h"
#include "ControlPanel/AppletStrings.h"
#include "ControlPanel/BoardNodes.h"
#include "ControlPanel/GatewayNodes.h"
#include "ControlPanel/OlvaneApp.h"
#include "Platform/Base/WideString.h"

namespace olvane {
namespace {

// Default bus, slot, function and socket for a new board when no node supplies them.
constexpr DWORD kAutomatic = 0xFFFFFFFF;

// Pages hold CString text while nodes hold UTF-16, so every value crossing between them goes
// through these two helpers.
std::u16string Wide(const CString& text) { return plat::Utf8ToUtf16(text.Str()); }
CString Narrow(const std::u16string& text) { return CString(plat::Utf16ToUtf8(text)); }

} // namespace

// Gateway nodes share one type id, so the subtype picks between the proxy and gateway indexes. A
// result of -1 makes OnEdit leave the node alone.
int BoardTypeIndexOf(DWORD typeId, DWORD subTypeId)
{
    switch (typeId) {
    case TYPE_KOLMABOARD: return kTypeIsa;
    case TYPE_KOLMA104: return kType104;
    case TYPE_KOLMAPRO_PC104: return kTypePro104;
    case TYPE_KOLMA104_S: return kType104S;
    case TYPE_KOLMAPCI: return kTypePci;
    case TYPE_KOLMAPRO_PCI: return kTypeProPci;
    case TYPE_KOLMAPRO_PCI_E: return kTypeProPciE;
    case TYPE_KOLMACARD_2: return kTypeCard;
    case TYPE_KOLMAUSB: return kTypeUsb;
    case TYPE_KOLMAGATE: return subTypeId == SUBTYPE_KOLMAGATE_PROXY ? kTypeProxy : kTypeGateway;
    default: return -1;
    }
}

// Each page is given the sheet so it can reach the wizard, for example to call OnBoardTypeChosen.
// Wizard mode turns the sheet's buttons into Back, Next and Finish.
CKolmaWizard::CKolmaWizard(COlvaneApp& app)
    : CPropertySheet(IDS_WIZARD_CAPTION),
      m_boardType(*this),
      m_nodeName(*this),
      m_operationMode(*this),
      m_operationModeLindar(*this),
      m_isaResources(*this),
      m_pciResources(*this),
      m_proPciResources(*this),
      m_pro104Resources(*this),
      m_cardSocket(*this),
      m_usbSerial(*this),
      m_gatewayAddress(*this),
      m_gatewayTimeouts(*this),
      m_proxyAddress(*this),
      m_proxyTimeouts(*this),
      m_app(app)
{
    SetWizardMode();
}

CKolmaWizard::~CKolmaWizard() = default;

// Lists the pages that follow the name page, in order. ISA and 104 share one pair of pages, as do
// Pro PCI and Pro PCIe. 104-S and USB get a single page. An unknown index yields no pages, so the
// run holds only the fixed ones.
std::vector<CPropertyPage*> CKolmaWizard::FamilyPages(int typeIndex)
{
    switch (typeIndex) {
    case kTypeIsa:
    case kType104: return {&m_operationMode, &m_isaResources};
    case kTypePro104: return {&m_operationModeLindar, &m_pro104Resources};
    case kType104S: return {&m_isaResources};
    case kTypePci: return {&m_operationMode, &m_pciResources};
    case kTypeProPci:
    case kTypeProPciE: return {&m_operationModeLindar, &m_proPciResources};
    case kTypeCard: return {&m_operationMode, &m_cardSocket};
    case kTypeUsb: return {&m_usbSerial};
    case kTypeGateway: return {&m_gatewayAddress, &m_gatewayTimeouts};
    case kTypeProxy: return {&m_proxyAddress, &m_proxyTimeouts};
    default: return {};
    }
}

// m_node is overwritten even with null, which makes the next Commit create a board instead of
// editing the last node.
void CKolmaWizard::Prepare(int typeIndex, CKolmaNode* node)
{
    m_node = node;
    m_boardType.m_index = typeIndex;
    m_nodeName.m_name = Narrow(node ? node->GetName() : m_app.ProposeNodeName());
    LoadValues(typeIndex, node);
}

// The family's values from the node, or a new board's defaults. Every value
// a run can show is set, so nothing of an earlier run carries over.
void CKolmaWizard::LoadValues(int typeIndex, CKolmaNode* node)
{
    switch (typeIndex) {
    case kTypeIsa:
    case kType104:
    case kType104S: {
        // 104-S has no mode page, so this default (or the node's own mode) is what
        // ChosenOperationMode later returns for it.
        DWORD mode = typeIndex == kType104S ? OPERATION_MODE_DP_SLAVE : OPERATION_MODE_DP_FMS_MASTER;
        DWORD dpram = 0, interrupt = 0, ioPort = 0;
        if (auto* board = dynamic_cast<CKolmaBoard*>(node))
            board->GetBoardValues(mode, dpram, interrupt, ioPort);
        m_operationMode.m_mode = mode;
        m_isaResources.m_dpramAddress = dpram;
        m_isaResources.m_interrupt = interrupt;
        m_isaResources.m_ioPort = ioPort;
        break;
    }
    case kTypePci:
    case kTypeProPci:
    case kTypeProPciE:
    case kTypePro104: {
        // The plain PCI board keeps its mode on the ordinary mode page, and the Pro families use
        // the Lindar page. StoreValues reads the mode back from the same page.
        DWORD mode = typeIndex == kTypePci ? OPERATION_MODE_DP_FMS_MASTER : OPERATION_MODE_DP_MASTER;
        DWORD bus = kAutomatic, slot = kAutomatic, function = kAutomatic;
        if (auto* pci = dynamic_cast<CKolmaPciNode*>(node))
            pci->GetPciValues(mode, bus, slot, function);
        if (typeIndex == kTypePci) {
            m_operationMode.m_mode = mode;
        } else {
            m_operationModeLindar.m_mode = mode;
        }
        CPropPageKolmaPci& page = typeIndex == kTypePci ? m_pciResources : m_proPciResources;
        // Pro104 has its own resource page with a function field. The other PCI families store the
        // function number in the page's m_channel.
        if (typeIndex == kTypePro104) {
            m_pro104Resources.m_bus = bus;
            m_pro104Resources.m_slot = slot;
            m_pro104Resources.m_function = function;
        } else {
            page.m_bus = bus;
            page.m_slot = slot;
            page.m_channel = function;
        }
        break;
    }
    case kTypeCard: {
        DWORD mode = OPERATION_MODE_DP_FMS_MASTER, socket = kAutomatic;
        if (auto* card = dynamic_cast<CKolmaCard*>(node))
            card->GetCardValues(mode, socket);
        m_operationMode.m_mode = mode;
        m_cardSocket.m_socket = socket;
        break;
    }
    case kTypeUsb: {
        // A new adapter starts with "auto", never with the serial number of
        // the last adapter edited.
        DWORD mode = OPERATION_MODE_RISTEL_MASTER;
        std::u16string serial = u"auto";
        if (auto* usb = dynamic_cast<CKolmaUsb*>(node))
            usb->GetUsbValues(mode, serial);
        m_operationModeLindar.m_mode = mode;
        // The serial number is kept in UTF-8 on the page and widened back in StoreValues.
        m_usbSerial.m_serial = Narrow(serial);
        break;
    }
    case kTypeGateway:
    case kTypeProxy: {
        GatewayAddress address;
        GatewayTimes times;
        // The address page owns the mode for these families. A new proxy starts in the PA master
        // mode and a new gateway in DP/FMS master.
        address.operationMode = typeIndex == kTypeProxy ? OPERATION_MODE_RISTEL_MASTER_PA : OPERATION_MODE_DP_FMS_MASTER;
        if (auto* gate = dynamic_cast<CKolmaGate*>(node)) {
            std::u16string ip, host;
            // The mode is passed in and out, so a node that does not change it keeps the default
            // set above.
            gate->GetGatewayValues(address.operationMode, ip, host, address.remoteBoardNumber, times.connectTimeout,
                                   times.forcedUpdateInterval, times.updateInterval, times.maxIdleTime,
                                   times.responseTimeout);
            address.ipAddress = Narrow(ip);
            address.hostName = Narrow(host);
        }
        // Proxy and gateway have separate page pairs. Only the pair for this family is
        // overwritten, so the other pair keeps older values that no run of this family shows.
        if (typeIndex == kTypeProxy) {
            m_proxyAddress.m_values = address;
            m_proxyTimeouts.m_values = times;
        } else {
            m_gatewayAddress.m_values = address;
            m_gatewayTimeouts.m_values = times;
        }
        break;
    }
    default: break;
    }
}

// Called at the start of each run. At the root only the type and name pages are added, and the
// family pages follow once a type is chosen. Otherwise the type index already set by Prepare
// selects the family pages after the name page.
void CKolmaWizard::ResetPages()
{
    while (GetPageCount() > 0)
        RemovePage(0);
    if (m_startMode == kStartAtRoot) {
        AddPage(&m_boardType);
        AddPage(&m_nodeName);
    } else {
        AddPage(&m_nodeName);
        AddFamilyPages();
    }
}

void CKolmaWizard::AddFamilyPages()
{
    for (CPropertyPage* page : FamilyPages(m_boardType.m_index))
        AddPage(page);
}

// Removes pages from the end so that the indexes below index stay valid while the loop runs.
void CKolmaWizard::RemovePagesFrom(int index)
{
    while (GetPageCount() > index)
        RemovePage(GetPageCount() - 1);
}

// Choosing a type resets every value to the new family's defaults and proposes a name. The type
// and name pages stay at indexes 0 and 1, and only the family pages behind them are swapped out.
void CKolmaWizard::OnBoardTypeChosen(int typeIndex)
{
    Prepare(typeIndex, nullptr);
    RemovePagesFrom(2);
    AddFamilyPages();
    SetActivePage(0);
}

// Gateways and proxies have no operation-mode page: their mode is the one
// their address page holds.
DWORD CKolmaWizard::ChosenOperationMode(int typeIndex) const
{
    // For example, a Pro PCI board reads the Lindar mode page and an ISA board the ordinary one.
    // Any family not listed, 104-S included, falls to the ordinary page.
    switch (typeIndex) {
    case kTypePro104:
    case kTypeProPci:
    case kTypeProPciE:
    case kTypeUsb: return m_operationModeLindar.m_mode;
    case kTypeGateway: return m_gatewayAddress.m_values.operationMode;
    case kTypeProxy: return m_proxyAddress.m_values.operationMode;
    default: return m_operationMode.m_mode;
    }
}

// Each node is asked for the first free slot and reports the slot it got through GetBoardNumber,
// which Commit checks. Gateway and proxy start with an empty address and a board number of 0, and
// StoreValues fills them in.
std::unique_ptr<CKolmaNode> CKolmaWizard::MakeNode(int typeIndex, DWORD mode)
{
    switch (typeIndex) {
    case kTypeIsa: return std::make_unique<CKolmaBoard>(kFirstFreeSlot, mode);
    case kType104: return std::make_unique<CKolma104>(kFirstFreeSlot, mode);
    case kTypePro104: return std::make_unique<CKolmaPro104>(kFirstFreeSlot, mode);
    case kType104S: return std::make_unique<CKolma104S>(kFirstFreeSlot, mode);
    case kTypePci: return std::make_unique<CKolmaPci>(kFirstFreeSlot, mode);
    case kTypeProPci: return std::make_unique<CKolmaProPci>(kFirstFreeSlot, mode);
    case kTypeProPciE: return std::make_unique<CKolmaProPciE>(kFirstFreeSlot, mode);
    case kTypeCard: return std::make_unique<CKolmaCard>(kFirstFreeSlot, mode);
    case kTypeUsb: return std::make_unique<CKolmaUsb>(kFirstFreeSlot, mode);
    case kTypeGateway: return std::make_unique<CKolmaGate>(kFirstFreeSlot, mode, u"", 0);
    case kTypeProxy: return std::make_unique<CPnPaProxy>(kFirstFreeSlot, mode, u"", 0);
    default: return nullptr;
    }
}

// The node's dynamic type picks the branch, and the first matching cast wins. The index only
// decides which page feeds it: Pro104 against the PCI pages, proxy against gateway.
void CKolmaWizard::StoreValues(int typeIndex, CKolmaNode& node)
{
    const DWORD mode = ChosenOperationMode(typeIndex);
    if (auto* board = dynamic_cast<CKolmaBoard*>(&node)) {
        board->SetBoardValues(mode, m_isaResources.m_dpramAddress, m_isaResources.m_interrupt,
                              m_isaResources.m_ioPort);
    } else if (auto* pci = dynamic_cast<CKolmaPciNode*>(&node)) {
        if (typeIndex == kTypePro104)
            pci->SetPciValues(mode, m_pro104Resources.m_bus, m_pro104Resources.m_slot, m_pro104Resources.m_function);
        else {
            const CPropPageKolmaPci& page = typeIndex == kTypePci ? m_pciResources : m_proPciResources;
            pci->SetPciValues(mode, page.m_bus, page.m_slot, page.m_channel);
        }
    } else if (auto* card = dynamic_cast<CKolmaCard*>(&node)) {
        card->SetCardValues(mode, m_cardSocket.m_socket);
    } else if (auto* usb = dynamic_cast<CKolmaUsb*>(&node)) {
        usb->SetUsbValues(mode, Wide(m_usbSerial.m_serial));
    } else if (auto* gate = dynamic_cast<CKolmaGate*>(&node)) {
        const bool proxy = typeIndex == kTypeProxy;
        const GatewayAddress& a = proxy ? m_proxyAddress.m_values : m_gatewayAddress.m_values;
        const GatewayTimes& t = proxy ? m_proxyTimeouts.m_values : m_gatewayTimeouts.m_values;
        const std::u16string host = Wide(a.hostName);
        // Compared before the set, since afterwards the record holds the new name.
        const bool newHost = host != gate->Record().kolmaGateName;
        gate->SetGatewayValues(mode, Wide(a.ipAddress), host, a.remoteBoardNumber, t.connectTimeout,
                               t.forcedUpdateInterval, t.updateInterval, t.maxIdleTime, t.responseTimeout);
        // The address of the old host is not what OK and Apply will save:
        // look the new one up as they do, so the rows show it now.
        if (newHost)
            gate->ResolveAddress();
    }
}

// An edit writes straight into the node the dialog owns. A new board stays in m_newNode until the
// caller takes it.
bool CKolmaWizard::Commit()
{
    const int typeIndex = m_boardType.m_index;
    CKolmaNode* node = m_node;
    if (!node) {
        const DWORD mode = ChosenOperationMode(typeIndex);
        m_newNode = MakeNode(typeIndex, mode);
        if (!m_newNode)
            return false;
        if (m_newNode->GetBoardNumber() < 0) {
            // Only a board in mode 1 can find no slot here (the dialog
            // checked for a free one): it needs one of the V6 driver's.
            m_newNode.reset();
            m_app.ShowMessage(IDS_NO_SLOT_FOR_V6_BOARD, AppletString(IDS_NO_SLOT_FOR_V6_BOARD));
            return false;
        }
        node = m_newNode.get();
    }
    StoreValues(typeIndex, *node);
    // An empty name leaves the node's current name in place.
    const std::u16string name = Wide(m_nodeName.m_name);
    if (!name.empty())
        node->SetName(name);
    return true;
}

// The previous run's unclaimed node is dropped first, so TakeNewNode returns only a node made by
// this run. Cancel or closing the sheet returns false and leaves the node untouched, although the
// pages keep whatever the user typed.
bool CKolmaWizard::Run()
{
    m_newNode.reset();
    ResetPages();
    SetActivePage(0);
    if (DoModal() != ID_WIZFINISH)
        return false;
    return Commit();
}

} // namespace olvane
