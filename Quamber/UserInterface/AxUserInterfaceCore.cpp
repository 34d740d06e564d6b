/*
 * Shared core of the controls: the frame's Init stores the invoke id and business logic, obtains
 * the gate, opens the container, advises gate events, registers the GUI, reads and parses the GUI
 * parameters, then calls DoInitialize. PrepareToRelease, or a failed Init, runs Cleanup, which
 * calls DoCleanup, unregisters and releases the gate in reverse order. OnInitDialog records the
 * design rectangle and builds the layout tree; OnSize places that tree again. Tooltip, message and
 * close requests go through the helpers with this class's tag, and deferred closing ends in
 * FinishCloseWindow asking the container.
 */
#include "Quamber/UserInterface/AxUserInterfaceCore.h"

#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/UserInterface/AxCloseHandler.h"
#include "Quamber/UserInterface/AxDragDrop.h"
#include "Quamber/UserInterface/AxGuiServices.h"

namespace {

// Module and class tags given to every trace and helper call in this file.
constexpr const char16_t* kModule = u"AX";
constexpr const char16_t* kClass = u"UIC";

constexpr CmMethodTags Tags(LPCWSTR method) { return CmMethodTags{kModule, kClass, method}; }

template <class... A>
void Trace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, kModule, kClass, method, format, args...);
}

// Reinterprets the HRESULT bits as unsigned to match the %08lx trace format.
ULONG Code(HRESULT hr) { return static_cast<ULONG>(hr); }

// A null BSTR is read as empty text.
CCmString TextOf(BSTR text) { return CCmString(text ? text : u""); }

// Takes a BSTR out-parameter's text and frees it.
CCmString TakeText(BSTR& text)
{
    CCmString result = TextOf(text);
    SysFreeString(text);
    // Nulled after freeing so the caller's variable no longer refers to the freed string.
    text = nullptr;
    return result;
}

// Declared noexcept: callers in message handlers and COM methods depend on no exception leaving
// here.
void Swallow(LPCWSTR method, const std::function<void()>& step) noexcept { AxSwallow(kClass, method, step); }

constexpr LPCWSTR kAdviseFailure = u"Failed to advise business logic's IQuamberGateEvents2 event source (hr=0x%08lx)";
constexpr LPCWSTR kUnadviseFailure =
    u"Failed to unadvise business logic's IQuamberGateEvents2 event source (hr=0x%08lx)";

} // namespace

CaxUserInterfaceCore::CaxUserInterfaceCore(const CCmGuid& classId, TQuamberGUI kind) : m_classId(classId), m_kind(kind)
{
}

CaxUserInterfaceCore::~CaxUserInterfaceCore()
{
    m_dragTargets.RemoveAll();
    m_layoutRoot = nullptr;
    m_parameters.RemoveAll();
    m_container = nullptr;
    m_gate = nullptr;
    m_businessLogic = nullptr;
}

// ---- life cycle ----

void CaxUserInterfaceCore::Initialize(const CCmGuid& invokeId, IUnknown* businessLogic)
{
    constexpr LPCWSTR kMethod = u"Initialize";
    // Stored before DoAccessBusinessLogic, which reads m_businessLogic and may be overridden.
    m_invokeId = invokeId;
    m_businessLogic = businessLogic;
    DoAccessBusinessLogic();
    // DoAccessBusinessLogic is virtual, so an override may leave m_gate unset; nothing further can
    // work without it.
    if (!m_gate)
        throw CCmCodeException(E_POINTER);

    HRESULT hr = m_gate->RegisterGUI(static_cast<IQuamberUserInterface*>(this));
    if (FAILED(hr)) {
        Trace(CM_TRACE_ERROR, kMethod, u"Failed to register GUI at business logic (hr=0x%08lx)", Code(hr));
        FQueryErrorInfo(m_gate, IQuamberGate3::Iid, hr);
    }
    // Tells Cleanup that UnregisterGUI has to be called.
    m_registered = true;

    BSTR parameters = nullptr;
    hr = m_gate->FetchGUIParameters(m_kind, &parameters);
    // The out-parameter is freed whether the call failed or not; on failure the text is emptied so
    // no parameters are added.
    CCmString text = TakeText(parameters);
    if (FAILED(hr)) {
        Trace(CM_TRACE_ERROR, kMethod, u"Failed to fetch GUI parameters (hr=0x%08lx)", Code(hr));
        text = CCmString();
    }
    // Parameters are parsed before DoInitialize so a control can query them there.
    ParseParameters(text);
    DoInitialize();
}

void CaxUserInterfaceCore::DoAccessBusinessLogic()
{
    constexpr LPCWSTR kMethod = u"DoAccessBusinessLogic";
    if (!m_businessLogic)
        throw CCmCodeException(E_POINTER);
    IQuamberGate5* gate = nullptr;
    HRESULT hr = m_businessLogic->QueryInterface(IQuamberGate5::Iid, reinterpret_cast<void**>(&gate));
    if (FAILED(hr) || !gate) {
        hr = FAILED(hr) ? hr : E_NOINTERFACE;
        Trace(CM_TRACE_ERROR, kMethod, u"Failed to get business logic IQuamberGate5 interface (hr=0x%08lx)", Code(hr));
        FQueryErrorInfo(m_businessLogic, IQuamberGate5::Iid, hr);
    }
    m_gate = gate;
    gate->Release();

    // The returned cookie is kept so DoReleaseBusinessLogic can unadvise the same sink.
    m_container = AxOpenContainer(kClass, m_gate);
    m_eventCookie = AxAdviseGate(kClass, m_gate, IQuamberGateEvents2::Iid,
                                 static_cast<IQuamberGateEvents2*>(this), kAdviseFailure);
}

void CaxUserInterfaceCore::DoReleaseBusinessLogic()
{
    // A zero cookie means nothing was advised; resetting it afterwards keeps a repeated call from
    // unadvising twice.
    if (m_eventCookie != 0)
        AxUnadviseGate(kClass, m_gate, IQuamberGateEvents2::Iid, m_eventCookie, kUnadviseFailure);
    m_eventCookie = 0;
    m_container = nullptr;
    m_gate = nullptr;
}

void CaxUserInterfaceCore::Cleanup()
{
    // The control's own cleanup runs first, while the gate and container are still held.
    DoCleanup();
    if (m_registered) {
        if (!m_gate)
            throw CCmCodeException(E_POINTER);
        const HRESULT hr = m_gate->UnregisterGUI(static_cast<IQuamberUserInterface*>(this));
        if (FAILED(hr))
            Trace(CM_TRACE_ERROR, u"Cleanup", u"Failed to unregister GUI at business logic (hr=0x%08lx)", Code(hr));
        // Cleared even when unregistering failed, so a second Cleanup (a failed Init's and then
        // PrepareToRelease's) does not try again.
        m_registered = false;
    }
    DoReleaseBusinessLogic();
    m_invokeId = CCmGuid();
    m_businessLogic = nullptr;
}

// Splits on '\n', drops a trailing '\r', trims only the name and keeps the value as is. Example:
// "Mode = fast\r\nDebug" appends ("Mode", " fast") and ("Debug", ""); an empty line appends an
// entry with an empty name.
void CaxUserInterfaceCore::ParseParameters(const CCmString& text)
{
    CCmString rest = text;
    while (!rest.IsEmpty()) {
        CCmString line;
        ULONG end = 0;
        if (rest.Find(u'\n', end)) {
            line = rest.Left(end);
            // Skips the '\n' itself.
            rest = rest.Mid(end + 1);
            if (!line.IsEmpty() && line.GetAt(line.GetLength() - 1) == u'\r')
                line = line.Left(line.GetLength() - 1);
        } else {
            line = rest;
            rest = CCmString();
        }
        TParameter parameter;
        ULONG equals = 0;
        if (line.Find(u'=', equals)) {
            parameter.name = line.Left(equals);
            parameter.name.TrimLeft();
            parameter.name.TrimRight();
            parameter.value = line.Mid(equals + 1);
        } else {
            parameter.name = line;
        }
        m_parameters.Append(parameter);
    }
}

// ---- frame calls ----

HRESULT CaxUserInterfaceCore::Init(BSTR invokeId, BSTR functionCall, IUnknown* businessLogic, VARIANT_BOOL* result)
{
    constexpr CmMethodTags kTags = Tags(u"Init");
    TraceEnter(kModule, kClass, kTags.method);
    // Only a missing out-pointer is an HRESULT error; every other failure is reported as
    // VARIANT_FALSE with S_OK.
    if (!result) {
        TraceLeave(kModule, kClass, kTags.method, E_POINTER);
        return E_POINTER;
    }
    *result = VARIANT_FALSE;
    try {
        if (!businessLogic)
            throw CCmCodeException(E_POINTER);
        ULONG position = 0;
        // A function call that does not mention this schema is refused with E_INVALIDARG, which
        // ends as VARIANT_FALSE.
        if (!TextOf(functionCall).Find(u"x-schema:DTMFunctionCallSchema.xml", position))
            throw CCmCodeException(E_INVALIDARG);
        CCmGuid id;
        id.Parse(TextOf(invokeId));
        Initialize(id, businessLogic);
        *result = VARIANT_TRUE;
    } catch (...) {
        Trace(CM_TRACE_ERROR, kTags.method, u"Init failed (hr=0x%08lx)", Code(CmCurrentExceptionCode(kTags)));
        // Undoes whatever part of Initialize completed; exceptions from Cleanup are traced and not
        // passed on.
        Swallow(kTags.method, [&] { Cleanup(); });
    }
    TraceLeave(kModule, kClass, kTags.method, S_OK);
    return S_OK;
}

HRESULT CaxUserInterfaceCore::PrepareToRelease(VARIANT_BOOL* result)
{
    constexpr CmMethodTags kTags = Tags(u"PrepareToRelease");
    TraceEnter(kModule, kClass, kTags.method);
    if (!result) {
        TraceLeave(kModule, kClass, kTags.method, E_POINTER);
        return E_POINTER;
    }
    *result = VARIANT_FALSE;
    try {
        // Copied before Cleanup, which clears m_container and m_invokeId, so the container can
        // still be told which invocation closed.
        const CCmRef<CaxContainer> container = m_container;
        const CCmGuid invokeId = m_invokeId;
        Cleanup();
        if (container)
            container->NotifyApplicationClosed(invokeId);
        *result = VARIANT_TRUE;
    } catch (...) {
        Trace(CM_TRACE_ERROR, kTags.method, u"PrepareToRelease failed (hr=0x%08lx)",
              Code(CmCurrentExceptionCode(kTags)));
        // Cleanup tolerates a second run through its registered flag and event cookie.
        Swallow(kTags.method, [&] { Cleanup(); });
    }
    TraceLeave(kModule, kClass, kTags.method, S_OK);
    return S_OK;
}

HRESULT CaxUserInterfaceCore::get_InvokeId(BSTR* invokeId)
{
    return CmComMethod(Tags(u"get_InvokeId"), IQuamberUserInterface::Iid, CmErrorSource::None, [&] {
        if (!invokeId)
            throw CCmCodeException(E_POINTER);
        *invokeId = m_invokeId.ToString().ToBstr().Detach(true);
    });
}

HRESULT CaxUserInterfaceCore::get_Kind(TQuamberGUI* kind)
{
    return CmComMethod(Tags(u"get_Kind"), IQuamberUserInterface::Iid, CmErrorSource::None, [&] {
        if (!kind)
            throw CCmCodeException(E_POINTER);
        *kind = m_kind;
    });
}

// The language number is not passed on to the hook.
HRESULT CaxUserInterfaceCore::LanguageChanged(LONG)
{
    TraceEnter(kModule, kClass, u"LanguageChanged");
    Swallow(u"LanguageChanged", [&] { DoLanguageChanged(); });
    TraceLeave(kModule, kClass, u"LanguageChanged", S_OK);
    return S_OK;
}

HRESULT CaxUserInterfaceCore::EnableStateChanged(TQuamberEnableState)
{
    TraceEnter(kModule, kClass, u"EnableStateChanged");
    Swallow(u"EnableStateChanged", [&] { DoEnableStateChanged(); });
    TraceLeave(kModule, kClass, u"EnableStateChanged", S_OK);
    return S_OK;
}

// ---- services ----

bool CaxUserInterfaceCore::GetParameter(const CCmString& name, CCmString& value) const
{
    // Linear search: with duplicate names the first entry wins.
    for (ULONG i = 0; i < m_parameters.GetCount(); ++i) {
        const TParameter& parameter = m_parameters.GetAt(static_cast<LONG>(i));
        if (parameter.name.CompareNoCase(name.c_str()) == 0) {
            value = parameter.value;
            return true;
        }
    }
    return false;
}

CCmString CaxUserInterfaceCore::ResolveTextKey(const CCmString& key) { return AxResolveTextKey(m_gate, key); }

void CaxUserInterfaceCore::ShowMessage(const CCmString& title, ULONG type, const CCmString& message, ULONG buttons,
                                       ULONG defaultButton, ULONG& resultStatus, ULONG& resultButton)
{
    AxShowMessage(kClass, m_gate, title, type, message, buttons, defaultButton, resultStatus, resultButton);
}

void CaxUserInterfaceCore::ShowMessage(const CCmString& title, ULONG type, const CCmString& message)
{
    ULONG status = 0;
    ULONG button = 0;
    // Uses fixed button and default-button values and discards the outcome.
    ShowMessage(title, type, message, 1, 3, status, button);
}

void CaxUserInterfaceCore::CreateToolTip() { AxCreateToolTip(kClass, GetWindowHandle(), m_toolTip); }

void CaxUserInterfaceCore::AddTool(HWND child) { AxAddTool(kClass, m_toolTip, GetWindowHandle(), child); }

void CaxUserInterfaceCore::CloseWindow()
{
    Swallow(u"CloseWindow", [&] {
        CmTracedCall(Tags(u"CloseWindow"), [&] {
            // The handler receives a counted reference to this control.
            CCmRef<CaxCloseHandler> handler = new CaxCloseHandler();
            handler->Run(CCmRef<CaxUserInterfaceCore>(this));
        });
    });
}

bool CaxUserInterfaceCore::FinishCloseWindow()
{
    return CmTracedCall(Tags(u"FinishCloseWindow"), [&] {
        // Copied into locals before the container is asked.
        const CCmGuid invokeId = m_invokeId;
        const CCmRef<CaxContainer> container = m_container;
        if (!container)
            throw CCmCodeException(E_POINTER);
        const bool accepted = container->RequestCloseActiveXControl(invokeId);
        Trace(CM_TRACE_INFO, u"FinishCloseWindow",
              accepted ? u"Container accepted closing the GUI" : u"Container refused closing the GUI");
        return accepted;
    });
}

void CaxUserInterfaceCore::AddLabelledEdit(CcmnLayoutGrid* grid, ULONG column, ULONG row, LONG labelId, LONG editId)
{
    CmnAddLabelledEdit(GetWindowHandle(), grid, column, row, labelId, editId);
}

// ---- layout and messages ----

void CaxUserInterfaceCore::ApplyLayout(RECT rect)
{
    // Before Relayout has built a tree, layout requests place nothing.
    if (m_layoutRoot)
        m_layoutRoot->Place(rect.left, rect.top, rect.right, rect.bottom);
}

void CaxUserInterfaceCore::Relayout()
{
    // Controls are created first because measuring reads the dialog items' window rectangles.
    CreateControls();
    // Measured before it becomes the root: measuring can make the window
    // system send WM_SIZE, which must not place an unmeasured tree.
    CCmRef<CcmnLayoutNode> root = BuildLayout();
    if (root)
        root->Measure();
    m_layoutRoot = root;
    RECT rect{};
    GetLayoutRect(rect);
    ApplyLayout(rect);
}

void CaxUserInterfaceCore::OnInitDialog()
{
    Swallow(u"OnInitDialog", [&] {
        // Recorded once, when the dialog starts, before the first layout.
        GetClientRect(GetWindowHandle(), &m_designRect);
        Relayout();
    });
}

void CaxUserInterfaceCore::OnSize()
{
    Swallow(u"OnSize", [&] {
        RECT rect{};
        GetLayoutRect(rect);
        ApplyLayout(rect);
    });
}

void CaxUserInterfaceCore::OnDestroy()
{
    Swallow(u"OnDestroy", [&] {
        // Drag targets are dropped and the tooltip destroyed while the window still exists;
        // clearing the handle makes RelayToolTipEvent and OnGetDispInfo see no tooltip.
        UnregisterDragTargets();
        RevokeDragTargets();
        if (m_toolTip)
            DestroyWindow(m_toolTip);
        m_toolTip = nullptr;
    });
}

bool CaxUserInterfaceCore::OnGetDispInfo(NMHDR* header)
{
    return AxAnswerToolTip(
        kClass, m_toolTip, header, [this](HWND window) { return GetControlId(window); },
        [this](LONG id, CCmString& text) { return GetToolTipText(id, text); }, m_toolTipText);
}

void CaxUserInterfaceCore::RelayToolTipEvent(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!m_toolTip)
        return;
    // TTM_RELAYEVENT takes the message as a MSG with this window as its source.
    MSG relayed{};
    relayed.hwnd = GetWindowHandle();
    relayed.message = message;
    relayed.wParam = wParam;
    relayed.lParam = lParam;
    SendMessageW(m_toolTip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&relayed));
}
