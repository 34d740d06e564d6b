/*
 * Builds the device information dialog's resources and runs the dialog, which reads one station's
 * device data through a CaxDeviceInfoExplorer and shows it. The kFields table ties each label to
 * its value edit and text keys, and drives the subclassing, texts, tooltips and clearing of the
 * controls. ReadInfo clears the values, lets go of any earlier explorer and starts a new one with
 * this dialog as its sink; while m_explorer is held, IsReading is true and the caption says so.
 * ExplorerComplete accepts only the explorer currently held, drops it, and shows either an error
 * message or the block's values. Closing or destroying the window ends a running explorer so that
 * the dialog and the explorer stop holding each other.
 */
#include "Quamber/UserInterface/AxDeviceInfo.h"

#include "Platform/Ui/CommCtrl.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/UserInterface/AxDeviceCommunication.h"
#include "Quamber/UserInterface/AxGuiServices.h"

namespace {

// Class tag that DialogTags and AxSwallow attach to the traces of this dialog's methods.
constexpr const char16_t* kDialogClass = u"DID";

constexpr CmMethodTags DialogTags(LPCWSTR method) { return CmMethodTags{kAxModule, kDialogClass, method}; }

// One row of the dialog. Only the value control has a tooltip key; GetToolTipText looks rows up by
// value id, so labels get no tip.
struct Field {
    LONG label;
    const char16_t* labelKey;
    LONG value;
    const char16_t* tooltipKey;
};

// In the order of the table: each label, then its value.
constexpr Field kFields[] = {
    {IDC_DEVICEINFO_NAME_LABEL, u"deviceinfo_name", IDC_DEVICEINFO_NAME, u"deviceinfo_tooltip_name"},
    {IDC_DEVICEINFO_SERIAL_LABEL, u"deviceinfo_serial", IDC_DEVICEINFO_SERIAL, u"deviceinfo_tooltip_serial"},
    {IDC_DEVICEINFO_SWREVISION_LABEL, u"deviceinfo_swrevision", IDC_DEVICEINFO_SWREVISION,
     u"deviceinfo_tooltip_swrevision"},
    {IDC_DEVICEINFO_HWREVISION_LABEL, u"deviceinfo_hwrevision", IDC_DEVICEINFO_HWREVISION,
     u"deviceinfo_tooltip_hwrevision"},
    {IDC_DEVICEINFO_MANUFACTURER_LABEL, u"deviceinfo_manufacturer", IDC_DEVICEINFO_MANUFACTURER,
     u"deviceinfo_tooltip_manufacturer"},
    {IDC_DEVICEINFO_PBTAG_LABEL, u"deviceinfo_pbtag", IDC_DEVICEINFO_PBTAG, u"deviceinfo_tooltip_pbtag"},
    {IDC_DEVICEINFO_MESSAGE_LABEL, u"deviceinfo_message", IDC_DEVICEINFO_MESSAGE, u"deviceinfo_tooltip_message"},
    {IDC_DEVICEINFO_DESCRIPTOR_LABEL, u"deviceinfo_descriptor", IDC_DEVICEINFO_DESCRIPTOR,
     u"deviceinfo_tooltip_descriptor"},
};

// Each byte one character, as the channel turns bytes into text.
template <size_t N>
CCmString BytesToString(const std::array<BYTE, N>& bytes)
{
    // The array is copied whole with no terminator, so the string always has exactly N characters,
    // trailing filler included; ShowValues passes it through Trimmed afterwards. A byte above 0x7F
    // keeps its value as a code point, e.g. 0xE9 becomes U+00E9.
    char16_t text[N];
    for (size_t i = 0; i < N; ++i)
        text[i] = char16_t(bytes[i]);
    return CCmString(text, ULONG(N));
}

// Takes its argument by value, so the caller's string is left as it was.
CCmString Trimmed(CCmString text)
{
    text.TrimRight();
    return text;
}

} // namespace

// ---- resources ----

void AddDeviceInfoResources(plat::ui::ResourceTable& table)
{
    using namespace plat::ui;
    // The layout places the items; the template gives their natural sizes.
    constexpr int kLabelWidth = 60;
    constexpr int kEditWidth = 80;
    // Every item starts at (10, 10); the value edit sits right of its label at x = 10 + 60 = 70.
    auto label = [](const char* text, LONG id) { return LText(text, int(id), 10, 10, kLabelWidth, 8); };
    auto value = [](LONG id) {
        // Read-only with automatic horizontal scrolling, so a value longer than the edit can still
        // be scrolled through.
        return EditText(int(id), 10 + kLabelWidth, 10, kEditWidth, 12, ES_AUTOHSCROLL | ES_READONLY | WS_TABSTOP);
    };
    DialogTemplate d;
    d.id = IDD_DEVICEINFO;
    d.caption = "Device Information";
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_SETFONT;
    d.cx = 311;
    d.cy = 185;
    d.items = {
        label("Device Name:", IDC_DEVICEINFO_NAME_LABEL),           value(IDC_DEVICEINFO_NAME),
        label("Serial Number:", IDC_DEVICEINFO_SERIAL_LABEL),       value(IDC_DEVICEINFO_SERIAL),
        label("SW Revision:", IDC_DEVICEINFO_SWREVISION_LABEL),     value(IDC_DEVICEINFO_SWREVISION),
        label("HW Revision:", IDC_DEVICEINFO_HWREVISION_LABEL),     value(IDC_DEVICEINFO_HWREVISION),
        label("Manufacturer:", IDC_DEVICEINFO_MANUFACTURER_LABEL),  value(IDC_DEVICEINFO_MANUFACTURER),
        label("Block Tag:", IDC_DEVICEINFO_PBTAG_LABEL),            value(IDC_DEVICEINFO_PBTAG),
        label("Description 1:", IDC_DEVICEINFO_MESSAGE_LABEL),      value(IDC_DEVICEINFO_MESSAGE),
        label("Description 2:", IDC_DEVICEINFO_DESCRIPTOR_LABEL),   value(IDC_DEVICEINFO_DESCRIPTOR),
        DefPushButton("Close", int(IDC_DEVICEINFO_CLOSE), 250, 160, 50, 14),
    };
    table.dialogs.push_back(std::move(d));
    // The icon is added only when FindIconPicture finds none for IDI_QUAMBER, so a table that
    // already has it keeps its own.
    if (!FindIconPicture(nullptr, IDI_QUAMBER))
        table.icons.push_back({IDI_QUAMBER, MakePlaceholderPicture(32, 32, RGB(0, 70, 140), RGB(255, 255, 255), 121)});
}

// Builds a fresh array on each call; CaxDeviceInfoExplorer's constructor hands it to
// CaxPhysicalBlockExplorer.
CCmArray<ULONG> DeviceInfoObjects()
{
    CCmArray<ULONG> objects;
    for (ULONG r : {PA_REL_TAG_DESC, PA_REL_HARDWARE_REVISION, PA_REL_SOFTWARE_REVISION, PA_REL_DEVICE_MAN_ID,
                    PA_REL_DEVICE_ID, PA_REL_DEVICE_SER_NUM, PA_REL_DESCRIPTOR, PA_REL_DEVICE_MESSAGE})
        objects.Append(r);
    return objects;
}

// ---- the explorer ----

CaxDeviceInfoExplorer::CaxDeviceInfoExplorer() : CaxPhysicalBlockExplorer(u"DIE", DeviceInfoObjects()) {}

// ---- the dialog ----

CaxDeviceInfoDialog::CaxDeviceInfoDialog(BYTE address, IQuamberCommunication* communication)
    : m_address(address), m_communication(communication)
{
    // Loaded once here and destroyed in the destructor; CreateControls sets it as both the small
    // and the big icon. If loading fails, m_icon stays null and both uses are skipped.
    m_icon = LoadIconW(plat::ui::atl::GetResourceInstance(), IDI_QUAMBER);
}

CaxDeviceInfoDialog::~CaxDeviceInfoDialog()
{
    // Reached only when DoDestroyWindow did not already move the explorer out, so Abandon runs at
    // most once per explorer.
    if (m_explorer)
        m_explorer->Abandon();
    m_controls.clear();
    if (m_icon)
        DestroyIcon(m_icon);
}

void CaxDeviceInfoDialog::CreateControls()
{
    CmTracedCall(DialogTags(u"CreateControls"), [&] {
        if (m_icon) {
            SetIcon(m_icon, FALSE);
            SetIcon(m_icon, TRUE);
        }
        // Emptied first, so that repeating CreateControls does not put a second wrapper on each
        // control.
        m_controls.clear();
        auto subclass = [&](LONG id, bool notify) {
            HWND child = GetDlgItem(id);
            // Message map 1 sends the child's mouse messages to ALT_MSG_MAP(1), so the tooltip
            // also sees mouse activity over the controls.
            auto contained = std::make_unique<CContainedWindow>(this, 1);
            contained->SubclassWindow(child);
            m_controls.push_back(std::move(contained));
            if (notify)
                SetWindowLongPtrW(child, GWL_EXSTYLE, GetWindowLongPtrW(child, GWL_EXSTYLE) & ~LONG_PTR(WS_EX_NOPARENTNOTIFY));
        };
        for (const Field& f : kFields) {
            subclass(f.label, false);
            subclass(f.value, true);
        }
        subclass(IDC_DEVICEINFO_CLOSE, true);
        SetTexts();
        // Tools are added only for the value edits and Close, the same controls GetToolTipText
        // answers for.
        CreateToolTip();
        for (const Field& f : kFields)
            AddTool(GetDlgItem(f.value));
        AddTool(GetDlgItem(IDC_DEVICEINFO_CLOSE));
    });
}

void CaxDeviceInfoDialog::SetTexts()
{
    for (const Field& f : kFields)
        ::SetWindowTextW(GetDlgItem(f.label), ResolveTextKey(f.labelKey).c_str());
    ::SetWindowTextW(GetDlgItem(IDC_DEVICEINFO_CLOSE), ResolveTextKey(u"deviceinfo_close").c_str());
    // Done last, so that a language change also renews the caption.
    SetTitle();
}

void CaxDeviceInfoDialog::SetTitle()
{
    // ReadInfo and ExplorerComplete call this as well, so without a window it returns quietly.
    if (!m_hWnd)
        return;
    CCmString title;
    // The language file's text is a format for the type-safe formatter.
    title.Format(ResolveTextKey(IsReading() ? u"deviceinfo_caption_reading" : u"deviceinfo_caption").c_str(),
                 unsigned(m_address));
    ::SetWindowTextW(m_hWnd, title.c_str());
}

bool CaxDeviceInfoDialog::GetToolTipText(LONG controlId, CCmString& text)
{
    if (controlId == IDC_DEVICEINFO_CLOSE) {
        text = ResolveTextKey(u"deviceinfo_tooltip_close");
        return true;
    }
    for (const Field& f : kFields) {
        if (f.value == controlId) {
            text = ResolveTextKey(f.tooltipKey);
            return true;
        }
    }
    return false;
}

void CaxDeviceInfoDialog::DoLanguageChanged()
{
    CmTracedCall(DialogTags(u"DoLanguageChanged"), [&] { SetTexts(); });
}

CCmRef<CcmnLayoutNode> CaxDeviceInfoDialog::BuildLayout()
{
    return CmTracedCall(DialogTags(u"BuildLayout"), [&]() -> CCmRef<CcmnLayoutNode> {
        // The first argument counts columns, the second rows: Name (0,0), Serial (1,0), SW (0,1),
        // HW (1,1).
        CCmRef<CcmnLayoutGrid> top = new CcmnLayoutGrid(2, 2, 20, 20);
        for (ULONG i = 0; i < 2; ++i) {
            top->SetColumnFlag(i, false);
            top->SetRowFlag(i, false);
        }
        AddLabelledEdit(top, 0, 0, IDC_DEVICEINFO_NAME_LABEL, IDC_DEVICEINFO_NAME);
        AddLabelledEdit(top, 1, 0, IDC_DEVICEINFO_SERIAL_LABEL, IDC_DEVICEINFO_SERIAL);
        AddLabelledEdit(top, 0, 1, IDC_DEVICEINFO_SWREVISION_LABEL, IDC_DEVICEINFO_SWREVISION);
        AddLabelledEdit(top, 1, 1, IDC_DEVICEINFO_HWREVISION_LABEL, IDC_DEVICEINFO_HWREVISION);

        CCmRef<CcmnLayoutGrid> lines = new CcmnLayoutGrid(1, 4, 20, 20);
        lines->SetColumnFlag(0, false);
        for (ULONG row = 0; row < 4; ++row)
            lines->SetRowFlag(row, false);
        AddLabelledEdit(lines, 0, 0, IDC_DEVICEINFO_MANUFACTURER_LABEL, IDC_DEVICEINFO_MANUFACTURER);
        AddLabelledEdit(lines, 0, 1, IDC_DEVICEINFO_PBTAG_LABEL, IDC_DEVICEINFO_PBTAG);
        AddLabelledEdit(lines, 0, 2, IDC_DEVICEINFO_MESSAGE_LABEL, IDC_DEVICEINFO_MESSAGE);
        AddLabelledEdit(lines, 0, 3, IDC_DEVICEINFO_DESCRIPTOR_LABEL, IDC_DEVICEINFO_DESCRIPTOR);

        CCmRef<CcmnLayoutGrid> buttons = new CcmnLayoutGrid(1, 1, 20, 20);
        buttons->SetColumnFlag(0, false);
        buttons->SetRowFlag(0, false);
        buttons->SetItem(0, 0, new CcmnLayoutButton(m_hWnd, IDC_DEVICEINFO_CLOSE), CcmnLayoutGrid::AlignRight, 3, 0,
                         0);

        // Stacks the two field grids above the button row; only the last row's flag is set.
        CCmRef<CcmnLayoutGrid> rows = new CcmnLayoutGrid(1, 3, 0, 20);
        rows->SetColumnFlag(0, false);
        rows->SetRowFlag(0, false);
        rows->SetRowFlag(1, false);
        rows->SetRowFlag(2, true);
        rows->SetItem(0, 0, top, 0, 0, 0, 0);
        rows->SetItem(0, 1, lines, 0, 0, 0, 0);
        rows->SetItem(0, 2, buttons, 0, 0, 0, 0);

        CCmRef<CcmnLayoutGroup> group = new CcmnLayoutGroup();
        group->SetMargins(10, 10, 15, 10);
        group->SetChild(rows);
        return group.Get();
    });
}

void CaxDeviceInfoDialog::ClearValues()
{
    // Runs before every read, so the values from a previous read do not stay on screen while the
    // new one runs.
    for (const Field& f : kFields)
        SetValue(f.value, CCmString());
}

void CaxDeviceInfoDialog::SetValue(LONG id, const CCmString& text)
{
    if (m_hWnd)
        ::SetWindowTextW(GetDlgItem(id), text.c_str());
}

void CaxDeviceInfoDialog::ReadInfo()
{
    CmTracedCall(DialogTags(u"ReadInfo"), [&] {
        ClearValues();
        try {
            CCmRef<CaxDeviceCommunication> communication = new CaxDeviceCommunication(m_communication);
            // An earlier explorer is let go, not cancelled: it ends quietly.
            if (m_explorer)
                m_explorer->Abandon();
            m_explorer = new CaxDeviceInfoExplorer();
            // The local reference keeps the explorer alive through Run. If the connect cannot be
            // started, Run completes at once and ExplorerComplete clears m_explorer while Run is
            // still on the stack.
            const CCmRef<CaxDeviceInfoExplorer> explorer = m_explorer;
            explorer->Run(m_address, communication.Get(), this);
            // After Run, so that a run which already completed leaves the caption in its
            // not-reading form.
            SetTitle();
        } catch (...) {
            // A failure to start drops the explorer and restores the caption, then goes on to
            // CmTracedCall and ReadInfo's caller.
            m_explorer = nullptr;
            SetTitle();
            throw;
        }
    });
}

// The window goes: a read still running ends quietly, so neither it nor
// this dialog waits (with the channel) for an answer that may never come.
void CaxDeviceInfoDialog::DoDestroyWindow()
{
    // Moved out first, so the destructor does not abandon it again and a later ExplorerComplete
    // finds no match.
    if (const CCmRef<CaxDeviceInfoExplorer> explorer = std::move(m_explorer))
        explorer->Abandon();
}

void CaxDeviceInfoDialog::ExplorerComplete(const CCmRef<CdevExplorer>& explorer)
{
    CmTracedCall(DialogTags(u"ExplorerComplete"), [&] {
        // Ignores completions from any explorer other than the one held, including any that arrive
        // after it was cleared. The cast brings both pointers to the CdevExplorer base for
        // comparison.
        if (!explorer || explorer.Get() != static_cast<CdevExplorer*>(m_explorer.Get()))
            return;
        const HRESULT result = m_explorer->GetResult();
        const TpaPhysicalBlock block = m_explorer->GetPhysicalBlock();
        // Result and block are read before the reference is dropped; clearing it first makes
        // IsReading false, so SetTitle shows the finished caption.
        m_explorer = nullptr;
        SetTitle();
        // Only negative codes count as failure, so a run ended by Cancel with S_FALSE still goes
        // on to ShowValues.
        if (result < 0) {
            ShowMessage(ResolveTextKey(u"deviceinfo_message_title"), 0, ResolveTextKey(u"deviceinfo_explore_error"));
            return;
        }
        ShowValues(block);
    });
}

void CaxDeviceInfoDialog::ShowValues(const TpaPhysicalBlock& block)
{
    // String fields are trimmed as they are; the byte arrays are turned into text first; the
    // manufacturer id goes through AxManufacturerText together with the resolved
    // unknown-manufacturer text.
    SetValue(IDC_DEVICEINFO_NAME, Trimmed(block.deviceId));
    SetValue(IDC_DEVICEINFO_SERIAL, Trimmed(block.deviceSerialNumber));
    SetValue(IDC_DEVICEINFO_SWREVISION, Trimmed(block.softwareRevision));
    SetValue(IDC_DEVICEINFO_HWREVISION, Trimmed(block.hardwareRevision));
    SetValue(IDC_DEVICEINFO_PBTAG, Trimmed(BytesToString(block.tagDescription)));
    SetValue(IDC_DEVICEINFO_MESSAGE, Trimmed(BytesToString(block.deviceMessage)));
    SetValue(IDC_DEVICEINFO_DESCRIPTOR, Trimmed(BytesToString(block.descriptor)));
    SetValue(IDC_DEVICEINFO_MANUFACTURER,
             AxManufacturerText(block.deviceManufacturerId, ResolveTextKey(u"livelist_unknown_manufacturer")));
}

LRESULT CaxDeviceInfoDialog::OnCloseButton(WORD, WORD, HWND, BOOL& handled)
{
    // Cancel and CloseWindow run in separate AxSwallow calls, so a Cancel that throws still lets
    // the window close.
    AxSwallow(kDialogClass, u"OnCloseButton", [&] {
        if (const CCmRef<CaxDeviceInfoExplorer> explorer = m_explorer)
            explorer->Cancel();
    });
    AxSwallow(kDialogClass, u"OnCloseButton", [&] { CloseWindow(); });
    handled = TRUE;
    return 0;
}

LRESULT CaxDeviceInfoDialog::OnCloseMessage(UINT, WPARAM, LPARAM, BOOL& handled)
{
    AxSwallow(kDialogClass, u"OnClose", [&] { CloseWindow(); });
    // Left unhandled, so WM_CLOSE goes on to the later entries of the map after CloseWindow.
    handled = FALSE;
    return 0;
}

LRESULT CaxDeviceInfoDialog::OnMouseMessage(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled)
{
    // Every mouse message stays unhandled and reaches its window; the tooltip only watches. The
    // same handler serves the dialog and, through map 1, the subclassed controls.
    handled = FALSE;
    // Double clicks are not relayed to the tooltip.
    if (message == WM_LBUTTONDBLCLK || message == WM_RBUTTONDBLCLK)
        return 0;
    if (HWND toolTip = GetToolTipWindow()) {
        MSG msg{};
        msg.hwnd = m_hWnd;
        msg.message = message;
        msg.wParam = wParam;
        msg.lParam = lParam;
        ::SendMessage(toolTip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&msg));
    }
    return 0;
}
