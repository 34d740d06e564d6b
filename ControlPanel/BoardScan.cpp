// The scan for boards: every board key is deleted, then each board type is
// tried in turn with candidate keys that the drivers answer or not, and the
// gateways of the gateway list are added.
#include "ControlPanel/BoardNodes.h"
#include "ControlPanel/DeviceProbe.h"
#include "ControlPanel/GatewayNodes.h"
#include "ControlPanel/KolmaRegistry.h"
#include "ControlPanel/OlvaneApp.h"
#include "ControlPanel/StartChecks.h"
#include "Platform/Base/Format.h"

#include <algorithm>

namespace olvane {
namespace {

// Most boards other than gateways one scan declares, and of those the ISA
// and PC/104 boards (PC Cards count towards them too).
constexpr int kMaxScanBoards = 11;
// Counted across calls through isaBoards: three ISA boards found by one step leave room for one
// more in the next.
constexpr int kMaxScanIsaBoards = 4;

// The gateway list that outside tools write.
constexpr WCHAR kGatewayListKey[] = u"SOFTWARE\\Corvane\\Profibus\\Olvane";

// Product codes of the gateway models in the gateway list.
constexpr DWORD kEthernetGatewayCodes[] = {0x1101, 0x1102, 0x1103, 0x1104, 0x1111, 0x1112, 0x1121, 0x1122};
// A code in neither list makes ReadGatewayEntry return false, which ends the gateway scan.
constexpr DWORD kProxyGatewayCodes[] = {0x2201, 0x2202, 0x2203, 0x2204, 0x2205, 0x2211, 0x2212, 0x2221, 0x2222};

bool IsIsaType(DWORD typeId)
{
    return typeId == TYPE_KOLMABOARD || typeId == TYPE_KOLMA104 || typeId == TYPE_KOLMA104_S;
}

template <size_t N>
bool Contains(const DWORD (&codes)[N], DWORD code)
{
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// Only ISA types reach here; any type other than the first two gets a PC/104-S candidate in DP
// slave mode.
std::unique_ptr<CKolmaNode> IsaCandidate(int slot, DWORD typeId)
{
    switch (typeId) {
    case TYPE_KOLMABOARD: return std::make_unique<CKolmaBoard>(slot, OPERATION_MODE_DP_FMS_MASTER);
    case TYPE_KOLMA104: return std::make_unique<CKolma104>(slot, OPERATION_MODE_DP_FMS_MASTER);
    default: return std::make_unique<CKolma104S>(slot, OPERATION_MODE_DP_SLAVE);
    }
}

} // namespace

// The index must be below the list's Entries value; address and bus keep the caller's values when
// the entry lacks them, and subTypeId is set only for a known code.
bool COlvaneApp::ReadGatewayEntry(int index, DWORD& subTypeId, std::u16string& address, DWORD& bus)
{
    DWORD entries = 0;
    CKolmaRegistry(kGatewayListKey).QueryDword(u"Entries", entries, 0);
    if (index < 0 || static_cast<DWORD>(index) >= entries)
        return false;
    CKolmaRegistry entry(kGatewayListKey, static_cast<DWORD>(index));
    DWORD code = 0;
    entry.QueryDword(u"Type", code, 0);
    entry.QueryString(u"IpAddr", address, address);
    entry.QueryDword(u"Bus", bus, bus);
    if (Contains(kEthernetGatewayCodes, code)) {
        subTypeId = SUBTYPE_KOLMAGATE_ETH;
        return true;
    }
    if (Contains(kProxyGatewayCodes, code)) {
        subTypeId = SUBTYPE_KOLMAGATE_PROXY;
        return true;
    }
    return false;
}

// Returns 0 for a type it does not scan, or when the first gateway entry is missing or unknown,
// else 1; the caller's counters grow only for candidates that answer.
int COlvaneApp::ScanBoardType(DWORD typeId, DWORD, int& found, int& boards, int& isaBoards)
{
    if (!IsIsaType(typeId) && typeId != TYPE_KOLMAUSB && typeId != TYPE_KOLMA_GEN_PNP_CARD &&
        typeId != TYPE_KOLMAGATE)
        return 0;

    // 1. Candidates in the free slots from `found` on.
    int boardCount = boards;
    // Local copies count candidates against the limits before any answer; the real counters change
    // only in step 4.
    int isaCount = isaBoards;
    int entry = 0;
    DWORD bus = 0;
    int last = -1;
    // Slots already holding a node are skipped, so candidates fill the gaps from `found` on.
    for (int slot = found; slot < kSlotCount; ++slot) {
        if (Node(slot))
            continue;
        std::unique_ptr<CKolmaNode> candidate;
        if (IsIsaType(typeId)) {
            if (isaCount >= kMaxScanIsaBoards || boardCount >= kMaxScanBoards)
                break;
            candidate = IsaCandidate(slot, typeId);
            ++isaCount;
            ++boardCount;
        } else if (typeId == TYPE_KOLMAUSB || typeId == TYPE_KOLMA_GEN_PNP_CARD) {
            if (boardCount >= kMaxScanBoards)
                break;
            if (typeId == TYPE_KOLMAUSB)
                candidate = std::make_unique<CKolmaUsb>(slot, OPERATION_MODE_RISTEL_MASTER);
            else
                candidate = std::make_unique<CKolmaScanPnpCard>(slot, OPERATION_MODE_SCAN);
            ++boardCount;
        } else {
            DWORD subTypeId = 0;
            std::u16string address;
            // Every free slot takes the next list entry; gateways count against neither limit.
            if (!ReadGatewayEntry(entry++, subTypeId, address, bus)) {
                if (last < 0)
                    return 0;
                break;
            }
            if (subTypeId == SUBTYPE_KOLMAGATE_PROXY)
                candidate = std::make_unique<CPnPaProxy>(slot, OPERATION_MODE_RISTEL_MASTER_PA, address, bus);
            else
                candidate = std::make_unique<CKolmaGate>(slot, OPERATION_MODE_RISTEL_MASTER_PA, address, bus);
        }
        // Marked failed until a probe answers.
        candidate->SetState(NODE_STATE_FAILED);
        SetNode(slot, std::move(candidate));
        last = slot;
    }

    // 2., 3. Declare them and let the drivers look.
    WriteAllNodes();
    // Stopping and restarting makes the drivers look at the candidate keys just written; the V6
    // driver is left alone for gateways.
    StopDriver(kV5Driver);
    if (typeId != TYPE_KOLMAGATE) {
        StopDriver(kV6Driver);
        StartDriver(kV6Driver);
    }
    StartDriver(kV5Driver);

    // 4. Keep what answers; the first board that does not ends the type.
    bool boardFailed = false;
    // Stops at the last slot filled, so nodes found by earlier steps beyond it are not probed
    // again.
    for (int slot = found; slot <= last; ++slot) {
        CKolmaNode* candidate = Node(slot);
        if (!candidate)
            continue;
        const bool gateway = candidate->IsGateway();
        // After the first board that does not answer, later board candidates are removed unprobed;
        // gateways are still probed.
        if (!gateway && boardFailed) {
            candidate->DeleteRegistryKeys();
            SetNode(slot, nullptr);
            continue;
        }
        if (ProbeBoard(*candidate)) {
            candidate->SetState(NODE_STATE_CHECKED);
            ++found;
            if (!gateway)
                ++boards;
            const DWORD type = candidate->GetTypeId();
            // PC Cards count towards the ISA limit as well.
            if (IsIsaType(type) || type == TYPE_KOLMACARD_2)
                ++isaBoards;
        } else if (!gateway) {
            boardFailed = true;
            candidate->DeleteRegistryKeys();
            SetNode(slot, nullptr);
        }
    }
    return 1;
}

bool COlvaneApp::ScanForBoards(ProgressText& status)
{
    // When blocked, nothing is deleted and no driver is touched.
    if (ConfigurationBlocked())
        return false;
    // Every slot is cleared, empty ones included, so leftover keys cannot be taken for answers.
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (CKolmaNode* node = Node(slot))
            node->DeleteRegistryKeys();
        else
            DeleteBoardRecord(static_cast<DWORD>(slot));
        SetNode(slot, nullptr);
    }
    SignalRefreshAndWait();
    StopDriver(kProtocolDriver);

    int found = 0;
    int boards = 0;
    int isaBoards = 0;
    status.Set(u"Scan for PROFIBUS PCI interfaces. Please wait.");
    // The PnP scan runs first, so its boards take the lowest slots, and `found` tells the next two
    // calls how many there are.
    ScanBoardType(TYPE_KOLMA_GEN_PNP_CARD, 0, found, boards, isaBoards);
    LoadFirstNodes(found);
    ProbeFirstNodes(found);
    SignalRefreshAndWait();

    // ISA and PC/104 boards are scanned only below system version 6.1.
    if (!IsSystemVersionAtLeast(6, 1, 0)) {
        const struct {
            const WCHAR* text;
            DWORD typeId;
        } isaSteps[] = {{u"Scan for DUVIDadidi ZUD", TYPE_KOLMABOARD},
                        {u"Scan for KOLMA104", TYPE_KOLMA104},
                        {u"Scan for KOLMA104-S", TYPE_KOLMA104_S}};
        for (const auto& step : isaSteps) {
            status.Set(step.text);
            ScanBoardType(step.typeId, 0, found, boards, isaBoards);
            SignalRefreshAndWait();
        }
    }

    status.Set(u"Scan for Lindar USB / KOLMAusb");
    ScanBoardType(TYPE_KOLMAUSB, 0, found, boards, isaBoards);
    SignalRefreshAndWait();

    status.Set(u"Scan for Lindar ETH / HX series");
    ScanBoardType(TYPE_KOLMAGATE, SUBTYPE_KOLMAGATE_ETH, found, boards, isaBoards);
    SignalRefreshAndWait();

    // The protocol driver is restarted only after every step has run.
    StartDriver(kProtocolDriver);
    return true;
}

} // namespace olvane
