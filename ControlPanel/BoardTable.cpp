// The board table's operations: loading it from the registry, probing,
// writing, apply and the rules that keep node names unique.
#include "ControlPanel/AppletFlags.h"
#include "ControlPanel/AppletStrings.h"
#include "ControlPanel/BoardNodes.h"
#include "ControlPanel/DeviceProbe.h"
#include "ControlPanel/GatewayNodes.h"
#include "ControlPanel/KolmaRegistry.h"
#include "ControlPanel/NodeNames.h"
#include "ControlPanel/OlvaneApp.h"
#include "Platform/Base/Format.h"

namespace olvane {
namespace {

// The node class of a key's type and subtype, as the loader makes it.
std::unique_ptr<CKolmaNode> MakeNode(int slot, DWORD typeId, DWORD subTypeId)
{
    switch (typeId) {
    case TYPE_KOLMABOARD: return std::make_unique<CKolmaBoard>(slot, OPERATION_MODE_DP_FMS_MASTER);
    case TYPE_KOLMACARD_2: return std::make_unique<CKolmaCard>(slot, OPERATION_MODE_DP_FMS_MASTER);
    case TYPE_KOLMAUSB: return std::make_unique<CKolmaUsb>(slot, OPERATION_MODE_RISTEL_MASTER);
    case TYPE_KOLMA104: return std::make_unique<CKolma104>(slot, OPERATION_MODE_DP_FMS_MASTER);
    case TYPE_KOLMA104_S: return std::make_unique<CKolma104S>(slot, OPERATION_MODE_DP_SLAVE);
    case TYPE_KOLMAPCI: return std::make_unique<CKolmaPci>(slot, OPERATION_MODE_DP_FMS_MASTER);
    case TYPE_KOLMAGATE:
        if (subTypeId == SUBTYPE_KOLMAGATE_PROXY)
            return std::make_unique<CPnPaProxy>(slot, OPERATION_MODE_RISTEL_MASTER_PA, kUnknownText, 0);
        return std::make_unique<CKolmaGate>(slot, OPERATION_MODE_RISTEL_MASTER_PA, kUnknownText, 0);
    case TYPE_KOLMAPRO_PCI: return std::make_unique<CKolmaProPci>(slot, OPERATION_MODE_DP_MASTER);
    case TYPE_KOLMAPRO_PC104: return std::make_unique<CKolmaPro104>(slot, OPERATION_MODE_DP_MASTER);
    case TYPE_KOLMAPRO_PCI_E: return std::make_unique<CKolmaProPciE>(slot, OPERATION_MODE_DP_MASTER);
    default: return nullptr;
    }
}

DWORD OpenDeviceCounter(const WCHAR* parametersKey)
{
    DWORD counter = 0;
    CKolmaRegistry(parametersKey).QueryDword(BoardValue::OpenDeviceCounter, counter, 0);
    return counter;
}

} // namespace

std::unique_ptr<CKolmaNode> COlvaneApp::LoadNode(int slot) const
{
    CKolmaNode generic(slot, TYPE_KOLMABOARD, 0, OPERATION_MODE_DP_FMS_MASTER);
    if (!generic.ReadFromRegistry())
        return nullptr;
    std::unique_ptr<CKolmaNode> node = MakeNode(slot, generic.GetTypeId(), generic.GetSubTypeId());
    if (node)
        node->ReadFromRegistry();
    return node;
}

void COlvaneApp::LoadAllNodes() { LoadFirstNodes(kSlotCount); }

void COlvaneApp::LoadFirstNodes(int count)
{
    for (int slot = 0; slot < count && slot < kSlotCount; ++slot) {
        SetNode(slot, LoadNode(slot));
        const auto* gateway = dynamic_cast<const CKolmaGate*>(Node(slot));
        if (gateway && gateway->SavedHostTooLong())
            ShowMessage(IDS_HOST_TOO_LONG, plat::Format(AppletString(IDS_HOST_TOO_LONG), slot,
                                                        static_cast<int>(GATEWAY_ADDRESS_MAX_CHARS))
                                               .text);
    }
}

bool COlvaneApp::ProbeNode(int slot)
{
    CKolmaNode* node = Node(slot);
    if (!node)
        return true;
    const bool answered = ProbeBoard(*node);
    node->SetState(answered ? NODE_STATE_CHECKED : NODE_STATE_FAILED);
    return answered;
}

void COlvaneApp::ResolveGateways(int count)
{
    for (int slot = 0; slot < count && slot < kSlotCount; ++slot) {
        if (auto* gateway = dynamic_cast<CKolmaGate*>(Node(slot)))
            gateway->ResolveAddress();
    }
}

int COlvaneApp::ProbeAllNodes() { return ProbeFirstNodes(kSlotCount); }

int COlvaneApp::ProbeFirstNodes(int count)
{
    ResolveGateways(count);
    int result = kApplyDone;
    for (int slot = 0; slot < count && slot < kSlotCount; ++slot) {
        if (!ProbeNode(slot))
            result = kApplyFailed;
    }
    MarkDuplicateNames();
    return result;
}

void COlvaneApp::ReportWriteFailure(const WriteFailure& failure)
{
    if (failure.valueName.empty())
        ShowMessage(IDS_BOARD_KEYS_NOT_DELETED,
                    plat::Format(AppletString(IDS_BOARD_KEYS_NOT_DELETED), failure.boardNumber, failure.error).text);
    else
        ShowMessage(IDS_SETTING_NOT_SAVED, plat::Format(AppletString(IDS_SETTING_NOT_SAVED), failure.valueName,
                                                        failure.boardNumber, failure.error)
                                               .text);
}

bool COlvaneApp::WriteAllNodes()
{
    bool ok = true;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        WriteFailure failure;
        CKolmaNode* node = Node(slot);
        const bool written = node ? node->WriteToRegistry(&failure) : DeleteBoardRecord(slot, &failure) != FALSE;
        if (!written) {
            ReportWriteFailure(failure);
            ok = false;
        }
    }
    return ok;
}

bool COlvaneApp::IsBoardOpen() const
{
    return OpenDeviceCounter(TAVLON_PARAMETERS_KEY) != 0 || OpenDeviceCounter(RISTEL_PARAMETERS_KEY) != 0;
}

bool COlvaneApp::ConfigurationBlocked()
{
    if (!IsBoardOpen())
        return false;
    ShowMessage(IDS_CLOSE_APPLICATIONS, AppletString(IDS_CLOSE_APPLICATIONS));
    return true;
}

// The configuration counts as saved, and the changed flag is cleared, only
// once every write has gone through.
bool COlvaneApp::WriteAndRestart()
{
    ResolveGateways(kSlotCount);
    const bool written = WriteAllNodes();
    if (written)
        SetConfigurationChanged(false);
    const bool restarted = RestartDrivers();
    return written && restarted;
}

int COlvaneApp::ApplyConfiguration()
{
    if (ConfigurationBlocked())
        return kApplyFailed;
    int result = WriteAndRestart() ? kApplyDone : kApplyFailed;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (!ProbeNode(slot))
            result = kApplyFailed;
        MarkDuplicateNames();
    }
    return result;
}

bool COlvaneApp::SaveConfiguration()
{
    if (ConfigurationBlocked())
        return false;
    return WriteAndRestart();
}

// ---- names ----

bool COlvaneApp::MarkDuplicateNames()
{
    bool any = false;
    for (int slot = 1; slot < kSlotCount; ++slot) {
        CKolmaNode* node = Node(slot);
        if (!node)
            continue;
        const std::u16string name = node->GetName();
        for (int lower = 0; lower < slot; ++lower) {
            const CKolmaNode* other = Node(lower);
            if (other && SameNodeName(other->GetName(), name)) {
                node->SetState(NODE_STATE_FAILED);
                any = true;
                break;
            }
        }
    }
    return any;
}

bool COlvaneApp::IsNameUnused(const std::u16string& name, int count) const
{
    for (int slot = 0; slot < count && slot < kSlotCount; ++slot) {
        const CKolmaNode* node = Node(slot);
        if (node && SameNodeName(node->GetName(), name))
            return false;
    }
    return true;
}

bool COlvaneApp::IsNameTakenByOther(const std::u16string& name, const CKolmaNode* self) const
{
    for (int slot = 0; slot < kSlotCount; ++slot) {
        const CKolmaNode* other = Node(slot);
        if (other && other != self && SameNodeName(other->GetName(), name))
            return true;
    }
    return false;
}

bool COlvaneApp::CheckNameUnique(CKolmaNode& node)
{
    if (IsNameTakenByOther(node.GetName(), &node)) {
        // A renamed node is not checked yet; the clash shows all the same.
        node.SetState(NODE_STATE_FAILED);
        return false;
    }
    if (node.GetState() == NODE_STATE_FAILED)
        node.SetState(NODE_STATE_NOT_CHECKED);
    return true;
}

std::u16string COlvaneApp::ProposeNodeName() const
{
    const int slot = FindFreeSlot();
    if (slot < 0)
        return {};
    const std::u16string name = plat::Format(u"Node%d", slot).text;
    if (IsNameUnused(name, kSlotCount))
        return name;
    for (int suffix = 0;; ++suffix) {
        std::u16string candidate = plat::Format(u"%s-%d", name, suffix).text;
        if (IsNameUnused(candidate, kSlotCount))
            return candidate;
    }
}

} // namespace olvane
