/*
 * Runs the set-address control. The user fills in an old and a new station address by typing,
 * through the old, new and focus GUI parameters, or by dropping text on either edit, then presses
 * Set. OnClickSet checks both values and asks the gate whether the user may act now. It then
 * starts SetDeviceAddress on the channel taken in DoAccessBusinessLogic, passing this object as
 * the events sink. The channel's Complete may arrive on any thread and is moved to the window's
 * thread, where ShowResult writes the outcome into the state box.
 */
#include "Quamber/UserInterface/AxSetAddress.h"

#include "Platform/Ui/Ole.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/UserInterface/AxAddressText.h"
#include "Quamber/UserInterface/AxGuiServices.h"

namespace {

constexpr const char16_t* kClass = u"SA";

// Bundles module, class and method name for CmTracedCall and the exception helpers, so every
// method here traces under the same class tag.
constexpr CmMethodTags Tags(LPCWSTR method) { return CmMethodTags{kAxModule, kClass, method}; }

// Forwards to TraceMessage with this file's module and class tags, so callers give only category,
// method, format and arguments.
template <class... A>
void Trace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, kAxModule, kClass, method, format, args...);
}

// Reinterprets an HRESULT as unsigned so the %08lx trace formats print it as eight hex digits, for
// example E_FAIL as 0x80004005.
ULONG Code(HRESULT hr) { return static_cast<ULONG>(hr); }

// These are the same ids as IDC_SETADDRESS_OLD_LABEL through IDC_SETADDRESS_CLOSE, so
// CreateControls subclasses every item of dialog 106, labels included.
constexpr LONG kDialogItems[] = {1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107};

struct ToolTipKey {
    LONG id;
    LPCWSTR key;
};
// Only these four controls get a tool tip; GetToolTipText answers false for the labels and the
// state box.
constexpr ToolTipKey kToolTips[] = {
    {IDC_SETADDRESS_OLD, u"setaddress_tooltip_oldaddress"},
    {IDC_SETADDRESS_NEW, u"setaddress_tooltip_newaddress"},
    {IDC_SETADDRESS_SET, u"setaddress_tooltip_set"},
    {IDC_SETADDRESS_CLOSE, u"setaddress_tooltip_close"},
};

// The focus parameter's names, in the order they are compared.
struct FocusName {
    LPCWSTR name;
    LONG id;
};
// The first name equal to the parameter, ignoring case, wins; a name not listed leaves the focus
// where it is.
constexpr FocusName kFocusNames[] = {
    {u"old", IDC_SETADDRESS_OLD},     {u"new", IDC_SETADDRESS_NEW},     {u"state", IDC_SETADDRESS_STATE},
    {u"set", IDC_SETADDRESS_SET},     {u"close", IDC_SETADDRESS_CLOSE},
};

// Folds only the ASCII letters A to Z, so "NEW" matches "new" while every other character must be
// equal; strings of different length never match.
bool SameIgnoringCase(const CCmString& a, LPCWSTR b)
{
    const std::u16string x = a.c_str();
    const std::u16string y = b;
    if (x.size() != y.size())
        return false;
    for (size_t i = 0; i < x.size(); ++i) {
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
        if (lower(x[i]) != lower(y[i]))
            return false;
    }
    return true;
}

} // namespace

// Only roles 2 and 3 pass; RefusalKey turns any other role, or a failed role query, into the
// access-denied text.
bool AxRoleMaySetAddress(LONG userRole) { return userRole == 2 || userRole == 3; }

CaxSetAddress::CaxSetAddress() : CaxUserInterface(QuamberGUISetAddress) {}

// Items whose windows still exist are unsubclassed before the wrappers are freed, so those
// controls no longer route messages into this object.
CaxSetAddress::~CaxSetAddress()
{
    for (auto& item : m_items)
        if (item->m_hWnd)
            item->UnsubclassWindow();
    m_items.clear();
    m_channel = nullptr;
}

// ---- the control core's hooks ----

void CaxSetAddress::DoInitialize()
{
    // Before the window exists there are no controls to fill.
    CmTracedCall(Tags(u"DoInitialize"), [&] {
        if (m_hWnd)
            UpdateControls();
    });
}

void CaxSetAddress::DoAccessBusinessLogic()
{
    constexpr LPCWSTR kMethod = u"DoAccessBusinessLogic";
    // The channel is taken after the base hook; holding it is what lets UpdateControls enable the
    // address edits and Set.
    CmTracedCall(Tags(kMethod), [&] {
        CaxUserInterface::DoAccessBusinessLogic();
        const CCmComPtr<IQuamberChannel> channel = AxGetChannel(kClass, GetGate());
        m_channel = channel;
    });
}

void CaxSetAddress::DoReleaseBusinessLogic()
{
    // Drops the channel before the base hook runs, the reverse of the order in
    // DoAccessBusinessLogic.
    CmTracedCall(Tags(u"DoReleaseBusinessLogic"), [&] {
        m_channel = nullptr;
        CaxUserInterface::DoReleaseBusinessLogic();
    });
}

void CaxSetAddress::DoLanguageChanged()
{
    CmTracedCall(Tags(u"DoLanguageChanged"), [&] { LocalizeTexts(); });
}

CCmRef<CcmnLayoutNode> CaxSetAddress::BuildLayout()
{
    // Builds one column of four rows. The first two rows hold the old and new edits with their
    // labels. The third holds a nested grid with the state label top-aligned beside the state
    // edit. The last holds both buttons, right-aligned, and everything sits inside a margined
    // group.
    return CmTracedCall(Tags(u"BuildLayout"), [&] {
        const HWND dialog = m_hWnd;
        CCmRef<CcmnLayoutGrid> main = new CcmnLayoutGrid(1, 4, 0, 20);
        main->SetColumnFlag(0, false);
        main->SetRowFlag(0, true);
        main->SetRowFlag(1, true);
        main->SetRowFlag(2, false);
        main->SetRowFlag(3, true);

        AddLabelledEdit(main, 0, 0, IDC_SETADDRESS_OLD_LABEL, IDC_SETADDRESS_OLD);
        AddLabelledEdit(main, 0, 1, IDC_SETADDRESS_NEW_LABEL, IDC_SETADDRESS_NEW);

        CCmRef<CcmnLayoutGrid> state = new CcmnLayoutGrid(2, 1, 5, 0);
        state->SetColumnFlag(0, true);
        state->SetColumnFlag(1, false);
        state->SetRowFlag(0, false);
        state->SetItem(0, 0, new CcmnLayoutLabel(dialog, IDC_SETADDRESS_STATE_LABEL), CcmnLayoutGrid::AlignFill,
                       CcmnLayoutGrid::AlignTop, 0, 0);
        state->SetItem(1, 0, new CcmnLayoutEdit(dialog, IDC_SETADDRESS_STATE), CcmnLayoutGrid::AlignFill,
                       CcmnLayoutGrid::AlignFill, 0, 0);
        main->SetItem(0, 2, state, CcmnLayoutGrid::AlignFill, CcmnLayoutGrid::AlignFill, 0, 0);

        CCmRef<CcmnLayoutGrid> buttons = new CcmnLayoutGrid(2, 1, 10, 0);
        buttons->SetColumnFlag(0, false);
        buttons->SetColumnFlag(1, true);
        buttons->SetRowFlag(0, false);
        buttons->SetItem(0, 0, new CcmnLayoutButton(dialog, IDC_SETADDRESS_SET), CcmnLayoutGrid::AlignCenter,
                         CcmnLayoutGrid::AlignCenter, 0, 0);
        buttons->SetItem(1, 0, new CcmnLayoutButton(dialog, IDC_SETADDRESS_CLOSE), CcmnLayoutGrid::AlignCenter,
                         CcmnLayoutGrid::AlignCenter, 0, 0);
        main->SetItem(0, 3, buttons, CcmnLayoutGrid::AlignRight, CcmnLayoutGrid::AlignFill, 0, 0);

        CCmRef<CcmnLayoutGroup> root = new CcmnLayoutGroup();
        root->SetMargins(10, 10, 15, 10);
        root->SetChild(main);
        return CCmRef<CcmnLayoutNode>(root.Get());
    });
}

void CaxSetAddress::CreateControls()
{
    CmTracedCall(Tags(u"CreateControls"), [&] {
        // The old and new edits get their own message maps and every other item the shared one;
        // all three maps only relay mouse messages to the tool tip.
        for (LONG id : kDialogItems) {
            const DWORD map = id == IDC_SETADDRESS_OLD   ? kOldMessageMap
                              : id == IDC_SETADDRESS_NEW ? kNewMessageMap
                                                         : kItemMessageMap;
            auto item = std::make_unique<CContainedWindow>(this, map);
            item->SubclassWindow(GetDlgItem(id));
            m_items.push_back(std::move(item));
        }
        // Clearing WS_EX_NOPARENTNOTIFY lets these controls send WM_PARENTNOTIFY to the dialog.
        for (LONG id : {IDC_SETADDRESS_OLD, IDC_SETADDRESS_NEW, IDC_SETADDRESS_STATE, IDC_SETADDRESS_SET,
                        IDC_SETADDRESS_CLOSE})
            CWindow(GetDlgItem(id)).ModifyStyleEx(WS_EX_NOPARENTNOTIFY, 0);
        // UpdateControls returns at once without a gate; DoInitialize is the other place that
        // fills the controls.
        if (GetGate())
            UpdateControls();
        // A tool-tip failure is traced and swallowed, so the drag targets below are still
        // registered.
        try {
            CreateToolTip();
            for (const ToolTipKey& tip : kToolTips)
                AddTool(GetDlgItem(tip.id));
        } catch (...) {
            Trace(CM_TRACE_ERROR, u"CreateControls", u"Failed to add tool tips (hr=0x%08lx)",
                  Code(CmCurrentExceptionCode(Tags(u"CreateControls"))));
        }
        // Only the two address edits accept drops; UnregisterDragTargets undoes exactly these two
        // registrations.
        RegisterDragTarget(GetDlgItem(IDC_SETADDRESS_OLD));
        RegisterDragTarget(GetDlgItem(IDC_SETADDRESS_NEW));
    });
}

void CaxSetAddress::UnregisterDragTargets()
{
    UnregisterDragTarget(GetDlgItem(IDC_SETADDRESS_OLD));
    UnregisterDragTarget(GetDlgItem(IDC_SETADDRESS_NEW));
}

bool CaxSetAddress::GetToolTipText(LONG controlId, CCmString& text)
{
    for (const ToolTipKey& tip : kToolTips)
        if (tip.id == controlId) {
            text = ResolveTextKey(tip.key);
            return true;
        }
    return false;
}

// ---- drag and drop ----

std::optional<ULONG> CaxSetAddress::DroppedAddress(HWND window, const CCmString& text)
{
    // The old edit parses drops with the live list's key and the new edit with the edit-addresses
    // key; any other window yields no address.
    if (window == GetDlgItem(IDC_SETADDRESS_OLD))
        return AxParseDropAddress(text, kAxLiveListAddressKey);
    if (window == GetDlgItem(IDC_SETADDRESS_NEW))
        return AxParseDropAddress(text, kAxEditAddressesAddressKey);
    return std::nullopt;
}

DWORD CaxSetAddress::DoQueryDrop(HWND window, LONG, LONG, DWORD, const CCmString& text, DWORD effect)
{
    return CmTracedCall(Tags(u"DoQueryDrop"), [&]() -> DWORD {
        // Offers copy only when the source allows copy and the text holds an address for that
        // edit; DoDrop repeats the same check.
        return (effect & DROPEFFECT_COPY) != 0 && DroppedAddress(window, text) ? DROPEFFECT_COPY : DROPEFFECT_NONE;
    });
}

void CaxSetAddress::DoDrop(HWND window, LONG, LONG, DWORD, const CCmString& text)
{
    CmTracedCall(Tags(u"DoDrop"), [&] {
        const std::optional<ULONG> address = DroppedAddress(window, text);
        // A drop that DoQueryDrop would have refused ends in an E_FAIL exception and leaves the
        // edit unchanged.
        if (!address)
            throw CCmCodeException(E_FAIL);
        CCmString value;
        // Writes the address in decimal, so a dropped 5 becomes the text "5", which
        // GetCheckedInteger later parses.
        value.Format(u"%u", *address);
        ::SetWindowTextW(window, value.c_str());
    });
}

// ---- the result ----

HRESULT CaxSetAddress::Complete(BSTR, HRESULT result, IErrorInfo* errorInfo)
{
    // Builds the error text on the calling thread, then runs ShowResult on the window's thread.
    // Exceptions become the returned HRESULT, so none leaves this COM method.
    TraceEnter(kAxModule, kClass, u"Complete");
    HRESULT hr = S_OK;
    try {
        CCmString text;
        // Success carries no error text; a failure without usable error info shows only the
        // generic failure text.
        if (FAILED(result)) {
            const CCmRef<CCmError> error = CreateErrorFromErrorInfo(result, errorInfo);
            text = error ? error->GetText() : CCmString();
        }
        AxOnWindowThread(kClass, u"Complete", m_hWnd, [&] { ShowResult(result, text); });
    } catch (...) {
        hr = CmCurrentExceptionCode(Tags(u"Complete"));
    }
    TraceLeave(kAxModule, kClass, u"Complete", hr);
    return hr;
}

// Replaces the state box text with the success text, or with the failure text plus the error text
// on a second line; an empty error text adds no line.
void CaxSetAddress::ShowResult(HRESULT code, const CCmString& errorText)
{
    CmTracedCall(Tags(u"ShowResult"), [&] {
        CCmString text;
        if (FAILED(code)) {
            text = ResolveTextKey(u"setaddress_state_failure");
            if (!errorText.IsEmpty()) {
                text += u"\r\n";
                text += errorText;
            }
        } else {
            text = ResolveTextKey(u"setaddress_state_success");
        }
        SetDlgItemText(IDC_SETADDRESS_STATE, text.c_str());
    });
}

// ---- filling ----

void CaxSetAddress::UpdateControls()
{
    CmTracedCall(Tags(u"UpdateControls"), [&] {
        if (!m_hWnd || !GetGate())
            return;
        // The edits and Set are enabled only while a channel is held, while Close always stays
        // enabled so the user can leave; texts are set before parameters are applied.
        const BOOL enabled = m_channel ? TRUE : FALSE;
        for (LONG id : {IDC_SETADDRESS_OLD, IDC_SETADDRESS_NEW, IDC_SETADDRESS_SET})
            ::EnableWindow(GetDlgItem(id), enabled);
        ::EnableWindow(GetDlgItem(IDC_SETADDRESS_CLOSE), TRUE);
        LocalizeTexts();
        ApplyParameters();
    });
}

void CaxSetAddress::LocalizeTexts()
{
    CmTracedCall(Tags(u"LocalizeTexts"), [&] {
        if (!m_hWnd || !GetGate())
            return;
        const std::pair<LONG, LPCWSTR> labels[] = {{IDC_SETADDRESS_OLD_LABEL, u"setaddress_oldaddress"},
                                                   {IDC_SETADDRESS_NEW_LABEL, u"setaddress_newaddress"},
                                                   {IDC_SETADDRESS_STATE_LABEL, u"setaddress_state"}};
        for (const auto& [id, key] : labels) {
            CCmString text = ResolveTextKey(key);
            // Each label gets a trailing colon after its localized text.
            text += u":";
            SetDlgItemText(id, text.c_str());
        }
        SetDlgItemText(IDC_SETADDRESS_SET, ResolveTextKey(u"setaddress_set").c_str());
        SetDlgItemText(IDC_SETADDRESS_CLOSE, ResolveTextKey(u"setaddress_close").c_str());
    });
}

void CaxSetAddress::ApplyParameters()
{
    CmTracedCall(Tags(u"ApplyParameters"), [&] {
        if (!m_hWnd || !GetGate())
            return;
        CCmString value;
        // A parameter that is not given keeps the edit's current text; a given one is trimmed of
        // blanks first.
        if (GetParameter(u"old", value))
            SetDlgItemText(IDC_SETADDRESS_OLD, AxTrimBlanks(value).c_str());
        if (GetParameter(u"new", value))
            SetDlgItemText(IDC_SETADDRESS_NEW, AxTrimBlanks(value).c_str());
        // Without a focus parameter the method ends here; otherwise the trimmed name is matched
        // against kFocusNames.
        if (!GetParameter(u"focus", value))
            return;
        const CCmString name = AxTrimBlanks(value);
        // With lParam TRUE, WM_NEXTDLGCTL treats wParam as the control to focus rather than as a
        // direction.
        for (const FocusName& focus : kFocusNames)
            if (SameIgnoringCase(name, focus.name)) {
                // Posted: the focus moves once the current message is done.
                ::PostMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(focus.id)), TRUE);
                return;
            }
    });
}

// ---- setting the address ----

LPCWSTR CaxSetAddress::RefusalKey()
{
    // Online is checked before the role, so an offline user of any role sees the offline text; a
    // failed query counts the same as a refusing answer.
    IQuamberGate5* gate = GetGate();
    if (!gate)
        throw CCmCodeException(E_POINTER);
    LONG state = 0;
    if (FAILED(gate->get_State(&state)) || state != kAxGateStateOnline)
        return u"setaddress_offline";
    LONG role = 0;
    if (FAILED(gate->get_UserRole(&role)) || !AxRoleMaySetAddress(role))
        return u"setaddress_access_denied";
    return nullptr;
}

LONG CaxSetAddress::GetCheckedInteger(LONG editId, LPCWSTR labelKey, LONG minimum, LONG maximum,
                                      LPCWSTR traceFormat)
{
    // Reads the edit into a buffer with room for the terminator, then cuts it to the characters
    // actually copied.
    const HWND edit = GetDlgItem(editId);
    const int length = ::GetWindowTextLengthW(edit);
    std::u16string buffer(static_cast<size_t>(length < 0 ? 0 : length) + 1, u'\0');
    const int copied = ::GetWindowTextW(edit, buffer.data(), static_cast<int>(buffer.size()));
    buffer.resize(static_cast<size_t>(copied < 0 ? 0 : copied));
    const CCmString text(buffer.c_str());

    // Empty text counts as invalid without being parsed.
    const std::optional<LONG> value = text.IsEmpty() ? std::nullopt : AxParseSigned(text);
    // An unparsable value is traced with 0, the edit gets the focus, and SA_E_INVALID_VALUE is
    // raised with the label's text.
    if (!value) {
        Trace(CM_TRACE_ERROR, u"GetCheckedInteger", traceFormat, 0);
        ::SetFocus(edit);
        ThrowError(static_cast<IQuamberGate*>(GetGate()), SA_E_INVALID_VALUE, ResolveTextKey(labelKey));
    }
    // Both limits are inclusive: with 0 and 126, the value 126 passes, while 127 is traced as 127
    // and raised as SA_E_VALUE_OUT_OF_RANGE with the label text and both limits.
    if (*value < minimum || *value > maximum) {
        Trace(CM_TRACE_ERROR, u"GetCheckedInteger", traceFormat, *value);
        ::SetFocus(edit);
        ThrowError(static_cast<IQuamberGate*>(GetGate()), SA_E_VALUE_OUT_OF_RANGE, ResolveTextKey(labelKey), minimum,
                   maximum);
    }
    return *value;
}

void CaxSetAddress::OnClickSet()
{
    constexpr LPCWSTR kMethod = u"OnClickSet";
    CmTracedCall(Tags(kMethod), [&] {
        // Clearing the state first keeps an earlier result from standing beside a new attempt.
        SetDlgItemText(IDC_SETADDRESS_STATE, u"");
        // The invoke id built here is passed as text with the request.
        const CCmGuid invokeId(true);
        try {
            LONG oldAddress = 0;
            LONG newAddress = 0;
            // Old is checked before new, so when both are bad only the old edit's error is shown
            // and the old edit keeps the focus.
            try {
                oldAddress = GetCheckedInteger(IDC_SETADDRESS_OLD, u"setaddress_oldaddress", 0, 126,
                                               u"Invalid old address %d\n");
                newAddress = GetCheckedInteger(IDC_SETADDRESS_NEW, u"setaddress_newaddress", 0, 126,
                                               u"Invalid new address %d\n");
            } catch (...) {
                // Only the two validation codes get a message box; every error is rethrown so the
                // outer handler also writes it to the state box.
                const CCmRef<CCmError> error = CmCurrentExceptionError(E_FAIL);
                if (error && (error->GetCode() == SA_E_INVALID_VALUE || error->GetCode() == SA_E_VALUE_OUT_OF_RANGE))
                    ShowMessage(ResolveTextKey(u"setaddress_message_title"), 0, error->GetText());
                throw;
            }
            // Only a user who may change addresses, and only online.
            if (LPCWSTR refusal = RefusalKey()) {
                // The refusal is checked after parsing so the trace can name both addresses.
                Trace(CM_TRACE_ERROR, kMethod, u"Setting device address refused (old=%d,new=%d)", oldAddress,
                      newAddress);
                throw CCmErrorException(new CCmError(E_ACCESSDENIED, ResolveTextKey(refusal)));
            }
            if (!m_channel)
                throw CCmCodeException(E_POINTER);
            // This object is passed as the events sink, so the channel's answer arrives later
            // through Complete.
            const HRESULT hr = m_channel->SetDeviceAddress(CCmBstr(invokeId.ToString()), oldAddress, newAddress,
                                                           static_cast<IQuamberSetAddressEvents*>(this));
            if (FAILED(hr)) {
                Trace(CM_TRACE_ERROR, kMethod, u"Failed to start setting device address (old=%d,new=%d,hr=0x%08lx)",
                      oldAddress, newAddress, Code(hr));
                FQueryErrorInfo(m_channel, IQuamberChannel::Iid, hr);
            }
            // The running text stays until Complete replaces it with the outcome.
            SetDlgItemText(IDC_SETADDRESS_STATE, ResolveTextKey(u"setaddress_state_running").c_str());
        } catch (...) {
            // Any failure is written to the state box and then rethrown to the traced call.
            const CCmRef<CCmError> error = CmCurrentExceptionError(E_FAIL);
            ShowResult(error ? error->GetCode() : E_FAIL, error ? error->GetText() : CCmString());
            throw;
        }
    });
}

// ---- messages ----

LRESULT CaxSetAddress::OnItemMouseMessage(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled)
{
    // Relays the message to the tool tip and leaves handled FALSE, so the subclassed control still
    // processes the mouse message.
    RelayToolTipEvent(message, wParam, lParam);
    handled = FALSE;
    return 0;
}

LRESULT CaxSetAddress::OnCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled)
{
    const UINT notification = HIWORD(static_cast<DWORD>(wParam));
    const LONG id = LOWORD(static_cast<DWORD>(wParam));
    // Only BN_CLICKED from Set or Close is handled here; any other command goes on with handled
    // FALSE.
    if (notification != BN_CLICKED || (id != IDC_SETADDRESS_SET && id != IDC_SETADDRESS_CLOSE)) {
        handled = FALSE;
        return 0;
    }
    if (id == IDC_SETADDRESS_SET)
        AxSwallow(kClass, u"OnClickSet", [&] { OnClickSet(); });
    else
        AxSwallow(kClass, u"OnClickClose", [&] { CloseWindow(); });
    handled = TRUE;
    return 0;
}
