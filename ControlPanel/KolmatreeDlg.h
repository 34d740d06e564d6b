// The applet's main dialog: the configured boards in a tree grouped by
// family, information about the selected item in a two-column list, and the
// commands that add, edit, remove, scan and apply. Apply, scan and the first
// probe run on a worker while the dialog animates its progress icon and
// answers the worker's refresh requests.
#pragma once

#include "ControlPanel/Messages.h"
#include "ControlPanel/OlvaneApp.h"
#include "ControlPanel/PropertyList.h"
#include "Platform/Ui/Afx.h"

#include <array>
#include <memory>

namespace olvane {

class CKolmaWizard;

// The tree's family groups, in the tree's order.
enum FamilyGroup : int {
    kGroupIsa,
    kGroupPci,
    kGroupCard,
    kGroupUsb,
    kGroup104,
    kGroup104S,
    kGroupPro104,
    kGroupProPci,
    kGroupProPciE,
    kGroupGateway,
    kGroupProxy,
    kGroupCount,
};

// The group of a board type; -1 for a type the tree does not show.
int FamilyGroupOf(DWORD typeId, DWORD subTypeId);
// The group's text.
const char* FamilyGroupText(int group);

class CKolmatreeDlg : public CDialog, private MessageSink {
public:
    explicit CKolmatreeDlg(COlvaneApp& app);
    ~CKolmatreeDlg() override;

    // The icon the Control Panel's inquiry loaded (the dialog's big and small icon).
    HICON m_hIcon = nullptr;

    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

    // For tests: the wizard of the open dialog and the tree's items.
    CKolmaWizard* Wizard() const { return m_wizard.get(); }
    HTREEITEM RootItem() const { return m_root; }
    HTREEITEM GroupItem(int group) const { return m_groups[static_cast<size_t>(group)]; }
    HTREEITEM SlotItem(int slot) const { return m_slotItems[static_cast<size_t>(slot)]; }
    // True once the first probe has ended.
    bool IsStarted() const { return m_started; }

protected:
    void DoDataExchange(CDataExchange* dx) override;

    void OnAdd();
    void OnEdit();
    void OnRemove();
    void OnScan();
    void OnApply();
    void OnSelChanged(NMHDR* header, LRESULT* result);
    void OnDoubleClick(NMHDR* header, LRESULT* result);
    void OnTreeKeyDown(NMHDR* header, LRESULT* result);
    void OnBeginLabelEdit(NMHDR* header, LRESULT* result);
    void OnEndLabelEdit(NMHDR* header, LRESULT* result);
    void OnUpdateAdd(CCmdUI* ui);
    void OnUpdateNodeCommand(CCmdUI* ui);
    void OnUpdateEditable(CCmdUI* ui);
    LRESULT OnCloseApplicationsMessage(WPARAM, LPARAM);
    LRESULT OnStartProbe(WPARAM, LPARAM);
    LRESULT OnRenamed(WPARAM slot, LPARAM);
    void OnDestroy();

    DECLARE_MESSAGE_MAP()

private:
    // MessageSink: the core's messages, as message boxes (from any thread).
    void Show(const AppletMessage& message) override;

    void InsertRootAndGroups();
    void RefreshTree();
    void ShowSelection();
    void FillList(const PropertyList& rows);
    // The slot of a node item; -1 for the root, a group or no item.
    int SlotOf(HTREEITEM item) const;
    int GroupOf(HTREEITEM item) const;
    void SelectSlot(int slot);
    // Runs the worker to its end: animation, status text, refresh requests;
    // then selects the node in `selectSlot` as found once the worker has ended.
    void RunProgressLoop(HANDLE worker, int selectSlot, const ProgressText* progress);
    bool RunWizard();

    COlvaneApp& m_app;
    std::unique_ptr<CKolmaWizard> m_wizard;
    MessageSink* m_previousSink = nullptr;

    CTreeCtrl m_tree;
    CListCtrl m_list;
    CButton m_add, m_remove, m_edit, m_scan, m_apply, m_progress;
    CImageList m_stateImages;
    CString m_title;
    CString m_status;
    ProgressText m_scanProgress;

    HTREEITEM m_root = nullptr;
    std::array<HTREEITEM, kGroupCount> m_groups{};
    std::array<HTREEITEM, COlvaneApp::kSlotCount> m_slotItems{};
    // True while the tree is rebuilt: selection changes then show nothing.
    bool m_refreshing = false;
    bool m_started = false;
};

} // namespace olvane
