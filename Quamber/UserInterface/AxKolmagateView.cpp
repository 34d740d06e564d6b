#include "Quamber/UserInterface/AxKolmagateView.h"

#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"

#include <string_view>

namespace {

// Class tag under which every method of this file is traced.
constexpr const char16_t* kClass = u"PV";
constexpr CmMethodTags Tags(LPCWSTR method) { return CmMethodTags{u"AX", kClass, method}; }

template <class... A>
void Trace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, u"AX", kClass, method, format, args...);
}

// An HRESULT as the unsigned value that the "%08lx" trace formats expect.
ULONG Code(HRESULT hr) { return static_cast<ULONG>(hr); }

// A failed call on `object`: traced, thrown with its error information.
[[noreturn]] void Fail(LPCWSTR method, LPCWSTR format, IUnknown* object, REFIID iid, HRESULT hr)
{
    Trace(CM_TRACE_ERROR, method, format, Code(hr));
    // FQueryErrorInfo throws the failure with the object's error information, which is why Fail is
    // marked noreturn.
    FQueryErrorInfo(object, iid, hr);
}

// Turns a BSTR out-parameter into a string, with null read as empty. It frees the BSTR and nulls
// it, and callers call it before checking hr, so the text is freed on failure too.
CCmString TakeText(BSTR& text)
{
    CCmString result(text ? text : u"");
    SysFreeString(text);
    text = nullptr;
    return result;
}

// Only ASCII digits and letters count: a non-ASCII character anywhere in a host rejects it.
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsHexDigit(char16_t c) { return IsDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
bool IsLetterOrDigit(char16_t c) { return IsDigit(c) || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// One to five decimal digits whose value lies in 1..65535: "80" passes, while "0", "65536" and
// "+80" fail.
bool IsPort(std::u16string_view text)
{
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char16_t c : text) {
        if (!IsDigit(c))
            return false;
        value = value * 10 + static_cast<unsigned>(c - u'0');
    }
    return value >= 1 && value <= 65535;
}

// Labels of letters, digits and hyphens (not at a label's ends), joined by
// dots; an IPv4 literal is one of these.
bool IsHostName(std::u16string_view text)
{
    if (text.empty() || text.size() > 253)
        return false;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t dot = text.find(u'.', start);
        const std::u16string_view label = text.substr(start, dot == std::u16string_view::npos ? text.npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-')
            return false;
        for (char16_t c : label) {
            if (!IsLetterOrDigit(c) && c != u'-')
                return false;
        }
        if (dot == std::u16string_view::npos)
            break;
        start = dot + 1;
    }
    return true;
}

// Only a loose shape check: 2 to 45 characters of hex digits, colons and dots, with at least two
// colons. "::1" passes and "fe80::1%eth0" fails.
bool IsIpv6Literal(std::u16string_view text)
{
    if (text.size() < 2 || text.size() > 45)
        return false;
    size_t colons = 0;
    for (char16_t c : text) {
        if (c == u':')
            ++colons;
        else if (!IsHexDigit(c) && c != u'.')
            return false;
    }
    return colons >= 2;
}

} // namespace

bool AxIsGatewayHost(const CCmString& address)
{
    const std::u16string_view text(address.c_str(), address.GetLength());
    // Bracketed form: "[::1]:8080" checks "::1" as IPv6 and ":8080" as the port, while "[::1]x"
    // fails because after "]" only nothing or ":port" may follow.
    if (!text.empty() && text.front() == u'[') {
        const size_t close = text.find(u']');
        if (close == std::u16string_view::npos || !IsIpv6Literal(text.substr(1, close - 1)))
            return false;
        const std::u16string_view rest = text.substr(close + 1);
        return rest.empty() || (rest.front() == u':' && IsPort(rest.substr(1)));
    }
    // Otherwise the first colon splits host from port: "gw:80" passes, while "a:b:c" fails because
    // "b:c" is no port, and "user@gw" fails on "@".
    const size_t colon = text.find(u':');
    if (colon == std::u16string_view::npos)
        return IsHostName(text);
    return IsHostName(text.substr(0, colon)) && IsPort(text.substr(colon + 1));
}

// ---- hooks ----

void CaxKolmagateView::DoInitialize()
{
    // The address must be known before Navigate builds the URL from it.
    CmTracedCall(Tags(u"DoInitialize"), [&] {
        DetermineKolmagateURL();
        Navigate();
    });
}

void CaxKolmagateView::DoCleanup()
{
    // The sink is disconnected from the browser still hosted in the item, or with null once the
    // browser window is gone, before the sink reference is dropped.
    CmTracedCall(Tags(u"DoCleanup"), [&] {
        if (m_cookie != 0) {
            CaxBrowserEventSink<CaxKolmagateView>::Disconnect(
                m_browserWindow ? plat::ui::HostedBrowser(m_browserWindow) : nullptr, m_cookie);
            m_cookie = 0;
        }
        m_sink = nullptr;
    });
}

void CaxKolmagateView::DoAccessBusinessLogic()
{
    // Takes the gate's channel 0, then its IQuamberChannel3, then the gate's I/O manager. Any
    // failure, including a successful call that returns null (mapped to E_POINTER or
    // E_NOINTERFACE), is traced and thrown.
    CmTracedCall(Tags(u"DoAccessBusinessLogic"), [&] {
        constexpr LPCWSTR kMethod = u"DoAccessBusinessLogic";
        CaxUserInterface::DoAccessBusinessLogic();
        IQuamberGate5* gate = GetGate();
        if (!gate)
            throw CCmCodeException(E_POINTER);

        IQuamberChannel* channel = nullptr;
        HRESULT hr = gate->get_Channel(0, &channel);
        if (FAILED(hr) || !channel)
            Fail(kMethod, u"Failed to get business logic IQuamberChannel interface (hr=0x%08lx)", gate,
                 IQuamberGate::Iid, FAILED(hr) ? hr : E_POINTER);
        // `held` keeps channel 0 for the rest of the step, so that the reference the out-parameter
        // returned can be released here.
        const CCmComPtr<IQuamberChannel> held(channel);
        channel->Release();

        void* channel3 = nullptr;
        hr = channel->QueryInterface(IQuamberChannel3::Iid, &channel3);
        if (FAILED(hr) || !channel3)
            Fail(kMethod, u"Failed to get business logic IQuamberChannel3 interface (hr=0x%08lx)", channel,
                 IQuamberChannel3::Iid, FAILED(hr) ? hr : E_NOINTERFACE);
        m_channel = static_cast<IQuamberChannel3*>(channel3);
        static_cast<IQuamberChannel3*>(channel3)->Release();

        IQuamberIOManager* ioManager = nullptr;
        hr = gate->get_IOManager(&ioManager);
        if (FAILED(hr) || !ioManager)
            Fail(kMethod, u"Failed to get business logic IQuamberIOManager interface (hr=0x%08lx)", gate,
                 IQuamberGate4::Iid, FAILED(hr) ? hr : E_POINTER);
        m_ioManager = ioManager;
        ioManager->Release();
    });
}

void CaxKolmagateView::DoReleaseBusinessLogic()
{
    CmTracedCall(Tags(u"DoReleaseBusinessLogic"), [&] {
        // Both interfaces are dropped before the base releases the gate.
        m_channel = nullptr;
        m_ioManager = nullptr;
        CaxUserInterface::DoReleaseBusinessLogic();
    });
}

void CaxKolmagateView::ApplyLayout(RECT rect)
{
    CmTracedCall(Tags(u"ApplyLayout"), [&] {
        // The browser window fills the whole rectangle given by the layout, e.g. left 10 and right
        // 310 give a width of 300.
        if (m_browserWindow)
            ::SetWindowPos(m_browserWindow, nullptr, rect.left, rect.top, rect.right - rect.left,
                           rect.bottom - rect.top, SWP_NOACTIVATE | SWP_NOZORDER);
    });
}

void CaxKolmagateView::CreateControls()
{
    CmTracedCall(Tags(u"CreateControls"), [&] {
        // The browser item only exists now, so Navigate is tried again here once the window
        // exists.
        m_browserWindow = GetDlgItem(IDC_AXKOLMAGATE_BROWSER);
        Navigate();
    });
}

// ---- the gateway ----

void CaxKolmagateView::DetermineKolmagateURL()
{
    CmTracedCall(Tags(u"DetermineKolmagateURL"), [&] {
        constexpr LPCWSTR kMethod = u"DetermineKolmagateURL";
        // Needs DoAccessBusinessLogic to have run first: without the channel this throws
        // E_POINTER.
        if (!m_channel)
            throw CCmCodeException(E_POINTER);
        IQuamberIOChannel* found = nullptr;
        HRESULT hr = m_channel->get_IOChannel(&found);
        if (FAILED(hr))
            Fail(kMethod, u"Failed to get I/O channel (hr=0x%08lx)", m_channel, IQuamberChannel3::Iid, hr);
        CCmComPtr<IQuamberIOChannel> ioChannel(found);
        if (found)
            found->Release();

        // When the channel has no I/O channel of its own, the board name is used to look one up.
        // If that lookup finds none, the address stays as it was.
        if (!ioChannel) {
            BSTR name = nullptr;
            hr = m_channel->get_BoardName(&name);
            const CCmString boardName = TakeText(name);
            if (FAILED(hr))
                Fail(kMethod, u"Failed to get board name (hr=0x%08lx)", m_channel, IQuamberChannel3::Iid, hr);
            ioChannel = FindIOChannel(boardName);
            if (!ioChannel)
                return;
        }

        ULONG boardType = 0;
        hr = ioChannel->get_BoardTypeId(&boardType);
        if (FAILED(hr))
            Fail(kMethod, u"Failed to get board type id (hr=0x%08lx)", ioChannel, IQuamberIOChannel::Iid, hr);
        // Boards of any other type leave the address unchanged, so the view shows about:blank.
        if (boardType != kBoardTypeKolmagate)
            return;

        BSTR text = nullptr;
        hr = ioChannel->get_KolmagateAddress(&text);
        const CCmString address = TakeText(text);
        if (FAILED(hr))
            Fail(kMethod, u"Failed to get Kolmagate address (hr=0x%08lx)", ioChannel, IQuamberIOChannel::Iid, hr);
        // The name comes from the registry: only a plain host (and port)
        // may follow "http://", or the view would load any page of any host.
        if (!address.IsEmpty() && !AxIsGatewayHost(address)) {
            Trace(CM_TRACE_WARN, kMethod, u"Kolmagate address %s is no host name, showing an empty page", address);
            return;
        }
        // An empty address passes the check above and is stored, which also leads to about:blank.
        m_kolmagateAddress = address;
    });
}

CCmComPtr<IQuamberIOChannel> CaxKolmagateView::FindIOChannel(const CCmString& boardName)
{
    // Walks the I/O manager's channels in index order and returns the first whose board name
    // equals `boardName` ignoring case. A failed count gives null, and channels that cannot be
    // read are skipped.
    return CmTracedCall(Tags(u"FindIOChannel"), [&]() -> CCmComPtr<IQuamberIOChannel> {
        if (!m_ioManager)
            throw CCmCodeException(E_POINTER);
        ULONG count = 0;
        if (FAILED(m_ioManager->get_IOChannelCount(&count)))
            return {};
        for (ULONG index = 0; index < count; ++index) {
            IQuamberIOChannel* channel = nullptr;
            if (FAILED(m_ioManager->get_IOChannel(index, &channel)) || !channel)
                continue;
            CCmComPtr<IQuamberIOChannel> held(channel);
            channel->Release();
            BSTR name = nullptr;
            const HRESULT hr = held->get_BoardName(&name);
            const CCmString channelName = TakeText(name);
            if (SUCCEEDED(hr) && channelName.CompareNoCase(boardName.c_str()) == 0)
                return held;
        }
        return {};
    });
}

void CaxKolmagateView::Navigate()
{
    CmTracedCall(Tags(u"Navigate"), [&] {
        // Silently waits until the window, the gate and the browser item all exist; DoInitialize
        // and CreateControls each try.
        if (!m_hWnd || !GetGate() || !m_browserWindow)
            return;
        plat::ui::Browser* browser = plat::ui::HostedBrowser(m_browserWindow);
        if (!browser)
            browser = plat::ui::CreateBrowser(m_browserWindow, u"about:blank");
        if (!browser)
            return;
        // A new sink is connected before navigating, so the browser's events reach this view. If
        // Connect returns cookie 0, the sink is dropped and nothing is loaded.
        m_sink = new CaxBrowserEventSink<CaxKolmagateView>;
        m_sink->SetOwner(this, nullptr);
        m_cookie = m_sink->Connect(browser);
        if (m_cookie == 0) {
            m_sink = nullptr;
            return;
        }
        const CCmString url =
            m_kolmagateAddress.IsEmpty() ? CCmString(u"about:blank") : CCmString(u"http://") + m_kolmagateAddress;
        // A navigation the browser refuses disconnects the sink again and resets the cookie, so
        // DoCleanup has nothing left to disconnect.
        if (!browser->Navigate(url.c_str())) {
            CaxBrowserEventSink<CaxKolmagateView>::Disconnect(browser, m_cookie);
            m_cookie = 0;
            m_sink = nullptr;
        }
    });
}
