// The two small sinks the browser-hosting controls (about box, gateway
// view) connect to their browser: CaxBrowserEventSink turns the browser's
// "document complete" event into a call of an owner's member function,
// CaxElementEventSink turns a click on an element of the page into one.
// Both hold their owner counted; the owner breaks that cycle when it
// releases (about box) or disconnects (gateway view) the sink.
#pragma once

#include "Platform/Ui/Browser.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"

#include <memory>

inline constexpr LONG kDispidDocumentComplete = 259;
inline constexpr LONG kDispidClick = -600;
// The id a page uses when it calls an element's handler itself.
inline constexpr LONG kDispidValue = 0;

// An element of the page shown in a browser host window, by its id. It
// holds the host, not the browser: the browser goes with its window.
struct CaxHtmlElement {
    HWND host = nullptr;
    CCmString id;
    plat::ui::Browser* Browser() const { return host ? plat::ui::HostedBrowser(host) : nullptr; }
};

template <class Owner>
class CaxBrowserEventSink : public CCmObject {
public:
    using Callback = void (Owner::*)();

    void SetOwner(Owner* owner, Callback callback)
    {
        m_owner = owner;
        m_callback = callback;
    }

    // The browser's event dispatch: only document complete reaches the
    // owner. Every call is answered with S_OK.
    HRESULT Invoke(LONG dispatchId)
    {
        if (m_owner && m_callback && dispatchId == kDispidDocumentComplete)
            ((*m_owner).*m_callback)();
        return S_OK;
    }

    // Connects to the browser's events; the cookie (0: not connected).
    int Connect(plat::ui::Browser* browser)
    {
        if (!browser)
            return 0;
        CCmRef<CaxBrowserEventSink> self(this);
        return browser->Advise([self](const std::u16string&) { self->Invoke(kDispidDocumentComplete); });
    }
    static bool Disconnect(plat::ui::Browser* browser, int cookie)
    {
        return browser && cookie != 0 && browser->Unadvise(cookie);
    }

private:
    CCmRef<Owner> m_owner;
    Callback m_callback = nullptr;
};

template <class Owner>
class CaxElementEventSink : public CCmObject {
public:
    using Callback = void (Owner::*)();

    void Attach(const CaxHtmlElement& element, Owner* owner)
    {
        m_element = element;
        m_owner = owner;
    }

    // With a callback: becomes the element's onclick (its previous handler
    // kept). Without one: puts the previous handler back. No element when
    // one is needed: E_POINTER.
    void SetCallback(Callback callback)
    {
        if (callback) {
            plat::ui::Browser* browser = m_element.Browser();
            if (!browser)
                throw CCmCodeException(E_POINTER);
            bool found = false;
            std::shared_ptr<plat::ui::ClickHandler> previous =
                browser->SetOnClick(m_element.id.c_str(), std::make_shared<Handler>(this), &found);
            if (!found)
                throw CCmCodeException(E_FAIL);
            m_previous = std::move(previous);
            m_callback = callback;
        } else if (m_callback) {
            if (plat::ui::Browser* browser = m_element.Browser())
                browser->SetOnClick(m_element.id.c_str(), m_previous);
            m_previous.reset();
            m_callback = nullptr;
        }
    }

    // -600 (click) calls back; the page's own call (any other id) calls
    // back when the current event is a click, in any letter case.
    HRESULT Invoke(LONG dispatchId, const CCmString& eventType)
    {
        if (!m_owner || !m_callback)
            return S_OK;
        if (dispatchId == kDispidClick || eventType.CompareNoCase(u"click") == 0)
            ((*m_owner).*m_callback)();
        return S_OK;
    }

    bool IsAttached() const { return m_callback != nullptr; }

private:
    // The element's onclick while the sink is attached.
    class Handler : public plat::ui::ClickHandler {
    public:
        explicit Handler(CaxElementEventSink* sink) : m_sink(sink) {}
        void OnClick(const std::u16string& eventType) override
        {
            m_sink->Invoke(kDispidValue, CCmString(eventType.c_str()));
        }

    private:
        CCmRef<CaxElementEventSink> m_sink;
    };

    CaxHtmlElement m_element;
    CCmRef<Owner> m_owner;
    Callback m_callback = nullptr;
    std::shared_ptr<plat::ui::ClickHandler> m_previous;
};
