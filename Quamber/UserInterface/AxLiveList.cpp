/*
 * Scans a bus address range for stations and lists the ones found, then examines them one after
 * another to fill in device name, revision and manufacturer. A scan is started through
 * IQuamberBusScan under a fresh invoke GUID; its events arrive on the channel's thread, and
 * AxOnWindowThread carries them to the window. ScanComplete hands the device vector to the
 * examination, which runs one explorer at a time and moves each TDevice through examinationState 0
 * (waiting), 1 (running) and 2 (done). Each list row's lParam is its index in m_devices. Export,
 * the device menu, drag and drop, and the device-info dialogs all read that vector, and the
 * set-address dialog is opened through the gate.
 */
#include "Quamber/UserInterface/AxLiveList.h"

#include "Platform/Com/OleAuto.h"
#include "Platform/Ui/Menus.h"
#include "Platform/Ui/Ole.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/UserInterface/AxAddressText.h"
#include "Quamber/UserInterface/AxDeviceCommunication.h"
#include "Quamber/UserInterface/AxGuiServices.h"
#include "Quamber/UserInterface/AxLiveListExport.h"
#include "Quamber/UserInterface/AxLiveListScanRange.h"
#include "Quamber/UserInterface/AxSetAddress.h"

namespace {

// Class tag used for traces, method tags and AxSwallow.
constexpr const char16_t* kClass = u"LL";

constexpr CmMethodTags Tags(LPCWSTR method) { return CmMethodTags{kAxModule, kClass, method}; }

template <class... A>
void Trace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, kAxModule, kClass, method, format, args...);
}

ULONG Code(HRESULT hr) { return static_cast<ULONG>(hr); }

// These items are subclassed into kItemMessageMap by CreateControls and given back to their own
// window procedures by the destructor.
constexpr LONG kDialogItems[] = {1501, 1502, 1503, 1504, 1505, 1506, 1507, 1508, 1509, 1510, 1511};

struct ToolTipKey {
    LONG id;
    LPCWSTR key;
};
// Both AddTool in CreateControls and GetToolTipText read this table, so only the controls listed
// here show a tooltip, and each shows the text of its key.
constexpr ToolTipKey kToolTips[] = {
    {IDC_LIVELIST_START, u"livelist_tooltip_startaddress"}, {IDC_LIVELIST_END, u"livelist_tooltip_endaddress"},
    {IDC_LIVELIST_STARTSCAN, u"livelist_tooltip_startscan"}, {IDC_LIVELIST_STOPSCAN, u"livelist_tooltip_stopscan"},
    {IDC_LIVELIST_EXPORT, u"livelist_tooltip_export"},       {IDC_LIVELIST_CLOSE, u"livelist_tooltip_close"},
};

constexpr LPCWSTR kColumnKeys[] = {u"livelist_address_column", u"livelist_ident_column", u"livelist_name_column",
                                   u"livelist_manufacturer_column"};
// Column widths in fifteenths of the list's client width.
constexpr int kColumnShares[] = {2, 3, 5, 5};

// A language text used as a format gets its arguments through the
// type-safe formatter: a text whose directives do not fit shows as such.
template <class... A>
CCmString FormatText(const CCmString& format, const A&... args)
{
    CCmString text;
    text.Format(format.c_str(), args...);
    return text;
}

} // namespace

CaxLiveList::CaxLiveList() : CaxUserInterface(QuamberGUILiveList) {}

// Items whose window still exists are handed back to their own procedures before the wrappers are
// destroyed.
CaxLiveList::~CaxLiveList()
{
    for (auto& item : m_items)
        if (item->m_hWnd)
            item->UnsubclassWindow();
    m_items.clear();
}

// ---- the control core's hooks ----

void CaxLiveList::DoInitialize()
{
    CmTracedCall(Tags(u"DoInitialize"), [&] {
        if (!m_hWnd)
            return;
        // A failure to read the scan range is only traced, so the columns, texts and buttons are
        // still set up.
        AxSwallow(kClass, u"ShowScanRange", [&] { ShowScanRange(); });
        InsertColumns();
        UpdateStateText();
        UpdateButtons();
        LocalizeTexts();
    });
}

void CaxLiveList::DoCleanup()
{
    // Stopping comes first so that no scan event or explorer keeps working on devices that are
    // about to be cleared. The dialogs close before the device vector goes.
    CmTracedCall(Tags(u"DoCleanup"), [&] {
        AxSwallow(kClass, u"StopAll", [&] { StopAll(); });
        CloseDeviceInfoDialogs();
        ClearDevices();
    });
}

void CaxLiveList::DoAccessBusinessLogic()
{
    constexpr LPCWSTR kMethod = u"DoAccessBusinessLogic";
    CmTracedCall(Tags(kMethod), [&] {
        CaxUserInterface::DoAccessBusinessLogic();
        // AxGetChannel throws when channel 0 cannot be had, so the queries below always run on a
        // channel.
        const CCmComPtr<IQuamberChannel> channel = AxGetChannel(kClass, GetGate());
        // Each interface of the channel replaces its member.
        auto query = [&](REFIID iid, LPCWSTR failure, auto& member) {
            using Interface = std::remove_reference_t<decltype(*member.Get())>;
            Interface* asked = nullptr;
            // A call that succeeds but returns null counts as E_NOINTERFACE. FQueryErrorInfo then
            // throws with the channel's error information, so a member is assigned only on
            // success. Interfaces already queried stay in place when a later query fails.
            HRESULT result = channel->QueryInterface(iid, reinterpret_cast<void**>(&asked));
            if (FAILED(result) || !asked) {
                result = FAILED(result) ? result : E_NOINTERFACE;
                Trace(CM_TRACE_ERROR, kMethod, failure, Code(result));
                FQueryErrorInfo(channel, IQuamberChannel::Iid, result);
            }
            member = asked;
            asked->Release();
        };
        query(IQuamberChannel4::Iid, u"Failed to get business logic IQuamberChannel4 interface (hr=0x%08lx)",
              m_channel);
        query(IQuamberCommunication::Iid,
              u"Failed to get business logic IQuamberCommunication interface (hr=0x%08lx)", m_communication);
        query(IQuamberBusScan::Iid, u"Failed to get business logic IQuamberBusScan interface (hr=0x%08lx)",
              m_busScan);
    });
}

void CaxLiveList::DoReleaseBusinessLogic()
{
    CmTracedCall(Tags(u"DoReleaseBusinessLogic"), [&] {
        // The members are cleared before the base lets go of the gate.
        m_channel = nullptr;
        m_communication = nullptr;
        m_busScan = nullptr;
        CaxUserInterface::DoReleaseBusinessLogic();
    });
}

void CaxLiveList::DoLanguageChanged()
{
    CmTracedCall(Tags(u"DoLanguageChanged"), [&] {
        // Both texts come from the gate's language, so both are read again here.
        UpdateStateText();
        LocalizeTexts();
    });
}

CCmRef<CcmnLayoutNode> CaxLiveList::BuildLayout()
{
    // Builds the layout tree: a root group with margins holds a grid of one column and three rows,
    // namely the scan group, the device list and the button row. SetItem takes the column before
    // the row: `labelled` makes a two-column, one-row grid of a left-aligned label at (0,0) and a
    // filling edit at (1,0).
    return CmTracedCall(Tags(u"BuildLayout"), [&] {
        const HWND dialog = m_hWnd;
        auto labelled = [&](LONG label, LONG edit) {
            CCmRef<CcmnLayoutGrid> grid = new CcmnLayoutGrid(2, 1, 5, 0);
            grid->SetColumnFlag(0, true);
            grid->SetColumnFlag(1, false);
            grid->SetRowFlag(0, false);
            grid->SetItem(0, 0, new CcmnLayoutLabel(dialog, label), CcmnLayoutGrid::AlignLeft,
                          CcmnLayoutGrid::AlignCenter, 0, 0);
            grid->SetItem(1, 0, new CcmnLayoutEdit(dialog, edit), CcmnLayoutGrid::AlignFill,
                          CcmnLayoutGrid::AlignCenter, 0, 0);
            return grid;
        };
        // Scan grid of three columns and two rows: the start and end edits in column 0, the state
        // text over the progress bar in column 1, and the start button over the stop button in
        // column 2.
        CCmRef<CcmnLayoutGrid> scan = new CcmnLayoutGrid(3, 2, 20, 10);
        scan->SetColumnFlag(0, true);
        scan->SetColumnFlag(1, false);
        scan->SetColumnFlag(2, true);
        scan->SetRowFlag(0, false);
        scan->SetRowFlag(1, false);
        scan->SetItem(0, 0, labelled(IDC_LIVELIST_START_LABEL, IDC_LIVELIST_START), CcmnLayoutGrid::AlignFill,
                      CcmnLayoutGrid::AlignFill, 0, 0);
        scan->SetItem(0, 1, labelled(IDC_LIVELIST_END_LABEL, IDC_LIVELIST_END), CcmnLayoutGrid::AlignFill,
                      CcmnLayoutGrid::AlignFill, 0, 0);
        scan->SetItem(1, 0, new CcmnLayoutLabel(dialog, IDC_LIVELIST_STATE), CcmnLayoutGrid::AlignFill,
                      CcmnLayoutGrid::AlignCenter, 0, 0);
        scan->SetItem(1, 1, new CcmnLayoutControl(dialog, IDC_LIVELIST_PROGRESS), CcmnLayoutGrid::AlignFill,
                      CcmnLayoutGrid::AlignCenter, 0, 0);
        scan->SetItem(2, 0, new CcmnLayoutButton(dialog, IDC_LIVELIST_STARTSCAN), CcmnLayoutGrid::AlignCenter,
                      CcmnLayoutGrid::AlignCenter, 0, 0);
        scan->SetItem(2, 1, new CcmnLayoutButton(dialog, IDC_LIVELIST_STOPSCAN), CcmnLayoutGrid::AlignCenter,
                      CcmnLayoutGrid::AlignCenter, 0, 0);
        CCmRef<CcmnLayoutGroup> scanGroup = new CcmnLayoutGroup(dialog, IDC_LIVELIST_SCAN_GROUP);
        scanGroup->SetMargins(10, 10, 10, 10);
        scanGroup->SetChild(scan);

        // Export sits on the left and Close on the right of a two-cell row.
        CCmRef<CcmnLayoutGrid> buttons = new CcmnLayoutGrid(2, 1, 0, 0);
        buttons->SetColumnFlag(0, false);
        buttons->SetColumnFlag(1, true);
        buttons->SetRowFlag(0, false);
        buttons->SetItem(0, 0, new CcmnLayoutButton(dialog, IDC_LIVELIST_EXPORT), CcmnLayoutGrid::AlignLeft,
                         CcmnLayoutGrid::AlignCenter, 0, 0);
        buttons->SetItem(1, 0, new CcmnLayoutButton(dialog, IDC_LIVELIST_CLOSE), CcmnLayoutGrid::AlignRight,
                         CcmnLayoutGrid::AlignCenter, 0, 0);

        CCmRef<CcmnLayoutGrid> main = new CcmnLayoutGrid(1, 3, 0, 20);
        main->SetColumnFlag(0, false);
        main->SetRowFlag(0, true);
        main->SetRowFlag(1, false);
        main->SetRowFlag(2, true);
        main->SetItem(0, 0, scanGroup, CcmnLayoutGrid::AlignFill, CcmnLayoutGrid::AlignFill, 0, 0);
        main->SetItem(0, 1, new CcmnLayoutControl(dialog, IDC_LIVELIST_DEVICES), CcmnLayoutGrid::AlignFill,
                      CcmnLayoutGrid::AlignFill, 0, 0);
        main->SetItem(0, 2, buttons, CcmnLayoutGrid::AlignFill, CcmnLayoutGrid::AlignFill, 0, 0);

        CCmRef<CcmnLayoutGroup> root = new CcmnLayoutGroup();
        root->SetMargins(10, 10, 15, 10);
        root->SetChild(main);
        return CCmRef<CcmnLayoutNode>(root.Get());
    });
}

void CaxLiveList::CreateControls()
{
    CmTracedCall(Tags(u"CreateControls"), [&] {
        for (LONG id : kDialogItems) {
            // Each listed item's messages pass through this list's message map before its own
            // procedure; the wrappers are kept in m_items.
            auto item = std::make_unique<CContainedWindow>(this, kItemMessageMap);
            item->SubclassWindow(GetDlgItem(id));
            m_items.push_back(std::move(item));
        }
        for (LONG id : {1502, 1504, 1506, 1507, 1508, 1509, 1511, 1510})
            CWindow(GetDlgItem(id)).ModifyStyleEx(WS_EX_NOPARENTNOTIFY, 0);
        // Without a gate, the texts and columns are left to DoInitialize.
        if (GetGate()) {
            AxSwallow(kClass, u"ShowScanRange", [&] { ShowScanRange(); });
            InsertColumns();
            UpdateStateText();
            UpdateButtons();
            LocalizeTexts();
        }
        // A tooltip failure is only traced, so the device list still becomes a drag target.
        try {
            CreateToolTip();
            for (const ToolTipKey& tip : kToolTips)
                AddTool(GetDlgItem(tip.id));
        } catch (...) {
            Trace(CM_TRACE_ERROR, u"CreateControls", u"Failed to add tool tips (hr=0x%08lx)",
                  Code(CmCurrentExceptionCode(Tags(u"CreateControls"))));
        }
        RegisterDragTarget(GetDlgItem(IDC_LIVELIST_DEVICES));
    });
}

// Counterpart of the RegisterDragTarget call at the end of CreateControls.
void CaxLiveList::UnregisterDragTargets() { UnregisterDragTarget(GetDlgItem(IDC_LIVELIST_DEVICES)); }

bool CaxLiveList::GetToolTipText(LONG controlId, CCmString& text)
{
    // Returns false for any control not in kToolTips, so that control gets no text.
    for (const ToolTipKey& tip : kToolTips)
        if (tip.id == controlId) {
            text = ResolveTextKey(tip.key);
            return true;
        }
    return false;
}

// ---- the display ----

void CaxLiveList::ShowScanRange()
{
    // Each edit is written only when its getter succeeds, e.g. start 3 shows "3". A failed end
    // getter leaves the end edit as it was.
    if (!m_channel)
        throw CCmCodeException(E_POINTER);
    BYTE address = 0;
    if (SUCCEEDED(m_channel->get_ScanStartAddress(&address)))
        SetDlgItemText(IDC_LIVELIST_START, FormatText(u"%d", static_cast<LONG>(address)).c_str());
    if (SUCCEEDED(m_channel->get_ScanEndAddress(&address)))
        SetDlgItemText(IDC_LIVELIST_END, FormatText(u"%d", static_cast<LONG>(address)).c_str());
}

void CaxLiveList::InsertColumns()
{
    const HWND list = GetDlgItem(IDC_LIVELIST_DEVICES);
    ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    // A nonzero answer for column 0 is taken to mean the columns already exist. DoInitialize and
    // CreateControls both call this, and the columns are inserted only once.
    if (::SendMessageW(list, LVM_GETCOLUMNW, 0, 0) != 0)
        return;
    RECT client{};
    ::GetClientRect(list, &client);
    const int width = client.right - client.left;
    for (int i = 0; i < 4; ++i) {
        char16_t empty[1] = {0};
        LVCOLUMNW column{};
        column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
        column.fmt = LVCFMT_LEFT;
        column.cx = width * kColumnShares[i] / 15;
        // Columns start with an empty heading, which LocalizeTexts fills in.
        column.pszText = empty;
        column.iSubItem = i;
        ::SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
    }
}

void CaxLiveList::UpdateStateText()
{
    if (!m_hWnd)
        return;
    // Examining wins over scanning, which wins over inactive. The resolved text is used as a
    // format whose argument is the device count.
    const LPCWSTR key = m_examining  ? u"livelist_state_examining"
                        : IsScanning() ? u"livelist_state_scanning"
                                       : u"livelist_state_inactive";
    const auto count = static_cast<ULONG>(m_devices.size());
    SetDlgItemText(IDC_LIVELIST_STATE, FormatText(ResolveTextKey(key), count).c_str());
}

void CaxLiveList::UpdateProgress()
{
    if (!m_hWnd)
        return;
    // With no scan or examination under way and not all devices examined, range 1 at position 0
    // leaves the bar empty.
    ULONG maximum = 1;
    ULONG position = 0;
    if (m_examining) {
        // During examination the bar counts finished devices: 2 of 5 examined gives range 5 and
        // position 2.
        maximum = static_cast<ULONG>(m_devices.size());
        position = 0;
        for (const TDevice& device : m_devices)
            if (device.examinationState == 2)
                ++position;
    } else if (IsScanning()) {
        maximum = m_scanTotal;
        position = m_scanned;
    } else if (!m_devices.empty() && AllExamined()) {
        // A finished examination leaves the bar full.
        maximum = position = static_cast<ULONG>(m_devices.size());
    }
    const HWND bar = GetDlgItem(IDC_LIVELIST_PROGRESS);
    ::SendMessageW(bar, PBM_SETRANGE32, 0, static_cast<LPARAM>(maximum));
    ::SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

// True when every device is in state 2, and also when there are no devices.
bool CaxLiveList::AllExamined() const
{
    for (const TDevice& device : m_devices)
        if (device.examinationState != 2)
            return false;
    return true;
}

void CaxLiveList::UpdateButtons()
{
    if (!m_hWnd)
        return;
    // The range edits and Start are locked while scanning. Stop is available during a scan or an
    // examination, and Export only when neither is under way.
    const bool scanning = IsScanning();
    for (LONG id : {IDC_LIVELIST_START, IDC_LIVELIST_END, IDC_LIVELIST_STARTSCAN})
        ::EnableWindow(GetDlgItem(id), scanning ? FALSE : TRUE);
    ::EnableWindow(GetDlgItem(IDC_LIVELIST_STOPSCAN), scanning || m_examining ? TRUE : FALSE);
    ::EnableWindow(GetDlgItem(IDC_LIVELIST_EXPORT), scanning || m_examining ? FALSE : TRUE);
}

void CaxLiveList::LocalizeTexts()
{
    // Needs both the window and the gate, since every text comes from the gate's language.
    if (!m_hWnd || !GetGate())
        return;
    const std::pair<LONG, LPCWSTR> texts[] = {
        {IDC_LIVELIST_START_LABEL, u"livelist_startaddress"}, {IDC_LIVELIST_END_LABEL, u"livelist_endaddress"},
        {IDC_LIVELIST_STARTSCAN, u"livelist_startscan"},      {IDC_LIVELIST_STOPSCAN, u"livelist_stopscan"},
        {IDC_LIVELIST_EXPORT, u"livelist_export"},            {IDC_LIVELIST_CLOSE, u"livelist_close"},
    };
    for (const auto& [id, key] : texts)
        SetDlgItemText(id, ResolveTextKey(key).c_str());
    const HWND list = GetDlgItem(IDC_LIVELIST_DEVICES);
    for (int i = 0; i < 4; ++i) {
        CCmString text = ResolveTextKey(kColumnKeys[i]);
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT;
        // LVCOLUMNW takes a non-const pointer. `text` outlives the call because SendMessageW
        // returns only after the list has copied it.
        column.pszText = const_cast<LPWSTR>(text.c_str());
        ::SendMessageW(list, LVM_SETCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
    }
}

void CaxLiveList::AddDevice(ULONG address, ULONG identNumber)
{
    // The device is recorded even without a window, so scan results still count.
    m_devices.push_back(TDevice{address, identNumber, 0, {}});
    if (!m_hWnd)
        return;
    const HWND list = GetDlgItem(IDC_LIVELIST_DEVICES);
    char16_t empty[1] = {0};
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    // Appended after the current last row. lParam carries the index in m_devices, which every
    // later lookup reads back.
    item.iItem = static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    item.pszText = empty;
    item.lParam = static_cast<LPARAM>(m_devices.size() - 1);
    const auto inserted =
        static_cast<int>(::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    if (inserted >= 0)
        UpdateDeviceItem(inserted);
}

void CaxLiveList::UpdateDeviceItem(int item)
{
    const HWND list = GetDlgItem(IDC_LIVELIST_DEVICES);
    LVITEMW read{};
    read.mask = LVIF_PARAM;
    read.iItem = item;
    // The row's lParam has to be a valid index into m_devices; if it is not, this throws.
    if (!::SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&read)))
        throw CCmCodeException(E_FAIL);
    const auto index = static_cast<size_t>(read.lParam);
    if (read.lParam < 0 || index >= m_devices.size())
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    const TDevice& device = m_devices[index];
    const TDeviceTexts texts = GetDeviceTexts(index);
    CCmString name;
    // The name column shows "id (revision)" when both are known, the id alone when only the id is
    // known, and stays empty otherwise.
    if (!texts.deviceId.IsEmpty() && !texts.softwareRevision.IsEmpty())
        name = FormatText(u"%s (%s)", texts.deviceId, texts.softwareRevision);
    else if (!texts.deviceId.IsEmpty())
        name = texts.deviceId;
    // Address in decimal and ident number in hex, e.g. address 12 and ident 255 give "12" and
    // "0xff".
    const CCmString columns[] = {FormatText(u"%u", device.address), FormatText(u"0x%lx", device.identNumber), name,
                                 texts.manufacturer};
    for (int i = 0; i < 4; ++i) {
        LVITEMW cell{};
        cell.iSubItem = i;
        cell.pszText = const_cast<LPWSTR>(columns[i].c_str());
        ::SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&cell));
    }
}

// Linear search for the row whose lParam equals `index`; -1 when no row has it.
int CaxLiveList::FindDeviceItem(size_t index)
{
    const HWND list = GetDlgItem(IDC_LIVELIST_DEVICES);
    const auto count = static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        LVITEMW read{};
        read.mask = LVIF_PARAM;
        read.iItem = i;
        if (::SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&read)) &&
            read.lParam == static_cast<LPARAM>(index))
            return i;
    }
    return -1;
}

void CaxLiveList::ClearDevices()
{
    // Explorers are abandoned while the vector still holds their references.
    AbandonExplorers();
    m_devices.clear();
    if (m_hWnd)
        ::SendMessageW(GetDlgItem(IDC_LIVELIST_DEVICES), LVM_DELETEALLITEMS, 0, 0);
}

CCmString CaxLiveList::ReadEditText(LONG id)
{
    const HWND edit = GetDlgItem(id);
    const int length = ::GetWindowTextLengthW(edit);
    // One more character than the length leaves room for the terminator. The result is cut to what
    // was actually copied, then trimmed of blanks.
    std::u16string text(static_cast<size_t>(length < 0 ? 0 : length) + 1, u'\0');
    const int copied = ::GetWindowTextW(edit, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<size_t>(copied < 0 ? 0 : copied));
    return AxTrimBlanks(CCmString(text.c_str()));
}

// ---- the scan ----

void CaxLiveList::OnClickStartScan()
{
    constexpr LPCWSTR kMethod = u"OnClickStartScan";
    CmTracedCall(Tags(kMethod), [&] {
        try {
            // A second start while a scan runs fails with E_FAIL; the catch below reports it.
            if (IsScanning())
                throw CCmCodeException(E_FAIL);
            const TaxScanAddresses scan =
                AxParseScanAddresses(ReadEditText(IDC_LIVELIST_START), ReadEditText(IDC_LIVELIST_END));
            if (FAILED(scan.error)) {
                // endEditAtFault picks the edit that is traced and gets the focus, so the user
                // lands on the wrong value.
                const CCmString text = ReadEditText(scan.endEditAtFault ? IDC_LIVELIST_END : IDC_LIVELIST_START);
                if (scan.error == LL_E_INVALID_START_ADDRESS || scan.error == LL_E_INVALID_END_ADDRESS)
                    Trace(CM_TRACE_ERROR, kMethod, u"Invalid address (text=%s)", text);
                else
                    Trace(CM_TRACE_ERROR, kMethod, u"Address out of range (text=%s)", text);
                ::SetFocus(GetDlgItem(scan.endEditAtFault ? IDC_LIVELIST_END : IDC_LIVELIST_START));
                ThrowError(static_cast<IQuamberGate*>(GetGate()), scan.error);
            }
            // Running examinations are cancelled before their devices are cleared.
            if (m_examining)
                CancelAllExaminations();
            ClearDevices();
            // A fresh GUID identifies this scan, and counters at zero start the bar empty.
            m_scanInvokeId = CCmGuid(true);
            m_scanTotal = m_scanned = 0;
            UpdateStateText();
            UpdateProgress();
            UpdateButtons();

            // One byte per parsed address. The guard destroys the array on every way out of this
            // block, including a throw, after StartScan has returned.
            SAFEARRAY* addresses = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(scan.addresses.size()));
            if (!addresses)
                throw CCmCodeException(E_OUTOFMEMORY);
            struct ArrayGuard {
                SAFEARRAY* a;
                ~ArrayGuard() { SafeArrayDestroy(a); }
            } guard{addresses};
            void* data = nullptr;
            // An empty address list creates an empty array, and nothing is copied into it.
            if (!scan.addresses.empty() && SUCCEEDED(SafeArrayAccessData(addresses, &data))) {
                std::copy(scan.addresses.begin(), scan.addresses.end(), static_cast<BYTE*>(data));
                SafeArrayUnaccessData(addresses);
            }
            if (!m_busScan)
                throw CCmCodeException(E_POINTER);
            // The list passes itself as the event sink, so the results come back through
            // StationFound, NoStationFound, ScanComplete and ScanError.
            const HRESULT hr = m_busScan->StartScan(CCmBstr(m_scanInvokeId.ToString()), addresses,
                                                    static_cast<IQuamberBusScanEvents*>(this));
            if (FAILED(hr)) {
                Trace(CM_TRACE_ERROR, kMethod, u"Failed to start scanning at business logic (hr=0x%08lx)", Code(hr));
                FQueryErrorInfo(m_channel, IQuamberChannel4::Iid, hr);
            }
        } catch (...) {
            // On any failure the invoke id is cleared and the display is reset. The error's text,
            // when there is one, is shown to the user, and the exception is passed on to the
            // caller.
            m_scanInvokeId = CCmGuid();
            UpdateStateText();
            UpdateProgress();
            UpdateButtons();
            const CCmRef<CCmError> error = CmCurrentExceptionError(E_FAIL);
            if (error && !error->GetText().IsEmpty())
                ShowMessage(ResolveTextKey(u"livelist_message_title"), 0, error->GetText());
            throw;
        }
    });
}

void CaxLiveList::StopAll()
{
    CmTracedCall(Tags(u"StopAll"), [&] {
        // The invoke id is cleared whether or not StopScan succeeds; a failed stop is only traced.
        if (IsScanning()) {
            m_scanInvokeId = CCmGuid();
            if (!m_busScan)
                throw CCmCodeException(E_POINTER);
            const HRESULT hr = m_busScan->StopScan();
            if (FAILED(hr))
                Trace(CM_TRACE_ERROR, u"StopAll", u"Failed to stop scanning at business logic (hr=0x%08lx)",
                      Code(hr));
        }
        if (m_examining)
            CancelAllExaminations();
    });
}

HRESULT CaxLiveList::StationFound(BSTR, BYTE address, ULONG identNumber, ULONG scanned, ULONG total)
{
    // Runs on the window thread, reading m_hWnd there. S_OK goes back to the channel even when the
    // step fails or the window is gone.
    AxOnWindowThread(kClass, u"StationFound", m_hWnd, [&] {
        CmTracedCall(Tags(u"StationFound"), [&] {
            AddDevice(address, identNumber);
            // `scanned` of `total` drives the bar, e.g. 40 of 126 addresses done.
            m_scanTotal = total;
            m_scanned = scanned;
            UpdateStateText();
            UpdateProgress();
        });
    });
    return S_OK;
}

// Only the progress changes: an address without a station adds nothing to the list.
HRESULT CaxLiveList::NoStationFound(BSTR, BYTE, LONG, ULONG scanned, ULONG total)
{
    AxOnWindowThread(kClass, u"NoStationFound", m_hWnd, [&] {
        CmTracedCall(Tags(u"NoStationFound"), [&] {
            m_scanTotal = total;
            m_scanned = scanned;
            UpdateStateText();
            UpdateProgress();
        });
    });
    return S_OK;
}

HRESULT CaxLiveList::ScanComplete(BSTR)
{
    AxOnWindowThread(kClass, u"ScanComplete", m_hWnd, [&] {
        CmTracedCall(Tags(u"ScanComplete"), [&] {
            // The scan has ended, and the stations it found are now examined one by one.
            m_scanInvokeId = CCmGuid();
            StartExamination();
        });
    });
    return S_OK;
}

HRESULT CaxLiveList::ScanError(BSTR, HRESULT)
{
    AxOnWindowThread(kClass, u"ScanError", m_hWnd, [&] {
        CmTracedCall(Tags(u"ScanError"), [&] {
            // A scan error ends the scan with no examination, and its HRESULT is not used.
            m_scanInvokeId = CCmGuid();
            UpdateStateText();
            UpdateProgress();
            UpdateButtons();
        });
    });
    return S_OK;
}

// ---- the examination ----

void CaxLiveList::StartExamination()
{
    CmTracedCall(Tags(u"StartExamination"), [&] {
        // Any earlier examination is cancelled and its explorers abandoned. Every device is then
        // set back to waiting without an explorer.
        CancelAllExaminations();
        AbandonExplorers();
        m_examining = true;
        for (TDevice& device : m_devices) {
            device.examinationState = 0;
            device.explorer = nullptr;
        }
        UpdateStateText();
        UpdateProgress();
        UpdateButtons();
        ExamineNextDevice();
    });
}

void CaxLiveList::ExamineNextDevice()
{
    constexpr LPCWSTR kMethod = u"ExamineNextDevice";
    CmTracedCall(Tags(kMethod), [&] {
        for (;;) {
            size_t index = 0;
            // The first device still waiting (state 0) is the next one. When none is left, the
            // examination ends.
            while (index < m_devices.size() && m_devices[index].examinationState != 0)
                ++index;
            if (index == m_devices.size()) {
                m_examining = false;
                ExaminationFinished();
                return;
            }
            // Marked running before Run, because ExplorerComplete looks only at devices in state
            // 1.
            m_devices[index].examinationState = 1;
            try {
                const CCmRef<CaxDeviceCommunication> communication =
                    new CaxDeviceCommunication(m_communication.Get());
                const CCmRef<CaxLiveListExplorer> explorer = new CaxLiveListExplorer();
                m_devices[index].explorer = explorer;
                // The result comes with ExplorerComplete, maybe before Run
                // returns.
                explorer->Run(static_cast<BYTE>(m_devices[index].address), communication.Get(),
                              CCmRef<CdevExplorerEvents>(this));
                // If ExplorerComplete already came inside Run, the next device has been started
                // from there, and this call simply returns.
                return;
            } catch (...) {
                // One station that cannot be examined does not stop the rest.
                Trace(CM_TRACE_ERROR, kMethod, u"Failed to start examining the device (addr=%u,hr=0x%08lx)",
                      m_devices[index].address, Code(CmCurrentExceptionCode(Tags(kMethod))));
                // The failed device is marked done, so the loop moves on, and a failure can never
                // pick the same device again.
                m_devices[index].explorer = nullptr;
                AxSwallow(kClass, u"DeviceExamined", [&] { DeviceExamined(index); });
            }
        }
    });
}

void CaxLiveList::ExplorerComplete(const CCmRef<CdevExplorer>& explorer)
{
    CmTracedCall(Tags(u"ExplorerComplete"), [&] {
        // The finished explorer is matched by pointer among the running devices. An explorer that
        // belongs to no running device, such as an abandoned one, is ignored.
        for (size_t i = 0; i < m_devices.size(); ++i) {
            const TDevice& device = m_devices[i];
            if (device.examinationState != 1 || !explorer ||
                static_cast<CdevExplorer*>(device.explorer.Get()) != explorer.Get())
                continue;
            DeviceExamined(i);
            // With m_examining cleared, as CancelAllExaminations does, the chain stops here.
            if (m_examining)
                ExamineNextDevice();
            return;
        }
    });
}

void CaxLiveList::ExaminationFinished()
{
    CmTracedCall(Tags(u"ExaminationFinished"), [&] {
        UpdateStateText();
        UpdateProgress();
        UpdateButtons();
    });
}

void CaxLiveList::DeviceExamined(size_t index)
{
    CmTracedCall(Tags(u"DeviceExamined"), [&] {
        if (index >= m_devices.size())
            throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
        // Marked done before the display is updated, so a failing update still leaves the device
        // finished.
        m_devices[index].examinationState = 2;
        UpdateStateText();
        UpdateProgress();
        if (!m_hWnd)
            return;
        // The row is found through its lParam and refreshed with the texts now available from
        // GetDeviceTexts.
        const int item = FindDeviceItem(index);
        if (item >= 0)
            UpdateDeviceItem(item);
    });
}

void CaxLiveList::CancelExamination(size_t index)
{
    CmTracedCall(Tags(u"CancelExamination"), [&] {
        if (index >= m_devices.size())
            throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
        // The explorer completes before Cancel returns (ExplorerComplete
        // marks the device done).
        if (m_devices[index].examinationState == 1)
            if (const CCmRef<CaxLiveListExplorer> explorer = m_devices[index].explorer)
                explorer->Cancel();
        // A device still waiting, or one that did not complete during Cancel, is marked done here.
        // Only an examination still under way moves on to the next device.
        if (m_devices[index].examinationState != 2) {
            DeviceExamined(index);
            if (m_examining)
                ExamineNextDevice();
        }
    });
}

// Explorers the list lets go: nothing of theirs (a late answer awaited with
// the channel) outlives them.
void CaxLiveList::AbandonExplorers()
{
    // Every device that still holds an explorer abandons it.
    for (TDevice& device : m_devices)
        if (const CCmRef<CaxLiveListExplorer> explorer = device.explorer)
            explorer->Abandon();
}

void CaxLiveList::CancelAllExaminations()
{
    CmTracedCall(Tags(u"CancelAllExaminations"), [&] {
        // Cleared first: a cancelled explorer's completion starts no next.
        m_examining = false;
        // Each cancellation is swallowed, so one failing device does not keep the others running.
        for (size_t i = 0; i < m_devices.size(); ++i)
            AxSwallow(kClass, u"CancelExamination", [&] { CancelExamination(i); });
        UpdateStateText();
        UpdateProgress();
        UpdateButtons();
    });
}

CaxLiveList::TDeviceTexts CaxLiveList::GetDeviceTexts(size_t index)
{
    if (index >= m_devices.size())
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    const CCmRef<CaxLiveListExplorer>& explorer = m_devices[index].explorer;
    // Texts come only from an explorer that completed with S_OK. Any other device gets three empty
    // texts.
    if (!explorer || explorer->GetState() != DEV_EXPLORER_COMPLETE || explorer->GetResult() != S_OK)
        return TDeviceTexts{};
    const TpaPhysicalBlock block = explorer->GetPhysicalBlock();
    // An unknown manufacturer id is shown with the "unknown manufacturer" text as its fallback.
    TDeviceTexts texts{block.deviceId, block.softwareRevision,
                       AxManufacturerText(block.deviceManufacturerId, ResolveTextKey(u"livelist_unknown_manufacturer"))};
    texts.deviceId.TrimRight();
    texts.softwareRevision.TrimRight();
    return texts;
}

// ---- export ----

void CaxLiveList::OnClickExport()
{
    constexpr LPCWSTR kMethod = u"OnClickExport";
    CmTracedCall(Tags(kMethod), [&] {
        // If the gate has private dialogs turned off, no save dialog opens; PrivateDialogsEnabled
        // shows a message instead.
        if (!PrivateDialogsEnabled(kMethod))
            return;
        // Description and pattern pairs, each ended by a zero, the list by an
        // empty one.
        std::u16string filter = ResolveTextKey(u"livelist_export_csvfilter").c_str();
        filter += u"|*.csv|";
        filter += ResolveTextKey(u"livelist_export_allfilter").c_str();
        filter += u"|*.*|";
        // E.g. "CSV|*.csv|All|*.*|" becomes "CSV\0*.csv\0All\0*.*\0". The string's own terminator
        // then adds the final zero that ends the list.
        for (char16_t& c : filter)
            if (c == u'|')
                c = 0;
        const CCmRef<CaxContainer> container = GetContainer();
        if (!container)
            throw CCmCodeException(E_POINTER);
        // The instance directory only sets where the dialog starts; without one, the dialog picks
        // its own folder.
        CCmString directory;
        try {
            directory = container->GetInstanceDirectoryPath();
        } catch (...) {
            Trace(CM_TRACE_INFO, kMethod, u"No instance directory path available");
        }
        const CCmString fileTitle = ResolveTextKey(u"livelist_export_filetitle");
        // The file buffer holds 520 characters, and nMaxFile tells the dialog that limit.
        std::u16string file(520, u'\0');
        OPENFILENAMEW request{};
        request.lStructSize = sizeof(request);
        request.lpstrFilter = filter.c_str();
        request.nFilterIndex = 1;
        request.lpstrFile = file.data();
        request.nMaxFile = static_cast<DWORD>(file.size());
        request.lpstrInitialDir = directory.IsEmpty() ? nullptr : directory.c_str();
        request.lpstrTitle = fileTitle.c_str();
        request.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
        request.lpstrDefExt = u"csv";
        // A cancelled dialog writes nothing.
        if (!GetSaveFileNameW(&request))
            return;
        try {
            WriteCsvFile(CCmString(file.c_str()), AxListSeparator());
        } catch (...) {
            Trace(CM_TRACE_ERROR, kMethod, u"Failed to write the export file (hr=0x%08lx)",
                  Code(CmCurrentExceptionCode(Tags(kMethod))));
            ShowMessage(ResolveTextKey(u"livelist_message_title"), 0, ResolveTextKey(u"livelist_export_error"));
        }
    });
}

void CaxLiveList::WriteCsvFile(const CCmString& path, const CCmString& separator)
{
    CmTracedCall(Tags(u"WriteCsvFile"), [&] {
        std::vector<CCmString> lines;
        // One line per device in m_devices order: address, ident number, device id, revision and
        // manufacturer. Devices not yet examined have empty texts.
        for (size_t i = 0; i < m_devices.size(); ++i) {
            const TDeviceTexts texts = GetDeviceTexts(i);
            lines.push_back(AxCsvLine({FormatText(u"%u", m_devices[i].address),
                                       FormatText(u"0x%lx", m_devices[i].identNumber), texts.deviceId,
                                       texts.softwareRevision, texts.manufacturer},
                                      separator));
        }
        AxWriteCsvFile(path, lines);
    });
}

// ---- device actions ----

LONG CaxLiveList::SelectedDevice()
{
    const HWND list = GetDlgItem(IDC_LIVELIST_DEVICES);
    // Only the first selected row counts. No selection, or a row that cannot be read, gives -1; an
    // lParam outside m_devices throws.
    const auto item = static_cast<int>(::SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    if (item < 0)
        return -1;
    LVITEMW read{};
    read.mask = LVIF_PARAM;
    read.iItem = item;
    if (!::SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&read)))
        return -1;
    if (read.lParam < 0 || static_cast<size_t>(read.lParam) >= m_devices.size())
        throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
    return static_cast<LONG>(read.lParam);
}

void CaxLiveList::SelectItem(int item)
{
    const HWND list = GetDlgItem(IDC_LIVELIST_DEVICES);
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    // A row index selects and focuses that row. -1 clears selection and focus from the first
    // selected row, if there is one.
    state.state = item >= 0 ? LVIS_SELECTED | LVIS_FOCUSED : 0;
    const int target = item >= 0 ? item : static_cast<int>(::SendMessageW(list, LVM_GETNEXTITEM,
                                                                          static_cast<WPARAM>(-1), LVNI_SELECTED));
    if (target >= 0)
        ::SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(target), reinterpret_cast<LPARAM>(&state));
}

bool CaxLiveList::MaySetAddress()
{
    IQuamberGate5* gate = GetGate();
    if (!gate)
        throw CCmCodeException(E_POINTER);
    LONG state = 0;
    LONG role = 0;
    // The gate has to be online and the user's role must allow it; a failing getter counts as not
    // allowed.
    return SUCCEEDED(gate->get_State(&state)) && state == kAxGateStateOnline &&
           SUCCEEDED(gate->get_UserRole(&role)) && AxRoleMaySetAddress(role);
}

void CaxLiveList::ShowDeviceMenu(int item, POINT listPoint)
{
    // Traced under the right-click handler's name. The menu is destroyed on every path after it
    // has loaded, including a throw.
    CmTracedCall(Tags(u"OnRClickDeviceList"), [&] {
        if (item < 0)
            return;
        HMENU menu = LoadMenuW(plat::ui::atl::GetResourceInstance(), IDR_LIVELIST_DEVICE_MENU);
        HMENU popup = menu ? GetSubMenu(menu, 0) : nullptr;
        if (!popup) {
            if (menu)
                DestroyMenu(menu);
            throw CCmCodeException(E_FAIL);
        }
        try {
            IQuamberGate5* gate = GetGate();
            if (!gate)
                throw CCmCodeException(E_POINTER);
            LONG state = 0;
            const bool online = SUCCEEDED(gate->get_State(&state)) && state == kAxGateStateOnline;
            // Set address also needs the role that MaySetAddress checks. More info needs only an
            // online gate.
            const bool setAddress = online && MaySetAddress();
            const CCmString setText = ResolveTextKey(u"livelist_devicemenu_setaddress");
            const CCmString infoText = ResolveTextKey(u"livelist_devicemenu_moreinfo");
            ModifyMenuW(popup, ID_LIVELIST_SETADDRESS, MF_BYCOMMAND | MF_STRING | (setAddress ? MF_ENABLED : MF_GRAYED),
                        ID_LIVELIST_SETADDRESS, setText.c_str());
            ModifyMenuW(popup, ID_LIVELIST_MOREINFO, MF_BYCOMMAND | MF_STRING | (online ? MF_ENABLED : MF_GRAYED),
                        ID_LIVELIST_MOREINFO, infoText.c_str());
            // The click point arrives in list coordinates; the menu needs screen coordinates. The
            // chosen command reaches OnCommand through m_hWnd.
            POINT at = listPoint;
            ::ClientToScreen(GetDlgItem(IDC_LIVELIST_DEVICES), &at);
            TrackPopupMenu(popup, TPM_LEFTALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, m_hWnd, nullptr);
        } catch (...) {
            DestroyMenu(menu);
            throw;
        }
        DestroyMenu(menu);
    });
}

void CaxLiveList::OpenSetAddress(bool dropped, ULONG newAddress)
{
    CmTracedCall(Tags(u"OpenSetAddress"), [&] {
        const LONG index = SelectedDevice();
        if (index < 0)
            return;
        IQuamberGate5* gate = GetGate();
        if (!gate)
            throw CCmCodeException(E_POINTER);
        // The drop path follows the menu's rule.
        if (!MaySetAddress()) {
            Trace(CM_TRACE_ERROR, u"OpenSetAddress", u"Setting device address not permitted (addr=%u)",
                  m_devices[static_cast<size_t>(index)].address);
            throw CCmCodeException(E_ACCESSDENIED);
        }
        // Any open set-address dialog is closed first, so the new parameters take effect.
        gate->CloseGUI(QuamberGUISetAddress);
        const ULONG address = m_devices[static_cast<size_t>(index)].address;
        // E.g. device 5 dropped onto new address 7 gives "old=5\nnew=7\nfocus=set", while the menu
        // gives "old=5\nfocus=new".
        const CCmString parameters = dropped ? FormatText(u"old=%u\nnew=%u\nfocus=set", address, newAddress)
                                             : FormatText(u"old=%u\nfocus=new", address);
        const HRESULT hr = gate->OpenGUI(QuamberGUISetAddress, CCmBstr(parameters));
        if (FAILED(hr))
            FQueryErrorInfo(gate, IQuamberGate3::Iid, hr);
    });
}

bool CaxLiveList::PrivateDialogsEnabled(LPCWSTR method)
{
    IQuamberGate5* gate = GetGate();
    if (!gate)
        throw CCmCodeException(E_POINTER);
    VARIANT_BOOL enabled = VARIANT_FALSE;
    const HRESULT hr = gate->get_DialogsEnabled(&enabled);
    // A failed query throws with the gate's error information. When dialogs are disabled, the user
    // is told and false is returned.
    if (FAILED(hr)) {
        Trace(CM_TRACE_ERROR, method, u"Failed to get private dialog enable state (hr=0x%08lx)", Code(hr));
        FQueryErrorInfo(gate, IQuamberGate3::Iid, hr);
    }
    if (enabled != VARIANT_FALSE)
        return true;
    ShowMessage(ResolveTextKey(u"livelist_message_title"), 0, ResolveTextKey(u"livelist_no_private_dialogs"));
    return false;
}

void CaxLiveList::OnClickMoreInfo()
{
    constexpr LPCWSTR kMethod = u"OnClickMoreInfo";
    CmTracedCall(Tags(kMethod), [&] {
        const LONG index = SelectedDevice();
        if (index < 0 || !PrivateDialogsEnabled(kMethod))
            return;
        const ULONG address = m_devices[static_cast<size_t>(index)].address;
        // One dialog per device address: an open one is brought to the top, and a missing one is
        // created and shown. ReadInfo runs in both cases.
        CCmRef<CaxDeviceInfoDialog> dialog = FindDeviceInfoDialog(address);
        if (!dialog)
            dialog = CreateDeviceInfoDialog(address);
        if (const HWND window = dialog->GetWindowHandle()) {
            ::BringWindowToTop(window);
        } else {
            const HWND created = dialog->Create(m_hWnd);
            if (!created)
                throw CCmCodeException(E_FAIL);
            ::ShowWindow(created, SW_SHOWNORMAL);
        }
        dialog->ReadInfo();
    });
}

CCmRef<CaxDeviceInfoDialog> CaxLiveList::FindDeviceInfoDialog(ULONG address) const
{
    // The first dialog for `address`, or null.
    for (const CCmRef<CaxDeviceInfoDialog>& dialog : m_deviceInfoDialogs)
        if (dialog->GetAddress() == address)
            return dialog;
    return {};
}

CCmRef<CaxDeviceInfoDialog> CaxLiveList::CreateDeviceInfoDialog(ULONG address)
{
    return CmTracedCall(Tags(u"CreateDeviceInfoDialog"), [&] {
        // The address is narrowed to a byte. The list is the dialog's event sink, so a close comes
        // back through DialogClosed.
        CCmRef<CaxDeviceInfoDialog> dialog = new CaxDeviceInfoDialog(static_cast<BYTE>(address), m_communication);
        dialog->Initialize(GetGate(), CCmRef<CaxDialogCoreEvents>(this));
        m_deviceInfoDialogs.push_back(dialog);
        return dialog;
    });
}

void CaxLiveList::DialogClosed(const CCmRef<CaxDialogCore>& dialog)
{
    CmTracedCall(Tags(u"DialogClosed"), [&] {
        for (auto it = m_deviceInfoDialogs.begin(); it != m_deviceInfoDialogs.end(); ++it) {
            // Matched by pointer. A dialog that is not in the list is ignored.
            if (static_cast<CaxDialogCore*>(it->Get()) != dialog.Get())
                continue;
            // Out of the list first: its clean-up may release the last other reference.
            const CCmRef<CaxDeviceInfoDialog> closed = *it;
            m_deviceInfoDialogs.erase(it);
            closed->Cleanup();
            return;
        }
    });
}

void CaxLiveList::CloseDeviceInfoDialogs()
{
    CmTracedCall(Tags(u"CloseDeviceInfoDialogs"), [&] {
        // Each closed dialog reports back and leaves the list. The live list
        // is being let go: its dialogs go now, not with a posted close, so
        // that none of them holds the gate or the channel afterwards.
        const std::vector<CCmRef<CaxDeviceInfoDialog>> dialogs = m_deviceInfoDialogs;
        for (const CCmRef<CaxDeviceInfoDialog>& dialog : dialogs)
            AxSwallow(kClass, u"CloseDeviceInfoDialogs", [&] { dialog->FinishCloseWindow(); });
    });
}

void CaxLiveList::StartDeviceDrag(int item, bool rightButton)
{
    CmTracedCall(Tags(u"StartDeviceDrag"), [&] {
        const HWND list = GetDlgItem(IDC_LIVELIST_DEVICES);
        LVITEMW read{};
        read.mask = LVIF_PARAM;
        read.iItem = item;
        // A row with no valid device index throws before any drag starts.
        if (item < 0 || !::SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&read)) || read.lParam < 0 ||
            static_cast<size_t>(read.lParam) >= m_devices.size())
            throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
        const ULONG address = m_devices[static_cast<size_t>(read.lParam)].address;
        // Only a copy is offered, and the dragged text carries the device address under
        // kAxLiveListAddressKey.
        DragDrop(AxDropAddressText(kAxLiveListAddressKey, address), rightButton, DROPEFFECT_COPY);
    });
}

void CaxLiveList::DoDragEnter(HWND)
{
    const HWND list = GetDlgItem(IDC_LIVELIST_DEVICES);
    // The first selected row, or -1, is saved so that DoDragRestore can bring it back.
    m_savedSelection =
        static_cast<LONG>(::SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

DWORD CaxLiveList::DoQueryDrop(HWND window, LONG x, LONG y, DWORD, const CCmString& text, DWORD effect)
{
    return CmTracedCall(Tags(u"DoQueryDrop"), [&]() -> DWORD {
        // The drop needs a copy effect, an address text under kAxEditAddressesAddressKey and
        // permission to set addresses; anything else is refused.
        if ((effect & DROPEFFECT_COPY) == 0 || !AxParseDropAddress(text, kAxEditAddressesAddressKey) ||
            !MaySetAddress())
            return DROPEFFECT_NONE;
        LVHITTESTINFO hit{};
        hit.pt = POINT{x, y};
        ::ScreenToClient(window, &hit.pt);
        const auto item = static_cast<int>(::SendMessageW(window, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
        if (item < 0)
            return DROPEFFECT_NONE;
        SelectItem(item);
        return DROPEFFECT_COPY;
    });
}

void CaxLiveList::DoDragRestore(HWND)
{
    // Brings back the selection that DoDragEnter saved, or clears it when nothing was selected.
    if (m_savedSelection < 0)
        SelectItem(-1);
    else
        SelectItem(static_cast<int>(m_savedSelection));
}

void CaxLiveList::DoDrop(HWND, LONG, LONG, DWORD, const CCmString& text)
{
    CmTracedCall(Tags(u"DoDrop"), [&] {
        // The text and permission are checked again at the drop itself. The target row is the one
        // DoQueryDrop selected.
        const std::optional<ULONG> address = AxParseDropAddress(text, kAxEditAddressesAddressKey);
        if (!address || !MaySetAddress())
            throw CCmCodeException(E_FAIL);
        OpenSetAddress(true, *address);
    });
}

// ---- messages ----

LRESULT CaxLiveList::OnCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled)
{
    const UINT notification = HIWORD(static_cast<DWORD>(wParam));
    const UINT id = LOWORD(static_cast<DWORD>(wParam));
    // Buttons count only on BN_CLICKED, while menu commands are matched by id alone. Each action's
    // failure is swallowed; other commands are left unhandled for the chained maps.
    handled = TRUE;
    if (notification == BN_CLICKED && id == IDC_LIVELIST_STARTSCAN)
        AxSwallow(kClass, u"OnClickStartScan", [&] { OnClickStartScan(); });
    else if (notification == BN_CLICKED && id == IDC_LIVELIST_STOPSCAN)
        AxSwallow(kClass, u"OnClickStopScan", [&] { StopAll(); });
    else if (notification == BN_CLICKED && id == IDC_LIVELIST_CLOSE)
        AxSwallow(kClass, u"OnClickClose", [&] { CloseWindow(); });
    else if (notification == BN_CLICKED && id == IDC_LIVELIST_EXPORT)
        AxSwallow(kClass, u"OnClickExport", [&] { OnClickExport(); });
    else if (id == ID_LIVELIST_SETADDRESS)
        AxSwallow(kClass, u"OnClickSetAddress", [&] { OpenSetAddress(false, 0); });
    else if (id == ID_LIVELIST_MOREINFO)
        AxSwallow(kClass, u"OnClickMoreInfo", [&] { OnClickMoreInfo(); });
    else
        handled = FALSE;
    return 0;
}

LRESULT CaxLiveList::OnRClickDeviceList(int, LPNMHDR header, BOOL& handled)
{
    handled = TRUE;
    // iItem is -1 for a click beside the rows, and ShowDeviceMenu then returns without a menu.
    if (!header)
        return 0;
    const auto* click = reinterpret_cast<const NMITEMACTIVATE*>(header);
    AxSwallow(kClass, u"OnRClickDeviceList", [&] { ShowDeviceMenu(click->iItem, click->ptAction); });
    return 0;
}

LRESULT CaxLiveList::OnBeginDragDevice(int, LPNMHDR header, BOOL& handled)
{
    handled = TRUE;
    AxSwallow(kClass, u"OnBeginDragDevice", [&] {
        if (!header)
            throw CCmCodeException(E_POINTER);
        const auto* drag = reinterpret_cast<const NMLISTVIEW*>(header);
        // LVN_BEGINRDRAG marks a drag started with the right button.
        StartDeviceDrag(drag->iItem, header->code == LVN_BEGINRDRAG);
    });
    return 0;
}

LRESULT CaxLiveList::OnItemMouseMessage(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled)
{
    // The mouse message is shown to the tooltip, and handled stays FALSE, so the item still gets
    // the message.
    RelayToolTipEvent(message, wParam, lParam);
    handled = FALSE;
    return 0;
}
