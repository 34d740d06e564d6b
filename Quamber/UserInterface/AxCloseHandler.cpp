/*
 * Implements the deferred close. Run stores the dialog or ActiveX core and disables its window;
 * InternalRun then creates a hidden delay window, records this handler in a map keyed by that
 * window and posts WM_APP to it. When WindowProc gets WM_APP it looks up the handler, calls
 * CloseUI, removes the map entry and destroys the delay window. The map holds a CCmRef to each
 * pending handler, which keeps it reachable after Run returns. Failures of the close steps are
 * traced and swallowed; only failures in Run reach the caller, after the GUI is enabled again.
 */
#include "Quamber/UserInterface/AxCloseHandler.h"

#include "Platform/Base/LastError.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmMap.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/UserInterface/AxDialogCore.h"
#include "Quamber/UserInterface/AxUserInterfaceCore.h"

namespace {

constexpr const char16_t* kModule = u"AX";
constexpr const char16_t* kClass = u"CLH";

constexpr CmMethodTags Tags(LPCWSTR method) { return CmMethodTags{kModule, kClass, method}; }

template <class... A>
void Trace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, kModule, kClass, method, format, args...);
}

ULONG Code(HRESULT hr) { return static_cast<ULONG>(hr); }

// The handlers whose WM_APP is pending, by delay window; used only on GUI
// threads.
CCmMap<HWND, CCmRef<CaxCloseHandler>>& Handlers()
{
    // A function-local static, so the map is built on first use and shared by every handler in the
    // process.
    static CCmMap<HWND, CCmRef<CaxCloseHandler>> handlers;
    return handlers;
}

// Set only after the class exists and never reset. A failed registration leaves it false, so the
// next call tries again.
bool g_classRegistered = false;

// A step of the close whose failure is traced and not passed on.
template <class Body>
void Traced(LPCWSTR method, Body&& body) noexcept
{
    // The empty catch stops anything CmTracedCall lets through; under noexcept, an escaping
    // exception would call std::terminate.
    try {
        CmTracedCall(Tags(method), body);
    } catch (...) {
    }
}

} // namespace

CaxCloseHandler::CaxCloseHandler() = default;

CaxCloseHandler::~CaxCloseHandler()
{
    m_dialog = nullptr;
    m_userInterface = nullptr;
}

// The number of map entries, that is, delay windows whose WM_APP has not yet been handled.
ULONG CaxCloseHandler::PendingCount() { return Handlers().GetCount(); }

void CaxCloseHandler::EnableGui(bool enable)
{
    // The dialog wins when both are set; each Run sets only one of them.
    HWND window = m_dialog ? m_dialog->GetWindowHandle()
                           : (m_userInterface ? m_userInterface->GetWindowHandle() : nullptr);
    if (window)
        EnableWindow(window, enable ? TRUE : FALSE);
}

// The dialog is stored before EnableGui so that EnableGui finds its window. A null dialog throws
// E_POINTER before anything changes. If InternalRun fails, the window is enabled again and the
// reference dropped before the exception is rethrown.
void CaxCloseHandler::Run(const CCmRef<CaxDialogCore>& dialog)
{
    CmTracedCall(Tags(u"Run"), [&] {
        if (!dialog)
            throw CCmCodeException(E_POINTER);
        m_dialog = dialog;
        EnableGui(false);
        try {
            InternalRun();
        } catch (...) {
            EnableGui(true);
            m_dialog = nullptr;
            throw;
        }
    });
}

// Same sequence as the dialog overload, for an ActiveX GUI.
void CaxCloseHandler::Run(const CCmRef<CaxUserInterfaceCore>& userInterface)
{
    CmTracedCall(Tags(u"Run"), [&] {
        if (!userInterface)
            throw CCmCodeException(E_POINTER);
        m_userInterface = userInterface;
        EnableGui(false);
        try {
            InternalRun();
        } catch (...) {
            EnableGui(true);
            m_userInterface = nullptr;
            throw;
        }
    });
}

void CaxCloseHandler::RegisterWindowClass()
{
    constexpr LPCWSTR kMethod = u"RegisterWindowClass";
    if (g_classRegistered) {
        Trace(CM_TRACE_INFO, kMethod, u"Delay window class already registered");
        return;
    }
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &CaxCloseHandler::WindowProc;
    windowClass.hInstance = nullptr;   // the running program's module
    windowClass.lpszClassName = kCloseHandlerWindowClass;
    if (RegisterClassW(&windowClass) != 0) {
        Trace(CM_TRACE_INFO, kMethod, u"Delay window class successfully registered");
    } else if (const DWORD error = GetLastError(); error == ERROR_CLASS_ALREADY_EXISTS) {
        Trace(CM_TRACE_INFO, kMethod, u"Delay window class already registered by someone else");
    } else {
        // Any other error is thrown before the flag is set.
        const HRESULT hr = HRESULT_FROM_WIN32(error);
        Trace(CM_TRACE_ERROR, kMethod, u"Failed to register delay window class (error=0x%08x)", Code(hr));
        throw CCmCodeException(hr);
    }
    g_classRegistered = true;
}

void CaxCloseHandler::InternalRun()
{
    CmTracedCall(Tags(u"InternalRun"), [&] {
        RegisterWindowClass();
        // WS_DISABLED without WS_VISIBLE and a 0×0 size: the window only receives the posted
        // message and is never shown.
        m_delayWindow = CreateWindowExW(0, kCloseHandlerWindowClass, u"delay window", WS_DISABLED, -1, -1, 0, 0,
                                        nullptr, nullptr, nullptr, nullptr);
        if (!m_delayWindow) {
            const DWORD error = GetLastError();
            // CreateWindowExW can fail without setting a last error; HRESULT_FROM_WIN32(0) would
            // be S_OK, so a fixed error code stands in to keep the thrown value a failure.
            const HRESULT hr = HRESULT_FROM_WIN32(error != 0 ? error : ERROR_CLASS_DOES_NOT_EXIST);
            Trace(CM_TRACE_ERROR, u"InternalRun", u"Failed to create delay window (error=0x%08x)", Code(hr));
            throw CCmCodeException(hr);
        }
        // The entry must exist before the post, or WindowProc would find no handler and pass
        // WM_APP to DefWindowProcW.
        Handlers().SetAt(m_delayWindow, CCmRef<CaxCloseHandler>(this));
        // Posted, not sent: CloseUI runs only after the current handler, such as the button's, has
        // returned to the message loop.
        PostMessageW(m_delayWindow, WM_APP, 0, 0);
    });
}

void CaxCloseHandler::CloseUI()
{
    Traced(u"CloseUI", [&] {
        if (m_dialog)
            CloseDialog();
        else if (m_userInterface)
            CloseActiveX();
    });
}

void CaxCloseHandler::CloseDialog()
{
    Traced(u"CloseDialog", [&] {
        if (!m_dialog)
            throw CCmCodeException(E_POINTER);
        m_dialog->FinishCloseWindow();
    });
}

void CaxCloseHandler::CloseActiveX()
{
    Traced(u"CloseActiveX", [&] {
        if (!m_userInterface)
            throw CCmCodeException(E_POINTER);
        // False means the frame refused to close; the GUI is enabled again so the user can go on.
        // On true it stays disabled while it closes.
        if (!m_userInterface->FinishCloseWindow())
            EnableGui(true);
    });
}

LRESULT CaxCloseHandler::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    try {
        // This local reference keeps the handler alive after RemoveKey drops the map's reference,
        // until the handler's member is cleared below.
        CCmRef<CaxCloseHandler> handler;
        // Any other message, and WM_APP for a window without an entry, goes to DefWindowProcW.
        if (message == WM_APP && Handlers().Lookup(window, handler) && handler) {
            Trace(CM_TRACE_INFO, u"WindowProc", u"Issueing close request");
            // CloseUI swallows its own failures, so the entry is removed and the window destroyed
            // even when the close fails.
            handler->CloseUI();
            Handlers().RemoveKey(window);
            handler->m_delayWindow = nullptr;
            DestroyWindow(window);
            return 0;
        }
    } catch (...) {
        // Failures of the lookup or removal are traced with their code, and the message then falls
        // through to DefWindowProcW.
        Trace(CM_TRACE_ERROR, u"WindowProc", u"Exception in delay window proc (error=0x%08x)",
              Code(CmCurrentExceptionCode(Tags(u"WindowProc"))));
    }
    return DefWindowProcW(window, message, wParam, lParam);
}
