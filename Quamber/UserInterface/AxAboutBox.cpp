/*
 * Shows the module's about page (resource 109) in a browser window that is a child of the box, and
 * fills it only once the page has loaded. CreateBrowserControl creates the host window, connects a
 * browser event sink and starts navigation. The sink later calls OnDocumentComplete, which writes
 * the product details and the Close caption into the page's elements and attaches the click
 * handler that closes the box. A change of language or of enabled state refills the page, and
 * DoCleanup disconnects the sink and detaches the handler. Every method runs inside CmTracedCall
 * with the tags built by Tags, so errors inside them are traced under this class.
 */
#include "Quamber/UserInterface/AxAboutBox.h"

#include "Platform/Ui/Gdi.h"
#include "Quamber/Core/Runtime.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"

namespace {

constexpr const char16_t* kClass = u"AB";
// Tags for CmTracedCall; the module and class parts are the same ones Trace passes to
// TraceMessage.
constexpr CmMethodTags Tags(LPCWSTR method) { return CmMethodTags{u"AX", kClass, method}; }

template <class... A>
void Trace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, u"AX", kClass, method, format, args...);
}

// Reinterprets the HRESULT bits as unsigned so the %08lx trace format prints codes such as E_FAIL
// as eight hex digits.
ULONG Code(HRESULT hr) { return static_cast<ULONG>(hr); }

// The extent the box asks for, in pixels.
constexpr LONG kExtentWidth = 520;
constexpr LONG kExtentHeight = 321;

} // namespace

// ---- hooks ----

void CaxAboutBox::DoInitialize()
{
    // DoInitialize and CreateControls both call CreateBrowserControl, which returns early once a
    // host window exists, so only one host is made.
    CmTracedCall(Tags(u"DoInitialize"), [&] { CreateBrowserControl(); });
}

void CaxAboutBox::CreateControls()
{
    CmTracedCall(Tags(u"CreateControls"), [&] { CreateBrowserControl(); });
}

void CaxAboutBox::DoCleanup()
{
    // The sink is disconnected first, while the cookie is still valid, and only then are the
    // cookie and the reference cleared.
    CmTracedCall(Tags(u"DoCleanup"), [&] {
        // The browser's connection holds the sink, and the sink this box.
        CaxBrowserEventSink<CaxAboutBox>::Disconnect(HostedBrowserOrNull(), m_browserCookie);
        m_browserCookie = 0;
        m_browserSink = nullptr;
        DetachCloseHandler();
    });
}

void CaxAboutBox::DoLanguageChanged()
{
    // Refilling also updates the Close caption, which comes from the about_close text key.
    CmTracedCall(Tags(u"DoLanguageChanged"), [&] { FillPage(); });
}

void CaxAboutBox::DoEnableStateChanged()
{
    CmTracedCall(Tags(u"DoEnableStateChanged"), [&] { FillPage(); });
}

void CaxAboutBox::ApplyLayout(RECT rect)
{
    CmTracedCall(Tags(u"ApplyLayout"), [&] {
        // Before the host window exists there is nothing to move.
        if (m_hostWindow)
            ::SetWindowPos(m_hostWindow, nullptr, rect.left, rect.top, rect.right - rect.left,
                           rect.bottom - rect.top, SWP_NOACTIVATE | SWP_NOZORDER);
    });
}

void CaxAboutBox::GetInitialExtent(SIZE& extent)
{
    CmTracedCall(Tags(u"GetInitialExtent"), [&] {
        HDC screen = ::GetDC(nullptr);
        const int dpiX = ::GetDeviceCaps(screen, LOGPIXELSX);
        const int dpiY = ::GetDeviceCaps(screen, LOGPIXELSY);
        ::ReleaseDC(nullptr, screen);
        // Pixels become HIMETRIC units (2540 per inch) at the screen's DPI; at 96 DPI, MulDiv
        // gives 2540*520/96 = 13758 and 2540*321/96 = 8493.
        extent.cx = ::MulDiv(2540, kExtentWidth, dpiX);
        extent.cy = ::MulDiv(2540, kExtentHeight, dpiY);
    });
}

// ---- the page ----

void CaxAboutBox::CreateBrowserControl()
{
    CmTracedCall(Tags(u"CreateBrowserControl"), [&] {
        constexpr LPCWSTR kMethod = u"CreateBrowserControl";
        // Returns early when a host already exists, when the box has no window yet or when it has
        // no gate, so the call can be repeated before and after the window is made.
        if (m_hostWindow || !m_hWnd || !GetGate())
            return;
        RECT client{};
        ::GetClientRect(m_hWnd, &client);
        // The host fills the box's client area and carries IDC_AXABOUT_BROWSERHOST as its control
        // id.
        m_hostWindow = ::CreateWindowExW(0, plat::ui::kBrowserHostClass, nullptr, WS_CHILD | WS_VISIBLE, client.left,
                                         client.top, client.right - client.left, client.bottom - client.top, m_hWnd,
                                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_AXABOUT_BROWSERHOST)),
                                         plat::ui::atl::GetResourceInstance(), nullptr);
        if (!m_hostWindow) {
            Trace(CM_TRACE_ERROR, kMethod, u"Failed to create host window");
            throw CCmCodeException(E_FAIL);
        }
        // The sink is told to call OnDocumentComplete on this box when the page has loaded.
        m_browserSink = new CaxBrowserEventSink<CaxAboutBox>;
        m_browserSink->SetOwner(this, &CaxAboutBox::OnDocumentComplete);

        const CCmString address = CCmString(u"res://") + CMain::GetModuleFileName() + u"/109";
        // The sink listens before the load starts: the page completes later,
        // from the event loop.
        plat::ui::Browser* browser = plat::ui::CreateBrowser(m_hostWindow, u"about:blank");
        m_browserCookie = m_browserSink->Connect(browser);
        // Any failure among a null browser, a zero cookie or a refused navigation undoes the
        // connection and clears the cookie and the sink before throwing E_FAIL.
        if (!browser || m_browserCookie == 0 || !browser->Navigate(address.c_str())) {
            Trace(CM_TRACE_ERROR, kMethod, u"Failed to create web browser control (hr=0x%08lx)", Code(E_FAIL));
            CaxBrowserEventSink<CaxAboutBox>::Disconnect(browser, m_browserCookie);
            m_browserCookie = 0;
            m_browserSink = nullptr;
            throw CCmCodeException(E_FAIL);
        }
    });
}

plat::ui::Browser* CaxAboutBox::HostedBrowserOrNull() const
{
    // Null until CreateBrowserControl has made the host window.
    return m_hostWindow ? plat::ui::HostedBrowser(m_hostWindow) : nullptr;
}

// Runs as the sink's callback, so every exception is caught here and turned into the traced
// HRESULT instead of leaving the method.
void CaxAboutBox::OnDocumentComplete()
{
    TraceEnter(u"AX", kClass, u"OnDocumentComplete");
    HRESULT hr = S_OK;
    try {
        FillPage();
        AttachCloseHandler();
    } catch (...) {
        hr = CmCurrentExceptionCode(Tags(u"OnDocumentComplete"));
        // After a failed fill the close handler is detached, and any error from detaching is
        // swallowed so that the original code is the one traced.
        try {
            DetachCloseHandler();
        } catch (...) {
        }
        Trace(CM_TRACE_ERROR, u"OnDocumentComplete", u"Failed to fill the page (hr=0x%08lx)", Code(hr));
    }
    TraceLeave(u"AX", kClass, u"OnDocumentComplete", hr);
}

void CaxAboutBox::FillPage()
{
    CmTracedCall(Tags(u"FillPage"), [&] {
        if (!GetGate())
            throw CCmCodeException(E_POINTER);
        CCmString path;
        // If the module path cannot be found, the picture is skipped but the rest of the page is
        // still filled.
        try {
            path = CMain::GetModuleFileName();
        } catch (...) {
            Trace(CM_TRACE_ERROR, u"FillPage", u"Failed to determine module path (hr=0x%08lx)",
                  Code(CmCurrentExceptionCode(Tags(u"FillPage"))));
            path = CCmString();
        }
        if (!path.IsEmpty())
            SetHTMLElementText(u"idPicture", u"src", CCmString(u"res://") + path + u"/GIF/110");
        // Each of these throws when its element is missing, so one absent id stops the remaining
        // fields from being filled.
        SetHTMLElementText(u"idName", kAboutProductName);
        SetHTMLElementText(u"idVersion", kAboutVersion);
        SetHTMLElementText(u"idCompany", kAboutCompany);
        SetHTMLElementText(u"idSupport", kAboutSupport);
        SetHTMLElementText(u"idUpdates", kAboutWebAddress);
        SetHTMLElementText(u"idClose", u"value", ResolveTextKey(u"about_close"));
    });
}

CaxHtmlElement CaxAboutBox::FindHTMLElement(const CCmString& id)
{
    return CmTracedCall(Tags(u"FindHTMLElement"), [&] {
        plat::ui::Browser* browser = HostedBrowserOrNull();
        // Without a browser the lookup cannot run, and it is thrown as E_POINTER.
        if (!browser) {
            Trace(CM_TRACE_ERROR, u"FindHTMLElement", u"Failed to get IWebBrowser2 interface (hr=0x%08lx)",
                  Code(E_POINTER));
            throw CCmCodeException(E_POINTER);
        }
        // An id that is not on the page gives an empty element rather than an error; callers
        // decide what that means.
        if (!browser->HasElement(id.c_str()))
            return CaxHtmlElement{};
        return CaxHtmlElement{m_hostWindow, id};
    });
}

void CaxAboutBox::SetHTMLElementText(const CCmString& elementId, const CCmString& attribute, const CCmString& value)
{
    CmTracedCall(Tags(u"SetHTMLElementText"), [&] {
        const CaxHtmlElement element = FindHTMLElement(elementId);
        plat::ui::Browser* browser = element.Browser();
        // An element without a browser, such as the empty one returned for a missing id, is traced
        // as not found and thrown as E_FAIL.
        if (!browser) {
            Trace(CM_TRACE_ERROR, u"SetHTMLElementText", u"Element %s not found in HTML document", elementId);
            throw CCmCodeException(E_FAIL);
        }
        // This overload sets a named attribute, such as the picture's src or the Close button's
        // value.
        if (!browser->SetAttribute(elementId.c_str(), attribute.c_str(), value.c_str())) {
            Trace(CM_TRACE_ERROR, u"SetHTMLElementText",
                  u"Failed to set text of attribute %s of element %s (hr=0x%08lx)", attribute, elementId,
                  Code(E_FAIL));
            throw CCmCodeException(E_FAIL);
        }
    });
}

void CaxAboutBox::SetHTMLElementText(const CCmString& elementId, const CCmString& text)
{
    CmTracedCall(Tags(u"SetHTMLElementText"), [&] {
        const CaxHtmlElement element = FindHTMLElement(elementId);
        plat::ui::Browser* browser = element.Browser();
        if (!browser) {
            Trace(CM_TRACE_ERROR, u"SetHTMLElementText", u"Element %s not found in HTML document", elementId);
            throw CCmCodeException(E_FAIL);
        }
        // This overload replaces the element's inner text.
        if (!browser->SetInnerText(elementId.c_str(), text.c_str())) {
            Trace(CM_TRACE_ERROR, u"SetHTMLElementText", u"Failed to set text of element %s (hr=0x%08lx)",
                  elementId, Code(E_FAIL));
            throw CCmCodeException(E_FAIL);
        }
    });
}

void CaxAboutBox::AttachCloseHandler()
{
    CmTracedCall(Tags(u"AttachCloseHandler"), [&] {
        // Returns at once whenever a sink is already held, including one that was never attached
        // because the button was missing.
        if (m_closeSink)
            return;
        m_closeSink = new CaxElementEventSink<CaxAboutBox>;
        const CaxHtmlElement element = FindHTMLElement(u"idClose");
        // A missing Close button is only a warning: the page stays usable without it.
        if (!element.host) {
            Trace(CM_TRACE_WARN, u"AttachCloseHandler", u"Close button not found in HTML document");
            return;
        }
        m_closeSink->Attach(element, this);
        m_closeSink->SetCallback(&CaxAboutBox::OnClickClose);
    });
}

void CaxAboutBox::DetachCloseHandler()
{
    CmTracedCall(Tags(u"DetachCloseHandler"), [&] {
        if (!m_closeSink)
            return;
        // The callback is cleared before the reference is dropped, so the sink no longer calls
        // back into this box.
        m_closeSink->SetCallback(nullptr);
        m_closeSink = nullptr;
    });
}

void CaxAboutBox::OnClickClose()
{
    // A click arrives as an event callback, so a failure to close is caught and traced, and
    // nothing is thrown to the caller.
    TraceEnter(u"AX", kClass, u"OnClickClose");
    HRESULT hr = S_OK;
    try {
        CloseWindow();
    } catch (...) {
        hr = CmCurrentExceptionCode(Tags(u"OnClickClose"));
        Trace(CM_TRACE_ERROR, u"OnClickClose", u"Failed to close the about box (hr=0x%08lx)", Code(hr));
    }
    TraceLeave(u"AX", kClass, u"OnClickClose", hr);
}
