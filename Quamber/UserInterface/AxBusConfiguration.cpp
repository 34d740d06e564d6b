/*
 * Runs the bus configuration dialog. It lays out and localizes the controls, fills them from the
 * business logic's channel and data set, and writes the edited profile back to the channel.
 * DoAccessBusinessLogic must run first: it takes the channel and data set and advises the data-set
 * events, through which DataSetModified refills the fields and ExternalLockChanged re-evaluates
 * which controls are enabled. Control notifications pass through OnCommand and DispatchCommand to
 * parameter-change handling, default values, context-menu commands and Apply. m_modified records
 * unapplied edits and, together with the external lock, decides whether Apply is enabled. Apply
 * reads the fields into a TdtmProfile, checks the delay order and writes the profile inside a
 * BeginChanges/EndChanges sequence; a failure names the failing field's control so ReportFailure
 * can focus it.
 */
#include "Quamber/UserInterface/AxBusConfiguration.h"

#include "Platform/Ui/Menus.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/UserInterface/AxBusConfigurationDefaults.h"
#include "Quamber/UserInterface/AxGuiServices.h"

#include <functional>
#include <tuple>
#include <type_traits>

namespace {

// The class tag that every trace and method tag of this file carries, next to kAxModule.
constexpr const char16_t* kClass = u"BC";

// Builds the module/class/method triple that CmTracedCall and CmCurrentExceptionCode take for
// their traces.
constexpr CmMethodTags Tags(LPCWSTR method) { return CmMethodTags{kAxModule, kClass, method}; }

template <class... A>
void Trace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    // Forwards to TraceMessage with the module and class filled in, so callers give only category,
    // method, format and arguments.
    TraceMessage(category, kAxModule, kClass, method, format, args...);
}

// Reinterprets the HRESULT bit for bit, so the "0x%08lx" format prints failure codes such as
// 0x80004005 rather than a negative number.
ULONG Code(HRESULT hr) { return static_cast<ULONG>(hr); }

// Takes ownership of a BSTR. A null BSTR becomes empty text. The string is freed and the caller's
// pointer is set to null, so a later SysFreeString on it does nothing.
CCmString TakeText(BSTR& text)
{
    CCmString result(text ? text : u"");
    SysFreeString(text);
    text = nullptr;
    return result;
}

// The 43 items of dialog 104 that are subclassed for the tooltips.
constexpr LONG kDialogItems[] = {
    1000, 1003, 1004, 1005, 1006, 1001, 1008, 1007, 1043, 1011, 1012, 1013, 1014, 1009, 1010,
    1002, 1015, 1016, 1037, 1025, 1026, 1038, 1023, 1024, 1042, 1021, 1022, 1041, 1017, 1018,
    1039, 1019, 1020, 1040, 1027, 1028, 1029, 1030, 1031, 1032, 1034, 1035, 1036,
};
// Keeps the table in step with the count the comment above states; adding or removing an id
// without updating both fails the build.
static_assert(sizeof(kDialogItems) / sizeof(kDialogItems[0]) == 43);

// Items and the tooltip keys of those that have one, in the order their
// tooltips are added (combo box 1004's edit box follows the combo box).
struct ToolTipKey {
    LONG id;
    LPCWSTR key;
};
// Used twice: CreateControls adds the tools in this order, and GetToolTipText searches it by
// control id, so an item missing here gets no tooltip text.
constexpr ToolTipKey kToolTips[] = {
    {IDC_BUSCONFIG_NAME, u"busconfig_tooltip_name"},
    {IDC_BUSCONFIG_ADDRESS, u"busconfig_tooltip_address"},
    {IDC_BUSCONFIG_BAUDRATE, u"busconfig_tooltip_baudrate"},
    {IDC_BUSCONFIG_AUTO_DEFAULTS, u"busconfig_tooltip_autodefaults"},
    {IDC_BUSCONFIG_HIGHADDR, u"busconfig_tooltip_highaddr"},
    {IDC_BUSCONFIG_MAXRETRIES, u"busconfig_tooltip_maxretries"},
    {IDC_BUSCONFIG_GAPUPDATE, u"busconfig_tooltip_gapupdate"},
    {IDC_BUSCONFIG_SLOTTIME, u"busconfig_tooltip_slottime"},
    {IDC_BUSCONFIG_QUIETTIME, u"busconfig_tooltip_quiettime"},
    {IDC_BUSCONFIG_TRTIME, u"busconfig_tooltip_trtime"},
    {IDC_BUSCONFIG_SETUPTIME, u"busconfig_tooltip_setuptime"},
    {IDC_BUSCONFIG_MINDELAY, u"busconfig_tooltip_mindelay"},
    {IDC_BUSCONFIG_MAXDELAY, u"busconfig_tooltip_maxdelay"},
    {IDC_BUSCONFIG_SCANSTART, u"busconfig_tooltip_scanstart"},
    {IDC_BUSCONFIG_SCANEND, u"busconfig_tooltip_scanend"},
    {IDC_BUSCONFIG_DEFAULTS, u"busconfig_tooltip_defaults"},
    {IDC_BUSCONFIG_OK, u"busconfig_tooltip_ok"},
    {IDC_BUSCONFIG_CANCEL, u"busconfig_tooltip_cancel"},
    {IDC_BUSCONFIG_APPLY, u"busconfig_tooltip_apply"},
};

// Group boxes, check box and buttons take their key's text; labels the
// text followed by ":".
struct TextKey {
    LONG id;
    LPCWSTR key;
    bool label;
};
// The label flag decides whether LocalizeControls appends ":"; for example, the name label shows
// the text resolved for "busconfig_name" followed by a colon.
constexpr TextKey kTexts[] = {
    {IDC_BUSCONFIG_BOARD_GROUP, u"busconfig_board", false},
    {IDC_BUSCONFIG_NAME_LABEL, u"busconfig_name", true},
    {IDC_BUSCONFIG_ADDRESS_LABEL, u"busconfig_address", true},
    {IDC_BUSCONFIG_MISC_GROUP, u"busconfig_misc", false},
    {IDC_BUSCONFIG_BAUDRATE_LABEL, u"busconfig_baudrate", true},
    {IDC_BUSCONFIG_AUTO_DEFAULTS, u"busconfig_auto_defaults", false},
    {IDC_BUSCONFIG_MAXRETRIES_LABEL, u"busconfig_maxretries", true},
    {IDC_BUSCONFIG_GAPUPDATE_LABEL, u"busconfig_gapupdate", true},
    {IDC_BUSCONFIG_HIGHADDR_LABEL, u"busconfig_highaddr", true},
    {IDC_BUSCONFIG_TIMING_GROUP, u"busconfig_timing", false},
    {IDC_BUSCONFIG_SLOTTIME_LABEL, u"busconfig_slottime", true},
    {IDC_BUSCONFIG_MAXDELAY_LABEL, u"busconfig_maxdelay", true},
    {IDC_BUSCONFIG_MINDELAY_LABEL, u"busconfig_mindelay", true},
    {IDC_BUSCONFIG_SETUPTIME_LABEL, u"busconfig_setuptime", true},
    {IDC_BUSCONFIG_QUIETTIME_LABEL, u"busconfig_quiettime", true},
    {IDC_BUSCONFIG_TRTIME_LABEL, u"busconfig_trtime", true},
    {IDC_BUSCONFIG_SCANRANGE_GROUP, u"busconfig_scanrange", false},
    {IDC_BUSCONFIG_SCANSTART_LABEL, u"busconfig_scanstart", true},
    {IDC_BUSCONFIG_SCANEND_LABEL, u"busconfig_scanend", true},
    {IDC_BUSCONFIG_DEFAULTS, u"busconfig_defaults", false},
    {IDC_BUSCONFIG_OK, u"busconfig_ok", false},
    {IDC_BUSCONFIG_CANCEL, u"busconfig_cancel", false},
    {IDC_BUSCONFIG_APPLY, u"busconfig_apply", false},
};

// The position in this array is the baud-rate value. FillBaudRates stores each position as item
// data, so "9.6 kBit/s" carries 0 and "12 MBit/s" carries 9.
constexpr const char16_t* kBaudRateTexts[] = {u"9.6 kBit/s", u"19.2 kBit/s", u"45.45 kBit/s", u"93.75 kBit/s",
                                              u"187.5 kBit/s", u"500 kBit/s", u"1.5 MBit/s", u"3 MBit/s",
                                              u"6 MBit/s", u"12 MBit/s"};

// Edits whose change is a change of a parameter.
constexpr LONG kParameterEdits[] = {1006, 1010, 1012, 1014, 1016, 1018, 1020, 1022, 1024, 1026, 1029, 1031};

// A linear search over the twelve ids; DispatchCommand uses it so that EN_CHANGE from these edits
// counts as a parameter change.
bool IsParameterEdit(LONG id)
{
    for (LONG edit : kParameterEdits)
        if (edit == id)
            return true;
    return false;
}

// Reads one value of the channel; a failure is traced and leaves `value`.
template <class V>
void ReadItem(LPCWSTR readFailure, const std::function<HRESULT(V*)>& get, V& value)
{
    // Reads into a value-initialized temporary, so a failing getter cannot leave a half-written
    // value in the caller's variable.
    V read{};
    const HRESULT hr = get(&read);
    if (FAILED(hr)) {
        // Traced under the "FillControls" method name because ReadChannel runs for FillControls.
        Trace(CM_TRACE_ERROR, u"FillControls", readFailure, Code(hr));
        return;
    }
    value = read;
}

} // namespace

// Passes this control's GUI identity to the common user-interface base.
CaxBusConfiguration::CaxBusConfiguration() : CaxUserInterface(QuamberGUIBusConfiguration) {}

CaxBusConfiguration::~CaxBusConfiguration()
{
    // Items are unsubclassed while their windows still exist, so the window procedures are put
    // back before the contained-window objects are destroyed.
    for (auto& item : m_items)
        if (item->m_hWnd)
            item->UnsubclassWindow();
    m_items.clear();
    m_dataSet = nullptr;
    m_channel = nullptr;
}

// ---- the control core's hooks ----

void CaxBusConfiguration::DoInitialize()
{
    // Without a window there are no controls to set, so initialization waits; CreateControls does
    // the same work when a gate is already present.
    CmTracedCall(Tags(u"DoInitialize"), [&] {
        if (!m_hWnd)
            return;
        // Control states are set first, then the texts, then the values, the same order
        // CreateControls uses.
        UpdateControlStates();
        LocalizeControls();
        FillControls();
    });
}

void CaxBusConfiguration::DoAccessBusinessLogic()
{
    constexpr LPCWSTR kMethod = u"DoAccessBusinessLogic";
    CmTracedCall(Tags(kMethod), [&] {
        // The base class connects first, since GetGate below depends on it.
        CaxUserInterface::DoAccessBusinessLogic();
        IQuamberGate5* gate = GetGate();
        const CCmComPtr<IQuamberChannel> channel = AxGetChannel(kClass, gate);
        m_channel = nullptr;
        IQuamberChannel4* channel4 = nullptr;
        // The channel is needed in its IQuamberChannel4 form because ReadChannel, RealizeProfile
        // and Apply call members of that interface through m_channel.
        HRESULT hr = channel->QueryInterface(IQuamberChannel4::Iid, reinterpret_cast<void**>(&channel4));
        // A success code with a null pointer is treated as E_NOINTERFACE, so the error report
        // always carries a failure code.
        if (FAILED(hr) || !channel4) {
            hr = FAILED(hr) ? hr : E_NOINTERFACE;
            Trace(CM_TRACE_ERROR, kMethod, u"Failed to get business logic IQuamberChannel4 interface (hr=0x%08lx)",
                  Code(hr));
            FQueryErrorInfo(channel, IQuamberChannel::Iid, hr);
        }
        m_channel = channel4;
        // QueryInterface added a reference of its own; it is released here once m_channel holds
        // the pointer.
        channel4->Release();

        CCmComPtr<IQuamberDataSet> dataSet;
        hr = gate->get_DataSet(&dataSet);
        // A success code that delivers no data set is reported as E_POINTER.
        if (FAILED(hr) || !dataSet) {
            hr = FAILED(hr) ? hr : E_POINTER;
            Trace(CM_TRACE_ERROR, kMethod, u"Failed to get business logic IQuamberDataSet interface (hr=0x%08lx)",
                  Code(hr));
            FQueryErrorInfo(gate, IQuamberGate2::Iid, hr);
        }
        m_dataSet = nullptr;
        IQuamberDataSet* asked = nullptr;
        hr = dataSet->QueryInterface(IQuamberDataSet::Iid, reinterpret_cast<void**>(&asked));
        if (FAILED(hr) || !asked) {
            hr = FAILED(hr) ? hr : E_NOINTERFACE;
            Trace(CM_TRACE_ERROR, kMethod, u"Failed to get business logic IQuamberDataSet2 interface (hr=0x%08lx)",
                  Code(hr));
            FQueryErrorInfo(dataSet, IQuamberDataSet::Iid, hr);
        }
        m_dataSet = asked;
        // As with the channel, the reference from QueryInterface is given back once m_dataSet
        // holds the interface.
        asked->Release();

        // Registers this object as the data set's event sink. The cookie is kept for
        // DoReleaseBusinessLogic; zero there means nothing to unadvise.
        m_dataSetCookie =
            AxAdvise(kClass, m_dataSet, IQuamberDataSetEvents::Iid, static_cast<IQuamberDataSetEvents*>(this),
                     u"Failed to advise business logic's IQuamberDataSetEvents event source (hr=0x%08lx)");
    });
}

void CaxBusConfiguration::DoReleaseBusinessLogic()
{
    CmTracedCall(Tags(u"DoReleaseBusinessLogic"), [&] {
        // Unadvises only when advising returned a cookie. The cookie is cleared either way, so a
        // second release does not unadvise again.
        if (m_dataSetCookie != 0)
            AxUnadvise(kClass, m_dataSet, IQuamberDataSetEvents::Iid, m_dataSetCookie,
                       u"Failed to unadvise business logic's IQuamberDataSetEvents event source (hr=0x%08lx)");
        m_dataSetCookie = 0;
        // The interface pointers are dropped before the base class releases, mirroring the acquire
        // order in reverse.
        m_channel = nullptr;
        m_dataSet = nullptr;
        CaxUserInterface::DoReleaseBusinessLogic();
    });
}

void CaxBusConfiguration::DoLanguageChanged()
{
    // Only the texts depend on the language; values and states stay as they are.
    CmTracedCall(Tags(u"DoLanguageChanged"), [&] { LocalizeControls(); });
}

CCmRef<CcmnLayoutNode> CaxBusConfiguration::BuildLayout()
{
    return CmTracedCall(Tags(u"BuildLayout"), [&] {
        const HWND dialog = m_hWnd;
        // Wraps a grid in the layout group of a dialog group box, with a margin of 10 on each
        // side.
        auto group = [&](LONG boxId, CcmnLayoutGrid* grid) {
            CCmRef<CcmnLayoutGroup> node = new CcmnLayoutGroup(dialog, boxId);
            node->SetMargins(10, 10, 10, 10);
            node->SetChild(grid);
            return node;
        };
        // A grid with horizontal spacing 20 and vertical spacing 3 whose column and row flags are
        // all set to false; callers turn individual flags back on.
        auto stretching = [](ULONG columns, ULONG rows) {
            CCmRef<CcmnLayoutGrid> grid = new CcmnLayoutGrid(columns, rows, 20, 3);
            for (ULONG c = 0; c < columns; ++c)
                grid->SetColumnFlag(c, false);
            for (ULONG r = 0; r < rows; ++r)
                grid->SetRowFlag(r, false);
            return grid;
        };

        // The board grid has name and address side by side in one row.
        CCmRef<CcmnLayoutGrid> board = stretching(2, 1);
        AddLabelledEdit(board, 0, 0, IDC_BUSCONFIG_NAME_LABEL, IDC_BUSCONFIG_NAME);
        AddLabelledEdit(board, 1, 0, IDC_BUSCONFIG_ADDRESS_LABEL, IDC_BUSCONFIG_ADDRESS);

        CCmRef<CcmnLayoutGrid> misc = stretching(2, 3);
        AddLabelledEdit(misc, 0, 0, IDC_BUSCONFIG_BAUDRATE_LABEL, IDC_BUSCONFIG_BAUDRATE);
        // The auto-defaults check box sits to the right of the baud-rate edit, centred in both
        // directions.
        misc->SetItem(1, 0, new CcmnLayoutButton(dialog, IDC_BUSCONFIG_AUTO_DEFAULTS), CcmnLayoutGrid::AlignCenter,
                      CcmnLayoutGrid::AlignCenter, 0, 0);
        AddLabelledEdit(misc, 0, 1, IDC_BUSCONFIG_MAXRETRIES_LABEL, IDC_BUSCONFIG_MAXRETRIES);
        AddLabelledEdit(misc, 0, 2, IDC_BUSCONFIG_GAPUPDATE_LABEL, IDC_BUSCONFIG_GAPUPDATE);
        AddLabelledEdit(misc, 1, 2, IDC_BUSCONFIG_HIGHADDR_LABEL, IDC_BUSCONFIG_HIGHADDR);

        CCmRef<CcmnLayoutGrid> timing = stretching(2, 6);
        // Only the timing grid's second column, which holds the millisecond edits, has its flag
        // set to true.
        timing->SetColumnFlag(1, true);
        const std::pair<LONG, LONG> rows[] = {
            {IDC_BUSCONFIG_SLOTTIME_LABEL, IDC_BUSCONFIG_SLOTTIME},   {IDC_BUSCONFIG_MAXDELAY_LABEL, IDC_BUSCONFIG_MAXDELAY},
            {IDC_BUSCONFIG_MINDELAY_LABEL, IDC_BUSCONFIG_MINDELAY},   {IDC_BUSCONFIG_SETUPTIME_LABEL, IDC_BUSCONFIG_SETUPTIME},
            {IDC_BUSCONFIG_QUIETTIME_LABEL, IDC_BUSCONFIG_QUIETTIME}, {IDC_BUSCONFIG_TRTIME_LABEL, IDC_BUSCONFIG_TRTIME},
        };
        const LONG milliseconds[] = {IDC_BUSCONFIG_SLOTTIME_MS,  IDC_BUSCONFIG_MAXDELAY_MS,  IDC_BUSCONFIG_MINDELAY_MS,
                                     IDC_BUSCONFIG_SETUPTIME_MS, IDC_BUSCONFIG_QUIETTIME_MS, IDC_BUSCONFIG_TRTIME_MS};
        // Each of the six timing rows holds the labelled edit in column 0 and its millisecond
        // edit, left-aligned, in column 1; the two arrays must stay in the same order.
        for (ULONG r = 0; r < 6; ++r) {
            AddLabelledEdit(timing, 0, r, rows[r].first, rows[r].second);
            timing->SetItem(1, r, new CcmnLayoutEdit(dialog, milliseconds[r]), CcmnLayoutGrid::AlignLeft,
                            CcmnLayoutGrid::AlignCenter, 0, 0);
        }

        CCmRef<CcmnLayoutGrid> scan = stretching(2, 1);
        AddLabelledEdit(scan, 0, 0, IDC_BUSCONFIG_SCANSTART_LABEL, IDC_BUSCONFIG_SCANSTART);
        AddLabelledEdit(scan, 1, 0, IDC_BUSCONFIG_SCANEND_LABEL, IDC_BUSCONFIG_SCANEND);

        // The button row: Defaults left-aligned in column 0, then OK, Cancel and Apply centred in
        // columns 1 to 3, with spacing 10 and only column 0 and row 0 flagged false.
        CCmRef<CcmnLayoutGrid> buttons = new CcmnLayoutGrid(4, 1, 10, 0);
        buttons->SetColumnFlag(0, false);
        buttons->SetRowFlag(0, false);
        buttons->SetItem(0, 0, new CcmnLayoutButton(dialog, IDC_BUSCONFIG_DEFAULTS), CcmnLayoutGrid::AlignLeft,
                         CcmnLayoutGrid::AlignCenter, 0, 0);
        const LONG right[] = {IDC_BUSCONFIG_OK, IDC_BUSCONFIG_CANCEL, IDC_BUSCONFIG_APPLY};
        for (ULONG c = 0; c < 3; ++c)
            buttons->SetItem(c + 1, 0, new CcmnLayoutButton(dialog, right[c]), CcmnLayoutGrid::AlignCenter,
                             CcmnLayoutGrid::AlignCenter, 0, 0);

        // Five rows spaced 20 apart: the four group boxes, then the button row. Rows 0 to 3 are
        // flagged false and the button row keeps the grid's default.
        CCmRef<CcmnLayoutGrid> root = new CcmnLayoutGrid(1, 5, 0, 20);
        root->SetColumnFlag(0, false);
        for (ULONG r = 0; r < 4; ++r)
            root->SetRowFlag(r, false);
        root->SetItem(0, 0, group(IDC_BUSCONFIG_BOARD_GROUP, board), 0, 0, 0, 0);
        root->SetItem(0, 1, group(IDC_BUSCONFIG_MISC_GROUP, misc), 0, 0, 0, 0);
        root->SetItem(0, 2, group(IDC_BUSCONFIG_TIMING_GROUP, timing), 0, 0, 0, 0);
        root->SetItem(0, 3, group(IDC_BUSCONFIG_SCANRANGE_GROUP, scan), 0, 0, 0, 0);
        root->SetItem(0, 4, buttons, 0, 0, 0, 0);
        // The outer group is built without a dialog item; it only adds a margin of 10 around the
        // whole layout.
        CCmRef<CcmnLayoutGroup> top = new CcmnLayoutGroup();
        top->SetMargins(10, 10, 10, 10);
        top->SetChild(root);
        // Returns the outer group as the layout's root node.
        return CCmRef<CcmnLayoutNode>(top.Get());
    });
}

void CaxBusConfiguration::CreateControls()
{
    CmTracedCall(Tags(u"CreateControls"), [&] {
        // Each listed item is subclassed into kItemMessageMap so its mouse messages reach
        // OnItemMouseMessage and can be relayed to the tooltip.
        for (LONG id : kDialogItems) {
            auto item = std::make_unique<CContainedWindow>(this, kItemMessageMap);
            item->SubclassWindow(GetDlgItem(id));
            m_items.push_back(std::move(item));
        }
        // The name combo box's first child window is its edit box; it is subclassed as well so
        // hovering over the text also shows the tooltip.
        HWND nameEdit = ::GetWindow(GetDlgItem(IDC_BUSCONFIG_NAME), GW_CHILD);
        if (nameEdit) {
            auto item = std::make_unique<CContainedWindow>(this, kItemMessageMap);
            item->SubclassWindow(nameEdit);
            m_items.push_back(std::move(item));
        }
        // A frame that sites the control before Init fills it in DoInitialize.
        if (GetGate()) {
            UpdateControlStates();
            LocalizeControls();
            FillControls();
        }
        // A tooltip failure is traced and swallowed, so the dialog stays usable without tooltips.
        try {
            CreateToolTip();
            for (const ToolTipKey& tip : kToolTips) {
                AddTool(GetDlgItem(tip.id));
                // The name edit box is added right after its combo box, and GetControlId maps it
                // back to the combo's id so both show the same text.
                if (tip.id == IDC_BUSCONFIG_NAME && nameEdit)
                    AddTool(nameEdit);
            }
        } catch (...) {
            Trace(CM_TRACE_ERROR, u"CreateControls", u"Failed to add tool tips (hr=0x%08lx)",
                  Code(CmCurrentExceptionCode(Tags(u"CreateControls"))));
        }
    });
}

// Maps a tool window to the control id used for its tooltip text. The combo's edit child has no id
// of its own that kToolTips knows, so it is reported as IDC_BUSCONFIG_NAME.
LONG CaxBusConfiguration::GetControlId(HWND window)
{
    const HWND combo = GetDlgItem(IDC_BUSCONFIG_NAME);
    if (window && combo && window == ::GetWindow(combo, GW_CHILD))
        return IDC_BUSCONFIG_NAME;
    return ::GetDlgCtrlID(window);
}

bool CaxBusConfiguration::GetToolTipText(LONG controlId, CCmString& text)
{
    // Returns false for ids not in kToolTips, so those items show no tooltip.
    for (const ToolTipKey& tip : kToolTips)
        if (tip.id == controlId) {
            text = CaxUserInterface::ResolveTextKey(tip.key);
            return true;
        }
    return false;
}

BOOL CaxBusConfiguration::PreTranslateAccelerator(LPMSG message)
{
    // Only key-down messages get special handling here; everything else goes to the base class.
    if (message->message != WM_KEYDOWN)
        return CaxUserInterface::PreTranslateAccelerator(message);
    const bool control = (::GetKeyState(VK_CONTROL) & 0x8000) != 0;
    switch (message->wParam) {
    // Escape and Cancel close the dialog and the key is consumed.
    case VK_ESCAPE:
    case VK_CANCEL:
        CloseWindow();
        return TRUE;
    case VK_TAB:
        // Ctrl+Tab returns FALSE without going to the base class.
        if (control)
            return FALSE;
        // Plain Tab goes to dialog navigation so focus moves between the controls.
        return ::IsDialogMessageW(m_hWnd, message);
    case VK_RETURN:
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN:
    case VK_EXECUTE:
        // Enter, the arrow keys and Execute are handled by dialog navigation, for example moving
        // inside a combo box or pressing the default button.
        return ::IsDialogMessageW(m_hWnd, message);
    case VK_F4:
    case VK_F6:
        // Ctrl+F4 and Ctrl+F6 are returned as not translated without going to the base class; the
        // unmodified keys fall through to it.
        if (control)
            return FALSE;
        break;
    default:
        break;
    }
    return CaxUserInterface::PreTranslateAccelerator(message);
}

// ---- data-set events ----

HRESULT CaxBusConfiguration::DataSetModified()
{
    // An event from the data set: the fields are refilled from the channel. AxSwallow wraps the
    // work and S_OK is always returned to the event source.
    TraceEnter(kAxModule, kClass, u"DataSetModified");
    AxSwallow(kClass, u"DataSetModified", [&] { FillControls(); });
    TraceLeave(kAxModule, kClass, u"DataSetModified", S_OK);
    return S_OK;
}

HRESULT CaxBusConfiguration::ExternalLockChanged()
{
    TraceEnter(kAxModule, kClass, u"ExternalLockChanged");
    // A lock change only re-evaluates which controls are enabled; the values stay as they are.
    AxSwallow(kClass, u"ExternalLockChanged", [&] { UpdateControlStates(); });
    TraceLeave(kAxModule, kClass, u"ExternalLockChanged", S_OK);
    return S_OK;
}

// ---- filling and states ----

void CaxBusConfiguration::FillBoardList()
{
    LONG count = 0;
    // If the count cannot be read, the combo box keeps its current entries.
    const HRESULT hr = GetGate()->get_BoardCount(&count);
    if (FAILED(hr)) {
        Trace(CM_TRACE_ERROR, u"FillControls", u"Failed to get board count from business logic (hr=0x%08lx)",
              Code(hr));
        return;
    }
    const HWND combo = GetDlgItem(IDC_BUSCONFIG_NAME);
    ::SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    for (LONG i = 0; i < count; ++i) {
        BSTR name = nullptr;
        // A name that cannot be read is skipped. From then on, list positions no longer equal
        // board numbers.
        if (FAILED(GetGate()->get_BoardName(i, &name))) {
            SysFreeString(name);
            continue;
        }
        const CCmString text = TakeText(name);
        ::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
}

void CaxBusConfiguration::FillBaudRates()
{
    const HWND list = GetDlgItem(IDC_BUSCONFIG_BAUDRATE);
    ::SendMessageW(list, CB_RESETCONTENT, 0, 0);
    // CB_ADDSTRING returns the position the text actually took. The rate is stored as item data
    // under that position, and GetSelectedBaudRate and SelectBaudRate read the item data, not the
    // position.
    for (LONG rate = 0; rate < 10; ++rate) {
        const LRESULT index = ::SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kBaudRateTexts[rate]));
        ::SendMessageW(list, CB_SETITEMDATA, static_cast<WPARAM>(index), rate);
    }
}

TdtmProfile CaxBusConfiguration::ReadChannel()
{
    // Requires DoAccessBusinessLogic to have set the channel; otherwise E_POINTER.
    if (!m_channel)
        throw CCmCodeException(E_POINTER);
    IQuamberChannel4* c = m_channel;
    // Each member keeps TdtmProfile's default when its read fails, because ReadItem leaves the
    // target unchanged on failure.
    TdtmProfile p;
    BSTR name = nullptr;
    const HRESULT hr = c->get_BoardName(&name);
    if (FAILED(hr))
        Trace(CM_TRACE_ERROR, u"FillControls", u"Failed to get board name from business logic (hr=0x%08lx)", Code(hr));
    else
        p.BoardName = TakeText(name);
    // On success TakeText has already freed and cleared name, so this frees only what a failed
    // call may have left.
    SysFreeString(name);

    // Reads a LONG-typed channel property into a profile member of another type: the member's
    // current value, converted to LONG, is the fallback, and the result is converted back to the
    // member's type.
    auto read = [&](LPCWSTR failure, auto getter, auto& member) {
        using Member = std::remove_reference_t<decltype(member)>;
        LONG value = static_cast<LONG>(member);
        ReadItem<LONG>(failure, [&](LONG* v) { return (c->*getter)(v); }, value);
        member = static_cast<Member>(value);
    };
    // The baud rate is read in the channel's enumeration type and stored in the profile as ULONG,
    // the form FillBaudRates and SelectBaudRate use.
    TioBaudRate rate = static_cast<TioBaudRate>(p.BaudRate);
    ReadItem<TioBaudRate>(u"Failed to get baud rate from business logic (hr=0x%08lx)",
                          [&](TioBaudRate* v) { return c->get_BaudRate(v); }, rate);
    p.BaudRate = static_cast<ULONG>(rate);
    read(u"Failed to get master address from business logic (hr=0x%08lx)", &IQuamberChannel::get_MasterAddress,
         p.MasterAddress);
    read(u"Failed to get highest address from business logic (hr=0x%08lx)", &IQuamberChannel::get_HighestAddress,
         p.HighestAddress);
    read(u"Failed to get max retry count from business logic (hr=0x%08lx)", &IQuamberChannel::get_MaxRetryCount,
         p.MaxRetryLimit);
    read(u"Failed to get gap update rate from business logic (hr=0x%08lx)", &IQuamberChannel::get_GapUpdateRate,
         p.GapUpdateFactor);
    read(u"Failed to get slot time from business logic (hr=0x%08lx)", &IQuamberChannel::get_SlotTime, p.SlotTime);
    read(u"Failed to get quiet time from business logic (hr=0x%08lx)", &IQuamberChannel::get_QuietTime, p.QuietTime);
    read(u"Failed to get target rotation time from business logic (hr=0x%08lx)",
         &IQuamberChannel::get_TargetRotationTime, p.TargetRotationTime);
    read(u"Failed to get setup time from business logic (hr=0x%08lx)", &IQuamberChannel::get_SetupTime, p.SetupTime);
    read(u"Failed to get min delay from business logic (hr=0x%08lx)", &IQuamberChannel::get_MinDelay,
         p.MinStationDelay);
    read(u"Failed to get max delay from business logic (hr=0x%08lx)", &IQuamberChannel::get_MaxDelay,
         p.MaxStationDelay);
    // The scan addresses are BYTE on both sides, so they are read straight into the profile.
    ReadItem<BYTE>(u"Failed to get scan start address from business logic (hr=0x%08lx)",
                   [&](BYTE* v) { return c->get_ScanStartAddress(v); }, p.ScanStartAddress);
    ReadItem<BYTE>(u"Failed to get scan end address from business logic (hr=0x%08lx)",
                   [&](BYTE* v) { return c->get_ScanEndAddress(v); }, p.ScanEndAddress);
    return p;
}

void CaxBusConfiguration::FillControls()
{
    CmTracedCall(Tags(u"FillControls"), [&] {
        // Filling needs both the controls and a gate; without either this returns without touching
        // m_modified.
        if (!m_hWnd || !GetGate())
            return;
        FillBoardList();
        FillBaudRates();
        TdtmProfile profile = ReadChannel();
        // All four action flags are set to 1, the same flags RealizeProfile tests before writing
        // each part of the profile.
        profile.BoardNameAction = profile.MasterAddressAction = 1;
        profile.BusParametersAction = profile.ScanRangeAction = 1;
        CaxBusConfigurationFields fields = Fields();
        fields.ShowProfile(profile);
        // The box is only ever checked here, when the shown values equal the defaults for the
        // current baud rate; it is not cleared otherwise.
        if (fields.HasDefaultValuesForCurrent())
            CheckDlgButton(IDC_BUSCONFIG_AUTO_DEFAULTS, BST_CHECKED);
        // Cleared after the values are shown, because filling the edits can raise change
        // notifications that set it; Apply is therefore disabled right after a fill.
        m_modified = false;
        UpdateControlStates();
    });
}

bool CaxBusConfiguration::IsExternallyLocked()
{
    // Requires the data set; otherwise E_POINTER.
    if (!m_dataSet)
        throw CCmCodeException(E_POINTER);
    VARIANT_BOOL locked = VARIANT_FALSE;
    // When the lock state cannot be read, the data set counts as unlocked.
    if (FAILED(m_dataSet->get_ExternalLock(&locked)))
        return false;
    return locked != VARIANT_FALSE;
}

void CaxBusConfiguration::UpdateControlStates()
{
    CmTracedCall(Tags(u"UpdateControlStates"), [&] {
        // Throws when there is no data set, before any control's state changes.
        const bool locked = IsExternallyLocked();
        // Reading the check box needs the window; without it, automatic defaults count as off.
        const bool automatic = m_hWnd && IsDlgButtonChecked(IDC_BUSCONFIG_AUTO_DEFAULTS) == BST_CHECKED;
        auto enable = [&](LONG id, bool enabled) { ::EnableWindow(GetDlgItem(id), enabled ? TRUE : FALSE); };
        // These controls are enabled whenever the data set is not externally locked.
        for (LONG id : {1004, 1006, 1007, 1043, 1010, 1029, 1031, 1032, 1034})
            enable(id, !locked);
        // These controls are also disabled while automatic defaults are checked, since their
        // values then come from the defaults for the selected baud rate.
        for (LONG id : {1012, 1014, 1016, 1018, 1020, 1022, 1024, 1026})
            enable(id, !locked && !automatic);
        // Cancel stays enabled even under the lock so the dialog can always be closed.
        enable(IDC_BUSCONFIG_CANCEL, true);
        // Apply needs both no lock and unapplied changes; EnableApply uses the same rule.
        enable(IDC_BUSCONFIG_APPLY, !locked && m_modified);
    });
}

void CaxBusConfiguration::LocalizeControls()
{
    CmTracedCall(Tags(u"LocalizeControls"), [&] {
        if (!m_hWnd || !GetGate())
            return;
        // Each text is resolved anew, so a language change shows up on the next call.
        for (const TextKey& t : kTexts) {
            CCmString text = CaxUserInterface::ResolveTextKey(t.key);
            if (t.label)
                text += u":";
            SetDlgItemText(t.id, text.c_str());
        }
    });
}

// Enables Apply by the same rule as UpdateControlStates. It runs outside any traced call, so the
// E_POINTER from IsExternallyLocked reaches the caller.
void CaxBusConfiguration::EnableApply()
{
    ::EnableWindow(GetDlgItem(IDC_BUSCONFIG_APPLY), (!IsExternallyLocked() && m_modified) ? TRUE : FALSE);
}

// ---- changes ----

void CaxBusConfiguration::HandleParameterChange(UINT notification, LONG controlId)
{
    CmTracedCall(Tags(u"HandleParameterChange"), [&] {
        // Read first because both the baud-rate case and the check-box case depend on it.
        const bool automatic = IsDlgButtonChecked(IDC_BUSCONFIG_AUTO_DEFAULTS) == BST_CHECKED;
        // A new baud rate changes the time labels. With automatic defaults checked, the timing
        // values are also replaced by that rate's defaults, for example after picking "1.5
        // MBit/s".
        if (controlId == IDC_BUSCONFIG_BAUDRATE && notification == CBN_SELCHANGE) {
            Fields().UpdateTimeLabels();
            if (automatic)
                SetDefaultValuesForCurrent();
        } else if (notification == EN_CHANGE && FindBusConfigurationField(controlId) &&
                   FindBusConfigurationField(controlId)->timeLabelId != BC_NO_FIELD) {
            Fields().UpdateTimeLabel(controlId);
        } else if (controlId == IDC_BUSCONFIG_AUTO_DEFAULTS && notification == BN_CLICKED) {
            SetDefaultValuesForCurrent();
        }
    });
}

void CaxBusConfiguration::OnChangeParameter(UINT notification, LONG controlId)
{
    // Set first: the change counts even when what follows fails.
    m_modified = true;
    // States are refreshed before the change is handled, so Apply becomes enabled even if handling
    // the change throws.
    UpdateControlStates();
    HandleParameterChange(notification, controlId);
}

void CaxBusConfiguration::SetDefaultValues(LONG baudRate)
{
    CmTracedCall(Tags(u"SetDefaultValues"), [&] {
        // The profile is built from the given baud-rate number, the item data FillBaudRates
        // stores, and then shown.
        const TdtmProfile profile = MakeDefaultValuesProfile(baudRate);
        Fields().ShowProfile(profile);
        // Showing defaults counts as an unapplied change; EnableApply then reflects it.
        m_modified = true;
        EnableApply();
    });
}

void CaxBusConfiguration::SetDefaultValuesForCurrent()
{
    CmTracedCall(Tags(u"SetDefaultValuesForCurrent"), [&] {
        LONG baudRate = 0;
        // With no baud rate selected (CB_GETCURSEL gives -1), E_FAIL is thrown and nothing is
        // shown.
        if (!GetSelectedBaudRate(baudRate))
            throw CCmCodeException(E_FAIL);
        SetDefaultValues(baudRate);
    });
}

void CaxBusConfiguration::ResetToInitialValues()
{
    CmTracedCall(Tags(u"ResetToInitialValues"), [&] {
        // Shows the stored initial profile and marks it as an unapplied change.
        Fields().ShowProfile(LoadResetProfile());
        m_modified = true;
        EnableApply();
    });
}

void CaxBusConfiguration::UseAsInitialValues()
{
    CmTracedCall(Tags(u"UseAsInitialValues"), [&] {
        LONG failingField = BC_NO_FIELD;
        try {
            // The fields are read with only the third of the four flags set, where Apply sets all
            // four. failingField names the control that could not be read.
            const TdtmProfile fields = Fields().ReadControls(false, false, true, false, failingField);
            StoreAsInitialProfile(fields);
        } catch (...) {
            // Runs inside the catch, where ReportFailure can still read the current exception; the
            // exception is then rethrown to the caller.
            ReportFailure(failingField);
            throw;
        }
    });
}

// ---- Apply ----

void CaxBusConfiguration::ReportFailure(LONG failingField)
{
    // Must be called while an exception is being handled: the error text comes from the current
    // exception, with E_FAIL as the fallback code.
    const CCmRef<CCmError> error = CmCurrentExceptionError(E_FAIL);
    const CCmString text = error ? error->GetText() : CCmString();
    // An empty error text shows no message box, though the failing control is still focused.
    if (!text.IsEmpty())
        ShowMessage(CaxUserInterface::ResolveTextKey(u"busconfig_message_title"), 0, text);
    // Focus moves to the control whose field failed, so the user lands on the value to correct.
    if (failingField != BC_NO_FIELD)
        ::SetFocus(GetDlgItem(failingField));
}

void CaxBusConfiguration::Apply()
{
    CmTracedCall(Tags(u"Apply"), [&] {
        LONG failingField = BC_NO_FIELD;
        try {
            // All four flags are set, so the whole profile is read; a field that cannot be read
            // throws and names its control in failingField.
            const TdtmProfile profile = Fields().ReadControls(true, true, true, true, failingField);
            // The delays must be ordered, for example min 100 and max 60 is refused here before
            // anything is written; min equal to max passes.
            if (profile.MaxStationDelay < profile.MinStationDelay)
                ThrowError(GetGate(), BC_E_DELAYS_OUT_OF_ORDER,
                           CaxUserInterface::ResolveTextKey(u"busconfig_mindelay"),
                           CaxUserInterface::ResolveTextKey(u"busconfig_maxdelay"));
            // Writes the profile and updates failingField as it goes, so a refused value points
            // ReportFailure at its control.
            RealizeProfile(profile, failingField);
        } catch (...) {
            ReportFailure(failingField);
            throw;
        }
        // From here on the profile has been written; the checks below only inform and do not undo
        // anything.
        const CCmString title = CaxUserInterface::ResolveTextKey(u"busconfig_message_title");
        VARIANT_BOOL flag = VARIANT_FALSE;
        // A duplicate board name is a warning, not a failure: the name stays applied and a message
        // is shown.
        HRESULT hr = m_channel->IsDuplicateBoardName(&flag);
        if (FAILED(hr))
            Trace(CM_TRACE_ERROR, u"Apply", u"Could not determine if board name is duplicate (hr=0x%08lx)", Code(hr));
        else if (flag != VARIANT_FALSE)
            ShowMessage(title, 1, CaxUserInterface::ResolveTextKey(u"busconfig_duplicate_board_name"));
        flag = VARIANT_FALSE;
        // If the channel is online, the user is told the changes do not take effect immediately.
        hr = m_channel->IsOnline(&flag);
        if (FAILED(hr))
            Trace(CM_TRACE_ERROR, u"Apply", u"Could not determine if channel is running (hr=0x%08lx)", Code(hr));
        else if (flag != VARIANT_FALSE)
            ShowMessage(title, 1, CaxUserInterface::ResolveTextKey(u"busconfig_not_immediately_effective"));
        // Cleared only after a successful write, so a failed Apply leaves the button enabled for
        // another try.
        m_modified = false;
        EnableApply();
    });
}

void CaxBusConfiguration::RealizeProfile(const TdtmProfile& p, LONG& failingField)
{
    constexpr LPCWSTR kMethod = u"RealizeProfile";
    CmTracedCall(Tags(kMethod), [&] {
        IQuamberGate5* gate = GetGate();
        // Needs a gate; otherwise E_POINTER before any change sequence is opened.
        if (!gate)
            throw CCmCodeException(E_POINTER);
        ULONG context = 0;
        // Every write below passes this context; EndChanges closes it on both the success and the
        // failure path.
        HRESULT hr = gate->BeginChanges(&context);
        if (FAILED(hr)) {
            Trace(CM_TRACE_ERROR, kMethod, u"Failed to enter change sequence (hr=0x%08lx)", Code(hr));
            // A gate that refuses to begin is reported with its error information.
            FQueryErrorInfo(gate, IQuamberGate::Iid, hr);
        }
        try {
            if (!m_channel)
                throw CCmCodeException(E_POINTER);
            IQuamberChannel4* c = m_channel;
            // One write: the failing field names its control first; a
            // refusal is traced and thrown with the channel's error text.
            auto write = [&](LONG field, LPCWSTR failure, const std::function<HRESULT()>& call) {
                // Set before the call, so if the write fails and throws, failingField still names
                // this write's control.
                failingField = field;
                const HRESULT result = call();
                if (FAILED(result)) {
                    Trace(CM_TRACE_ERROR, kMethod, failure, Code(result));
                    FQueryErrorInfo(c, IQuamberChannel::Iid, result);
                }
            };
            // Each part of the profile is written only when its action flag is set; FillControls
            // sets all four flags, and the profile read for Apply carries its own.
            if (p.BoardNameAction)
                write(IDC_BUSCONFIG_NAME, u"Failed to set board name at business logic (hr=0x%08lx)",
                      [&] { return c->SetBoardName(context, CCmBstr(p.BoardName)); });
            if (p.MasterAddressAction)
                write(IDC_BUSCONFIG_ADDRESS, u"Failed to set master address at business logic (hr=0x%08lx)",
                      [&] { return c->SetMasterAddress(context, p.MasterAddress); });
            if (p.BusParametersAction) {
                write(IDC_BUSCONFIG_BAUDRATE, u"Failed to set baud rate at business logic (hr=0x%08lx)",
                      [&] { return c->SetBaudRate(context, static_cast<TioBaudRate>(p.BaudRate)); });
                write(IDC_BUSCONFIG_HIGHADDR, u"Failed to set highest address at business logic (hr=0x%08lx)",
                      [&] { return c->SetHighestAddress(context, p.HighestAddress); });
                // Each row is the control, its failure text, the channel setter and the profile
                // value. Values are stored as ULONG and passed as LONG, the setters' parameter
                // type.
                const std::tuple<LONG, LPCWSTR, HRESULT (IQuamberChannel::*)(ULONG, LONG), ULONG> values[] = {
                    {IDC_BUSCONFIG_MAXRETRIES, u"Failed to set max retry count at business logic (hr=0x%08lx)",
                     &IQuamberChannel::SetMaxRetryCount, p.MaxRetryLimit},
                    {IDC_BUSCONFIG_GAPUPDATE, u"Failed to set gap update rate at business logic (hr=0x%08lx)",
                     &IQuamberChannel::SetGapUpdateRate, p.GapUpdateFactor},
                    {IDC_BUSCONFIG_SLOTTIME, u"Failed to set slot time at business logic (hr=0x%08lx)",
                     &IQuamberChannel::SetSlotTime, p.SlotTime},
                    {IDC_BUSCONFIG_QUIETTIME, u"Failed to set quiet time at business logic (hr=0x%08lx)",
                     &IQuamberChannel::SetQuietTime, p.QuietTime},
                    {IDC_BUSCONFIG_TRTIME, u"Failed to set target rotation time at business logic (hr=0x%08lx)",
                     &IQuamberChannel::SetTargetRotationTime, p.TargetRotationTime},
                    {IDC_BUSCONFIG_SETUPTIME, u"Failed to set setup time at business logic (hr=0x%08lx)",
                     &IQuamberChannel::SetSetupTime, p.SetupTime},
                    {IDC_BUSCONFIG_MINDELAY, u"Failed to set min delay at business logic (hr=0x%08lx)",
                     &IQuamberChannel::SetMinDelay, p.MinStationDelay},
                    {IDC_BUSCONFIG_MAXDELAY, u"Failed to set max delay at business logic (hr=0x%08lx)",
                     &IQuamberChannel::SetMaxDelay, p.MaxStationDelay},
                };
                // The rows are written in table order; the first refusal ends the loop through the
                // thrown error.
                for (const auto& [field, failure, setter, value] : values)
                    write(field, failure, [&] { return (c->*setter)(context, static_cast<LONG>(value)); });
            }
            if (p.ScanRangeAction) {
                write(IDC_BUSCONFIG_SCANSTART, u"Failed to set scan start address at business logic (hr=0x%08lx)",
                      [&] { return c->SetScanStartAddress(context, p.ScanStartAddress); });
                write(IDC_BUSCONFIG_SCANEND, u"Failed to set scan end address at business logic (hr=0x%08lx)",
                      [&] { return c->SetScanEndAddress(context, p.ScanEndAddress); });
            }
            // Cleared before closing, so a failure of EndChanges itself focuses no control.
            failingField = BC_NO_FIELD;
            hr = gate->EndChanges(context);
            if (FAILED(hr)) {
                Trace(CM_TRACE_ERROR, kMethod, u"Failed to leave change sequence (hr=0x%08lx)", Code(hr));
                FQueryErrorInfo(gate, IQuamberGate::Iid, hr);
            }
        } catch (...) {
            // The writes done stay done; closing the context refills the
            // fields from the channel.
            gate->EndChanges(context);
            // The error still reaches Apply, which reports it and focuses failingField.
            throw;
        }
    });
}

// ---- messages ----

LRESULT CaxBusConfiguration::OnItemMouseMessage(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled)
{
    // Mouse messages of the subclassed items are passed to the tooltip, and handled stays FALSE so
    // the item still processes them.
    RelayToolTipEvent(message, wParam, lParam);
    handled = FALSE;
    return 0;
}

LRESULT CaxBusConfiguration::OnContextMenuMessage(UINT, WPARAM, LPARAM lParam, BOOL& handled)
{
    TraceEnter(kAxModule, kClass, u"OnContextMenu");
    // The menu is shown through AxSwallow, and the message is always marked handled.
    AxSwallow(kClass, u"OnContextMenu", [&] { ShowContextMenu(lParam); });
    TraceLeave(kAxModule, kClass, u"OnContextMenu", S_OK);
    handled = TRUE;
    return 0;
}

LRESULT CaxBusConfiguration::OnCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled)
{
    // WM_COMMAND carries the notification code in the high word and the control or menu id in the
    // low word.
    handled = DispatchCommand(HIWORD(static_cast<DWORD>(wParam)), LOWORD(static_cast<DWORD>(wParam))) ? TRUE : FALSE;
    return 0;
}

bool CaxBusConfiguration::DispatchCommand(UINT notification, LONG id)
{
    LPCWSTR name = nullptr;
    std::function<void()> work;
    // Changing the board name, any parameter edit, the baud-rate selection or the auto-defaults
    // box counts as a parameter change.
    if ((id == IDC_BUSCONFIG_NAME && (notification == CBN_EDITCHANGE || notification == CBN_SELCHANGE)) ||
        (IsParameterEdit(id) && notification == EN_CHANGE) ||
        (id == IDC_BUSCONFIG_BAUDRATE && notification == CBN_SELCHANGE) ||
        (id == IDC_BUSCONFIG_AUTO_DEFAULTS && notification == BN_CLICKED)) {
        name = u"OnChangeParameter";
        work = [this, notification, id] { OnChangeParameter(notification, id); };
    } else if (id == IDC_BUSCONFIG_DEFAULTS && notification == BN_CLICKED) {
        name = u"OnClickDefaults";
        work = [this] { SetDefaultValuesForCurrent(); };
    } else if (id == IDC_BUSCONFIG_OK && notification == BN_CLICKED) {
        name = u"OnClickOK";
        work = [this] { OnClickOK(); };
    } else if (id == IDC_BUSCONFIG_CANCEL && notification == BN_CLICKED) {
        name = u"OnClickCancel";
        // Cancel only closes; unapplied edits are dropped without writing.
        work = [this] { CloseWindow(); };
    } else if (id == IDC_BUSCONFIG_APPLY && notification == BN_CLICKED) {
        name = u"OnClickApply";
        work = [this] { Apply(); };
    } else if (id == ID_BUSCONFIG_SETDEFAULTVALUESFORCURRENT) {
        name = u"OnSelectSetDefaultValuesForCurrent";
        work = [this] { SetDefaultValuesForCurrent(); };
    } else if (id >= static_cast<LONG>(ID_BUSCONFIG_SETDEFAULTVALUESFOR9K6) &&
               id <= static_cast<LONG>(ID_BUSCONFIG_SETDEFAULTVALUESFOR12M)) {
        name = u"OnSelectSetDefaultValuesFor";
        // The offset from the first id is the baud-rate number: the first id gives 0, and an id
        // three above it gives 3, the item data FillBaudRates stores for "93.75 kBit/s".
        work = [this, id] { SetDefaultValues(id - static_cast<LONG>(ID_BUSCONFIG_SETDEFAULTVALUESFOR9K6)); };
    } else if (id == ID_BUSCONFIG_RESETTOINITIALVALUES) {
        name = u"OnSelectResetToInitialValues";
        work = [this] { ResetToInitialValues(); };
    } else if (id == ID_BUSCONFIG_USEASINITIALVALUES) {
        name = u"OnSelectUseAsInitialValues";
        work = [this] { UseAsInitialValues(); };
    } else {
        // Returns false for commands not handled here, so OnCommand leaves handled FALSE.
        return false;
    }
    TraceEnter(kAxModule, kClass, name);
    // Every matched command runs between enter and leave traces under its own name, and returns
    // true whether or not the work threw.
    AxSwallow(kClass, name, work);
    TraceLeave(kAxModule, kClass, name, S_OK);
    return true;
}

void CaxBusConfiguration::OnClickOK()
{
    // The window closes only if Apply returns without an exception, so a refused value keeps the
    // dialog open.
    Apply();
    CloseWindow();
}

void CaxBusConfiguration::ShowContextMenu(LPARAM point)
{
    CmTracedCall(Tags(u"ShowContextMenu"), [&] {
        // The menu resource's first submenu is the popup; the loaded top menu is destroyed on
        // every path, which also destroys its submenus.
        HMENU menu = LoadMenuW(plat::ui::atl::GetResourceInstance(), IDR_BUSCONFIGURATION_MENU);
        HMENU popup = menu ? GetSubMenu(menu, 0) : nullptr;
        if (!popup) {
            if (menu)
                DestroyMenu(menu);
            throw CCmCodeException(E_FAIL);
        }
        try {
            // The popup's first item that has a submenu gets the localized "set default values
            // for" text; MF_POPUP with the same handle keeps the submenu attached.
            for (int i = 0; i < GetMenuItemCount(popup); ++i)
                if (HMENU sub = GetSubMenu(popup, i)) {
                    const CCmString text = CaxUserInterface::ResolveTextKey(u"busconfig_menu_setdefaultvaluesfor");
                    ModifyMenuW(popup, static_cast<UINT>(i), MF_BYPOSITION | MF_POPUP,
                                reinterpret_cast<UINT_PTR>(sub), text.c_str());
                    break;
                }
            // The three fixed commands are relabelled by command id, so their position in the
            // resource does not matter.
            const std::pair<UINT, LPCWSTR> items[] = {
                {ID_BUSCONFIG_SETDEFAULTVALUESFORCURRENT, u"busconfig_menu_setdefaultvaluesforcurrent"},
                {ID_BUSCONFIG_RESETTOINITIALVALUES, u"busconfig_menu_resettoinitialvalues"},
                {ID_BUSCONFIG_USEASINITIALVALUES, u"busconfig_menu_useasinitialvalues"},
            };
            for (const auto& [id, key] : items) {
                const CCmString text = CaxUserInterface::ResolveTextKey(key);
                ModifyMenuW(popup, id, MF_BYCOMMAND | MF_STRING, id, text.c_str());
            }
            POINT at{GET_X_LPARAM(point), GET_Y_LPARAM(point)};
            // A context menu opened from the keyboard gives -1 for both coordinates; the cursor
            // position is used then, and if that fails, the window's top-left corner.
            if (at.x < 0 || at.y < 0) {
                if (!::GetCursorPos(&at)) {
                    RECT rect{};
                    at = ::GetWindowRect(m_hWnd, &rect) ? POINT{rect.left, rect.top} : POINT{0, 0};
                }
            }
            // The dialog owns the menu, so the chosen command arrives as WM_COMMAND and goes
            // through DispatchCommand.
            TrackPopupMenu(popup, TPM_LEFTALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, m_hWnd, nullptr);
        } catch (...) {
            // Destroys the menu before rethrowing so a failure while relabelling does not leak it.
            DestroyMenu(menu);
            throw;
        }
        DestroyMenu(menu);
    });
}

// ---- the fields for the field rules ----

CCmString CaxBusConfiguration::GetFieldText(LONG id)
{
    const HWND window = GetDlgItem(id);
    const int length = ::GetWindowTextLengthW(window);
    // An empty or missing window gives empty text without allocating.
    if (length <= 0)
        return CCmString();
    // One extra character leaves room for the terminator GetWindowTextW writes.
    std::u16string text(static_cast<size_t>(length) + 1, u'\0');
    const int copied = ::GetWindowTextW(window, text.data(), length + 1);
    // The text is cut to the count actually copied, which can be less than the length reported
    // before; a negative count is treated as 0.
    return CCmString(text.c_str(), static_cast<ULONG>(copied < 0 ? 0 : copied));
}

void CaxBusConfiguration::SetFieldText(LONG id, const CCmString& text) { SetDlgItemText(id, text.c_str()); }

bool CaxBusConfiguration::GetSelectedBaudRate(LONG& baudRate)
{
    const HWND list = GetDlgItem(IDC_BUSCONFIG_BAUDRATE);
    const LRESULT index = ::SendMessageW(list, CB_GETCURSEL, 0, 0);
    // No selection gives -1, and the caller's baudRate is left unchanged.
    if (index < 0)
        return false;
    // Returns the stored rate number, not the list position.
    baudRate = static_cast<LONG>(::SendMessageW(list, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
    return true;
}

void CaxBusConfiguration::SelectBaudRate(LONG baudRate)
{
    const HWND list = GetDlgItem(IDC_BUSCONFIG_BAUDRATE);
    const LRESULT count = ::SendMessageW(list, CB_GETCOUNT, 0, 0);
    LRESULT found = -1;
    // Searches the item data for the rate. If none matches, found stays -1 and CB_SETCURSEL with
    // -1 clears the selection.
    for (LRESULT i = 0; i < count && found < 0; ++i)
        if (::SendMessageW(list, CB_GETITEMDATA, static_cast<WPARAM>(i), 0) == baudRate)
            found = i;
    ::SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(found), 0);
}

// Exposes the base class's text lookup to the field rules.
CCmString CaxBusConfiguration::ResolveTextKey(const CCmString& key) { return CaxUserInterface::ResolveTextKey(key); }

CCmRef<CCmError> CaxBusConfiguration::CreateError(HRESULT code, plat::FormatArgs args)
{
    IQuamberGate5* gate = GetGate();
    if (!gate)
        throw CCmCodeException(E_POINTER);
    // Errors are created against the gate as IQuamberGate; without a gate this throws E_POINTER
    // instead.
    return CreateErrorV(static_cast<IQuamberGate*>(gate), code, args);
}
