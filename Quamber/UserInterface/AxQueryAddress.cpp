/*
 * Drives the dialog that asks for the bus address of the child last added to a channel.
 * DoAccessBusinessLogic obtains the channel's IQuamberChannel2 interface, and DoInitialize then
 * reads the child's system tag, the master address and the addresses of the other children. Once
 * both the window and the gate exist, the dialog proposes the lowest free address and shows
 * localized texts. On OK the address is parsed and the information reread, and a clash with the
 * master or another child must be confirmed by the user. The address is then written to the gate
 * inside a BeginChanges/EndChanges sequence, and the dialog closes.
 */
#include "Quamber/UserInterface/AxQueryAddress.h"

#include "Platform/Ui/Ole.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/UserInterface/AxGuiServices.h"

#include <algorithm>
#include <array>

namespace {

constexpr const char16_t* kClass = u"QA";

constexpr CmMethodTags Tags(LPCWSTR method) { return CmMethodTags{kAxModule, kClass, method}; }

// Reinterprets the HRESULT's bits as unsigned for the %08lx trace format, so failure codes print
// as their full hex value.
ULONG Code(HRESULT hr) { return static_cast<ULONG>(hr); }

// Every trace in this file goes out at error level.
template <class... A> void Trace(LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(CM_TRACE_ERROR, kAxModule, kClass, method, format, args...);
}

struct ToolTipKey {
    LONG id;
    LPCWSTR key;
};
// One table serves both CreateControls, which registers each control as a tool, and
// GetToolTipText, which maps a control to its language key.
constexpr ToolTipKey kToolTips[] = {
    {IDC_QUERYADDRESS_ADDRESS, u"queryaddress_tooltip_address"},
    {IDOK, u"queryaddress_tooltip_ok"},
    {IDCANCEL, u"queryaddress_tooltip_cancel"},
};

// Answers of the gate's message box.
constexpr ULONG kButtonsYesNo = 4;
constexpr ULONG kDefaultYes = 5;
constexpr ULONG kResultYes = 6;

} // namespace

CaxQueryAddress::CaxQueryAddress() : CaxUserInterface(QuamberGUIQueryAddress) {}

// The controls are unsubclassed before the channel pointer is dropped.
CaxQueryAddress::~CaxQueryAddress()
{
    AxUnsubclassItems(m_items);
    m_channel = nullptr;
}

// ---- the control core's hooks ----

void CaxQueryAddress::DoInitialize()
{
    constexpr LPCWSTR kMethod = u"DoInitialize";
    CmTracedCall(Tags(kMethod), [&] {
        // Requires DoAccessBusinessLogic to have run first, since it sets m_channel.
        if (!m_channel)
            throw CCmCodeException(E_POINTER);
        CCmBstr systemTag;
        const HRESULT hr = m_channel->get_LastAddedChild(systemTag.ClearForOutput());
        if (FAILED(hr)) {
            Trace(kMethod, u"Failed to get system tag of last added child (hr=0x%08lx)", Code(hr));
            FQueryErrorInfo(m_channel, IQuamberChannel2::Iid, hr);
        }
        m_systemTag = CmTextOf(systemTag);
        ReadDTMInformation();
        // Without a window, the proposal and the texts are left to CreateControls, which does the
        // same once the gate is set; the dialog is filled whichever of the two arrives first.
        if (m_hWnd) {
            ProposeAddress();
            LocalizeTexts();
        }
    });
}

// Only the system tag is dropped; the entries and master address stay until the next
// ReadDTMInformation replaces them.
void CaxQueryAddress::DoCleanup() { m_systemTag = CCmString(); }

void CaxQueryAddress::DoAccessBusinessLogic()
{
    constexpr LPCWSTR kMethod = u"DoAccessBusinessLogic";
    CmTracedCall(Tags(kMethod), [&] {
        CaxUserInterface::DoAccessBusinessLogic();
        const CCmComPtr<IQuamberChannel> channel = AxGetChannel(kClass, GetGate());
        // The pointer is cleared before the query, so a failed query cannot leave the previous
        // channel in place.
        m_channel = nullptr;
        IQuamberChannel2* channel2 = nullptr;
        HRESULT hr = channel->QueryInterface(IQuamberChannel2::Iid, reinterpret_cast<void**>(&channel2));
        if (FAILED(hr) || !channel2) {
            // A success that returns a null pointer becomes E_NOINTERFACE, so the trace and the
            // error report a failure code.
            hr = FAILED(hr) ? hr : E_NOINTERFACE;
            Trace(kMethod,
                  u"Failed to get business logic IQuamberChannel2 interface "
                  u"(hr=0x%08lx)",
                  Code(hr));
            FQueryErrorInfo(channel, IQuamberChannel::Iid, hr);
        }
        m_channel = channel2;
        channel2->Release();
    });
}

void CaxQueryAddress::DoReleaseBusinessLogic()
{
    CmTracedCall(Tags(u"DoReleaseBusinessLogic"), [&] {
        m_channel = nullptr;
        CaxUserInterface::DoReleaseBusinessLogic();
    });
}

void CaxQueryAddress::DoLanguageChanged()
{
    CmTracedCall(Tags(u"DoLanguageChanged"), [&] { LocalizeTexts(); });
}

CCmRef<CcmnLayoutNode> CaxQueryAddress::BuildLayout()
{
    return CmTracedCall(Tags(u"BuildLayout"), [&] {
        // Builds three stacked rows: the description label, the address label beside its edit, and
        // the OK and Cancel buttons. root adds the outer margins.
        const HWND dialog = m_hWnd;
        using Grid = CcmnLayoutGrid;

        CCmRef<Grid> address = new Grid(2, 1, 5, 0);
        address->SetColumnFlag(1, false);
        address->SetRowFlag(0, false);
        address->SetItem(0, 0, new CcmnLayoutControl(dialog, IDC_QUERYADDRESS_ADDRESS_LABEL), Grid::AlignFill,
                         Grid::AlignCenter, 0, 0);
        address->SetItem(1, 0, new CcmnLayoutControl(dialog, IDC_QUERYADDRESS_ADDRESS), Grid::AlignFill,
                         Grid::AlignCenter, 0, 0);

        CCmRef<Grid> buttons = new Grid(2, 2, 10, 0);
        buttons->SetColumnFlag(0, false);
        buttons->SetRowFlag(0, false);
        buttons->SetItem(0, 0, new CcmnLayoutButton(dialog, IDOK), Grid::AlignRight, Grid::AlignCenter, 0, 0);
        buttons->SetItem(1, 0, new CcmnLayoutButton(dialog, IDCANCEL), Grid::AlignCenter, Grid::AlignCenter, 0, 0);

        CCmRef<Grid> outer = new Grid(1, 3, 0, 20);
        outer->SetColumnFlag(0, false);
        outer->SetRowFlag(1, false);
        outer->SetItem(0, 0, new CcmnLayoutLabel(dialog, IDC_QUERYADDRESS_DESCRIPTION), Grid::AlignFill,
                       Grid::AlignCenter, 0, 0);
        outer->SetItem(0, 1, address, Grid::AlignFill, Grid::AlignFill, 0, 0);
        outer->SetItem(0, 2, buttons, Grid::AlignFill, Grid::AlignFill, 0, 0);

        CCmRef<CcmnLayoutGroup> root = new CcmnLayoutGroup();
        root->SetMargins(10, 10, 15, 10);
        root->SetChild(outer);
        return CCmRef<CcmnLayoutNode>(root.Get());
    });
}

void CaxQueryAddress::CreateControls()
{
    constexpr LPCWSTR kMethod = u"CreateControls";
    CmTracedCall(Tags(kMethod), [&] {
        // Routes these controls' messages through kItemMessageMap; m_items records them so the
        // destructor can unsubclass them.
        AxSubclassItems(
            this, kItemMessageMap, m_hWnd,
            {IDC_QUERYADDRESS_DESCRIPTION, IDC_QUERYADDRESS_ADDRESS_LABEL, IDC_QUERYADDRESS_ADDRESS, IDOK, IDCANCEL},
            m_items);
        AxClearNoParentNotify(m_hWnd, {IDC_QUERYADDRESS_ADDRESS, IDOK, IDCANCEL});
        if (GetGate()) {
            ProposeAddress();
            LocalizeTexts();
        }
        // Tool tip failures are traced and swallowed, so the dialog still works without tips.
        try {
            CreateToolTip();
            for (const ToolTipKey& tip : kToolTips)
                AddTool(GetDlgItem(tip.id));
        } catch (...) {
            Trace(kMethod, u"Failed to add tool tips (hr=0x%08lx)", Code(CmCurrentExceptionCode(Tags(kMethod))));
        }
        // Only the address edit accepts drops; UnregisterDragTargets removes that same control.
        RegisterDragTarget(GetDlgItem(IDC_QUERYADDRESS_ADDRESS));
    });
}

void CaxQueryAddress::UnregisterDragTargets() { UnregisterDragTarget(GetDlgItem(IDC_QUERYADDRESS_ADDRESS)); }

bool CaxQueryAddress::GetToolTipText(LONG controlId, CCmString& text)
{
    for (const ToolTipKey& tip : kToolTips)
        if (tip.id == controlId) {
            text = ResolveKey(tip.key);
            return true;
        }
    return CaxUserInterface::GetToolTipText(controlId, text);
}

DWORD CaxQueryAddress::DoQueryDrop(HWND, LONG, LONG, DWORD, const CCmString&, DWORD effect)
{
    // Drops are accepted only as copies; a source offering neither gets no drop effect.
    return (effect & DROPEFFECT_COPY) != 0 ? DROPEFFECT_COPY : DROPEFFECT_NONE;
}

void CaxQueryAddress::DoDrop(HWND, LONG, LONG, DWORD, const CCmString& text)
{
    BYTE address = 0;
    // Text that does not parse as an address fails the drop with E_FAIL and leaves the edit
    // unchanged; otherwise the edit gets the address in decimal.
    if (!AxParseDroppedAddress(text, address))
        throw CCmCodeException(E_FAIL);
    CCmString number;
    number.Format(u"%u", address);
    SetDlgItemText(IDC_QUERYADDRESS_ADDRESS, number.c_str());
}

// ---- operations ----

void CaxQueryAddress::ReadDTMInformation()
{
    constexpr LPCWSTR kMethod = u"ReadDTMInformation";
    CmTracedCall(Tags(kMethod), [&] {
        if (!m_channel)
            throw CCmCodeException(E_POINTER);
        LONG master = 0;
        const HRESULT hr = m_channel->get_MasterAddress(&master);
        // A failed read is only traced. m_masterKnown turns false, which skips the master check in
        // ClickOK and the master's reservation in ProposeAddress.
        if (FAILED(hr))
            Trace(kMethod, u"Failed to get master address (hr=0x%08lx)", Code(hr));
        m_masterKnown = SUCCEEDED(hr);
        if (m_masterKnown)
            m_masterAddress = static_cast<ULONG>(master);
        // The entries are rebuilt from scratch on each call: first the children's system tags,
        // then their details.
        m_entries.RemoveAll();
        AxGetChildSystemTags(GetGate(), TaxAddressInput::QueryAddress, m_entries);
        AxFillChildEntries(GetGate(), TaxAddressInput::QueryAddress, m_entries);
    });
}

void CaxQueryAddress::ProposeAddress()
{
    CmTracedCall(Tags(u"ProposeAddress"), [&] {
        try {
            // Marks the addresses taken by other children with a known address below
            // kAxStationAddressCount, plus the master's. This child is excluded by its system tag,
            // so its own current address can be proposed again.
            std::array<bool, kAxStationAddressCount> used{};
            for (ULONG i = 0; i < m_entries.GetCount(); ++i) {
                const TEntry& entry = m_entries.GetAt(static_cast<LONG>(i));
                if (entry.infoAvailable && entry.systemTag.Compare(m_systemTag.c_str()) != 0 && entry.hasAddress &&
                    entry.address < kAxStationAddressCount)
                    used[entry.address] = true;
            }
            if (m_masterKnown && m_masterAddress < kAxStationAddressCount)
                used[m_masterAddress] = true;
            // The lowest unmarked address is proposed; for example, children at 0 and 1 with the
            // master at 2 give 3. If every address is taken, the edit is left empty.
            const auto free = std::find(used.begin(), used.end(), false);
            CCmString text;
            if (free != used.end())
                text.Format(u"%lu", static_cast<ULONG>(free - used.begin()));
            SetDlgItemText(IDC_QUERYADDRESS_ADDRESS, text.c_str());
        } catch (const CCmException&) {
            const CCmRef<CCmError> error = CmCurrentExceptionError(E_FAIL);
            if (error && !error->GetText().IsEmpty())
                ShowMessage(ResolveKey(u"queryaddress_message_title"), 0, error->GetText());
        }
    });
}

bool CaxQueryAddress::FindDuplicateAddress(ULONG address, CCmString& name, CCmString& tag)
{
    for (ULONG i = 0; i < m_entries.GetCount(); ++i) {
        const TEntry& entry = m_entries.GetAt(static_cast<LONG>(i));
        // Uses the same filter as ProposeAddress but without the range bound. Returns the first
        // matching other child, and leaves name and tag unchanged when none matches.
        if (entry.infoAvailable && entry.systemTag.Compare(m_systemTag.c_str()) != 0 && entry.hasAddress &&
            entry.address == address) {
            name = entry.name;
            tag = entry.tag;
            return true;
        }
    }
    return false;
}

void CaxQueryAddress::LocalizeTexts()
{
    CmTracedCall(Tags(u"LocalizeTexts"), [&] {
        SetDlgItemText(IDC_QUERYADDRESS_DESCRIPTION, ResolveKey(u"queryaddress_description").c_str());
        // The label text gets a colon appended.
        SetDlgItemText(IDC_QUERYADDRESS_ADDRESS_LABEL, (ResolveKey(u"queryaddress_address") + u":").c_str());
        SetDlgItemText(IDOK, ResolveKey(u"queryaddress_ok").c_str());
        SetDlgItemText(IDCANCEL, ResolveKey(u"queryaddress_cancel").c_str());
    });
}

// ---- messages ----

LRESULT CaxQueryAddress::OnItemMouseMessage(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled)
{
    RelayToolTipEvent(message, wParam, lParam);
    // The message is not marked handled, so the control still processes it after the tool tip has
    // seen it.
    handled = FALSE;
    return 0;
}

bool CaxQueryAddress::Ask(const CCmString& message)
{
    ULONG status = 0, button = 0;
    ShowMessage(ResolveKey(u"queryaddress_message_title"), 0, message, kButtonsYesNo, kDefaultYes, status, button);
    // Only the yes answer confirms; any other button result counts as no.
    return button == kResultYes;
}

LRESULT CaxQueryAddress::OnClickOK(WORD, WORD, HWND, BOOL&)
{
    // Runs ClickOK through AxHandle, which receives the exceptions that ClickOK rethrows.
    AxHandle(kClass, u"OnClickOK", [&] { ClickOK(); });
    return 0;
}

void CaxQueryAddress::ClickOK()
{
    constexpr LPCWSTR kMethod = u"OnClickOK";
    IQuamberGate5* gate = GetGate();
    ULONG context = 0;
    try {
        const ULONG address = *AxParseAddressText(gate, AxWindowText(GetDlgItem(IDC_QUERYADDRESS_ADDRESS)),
                                                  TaxAddressInput::QueryAddress);

        // The information is reread so the clash checks see the children and master as they are
        // now, not as they were when the dialog opened.
        ReadDTMInformation();
        // Declining returns with nothing changed and the dialog still open.
        if (m_masterKnown && m_masterAddress == address && !Ask(ResolveKey(u"queryaddress_sameas_master")))
            return;
        CCmString name, tag;
        if (FindDuplicateAddress(address, name, tag)) {
            CCmString label;
            // A child with a tag appears as "name (tag)"; an empty tag shows the name alone.
            if (tag.IsEmpty())
                label = name;
            else
                label.Format(u"%s (%s)", name, tag);
            CCmString message;
            message.Format(ResolveKey(u"queryaddress_duplicate_address").c_str(), label);
            if (!Ask(message))
                return;
        }

        if (!gate)
            throw CCmCodeException(E_POINTER);
        HRESULT hr = gate->BeginChanges(&context);
        if (FAILED(hr)) {
            // Zeroed so the catch block does not end a sequence that was never opened.
            context = 0;
            Trace(kMethod, u"Failed to enter change sequence (hr=0x%08lx)", Code(hr));
            FQueryErrorInfo(gate, IQuamberGate::Iid, hr);
        }
        hr = gate->SetChildAddress(CCmBstr(m_systemTag), address);
        if (FAILED(hr)) {
            Trace(kMethod, u"Failed to set child DTM address (hr=0x%08lx)", Code(hr));
            // The gate's own code is replaced by QA_E_SET_CHILD_ADDRESS_FAILED; the catch block
            // below still ends the open change sequence.
            ThrowError(static_cast<IQuamberGate*>(gate), QA_E_SET_CHILD_ADDRESS_FAILED);
        }
        // context is cleared before EndChanges, so a failing EndChanges is not called a second
        // time in the catch block.
        const ULONG open = context;
        context = 0;
        hr = gate->EndChanges(open);
        if (FAILED(hr)) {
            Trace(kMethod, u"Failed to leave change sequence (hr=0x%08lx)", Code(hr));
            FQueryErrorInfo(gate, IQuamberGate::Iid, hr);
        }
        CloseWindow();
    } catch (const CCmException&) {
        const CCmRef<CCmError> error = CmCurrentExceptionError(E_FAIL);
        if (error && !error->GetText().IsEmpty())
            ShowMessage(ResolveKey(u"queryaddress_message_title"), 0, error->GetText());
        // Ends the sequence only if BeginChanges succeeded and EndChanges has not run yet. The
        // rethrow skips CloseWindow, so the dialog stays open.
        if (context != 0 && gate)
            gate->EndChanges(context);
        throw;
    }
}

LRESULT CaxQueryAddress::OnClickCancel(WORD, WORD, HWND, BOOL&)
{
    // Closes without touching the gate.
    AxHandle(kClass, u"OnClickCancel", [&] { CloseWindow(); });
    return 0;
}
