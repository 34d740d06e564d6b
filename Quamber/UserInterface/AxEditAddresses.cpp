/*
 * Implements the address editor for the child DTMs the gate reports. DoInitialize loads the
 * entries into m_entries, and the list shows one row per entry, each row's item data holding its
 * entry index. Selecting a row fills the edit field from the row's address cell. An edit writes
 * the text back into the cell, marks the entry modified and enables Apply, while m_filling keeps
 * fills by code from counting as edits. UpdateStateText sums up missing information, invalid,
 * master-equal, duplicate and missing addresses in the state control. A row can be dragged as an
 * address text, and a dropped address selects the row under the point and fills the edit field.
 */
#include "Quamber/UserInterface/AxEditAddresses.h"

#include "Platform/Ui/Ole.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/UserInterface/AxGuiServices.h"

#include <algorithm>

namespace {

constexpr const char16_t* kClass = u"AA";

constexpr CmMethodTags Tags(LPCWSTR method) { return CmMethodTags{kAxModule, kClass, method}; }

ULONG Code(HRESULT hr) { return static_cast<ULONG>(hr); }

// Maps a control id to the text key of its tooltip. CreateControls and GetToolTipText both read
// kToolTips, so each entry gets both a tool and a text.
struct ToolTipKey {
    LONG id;
    LPCWSTR key;
};
constexpr ToolTipKey kToolTips[] = {
    {IDC_EDITADDRESSES_ADDRESS, u"editaddresses_tooltip_address"},
    {IDC_EDITADDRESSES_APPLY, u"editaddresses_tooltip_apply"},
    {IDC_EDITADDRESSES_CLOSE, u"editaddresses_tooltip_close"},
};

// The list's columns: header key and width in twentieths of the list.
struct Column {
    LPCWSTR key;
    int twentieths;
};
// The widths add up to 20, so the columns fill the list: in a list 400 pixels wide the index
// column gets 400 * 1 / 20 = 20 pixels and the tag column 100.
constexpr Column kColumns[] = {
    {u"editaddresses_index_column", 1},   {u"editaddresses_tag_column", 5},    {u"editaddresses_name_column", 5},
    {u"editaddresses_version_column", 2}, {u"editaddresses_vendor_column", 5}, {u"editaddresses_address_column", 2},
};
// Index of the address column both in kColumns and among the list's subitems.
constexpr int kAddressColumn = 5;
// Size in WCHARs of the buffer the address cell is read into, terminator included.
constexpr int kAddressTextCapacity = 1000;

// format must take one unsigned value, such as %lu.
CCmString Number(ULONG value, LPCWSTR format)
{
    CCmString text;
    text.Format(format, value);
    return text;
}

// Valid station addresses run from 0 to kAxStationAddressCount - 1.
bool IsStationAddress(ULONG address) { return address < kAxStationAddressCount; }

} // namespace

CaxEditAddresses::CaxEditAddresses() : CaxUserInterface(QuamberGUIEditAddresses) {}

CaxEditAddresses::~CaxEditAddresses()
{
    // Undoes the subclassing that CreateControls did on the child items.
    AxUnsubclassItems(m_items);
    m_channel = nullptr;
}

// ---- the control core's hooks ----

void CaxEditAddresses::DoInitialize()
{
    CmTracedCall(Tags(u"DoInitialize"), [&] {
        // Reads the entries' system tags, then fills in the rest of each entry. The list is
        // refreshed here only when the window exists; otherwise CreateControls refreshes it once
        // the window is made.
        AxGetChildSystemTags(GetGate(), TaxAddressInput::EditAddresses, m_entries);
        AxFillChildEntries(GetGate(), TaxAddressInput::EditAddresses, m_entries);
        if (m_hWnd)
            RefreshList();
    });
}

void CaxEditAddresses::DoAccessBusinessLogic()
{
    CmTracedCall(Tags(u"DoAccessBusinessLogic"), [&] {
        // The base connects first, and the channel comes from the same gate afterwards. Clearing
        // m_channel before the call leaves it null rather than stale if AxGetChannel throws.
        CaxUserInterface::DoAccessBusinessLogic();
        m_channel = nullptr;
        m_channel = AxGetChannel(kClass, GetGate());
    });
}

void CaxEditAddresses::DoReleaseBusinessLogic()
{
    CmTracedCall(Tags(u"DoReleaseBusinessLogic"), [&] {
        // Released in the reverse order of DoAccessBusinessLogic: the channel goes before the base
        // lets go of the container and the events.
        m_channel = nullptr;
        CaxUserInterface::DoReleaseBusinessLogic();
    });
}

void CaxEditAddresses::DoLanguageChanged()
{
    CmTracedCall(Tags(u"DoLanguageChanged"), [&] { LocalizeTexts(); });
}

CCmRef<CcmnLayoutNode> CaxEditAddresses::BuildLayout()
{
    return CmTracedCall(Tags(u"BuildLayout"), [&] {
        // Three nested grids inside a margined group: outer holds the list and the lower grid,
        // lower holds the state control and the address grid, and the address grid holds the
        // label, the edit and the Apply and Close buttons.
        const HWND dialog = m_hWnd;
        using Grid = CcmnLayoutGrid;

        CCmRef<Grid> address = new Grid(2, 2, 10, 20);
        address->SetColumnFlag(0, false);
        address->SetColumnFlag(1, false);
        address->SetRowFlag(0, false);
        address->SetRowFlag(1, false);
        address->SetItem(0, 0, new CcmnLayoutLabel(dialog, IDC_EDITADDRESSES_ADDRESS_LABEL), Grid::AlignFill,
                         Grid::AlignCenter, 0, 0);
        address->SetItem(1, 0, new CcmnLayoutEdit(dialog, IDC_EDITADDRESSES_ADDRESS), Grid::AlignFill,
                         Grid::AlignCenter, 0, 0);
        address->SetItem(0, 1, new CcmnLayoutButton(dialog, IDC_EDITADDRESSES_APPLY), Grid::AlignCenter,
                         Grid::AlignCenter, 0, 0);
        address->SetItem(1, 1, new CcmnLayoutButton(dialog, IDC_EDITADDRESSES_CLOSE), Grid::AlignCenter,
                         Grid::AlignCenter, 0, 0);

        CCmRef<Grid> lower = new Grid(2, 1, 20, 0);
        lower->SetColumnFlag(0, false);
        lower->SetRowFlag(0, false);
        lower->SetItem(0, 0, new CcmnLayoutControl(dialog, IDC_EDITADDRESSES_STATE), Grid::AlignFill, Grid::AlignFill,
                       0, 0);
        lower->SetItem(1, 0, address, Grid::AlignFill, Grid::AlignFill, 0, 0);

        CCmRef<Grid> outer = new Grid(1, 2, 0, 20);
        outer->SetColumnFlag(0, false);
        outer->SetRowFlag(0, false);
        outer->SetItem(0, 0, new CcmnLayoutControl(dialog, IDC_EDITADDRESSES_LIST), Grid::AlignFill, Grid::AlignFill, 0,
                       0);
        outer->SetItem(0, 1, lower, Grid::AlignFill, Grid::AlignFill, 0, 0);

        CCmRef<CcmnLayoutGroup> root = new CcmnLayoutGroup();
        root->SetMargins(10, 10, 15, 10);
        root->SetChild(outer);
        return CCmRef<CcmnLayoutNode>(root.Get());
    });
}

void CaxEditAddresses::CreateControls()
{
    constexpr LPCWSTR kMethod = u"CreateControls";
    CmTracedCall(Tags(kMethod), [&] {
        // Subclasses the six child items with kItemMessageMap and keeps their handles in m_items
        // for the destructor.
        AxSubclassItems(this, kItemMessageMap, m_hWnd,
                        {IDC_EDITADDRESSES_LIST, IDC_EDITADDRESSES_STATE, IDC_EDITADDRESSES_ADDRESS_LABEL,
                         IDC_EDITADDRESSES_ADDRESS, IDC_EDITADDRESSES_APPLY, IDC_EDITADDRESSES_CLOSE},
                        m_items);
        AxClearNoParentNotify(m_hWnd, {IDC_EDITADDRESSES_LIST, IDC_EDITADDRESSES_STATE, IDC_EDITADDRESSES_ADDRESS,
                                       IDC_EDITADDRESSES_APPLY, IDC_EDITADDRESSES_CLOSE});
        // Without a gate there are no entries yet, so DoInitialize refreshes the list later.
        if (GetGate())
            RefreshList();
        // Tooltips are optional: a failure here is traced, and the drag target is still
        // registered.
        try {
            CreateToolTip();
            for (const ToolTipKey& tip : kToolTips)
                AddTool(GetDlgItem(tip.id));
        } catch (...) {
            TraceMessage(CM_TRACE_ERROR, kAxModule, kClass, kMethod, u"Failed to add tool tips (hr=0x%08lx)",
                         Code(CmCurrentExceptionCode(Tags(kMethod))));
        }
        // The list is the only drop target, and UnregisterDragTargets removes it again.
        RegisterDragTarget(List());
    });
}

void CaxEditAddresses::UnregisterDragTargets() { UnregisterDragTarget(List()); }

bool CaxEditAddresses::GetToolTipText(LONG controlId, CCmString& text)
{
    for (const ToolTipKey& tip : kToolTips)
        if (tip.id == controlId) {
            // Known controls get their resolved key; any other control falls back to the base.
            text = ResolveKey(tip.key);
            return true;
        }
    return CaxUserInterface::GetToolTipText(controlId, text);
}

// ---- the list ----

int CaxEditAddresses::RowCount() { return static_cast<int>(::SendMessageW(List(), LVM_GETITEMCOUNT, 0, 0)); }

int CaxEditAddresses::SelectedRow()
{
    // A start of -1 searches from the first row; the result is -1 when nothing is selected.
    return static_cast<int>(::SendMessageW(List(), LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

void CaxEditAddresses::SelectRow(int row)
{
    LVITEMW item{};
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    ::SendMessageW(List(), LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

CaxEditAddresses::TEntry& CaxEditAddresses::EntryOfRow(int row)
{
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = row;
    // lParam holds the entry index that InsertRows stored. The -1 preset stays if the message
    // fails, so a missing or out-of-range index throws CM_E_INDEX_OUT_OF_RANGE instead of reading
    // past m_entries.
    item.lParam = -1;
    ::SendMessageW(List(), LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    if (item.lParam < 0 || static_cast<ULONGLONG>(item.lParam) >= m_entries.GetCount())
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    // The reference points into m_entries and is valid only while the array is unchanged.
    return m_entries.ElementAt(static_cast<LONG>(item.lParam));
}

void CaxEditAddresses::SetCellText(int row, int column, const CCmString& text)
{
    // The list view takes a writable pointer, so the buffer of a copy is passed.
    CCmString copy = text;
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = copy.GetBuffer();
    ::SendMessageW(List(), LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

CCmString CaxEditAddresses::FormatKey(LPCWSTR key, ULONG number)
{
    // The resolved text serves as the format and must take one unsigned number.
    const CCmString format = ResolveKey(key);
    CCmString text;
    text.Format(format.c_str(), number);
    return text;
}

void CaxEditAddresses::RefreshList()
{
    CmTracedCall(Tags(u"RefreshList"), [&] {
        // The order matters. Rows need columns, the first row is selected before the address field
        // reads the selection, and the columns are inserted without headers that LocalizeTexts
        // then names.
        InsertColumns();
        InsertRows();
        UpdateRowTexts();
        if (RowCount() > 0)
            SelectRow(0);
        UpdateAddressField();
        UpdateApplyButton();
        LocalizeTexts();
        UpdateStateText();
    });
}

void CaxEditAddresses::InsertColumns()
{
    CmTracedCall(Tags(u"InsertColumns"), [&] {
        const HWND list = List();
        ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
        // A second refresh keeps the columns it finds.
        LVCOLUMNW existing{};
        existing.mask = LVCF_WIDTH;
        // If column 0 already exists, the columns stay as they are, widths included.
        if (::SendMessageW(list, LVM_GETCOLUMNW, 0, reinterpret_cast<LPARAM>(&existing)))
            return;
        RECT client{};
        ::GetClientRect(list, &client);
        const int width = static_cast<int>(client.right - client.left);
        int index = 0;
        for (const Column& column : kColumns) {
            WCHAR empty[1] = {0};
            LVCOLUMNW c{};
            c.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
            c.fmt = LVCFMT_LEFT;
            // Widths come from the list's client width at the first refresh; see kColumns.
            c.cx = width * column.twentieths / 20;
            c.pszText = empty;
            ::SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index++), reinterpret_cast<LPARAM>(&c));
        }
    });
}

void CaxEditAddresses::InsertRows()
{
    CmTracedCall(Tags(u"InsertRows"), [&] {
        const HWND list = List();
        ::SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
        for (ULONG i = 0; i < m_entries.GetCount(); ++i) {
            WCHAR empty[1] = {0};
            LVITEMW item{};
            item.mask = LVIF_TEXT | LVIF_PARAM;
            item.iItem = static_cast<int>(i);
            item.pszText = empty;
            item.lParam = static_cast<LPARAM>(i);
            ::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        }
    });
}

void CaxEditAddresses::UpdateRowTexts()
{
    CmTracedCall(Tags(u"UpdateRowTexts"), [&] {
        const int rows = RowCount();
        for (int row = 0; row < rows; ++row) {
            const TEntry& entry = EntryOfRow(row);
            UpdateRowMarker(row);
            if (!entry.infoAvailable) {
                for (int column = 1; column <= kAddressColumn; ++column)
                    SetCellText(row, column, u"???");
                continue;
            }
            SetCellText(row, 1, entry.tag);
            SetCellText(row, 2, entry.name);
            SetCellText(row, 3, entry.version);
            SetCellText(row, 4, entry.vendor);
            // A modified entry keeps the address the user typed. Only unmodified entries are
            // rewritten from the entry, with an empty cell when the entry has no address.
            if (!entry.modified)
                SetCellText(row, kAddressColumn, entry.hasAddress ? Number(entry.address, u"%lu") : CCmString());
        }
    });
}

void CaxEditAddresses::UpdateRowMarker(int row)
{
    CmTracedCall(Tags(u"UpdateRowMarker"), [&] {
        const TEntry& entry = EntryOfRow(row);
        // Row numbers are 1-based, and a modified entry with information is marked, so an edited
        // row 0 shows "1 *".
        CCmString text = Number(static_cast<ULONG>(row + 1), u"%d");
        if (entry.infoAvailable && entry.modified)
            text += u" *";
        SetCellText(row, 0, text);
    });
}

CCmString CaxEditAddresses::GetAddressColumnText(int row)
{
    return CmTracedCall(Tags(u"GetAddressColumnText"), [&] {
        WCHAR buffer[kAddressTextCapacity] = {0};
        LVITEMW item{};
        item.iSubItem = kAddressColumn;
        item.pszText = buffer;
        item.cchTextMax = kAddressTextCapacity;
        const LRESULT length =
            ::SendMessageW(List(), LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
        // The returned length is clamped to 0 through 999, so a failure or an overlong answer
        // never reaches past the buffer.
        return CCmString(buffer, static_cast<ULONG>(std::clamp<LRESULT>(length, 0, kAddressTextCapacity - 1)));
    });
}

void CaxEditAddresses::UpdateAddressField()
{
    CmTracedCall(Tags(u"UpdateAddressField"), [&] {
        const HWND field = GetDlgItem(IDC_EDITADDRESSES_ADDRESS);
        // m_filling marks the edit text as set by code, so OnAddressChanged copies it to the cell
        // without flagging the entry. The flag is cleared on every path, a throw included.
        m_filling = true;
        try {
            const int row = SelectedRow();
            // With no selected row, the field is disabled and emptied.
            if (row < 0) {
                ::EnableWindow(field, FALSE);
                ::SetWindowTextW(field, u"");
            } else {
                ::EnableWindow(field, TRUE);
                ::SetWindowTextW(field, GetAddressColumnText(row).c_str());
            }
        } catch (...) {
            m_filling = false;
            throw;
        }
        m_filling = false;
    });
}

void CaxEditAddresses::UpdateApplyButton()
{
    // Apply is enabled when at least one entry with information is modified; the loop stops at the
    // first such entry.
    bool any = false;
    for (ULONG i = 0; i < m_entries.GetCount() && !any; ++i) {
        const TEntry& entry = m_entries.GetAt(static_cast<LONG>(i));
        any = entry.infoAvailable && entry.modified;
    }
    ::EnableWindow(GetDlgItem(IDC_EDITADDRESSES_APPLY), any ? TRUE : FALSE);
}

void CaxEditAddresses::LocalizeTexts()
{
    CmTracedCall(Tags(u"LocalizeTexts"), [&] {
        int index = 0;
        for (const Column& column : kColumns) {
            CCmString text = ResolveKey(column.key);
            LVCOLUMNW c{};
            c.mask = LVCF_TEXT;
            c.pszText = text.GetBuffer();
            ::SendMessageW(List(), LVM_SETCOLUMNW, static_cast<WPARAM>(index++), reinterpret_cast<LPARAM>(&c));
        }
        // The label shows the resolved key followed by a colon.
        SetDlgItemText(IDC_EDITADDRESSES_ADDRESS_LABEL, (ResolveKey(u"editaddresses_address") + u":").c_str());
        SetDlgItemText(IDC_EDITADDRESSES_APPLY, ResolveKey(u"editaddresses_apply").c_str());
        SetDlgItemText(IDC_EDITADDRESSES_CLOSE, ResolveKey(u"editaddresses_close").c_str());
    });
}

void CaxEditAddresses::UpdateStateText()
{
    CmTracedCall(Tags(u"UpdateStateText"), [&] {
        // Without the channel the whole state update fails with E_POINTER.
        if (!m_channel)
            throw CCmCodeException(E_POINTER);
        LONG master = 0;
        // The master address is used only when the channel answers S_OK.
        const bool masterKnown = m_channel->get_MasterAddress(&master) == S_OK;

        CCmString text;
        auto line = [&](const CCmString& l) {
            text += l;
            text += u"\r\n";
        };
        const int rows = RowCount();
        // First come the entries' own state texts, in row order.
        for (int row = 0; row < rows; ++row) {
            const TEntry& entry = EntryOfRow(row);
            if (!entry.stateText.IsEmpty())
                line(entry.stateText);
        }
        ULONG withoutAddress = 0;
        for (int row = 0; row < rows; ++row) {
            const TEntry& entry = EntryOfRow(row);
            const ULONG number = static_cast<ULONG>(row + 1);
            // Then, per row with 1-based numbers, come missing information and addresses outside
            // the station range. Entries without an address are only counted here.
            if (!entry.infoAvailable)
                line(FormatKey(u"editaddresses_info_not_available", number));
            else if (!entry.hasAddress)
                ++withoutAddress;
            else if (!IsStationAddress(entry.address))
                line(FormatKey(u"editaddresses_invalid_dtm_address", number));
        }
        auto valid = [](const TEntry& e) { return e.infoAvailable && e.hasAddress && IsStationAddress(e.address); };
        // Rows whose valid address equals the master's are listed only when the master is known.
        if (masterKnown) {
            for (int row = 0; row < rows; ++row) {
                const TEntry& entry = EntryOfRow(row);
                if (valid(entry) && static_cast<LONG>(entry.address) == master)
                    line(FormatKey(u"editaddresses_address_sameas_master", static_cast<ULONG>(row + 1)));
            }
        }
        std::vector<ULONG> duplicates;
        const ULONG count = m_entries.GetCount();
        // Each duplicated address is reported once however often it occurs: addresses 3, 5, 3, 3
        // give one line for 3. The first entry must be valid, while a later one only needs
        // information and an address. The line names the address, not the rows.
        for (ULONG i = 0; i < count; ++i) {
            const TEntry& entry = m_entries.GetAt(static_cast<LONG>(i));
            if (!valid(entry) || std::find(duplicates.begin(), duplicates.end(), entry.address) != duplicates.end())
                continue;
            for (ULONG j = i + 1; j < count; ++j) {
                const TEntry& later = m_entries.GetAt(static_cast<LONG>(j));
                if (later.infoAvailable && later.hasAddress && later.address == entry.address) {
                    duplicates.push_back(entry.address);
                    break;
                }
            }
        }
        for (ULONG address : duplicates)
            line(FormatKey(u"editaddresses_duplicate_dtm_addresses", address));
        // One line gives the count of entries that have information but no address.
        if (withoutAddress > 0)
            line(FormatKey(u"editaddresses_dtms_without_address", withoutAddress));
        // The all-valid text appears only when no other line was written and the list has rows, so
        // an empty list shows nothing.
        if (text.IsEmpty() && rows > 0)
            line(ResolveKey(u"editaddresses_completely_valid"));
        SetDlgItemText(IDC_EDITADDRESSES_STATE, text.c_str());
    });
}

// ---- messages ----

LRESULT CaxEditAddresses::OnItemMouseMessage(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled)
{
    // Passes the item's mouse messages to the tooltip and leaves them unhandled, so the control
    // still processes them.
    RelayToolTipEvent(message, wParam, lParam);
    handled = FALSE;
    return 0;
}

LRESULT CaxEditAddresses::OnItemChanged(int, LPNMHDR header, BOOL& handled)
{
    const auto* change = reinterpret_cast<const NMLISTVIEW*>(header);
    // Only a change of the selected bit refreshes the address field; other changes pass on
    // unhandled.
    if ((change->uChanged & LVIF_STATE) == 0 || ((change->uNewState ^ change->uOldState) & LVIS_SELECTED) == 0) {
        handled = FALSE;
        return 0;
    }
    AxSwallow(kClass, u"OnItemChanged", [&] { UpdateAddressField(); });
    return 0;
}

LRESULT CaxEditAddresses::OnAddressChanged(WORD, WORD, HWND, BOOL&)
{
    AxSwallow(kClass, u"OnAddressChanged", [&] {
        const int row = SelectedRow();
        if (row < 0)
            return;
        // Copies the edit text into the selected row's address cell, whether typed or filled by
        // code. Without a selection nothing changes.
        SetCellText(row, kAddressColumn, AxWindowText(GetDlgItem(IDC_EDITADDRESSES_ADDRESS)));
        // Only a user edit marks the entry modified; the fill in UpdateAddressField does not.
        if (!m_filling)
            EntryOfRow(row).modified = true;
        UpdateApplyButton();
        UpdateRowMarker(row);
    });
    return 0;
}

LRESULT CaxEditAddresses::OnClickClose(WORD, WORD, HWND, BOOL&)
{
    // Starts the close through the dialog core's close handler.
    AxHandle(kClass, u"OnClickClose", [&] { CloseWindow(); });
    return 0;
}

// ---- drag and drop ----

void CaxEditAddresses::BeginDragDevice(int row, bool rightButton)
{
    constexpr LPCWSTR kMethod = u"BeginDragDevice";
    CmTracedCall(Tags(kMethod), [&] {
        const TEntry& entry = EntryOfRow(row);
        // An entry without an address cannot be dragged: the attempt is traced and fails with
        // E_FAIL.
        if (!entry.hasAddress) {
            TraceMessage(CM_TRACE_ERROR, kAxModule, kClass, kMethod, u"No valid address assigned to device");
            throw CCmCodeException(E_FAIL);
        }
        CCmString text;
        // The drag text carries the address in decimal, so address 12 ends in =12, and only
        // copying is offered.
        text.Format(u"Quamber.EditAddresses.Device.Address=%lu", entry.address);
        DragDrop(text, rightButton, DROPEFFECT_COPY);
    });
}

LRESULT CaxEditAddresses::OnBeginDragDevice(int, LPNMHDR header, BOOL&)
{
    // The row comes from the list's begin-drag notification.
    const int row = reinterpret_cast<const NMLISTVIEW*>(header)->iItem;
    AxHandle(kClass, u"OnBeginDragDevice", [&] { BeginDragDevice(row, false); });
    return 0;
}

LRESULT CaxEditAddresses::OnBeginRDragDevice(int, LPNMHDR header, BOOL&)
{
    const int row = reinterpret_cast<const NMLISTVIEW*>(header)->iItem;
    AxHandle(kClass, u"OnBeginRDragDevice", [&] { BeginDragDevice(row, true); });
    return 0;
}

// Remembers the selection before hovering moves it, for DoDragRestore.
void CaxEditAddresses::DoDragEnter(HWND) { m_rememberedRow = SelectedRow(); }

DWORD CaxEditAddresses::DoQueryDrop(HWND, LONG x, LONG y, DWORD, const CCmString& text, DWORD effect)
{
    BYTE address = 0;
    // The drop must allow copying and carry a text that AxParseDroppedAddress accepts.
    if ((effect & DROPEFFECT_COPY) == 0 || !AxParseDroppedAddress(text, address))
        return DROPEFFECT_NONE;
    LVHITTESTINFO hit{};
    hit.pt = POINT{x, y};
    ::ScreenToClient(List(), &hit.pt);
    const int row = static_cast<int>(::SendMessageW(List(), LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    // Only a point on an item counts. That row is selected as feedback and is the row DoDrop later
    // requires as selected.
    if (row < 0 || (hit.flags & LVHT_ONITEM) == 0)
        return DROPEFFECT_NONE;
    SelectRow(row);
    return DROPEFFECT_COPY;
}

void CaxEditAddresses::DoDragRestore(HWND)
{
    // Restores the remembered selection when there was one.
    if (m_rememberedRow >= 0) {
        SelectRow(m_rememberedRow);
        return;
    }
    // Otherwise selection and focus are cleared: only on the selected row if one is selected, on
    // every row if none is.
    const int selected = SelectedRow();
    LVITEMW item{};
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    item.state = 0;
    const int rows = RowCount();
    for (int row = 0; row < rows; ++row)
        if (selected < 0 || row == selected)
            ::SendMessageW(List(), LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

void CaxEditAddresses::DoDrop(HWND, LONG, LONG, DWORD, const CCmString& text)
{
    BYTE address = 0;
    // The text is parsed again, and a row must still be selected. Either failure throws E_FAIL,
    // and the core then restores the window and ends the drag.
    if (!AxParseDroppedAddress(text, address) || SelectedRow() < 0)
        throw CCmCodeException(E_FAIL);
    // Writes the dropped address into the edit field as a decimal number.
    SetDlgItemText(IDC_EDITADDRESSES_ADDRESS, Number(address, u"%u").c_str());
}
