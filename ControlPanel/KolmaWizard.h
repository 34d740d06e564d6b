// The board wizard: a property sheet in wizard mode through which the user
// adds a board or edits one. One wizard lives as long as the main dialog;
// its pages keep their values between runs, and Prepare loads one family's
// values (a node's, or a new board's defaults) before a run.
#pragma once

#include "ControlPanel/KolmaNode.h"
#include "ControlPanel/WizardPages.h"
#include "Platform/Ui/Afx.h"

#include <memory>
#include <vector>

namespace olvane {

class COlvaneApp;

// Board-type indexes (the radios of the board-type page, in order).
enum BoardTypeIndex : int {
    kTypeIsa = 0,
    kType104 = 1,
    kTypePro104 = 2,
    kType104S = 3,
    kTypePci = 4,
    kTypeProPci = 5,
    kTypeProPciE = 6,
    kTypeCard = 7,
    kTypeUsb = 8,
    kTypeGateway = 9,
    kTypeProxy = 10,
    kBoardTypeCount = 11,
};

// The board-type index of a node's type; -1 for a type the wizard has none for.
int BoardTypeIndexOf(DWORD typeId, DWORD subTypeId);

// Where a run starts (the main dialog's selection).
enum StartMode : int { kStartAtRoot = 0, kStartAtGroup = 1, kStartAtNode = 2 };

class CKolmaWizard : public CPropertySheet {
public:
    explicit CKolmaWizard(COlvaneApp& app);
    ~CKolmaWizard() override;

    // Ready for a family: the node's values, or a new board's defaults
    // when `node` is null.
    void Prepare(int typeIndex, CKolmaNode* node);
    void SetStartMode(int mode) { m_startMode = mode; }
    int GetStartMode() const { return m_startMode; }
    int GetTypeIndex() const { return m_boardType.m_index; }
    // Empties the sheet and adds the pages a run starts with.
    void ResetPages();
    void AddFamilyPages();
    void RemovePagesFrom(int index);
    // Creates or updates the node from the pages; false when a new board
    // found no slot (the user was told).
    bool Commit();
    // ResetPages, the run, and Commit on Finish: true when a node was
    // written or made.
    bool Run();
    // The node a run made; the caller puts it into the board table.
    std::unique_ptr<CKolmaNode> TakeNewNode() { return std::move(m_newNode); }
    CKolmaNode* EditedNode() const { return m_node; }

    // Leaving the board-type page with Next: a new board of that family.
    void OnBoardTypeChosen(int typeIndex);

    COlvaneApp& App() const { return m_app; }

    CPropPageBoardType m_boardType;
    CPropPageNodeName m_nodeName;
    CPropPageOperationMode m_operationMode;
    CPropPageOperationModeLindar m_operationModeLindar;
    CPropPageKolmaBoard m_isaResources;
    CPropPageKolmaPci m_pciResources;
    CPropPageKolmaProPci m_proPciResources;
    CPropPageKolmaPro104 m_pro104Resources;
    CPropPageKolmaCard m_cardSocket;
    CPropPageKolmaUsb m_usbSerial;
    CPropPageKolmaGate m_gatewayAddress;
    CPropPageTimeouts m_gatewayTimeouts;
    CPropPagePnPaProxy m_proxyAddress;
    CPropPageTimeoutsPnPaProxy m_proxyTimeouts;

private:
    std::vector<CPropertyPage*> FamilyPages(int typeIndex);
    void LoadValues(int typeIndex, CKolmaNode* node);
    void StoreValues(int typeIndex, CKolmaNode& node);
    std::unique_ptr<CKolmaNode> MakeNode(int typeIndex, DWORD operationMode);
    // The mode the pages give for the family.
    DWORD ChosenOperationMode(int typeIndex) const;

    COlvaneApp& m_app;
    CKolmaNode* m_node = nullptr;
    std::unique_ptr<CKolmaNode> m_newNode;
    int m_startMode = kStartAtRoot;
};

} // namespace olvane
