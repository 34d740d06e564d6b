/*
 * Implements the shared base of modeless dialogs tied to a gate. Initialize stores the gate and
 * listener, opens the container and advises the gate's events, then runs the DoInitialize hook.
 * Cleanup runs DoCleanup, unadvises the events and drops the gate, so the opener pairs the two
 * calls in that order. Relayout builds a layout tree from the BuildLayout hook, and every size
 * change places that tree on the client rectangle. Closing goes through a close handler.
 * LanguageChanged, CloseWindow and the layout, size and destroy handlers trace and swallow their
 * errors.
 */
#include "Quamber/UserInterface/AxDialogCore.h"

#include "Quamber/Framework/CmTrace.h"
#include "Quamber/UserInterface/AxCloseHandler.h"
#include "Quamber/UserInterface/AxGuiServices.h"

namespace {

constexpr const char16_t* kClass = u"DC";

constexpr CmMethodTags Tags(LPCWSTR method) { return CmMethodTags{kAxModule, kClass, method}; }

void Swallow(LPCWSTR method, const std::function<void()>& step) noexcept { AxSwallow(kClass, method, step); }

constexpr LPCWSTR kAdviseFailure = u"Failed to advise business logic's IQuamberGateEvents event source (hr=0x%08lx)";
constexpr LPCWSTR kUnadviseFailure =
    u"Failed to unadvise business logic's IQuamberGateEvents event source (hr=0x%08lx)";

} // namespace

CaxDialogCore::CaxDialogCore() = default;

// Only drops references; the gate events are unadvised in Cleanup, not here.
CaxDialogCore::~CaxDialogCore()
{
    m_layoutRoot = nullptr;
    m_container = nullptr;
    m_listener = nullptr;
    m_gate = nullptr;
}

void CaxDialogCore::Initialize(IQuamberGate5* gate, const CCmRef<CaxDialogCoreEvents>& listener)
{
    // The gate and listener are stored first because DoAccessBusinessLogic reads m_gate.
    // DoInitialize runs last, so overriding hooks already find the container and the event
    // connection.
    m_gate = gate;
    m_listener = listener;
    DoAccessBusinessLogic();
    DoInitialize();
}

void CaxDialogCore::DoAccessBusinessLogic()
{
    // A null gate fails with E_POINTER before anything is opened, so neither the container nor the
    // cookie is set.
    if (!m_gate)
        throw CCmCodeException(E_POINTER);
    m_container = AxOpenContainer(kClass, m_gate);
    // Advises this object as the gate's IQuamberGateEvents sink. The cookie stays nonzero while
    // connected, and IsConnectedToGateEvents and DoReleaseBusinessLogic test it.
    m_eventCookie = AxAdviseGate(kClass, m_gate, IQuamberGateEvents::Iid, static_cast<IQuamberGateEvents*>(this),
                                 kAdviseFailure);
}

void CaxDialogCore::DoReleaseBusinessLogic()
{
    // Unadvises only when a connection was made. The cookie is reset either way, so a second call
    // only clears the container.
    if (m_eventCookie != 0)
        AxUnadviseGate(kClass, m_gate, IQuamberGateEvents::Iid, m_eventCookie, kUnadviseFailure);
    m_eventCookie = 0;
    m_container = nullptr;
}

void CaxDialogCore::Cleanup()
{
    // DoCleanup runs while the container and gate are still held. The gate goes last because the
    // unadvise call needs it.
    DoCleanup();
    DoReleaseBusinessLogic();
    m_gate = nullptr;
}

void CaxDialogCore::NotifyDialogClosed()
{
    // The listener is copied into a local reference so it stays alive for the call; with no
    // listener nothing happens.
    if (CCmRef<CaxDialogCoreEvents> listener = m_listener)
        listener->DialogClosed(CCmRef<CaxDialogCore>(this));
}

HRESULT CaxDialogCore::LanguageChanged(LONG)
{
    TraceEnter(kAxModule, kClass, u"LanguageChanged");
    // A failing language hook is traced and swallowed, so the gate always gets S_OK.
    Swallow(u"LanguageChanged", [&] { DoLanguageChanged(); });
    TraceLeave(kAxModule, kClass, u"LanguageChanged", S_OK);
    return S_OK;
}

void CaxDialogCore::CloseWindow()
{
    Swallow(u"CloseWindow", [&] {
        CmTracedCall(Tags(u"CloseWindow"), [&] {
            // Each close request gets its own close handler, given a counted reference to this
            // dialog.
            CCmRef<CaxCloseHandler> handler = new CaxCloseHandler();
            handler->Run(CCmRef<CaxDialogCore>(this));
        });
    });
}

void CaxDialogCore::FinishCloseWindow()
{
    CmTracedCall(Tags(u"FinishCloseWindow"), [&] {
        // Does nothing once the window handle is null.
        if (HWND window = GetWindowHandle())
            DestroyWindow(window);
    });
}

CCmString CaxDialogCore::ResolveTextKey(const CCmString& key) { return AxResolveTextKey(m_gate, key); }

void CaxDialogCore::ShowMessage(const CCmString& title, ULONG type, const CCmString& message, ULONG buttons,
                                ULONG defaultButton, ULONG& resultStatus, ULONG& resultButton)
{
    AxShowMessage(kClass, m_gate, title, type, message, buttons, defaultButton, resultStatus, resultButton);
}

void CaxDialogCore::ShowMessage(const CCmString& title, ULONG type, const CCmString& message)
{
    ULONG status = 0;
    ULONG button = 0;
    // Short form whose result status and button are discarded.
    ShowMessage(title, type, message, 1, 3, status, button);
}

void CaxDialogCore::CreateToolTip() { AxCreateToolTip(kClass, GetWindowHandle(), m_toolTip); }

void CaxDialogCore::AddTool(HWND child) { AxAddTool(kClass, m_toolTip, GetWindowHandle(), child); }

void CaxDialogCore::AddLabelledEdit(CcmnLayoutGrid* grid, ULONG column, ULONG row, LONG labelId, LONG editId)
{
    CmnAddLabelledEdit(GetWindowHandle(), grid, column, row, labelId, editId);
}

void CaxDialogCore::ApplyLayout(RECT rect)
{
    // Until Relayout has stored a root, the rectangle is ignored.
    if (m_layoutRoot)
        m_layoutRoot->Place(rect.left, rect.top, rect.right, rect.bottom);
}

// A dialog has no design size and no scrolling: its layout always gets the
// client rectangle.
void CaxDialogCore::Relayout()
{
    Swallow(u"Relayout", [&] {
        // Controls are created first so BuildLayout can wrap existing child windows. A null root
        // from the default hook leaves no layout, and ApplyLayout then does nothing.
        CreateControls();
        // Measured before it becomes the root (see the control core).
        CCmRef<CcmnLayoutNode> root = BuildLayout();
        if (root)
            root->Measure();
        m_layoutRoot = root;
        RECT rect{};
        GetClientRect(GetWindowHandle(), &rect);
        ApplyLayout(rect);
    });
}

void CaxDialogCore::OnSize()
{
    Swallow(u"OnSize", [&] {
        RECT rect{};
        // Reuses the stored tree; only the rectangle changes.
        GetClientRect(GetWindowHandle(), &rect);
        ApplyLayout(rect);
    });
}

void CaxDialogCore::OnDestroy()
{
    Swallow(u"OnDestroy", [&] {
        // The subclass hook runs before the tooltip window goes. The handle is cleared so
        // GetToolTipWindow returns null afterwards.
        DoDestroyWindow();
        if (m_toolTip)
            DestroyWindow(m_toolTip);
        m_toolTip = nullptr;
    });
}

bool CaxDialogCore::OnGetDispInfo(NMHDR* header)
{
    // Resolves the requesting control through GetControlId and its text through GetToolTipText,
    // with m_toolTipText passed along for the text.
    return AxAnswerToolTip(
        kClass, m_toolTip, header, [this](HWND window) { return GetControlId(window); },
        [this](LONG id, CCmString& text) { return GetToolTipText(id, text); }, m_toolTipText);
}
