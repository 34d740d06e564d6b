/*
 * Runs the applet's main dialog: a tree with one root, one item per board family and one item per
 * occupied slot, plus a list showing the properties of the selection. Buttons, double-click and
 * keys lead to the wizard for adding or editing, to removal, or to workers that probe, scan or
 * apply. While a worker runs, RunProgressLoop keeps the window responsive, animates an icon and
 * redraws the tree whenever the worker signals. Tree items store slot+1 rather than node pointers,
 * and m_slotItems maps each slot back to its item, so both are rebuilt together in RefreshTree.
 * m_refreshing stops selection notifications during a rebuild.
 */
#include "ControlPanel/KolmatreeDlg.h"

#include "ControlPanel/AppletFlags.h"
#include "ControlPanel/AppletResources.h"
#include "ControlPanel/AppletStrings.h"
#include "ControlPanel/KolmaWizard.h"
#include "ControlPanel/NodeNames.h"
#include "ControlPanel/StartChecks.h"
#include "ControlPanel/VersionInfo.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/WideString.h"
#include "Platform/Ui/UiThread.h"
#include "Platform/Win32/Handles.h"
#include "Platform/Win32/Synch.h"

namespace olvane {
namespace {

// These are posted rather than handled directly, so each one runs after the current handler or
// notification has returned.
constexpr UINT WM_CLOSE_APPLICATIONS = WM_USER + 1;   // shows string 111
constexpr UINT WM_START_PROBE = WM_USER + 2;          // the first probe, once the dialog shows
constexpr UINT WM_RENAMED = WM_USER + 3;              // a label edit has ended

// The progress loop waits this long per round, so the icon advances about once a second and a
// refresh request from the worker waits at most one round.
constexpr DWORD kProgressRoundMs = 1000;

// One tree group. The flag hides the group on system 6.1 and later, and boardTypeIndex is the
// family that Add preselects when the group is selected.
struct GroupInfo {
    const char* text;
    bool beforeVersion61Only;
    int boardTypeIndex;
};
// Indexed by the group numbers that FamilyGroupOf returns, so each entry must sit at the position
// of its kGroup constant.
constexpr GroupInfo kGroups[kGroupCount] = {
    {"DUVIDadidi ZUD", true, kTypeIsa},
    {"KOLMAboard PCI", false, kTypePci},
    {"ROVIZadez 2", false, kTypeCard},
    {"Lindar USB / KOLMAusb", false, kTypeUsb},
    {"KOLMA104", true, kType104},
    {"KOLMA104-S", true, kType104S},
    {"Lindar PC104+ / Lindar PCI104", false, kTypePro104},
    {"Lindar PCI / Lindar cPCI", false, kTypeProPci},
    {"Lindar PCIe", false, kTypeProPciE},
    {"Lindar ETH / HX series", false, kTypeGateway},
    {"Ardwyn PB / Velmor PB", false, kTypeProxy},
};

CString Narrow(const std::u16string& text) { return CString(plat::Utf16ToUtf8(text)); }

} // namespace

// Mirrors BoardTypeIndexOf, but yields a tree group. -1 means the node gets no item in the tree.
int FamilyGroupOf(DWORD typeId, DWORD subTypeId)
{
    switch (typeId) {
    case TYPE_KOLMABOARD: return kGroupIsa;
    case TYPE_KOLMAPCI: return kGroupPci;
    case TYPE_KOLMACARD_2: return kGroupCard;
    case TYPE_KOLMAUSB: return kGroupUsb;
    case TYPE_KOLMA104: return kGroup104;
    case TYPE_KOLMA104_S: return kGroup104S;
    case TYPE_KOLMAPRO_PC104: return kGroupPro104;
    case TYPE_KOLMAPRO_PCI: return kGroupProPci;
    case TYPE_KOLMAPRO_PCI_E: return kGroupProPciE;
    case TYPE_KOLMAGATE: return subTypeId == SUBTYPE_KOLMAGATE_PROXY ? kGroupProxy : kGroupGateway;
    default: return -1;
    }
}

// An out-of-range group gives an empty string instead of reading past the table.
const char* FamilyGroupText(int group) { return group >= 0 && group < kGroupCount ? kGroups[group].text : ""; }

CKolmatreeDlg::CKolmatreeDlg(COlvaneApp& app) : CDialog(IDD_MAIN), m_app(app) {}

CKolmatreeDlg::~CKolmatreeDlg() = default;

BEGIN_MESSAGE_MAP(CKolmatreeDlg, CDialog)
    ON_BN_CLICKED(IDC_ADD, &CKolmatreeDlg::OnAdd)
    ON_BN_CLICKED(IDC_EDIT, &CKolmatreeDlg::OnEdit)
    ON_BN_CLICKED(IDC_REMOVE, &CKolmatreeDlg::OnRemove)
    ON_BN_CLICKED(IDC_SCAN, &CKolmatreeDlg::OnScan)
    ON_BN_CLICKED(IDC_APPLY, &CKolmatreeDlg::OnApply)
    ON_NOTIFY(TVN_SELCHANGED, IDC_TREE, &CKolmatreeDlg::OnSelChanged)
    ON_NOTIFY(NM_DBLCLK, IDC_TREE, &CKolmatreeDlg::OnDoubleClick)
    ON_NOTIFY(TVN_KEYDOWN, IDC_TREE, &CKolmatreeDlg::OnTreeKeyDown)
    ON_NOTIFY(TVN_BEGINLABELEDIT, IDC_TREE, &CKolmatreeDlg::OnBeginLabelEdit)
    ON_NOTIFY(TVN_ENDLABELEDIT, IDC_TREE, &CKolmatreeDlg::OnEndLabelEdit)
    ON_UPDATE_COMMAND_UI(IDC_ADD, &CKolmatreeDlg::OnUpdateAdd)
    ON_UPDATE_COMMAND_UI(IDC_EDIT, &CKolmatreeDlg::OnUpdateNodeCommand)
    ON_UPDATE_COMMAND_UI(IDC_REMOVE, &CKolmatreeDlg::OnUpdateNodeCommand)
    ON_UPDATE_COMMAND_UI(IDC_SCAN, &CKolmatreeDlg::OnUpdateEditable)
    ON_UPDATE_COMMAND_UI(IDC_APPLY, &CKolmatreeDlg::OnUpdateEditable)
    ON_MESSAGE(WM_CLOSE_APPLICATIONS, &CKolmatreeDlg::OnCloseApplicationsMessage)
    ON_MESSAGE(WM_START_PROBE, &CKolmatreeDlg::OnStartProbe)
    ON_MESSAGE(WM_RENAMED, &CKolmatreeDlg::OnRenamed)
    ON_WM_DESTROY()
END_MESSAGE_MAP()

void CKolmatreeDlg::DoDataExchange(CDataExchange* dx)
{
    DDX_Control(dx, IDC_TREE, m_tree);
    DDX_Control(dx, IDC_INFO_LIST, m_list);
    DDX_Control(dx, IDC_ADD, m_add);
    DDX_Control(dx, IDC_REMOVE, m_remove);
    DDX_Control(dx, IDC_EDIT, m_edit);
    DDX_Control(dx, IDC_SCAN, m_scan);
    DDX_Control(dx, IDC_APPLY, m_apply);
    DDX_Control(dx, IDC_PROGRESS, m_progress);
    DDX_Text(dx, IDC_TITLE, m_title);
    DDX_Text(dx, IDC_STATUS, m_status);
}

// The dialog becomes the app's message sink here, so messages from the app reach Show while the
// dialog lives, and OnDestroy hands them back.
BOOL CKolmatreeDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_started = false;
    m_wizard = std::make_unique<CKolmaWizard>(m_app);
    m_previousSink = nullptr;
    m_app.SetMessageSink(this);

    if (!m_hIcon)
        m_hIcon = LoadIconW(AfxGetResourceHandle(), IDI_APPLET);
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    // 16x16 state images with a mask. The bitmap strip is cut into images whose index a node's
    // state selects.
    m_stateImages.Create(16, 16, ILC_COLOR24 | ILC_MASK, 8, 0);
    CBitmap strip;
    strip.LoadBitmap(IDB_STATE_IMAGES);
    m_stateImages.Add(&strip, kStateImageMask);
    m_stateImages.SetBkColor(GetSysColor(COLOR_WINDOW));
    m_tree.SetImageList(&m_stateImages, TVSIL_STATE);

    InsertRootAndGroups();
    RECT client{};
    m_list.GetClientRect(&client);
    // Each column gets half of the list's client width less 3 pixels. For example, a width of 403
    // gives two columns of 200.
    m_list.InsertColumn(0, "Item", LVCFMT_LEFT, (client.right - 3) / 2);
    m_list.InsertColumn(1, "Data", LVCFMT_LEFT, (client.right - 3) / 2);

    // Whether a board is open is read before the nodes load, and if one is, the dialog stays
    // read-only. The message telling the user is posted, so it appears over the shown dialog
    // rather than during initialisation.
    const bool blocked = m_app.IsBoardOpen();
    m_app.LoadAllNodes();
    SetConfigurationEditable(!blocked);
    if (blocked)
        PostMessage(WM_CLOSE_APPLICATIONS);
    RefreshTree();
    // The probe runs on a worker once the dialog shows: a board that keeps
    // the probe waiting never freezes the window.
    PostMessage(WM_START_PROBE);
    return TRUE;
}

void CKolmatreeDlg::InsertRootAndGroups()
{
    m_root = m_tree.InsertItem("PROFIBUS");
    m_tree.SetItemState(m_root, INDEXTOSTATEIMAGEMASK(1) | TVIS_BOLD, TVIS_STATEIMAGEMASK | TVIS_BOLD);
    // Groups flagged beforeVersion61Only get no item on 6.1 and later. Their null entry in
    // m_groups makes RefreshTree skip the nodes of those families.
    const bool version61 = IsSystemVersionAtLeast(6, 1, 0);
    for (int group = 0; group < kGroupCount; ++group) {
        if (kGroups[group].beforeVersion61Only && version61) {
            m_groups[static_cast<size_t>(group)] = nullptr;
            continue;
        }
        m_groups[static_cast<size_t>(group)] = m_tree.InsertItem(kGroups[group].text, m_root);
    }
    m_tree.Expand(m_root, TVE_EXPAND);
}

// Deletes every node item and rebuilds the items from the app's slots. A group is bold and
// expanded only while it holds a node.
void CKolmatreeDlg::RefreshTree()
{
    HTREEITEM selected = m_tree.GetSelectedItem();
    // Deleting the selected item moves the selection, and OnSelChanged ignores that while this
    // flag is set, so the list is refilled at most once at the end.
    m_refreshing = true;
    for (HTREEITEM group : m_groups) {
        if (!group)
            continue;
        while (HTREEITEM child = m_tree.GetChildItem(group))
            m_tree.DeleteItem(child);
        m_tree.SetItemState(group, 0, TVIS_BOLD);
    }
    m_slotItems.fill(nullptr);
    for (int slot = 0; slot < COlvaneApp::kSlotCount; ++slot) {
        const CKolmaNode* node = m_app.Node(slot);
        if (!node)
            continue;
        const int group = FamilyGroupOf(node->GetTypeId(), node->GetSubTypeId());
        HTREEITEM parent = group >= 0 ? m_groups[static_cast<size_t>(group)] : nullptr;
        if (!parent)
            continue;
        HTREEITEM item = m_tree.InsertItem(Narrow(node->GetName()), parent);
        // The item names the slot, not the node: a worker may replace nodes.
        m_tree.SetItemData(item, static_cast<DWORD_PTR>(slot) + 1);
        // The node's state number picks the state image from the strip loaded in OnInitDialog.
        m_tree.SetItemState(item, INDEXTOSTATEIMAGEMASK(node->GetState()), TVIS_STATEIMAGEMASK);
        m_slotItems[static_cast<size_t>(slot)] = item;
        m_tree.SetItemState(parent, TVIS_BOLD, TVIS_BOLD);
        m_tree.Expand(parent, TVE_EXPAND);
    }
    m_refreshing = false;
    // The selected node's item went: show what the tree selected instead.
    if (m_tree.GetSelectedItem() != selected)
        ShowSelection();
}

// Root and group items carry no data (0), so they give -1. A node item in slot 3 carries 4 and
// gives 3 back.
int CKolmatreeDlg::SlotOf(HTREEITEM item) const
{
    if (!item || item == m_root)
        return -1;
    const DWORD_PTR data = m_tree.GetItemData(item);
    return data == 0 ? -1 : static_cast<int>(data) - 1;
}

// A linear search over the group items. A null item returns -1 even though hidden groups are null
// in m_groups.
int CKolmatreeDlg::GroupOf(HTREEITEM item) const
{
    for (int group = 0; group < kGroupCount; ++group)
        if (item && m_groups[static_cast<size_t>(group)] == item)
            return group;
    return -1;
}

// Does nothing for an out-of-range slot or for a slot whose node has no item, for example because
// its group is hidden.
void CKolmatreeDlg::SelectSlot(int slot)
{
    if (slot >= 0 && slot < COlvaneApp::kSlotCount && m_slotItems[static_cast<size_t>(slot)])
        m_tree.SelectItem(m_slotItems[static_cast<size_t>(slot)]);
}

void CKolmatreeDlg::OnSelChanged(NMHDR*, LRESULT* result)
{
    *result = 0;
    if (!m_refreshing)
        ShowSelection();
}

// Fills the title, status and list for the selected item, and also sets the wizard's start mode
// that ResetPages reads on the next run. An item that is neither a node, the root nor a group
// leaves the rows empty, so the list is cleared.
void CKolmatreeDlg::ShowSelection()
{
    CWaitCursor wait;
    m_status.Empty();
    HTREEITEM item = m_tree.GetSelectedItem();
    PropertyList rows;
    const int slot = SlotOf(item);
    const int group = GroupOf(item);
    if (CKolmaNode* node = slot >= 0 ? m_app.Node(slot) : nullptr) {
        m_wizard->SetStartMode(kStartAtNode);
        std::u16string status, title;
        node->Describe(rows, status, title);
        m_status = Narrow(status);
        m_title = Narrow(title);
    } else if (item == m_root) {
        m_wizard->SetStartMode(kStartAtRoot);
        std::u16string title;
        ShowInstallationInfo(rows, title);
        m_title = Narrow(title);
    } else if (group >= 0) {
        m_title = kGroups[group].text;
        m_wizard->SetStartMode(kStartAtGroup);
        ShowFirmwareInfo(plat::Utf8ToUtf16(kGroups[group].text), rows);
    }
    FillList(rows);
    UpdateData(FALSE);
}

// The first column is sized to its text, and the second to its text or its header, whichever is
// wider.
void CKolmatreeDlg::FillList(const PropertyList& rows)
{
    m_list.DeleteAllItems();
    for (const PropertyRow& row : rows) {
        const int index = m_list.InsertItem(m_list.GetItemCount(), Narrow(row.name));
        m_list.SetItemText(index, 1, Narrow(row.value));
    }
    m_list.SetColumnWidth(0, LVSCW_AUTOSIZE);
    m_list.SetColumnWidth(1, LVSCW_AUTOSIZE_USEHEADER);
}

// ---- commands ----
bool CKolmatreeDlg::RunWizard()
{
    const bool finished = m_wizard->Run();
    // The dialog's buttons and list are the dialog's again.
    return finished;
}

// Without a free slot only the status line explains it. From a node item the walk climbs to its
// group, so Add preselects the node's family. From the root no family is prepared, and the type
// page chooses one.
void CKolmatreeDlg::OnAdd()
{
    if (!IsConfigurationEditable())
        return;
    if (m_app.FindFreeSlot() < 0) {
        m_status.LoadString(IDS_MAX_NODES);
        UpdateData(FALSE);
        return;
    }
    // The family of the selection's group; the root leaves it to the user.
    HTREEITEM item = m_tree.GetSelectedItem();
    while (item && item != m_root && GroupOf(item) < 0)
        item = m_tree.GetParentItem(item);
    const int group = GroupOf(item);
    if (group >= 0) {
        m_wizard->SetStartMode(kStartAtGroup);
        m_wizard->Prepare(kGroups[group].boardTypeIndex, nullptr);
    } else {
        m_wizard->SetStartMode(kStartAtRoot);
    }
    if (!RunWizard())
        return;
    std::unique_ptr<CKolmaNode> node = m_wizard->TakeNewNode();
    if (!node)
        return;
    // MakeNode asked for the first free slot, so the node's board number is the slot it goes into.
    const int slot = node->GetBoardNumber();
    m_app.SetNode(slot, std::move(node));
    RefreshTree();
    SelectSlot(slot);
    SetConfigurationChanged(true);
}

// Edits the node in place. The tree is rebuilt even after Cancel and the slot reselected, which
// shows any new name.
void CKolmatreeDlg::OnEdit()
{
    const int slot = SlotOf(m_tree.GetSelectedItem());
    CKolmaNode* node = slot >= 0 ? m_app.Node(slot) : nullptr;
    if (!IsConfigurationEditable() || !node)
        return;
    // A node type the wizard has no family for cannot be edited.
    const int typeIndex = BoardTypeIndexOf(node->GetTypeId(), node->GetSubTypeId());
    if (typeIndex < 0)
        return;
    m_wizard->SetStartMode(kStartAtNode);
    m_wizard->Prepare(typeIndex, node);
    RunWizard();
    RefreshTree();
    SelectSlot(slot);
}

void CKolmatreeDlg::OnRemove()
{
    HTREEITEM item = m_tree.GetSelectedItem();
    const int slot = SlotOf(item);
    if (!IsConfigurationEditable() || slot < 0 || !m_app.Node(slot))
        return;
    // The parent is read before the rebuild deletes the item, so the group can be selected
    // afterwards.
    HTREEITEM group = m_tree.GetParentItem(item);
    // TakeNode hands over ownership, and reset destroys the node at once.
    m_app.TakeNode(slot).reset();
    RefreshTree();
    if (group)
        m_tree.SelectItem(group);
    m_tree.SetFocus();
    SetConfigurationChanged(true);
}

// The changed flag is set before the question, so it stays set even when the user answers No.
void CKolmatreeDlg::OnApply()
{
    if (!IsConfigurationEditable())
        return;
    SetConfigurationChanged(true);
    if (AfxMessageBox(IDS_APPLY_QUESTION, MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    // The changed flag is cleared by the worker once everything is written.
    const int slot = SlotOf(m_tree.GetSelectedItem());
    HANDLE worker = m_app.StartApply();
    m_status = "Checking PROFIBUS Hardware / Download Firmware. This may take several minutes";
    RunProgressLoop(worker, slot, nullptr);
}

// Selecting the root first means ShowSelection leaves no stale node shown while the scan replaces
// every node.
void CKolmatreeDlg::OnScan()
{
    if (!IsConfigurationEditable())
        return;
    if (AfxMessageBox(IDS_SCAN_QUESTION, MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    m_tree.SelectItem(m_root);
    m_status = "Searching for PROFIBUS Hardware";
    // The worker updates m_scanProgress. The loop copies its text into the status line whenever it
    // changes, and the final text stays shown after the scan ends.
    m_scanProgress.Set(plat::Utf8ToUtf16(m_status.Str()));
    HANDLE worker = m_app.StartScan(m_scanProgress);
    // The scan replaces every node: slot 0 is looked up once it has ended.
    RunProgressLoop(worker, 0, &m_scanProgress);
    m_status = Narrow(m_scanProgress.Get());
    UpdateData(FALSE);
}

// Slot -1 means no node is reselected after the probe. m_started is set only once the probe's loop
// has ended.
LRESULT CKolmatreeDlg::OnStartProbe(WPARAM, LPARAM)
{
    HANDLE worker = m_app.StartProbe();
    RunProgressLoop(worker, -1, nullptr);
    m_started = true;
    return 0;
}

// Blocks in the UI thread until the worker ends, but keeps servicing messages in rounds of
// kProgressRoundMs. A null handle skips the wait and only refreshes. The worker handle is closed
// here.
void CKolmatreeDlg::RunProgressLoop(HANDLE worker, int selectSlot, const ProgressText* progress)
{
    CWaitCursor wait;
    std::array<HICON, kProgressFrames> icons{};
    for (int frame = 0; frame < kProgressFrames; ++frame)
        icons[static_cast<size_t>(frame)] = LoadIconW(AfxGetResourceHandle(), IDI_PROGRESS_FIRST + static_cast<UINT>(frame));
    UpdateData(FALSE);
    m_progress.SetIcon(icons[0]);
    m_progress.ShowWindow(SW_SHOW);
    int frame = 0;
    if (worker) {
        while (plat::ui::WaitServicingUi(worker, kProgressRoundMs) == WAIT_TIMEOUT) {
            // The worker waits for its redraw: draw, then let it go on.
            if (WaitForSingleObject(m_app.RefreshEvent(), 0) == WAIT_OBJECT_0) {
                RefreshTree();
                SetEvent(m_app.DoneEvent());
            }
            // The frame wraps to 0 after the last icon, so the icons cycle endlessly.
            frame = (frame + 1) % kProgressFrames;
            m_progress.SetIcon(icons[static_cast<size_t>(frame)]);
            if (progress) {
                const CString text = Narrow(progress->Get());
                if (text != m_status) {
                    m_status = text;
                    UpdateData(FALSE);
                }
            }
        }
        CloseHandle(worker);
    }
    m_progress.ShowWindow(SW_HIDE);
    m_progress.SetIcon(nullptr);
    for (HICON icon : icons)
        DestroyIcon(icon);
    // Root and group items survive RefreshTree, so only a node item has to be dropped from before.
    HTREEITEM before = m_tree.GetSelectedItem();
    RefreshTree();
    if (SlotOf(before) >= 0)
        before = nullptr;   // its item went with the refresh
    // The slot is reselected only if it still has a node and an item. Otherwise the fallback below
    // runs.
    if (selectSlot >= 0 && m_app.Node(selectSlot) && m_slotItems[static_cast<size_t>(selectSlot)]) {
        SelectSlot(selectSlot);
        return;
    }
    // Select around so that the list is filled again.
    HTREEITEM first = m_tree.GetFirstVisibleItem();
    m_tree.SelectItem(first);
    if (HTREEITEM next = first ? m_tree.GetNextVisibleItem(first) : nullptr)
        m_tree.SelectItem(next);
    m_tree.SelectItem(before ? before : first);
    UpdateData(FALSE);
}

// ---- tree ----
void CKolmatreeDlg::OnDoubleClick(NMHDR*, LRESULT* result)
{
    *result = 0;
    // A node item without children opens the wizard on that node. Anything else, the root or a
    // group, starts an Add.
    HTREEITEM item = m_tree.GetSelectedItem();
    if (item && !m_tree.ItemHasChildren(item) && SlotOf(item) >= 0)
        OnEdit();
    else
        OnAdd();
}

void CKolmatreeDlg::OnTreeKeyDown(NMHDR* header, LRESULT* result)
{
    *result = 0;
    const auto* key = reinterpret_cast<NMTVKEYDOWN*>(header);
    if (key->wVKey == VK_F2) {
        if (HTREEITEM item = m_tree.GetSelectedItem())
            m_tree.EditLabel(item);
    } else if (key->wVKey == VK_DELETE) {
        // Delete is posted as a Remove click, so it runs after this notification returns and
        // passes through the same checks as the button.
        PostMessage(WM_COMMAND, MAKEWPARAM(IDC_REMOVE, BN_CLICKED), 0);
    }
}

void CKolmatreeDlg::OnBeginLabelEdit(NMHDR* header, LRESULT* result)
{
    const auto* info = reinterpret_cast<NMTVDISPINFOA*>(header);
    const int slot = SlotOf(info->item.hItem);
    // Only node items can be renamed, and only while the configuration is editable. Returning TRUE
    // cancels the edit.
    const bool allowed = IsConfigurationEditable() && slot >= 0 && m_app.Node(slot);
    *result = allowed ? FALSE : TRUE;
    if (allowed)
        if (CEdit* edit = m_tree.GetEditControl())
            edit->LimitText(static_cast<int>(kMaxNodeNameLength));
}

void CKolmatreeDlg::OnEndLabelEdit(NMHDR* header, LRESULT* result)
{
    const auto* info = reinterpret_cast<NMTVDISPINFOA*>(header);
    const int slot = SlotOf(info->item.hItem);
    CKolmaNode* node = slot >= 0 ? m_app.Node(slot) : nullptr;
    // The tree is rebuilt from the nodes afterwards; the item keeps its text.
    *result = FALSE;
    if (!node)
        return;
    // pszText is null when the edit was cancelled, so the name stays as it was. The uniqueness
    // check and the changed flag still run.
    if (info->item.pszText) {
        const std::u16string name = plat::Utf8ToUtf16(info->item.pszText);
        if (!node->SetName(name))
            m_app.ShowMessage(IDS_NAME_REFUSED, plat::Format(AppletString(IDS_NAME_REFUSED), name).text);
    }
    m_app.CheckNameUnique(*node);
    SetConfigurationChanged(true);
    // Items cannot be replaced while the tree is inside its own notification.
    PostMessage(WM_RENAMED, static_cast<WPARAM>(slot));
}

LRESULT CKolmatreeDlg::OnRenamed(WPARAM slot, LPARAM)
{
    RefreshTree();
    SelectSlot(static_cast<int>(slot));
    return 0;
}

// ---- idle update of the buttons ----
void CKolmatreeDlg::OnUpdateAdd(CCmdUI* ui) { ui->Enable(IsConfigurationEditable() && m_app.FindFreeSlot() >= 0); }

// Edit and Remove need a selected item that is a node in an occupied slot.
void CKolmatreeDlg::OnUpdateNodeCommand(CCmdUI* ui)
{
    const int slot = SlotOf(m_tree.GetSelectedItem());
    ui->Enable(IsConfigurationEditable() && slot >= 0 && m_app.Node(slot) != nullptr);
}

void CKolmatreeDlg::OnUpdateEditable(CCmdUI* ui) { ui->Enable(IsConfigurationEditable()); }

LRESULT CKolmatreeDlg::OnCloseApplicationsMessage(WPARAM, LPARAM)
{
    AfxMessageBox(IDS_CLOSE_APPLICATIONS, MB_OK);
    return 0;
}

// ---- closing ----
void CKolmatreeDlg::OnOK()
{
    // With nothing changed, OK closes without saving.
    if (!IsConfigurationChanged()) {
        CDialog::OnOK();
        return;
    }
    // While a board is open nothing is saved, and the dialog stays open.
    if (m_app.IsBoardOpen()) {
        AfxMessageBox(IDS_CLOSE_APPLICATIONS, MB_OK);
        return;
    }
    // Without an editable configuration, OK closes the dialog without saving.
    if (IsConfigurationEditable()) {
        if (m_tree.GetEditControl()) {
            // Enter ended nothing yet: end the edit and stay.
            const int slot = SlotOf(m_tree.GetSelectedItem());
            m_tree.SetFocus();
            SelectSlot(slot);
            return;
        }
        CWaitCursor wait;
        m_status = "Saving Configuration and Loading Drivers";
        m_title.Empty();
        UpdateData(FALSE);
        RedrawWindow();
        // Runs synchronously behind a wait cursor. The status text is drawn first by RedrawWindow,
        // because no messages are processed while the save runs.
        m_app.SaveConfiguration();
    }
    CDialog::OnOK();
}

void CKolmatreeDlg::OnCancel()
{
    if (CEdit* edit = m_tree.GetEditControl()) {
        // Escape or Cancel while a label is edited ends the edit unchanged.
        HTREEITEM item = m_tree.GetSelectedItem();
        // The original item text is put back into the edit control, so the edit that ends with the
        // focus change keeps the old name.
        edit->SetWindowText(m_tree.GetItemText(item));
        m_tree.SetFocus();
        m_tree.SelectItem(item);
        return;
    }
    // Title and status are cleared and redrawn before the dialog closes.
    m_title.Empty();
    m_status.Empty();
    UpdateData(FALSE);
    RedrawWindow();
    CDialog::OnCancel();
}

// The app's nodes are cleared and the previous sink restored (null, as set in OnInitDialog). The
// item handles are dropped because they die with the tree window.
void CKolmatreeDlg::OnDestroy()
{
    // The help facility has no window of its own here: nothing to close.
    m_app.ClearNodes();
    m_app.SetMessageSink(m_previousSink);
    m_wizard.reset();
    m_slotItems.fill(nullptr);
    m_groups.fill(nullptr);
    m_root = nullptr;
}

// Called by the app while this dialog is its message sink. The text is UTF-16, so it is converted
// for the message box.
void CKolmatreeDlg::Show(const AppletMessage& message)
{
    AfxMessageBox(plat::Utf16ToUtf8(message.text).c_str(), MB_OK | MB_ICONEXCLAMATION);
}

} // namespace olvane
