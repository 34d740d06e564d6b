/*
 * Shared helpers of the user-interface controls for their work with the gate and with Win32
 * windows. They resolve text keys and show messages through the gate, open the container, find the
 * gate's channel and advise or unadvise sinks on its connection points. Others create a balloon
 * tooltip, register child windows with it and answer its text requests, and subclass dialog items
 * into an alternate message map. AxSwallow is the common guard: AxHandle, AxOnWindowThread,
 * AxShowMessage and AxAnswerToolTip use it, so exceptions are traced there rather than passed to
 * Windows or COM callers.
 */
#include "Quamber/UserInterface/AxGuiServices.h"

#include "Platform/Com/ConnectionPoints.h"
#include "Platform/Ui/Atl.h"
#include "Platform/Ui/UiThread.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmTrace.h"

namespace {

ULONG Code(HRESULT hr) { return static_cast<ULONG>(hr); }

// Takes ownership of the BSTR: it is freed and the caller's pointer set to null so it cannot be
// freed twice; a null BSTR gives empty text.
CCmString TakeText(BSTR& text)
{
    CCmString result(text ? text : u"");
    SysFreeString(text);
    text = nullptr;
    return result;
}

// Sets hr on every path; on failure the returned pointer is empty, and a lookup that succeeds
// without a point counts as E_NOINTERFACE.
CCmComPtr<IConnectionPoint> FindPoint(IUnknown* gate, REFIID iid, HRESULT& hr)
{
    CCmComPtr<IConnectionPoint> point;
    IConnectionPointContainer* container = nullptr;
    hr = gate ? gate->QueryInterface(IConnectionPointContainer::Iid, reinterpret_cast<void**>(&container))
              : E_POINTER;
    if (FAILED(hr) || !container) {
        hr = FAILED(hr) ? hr : E_NOINTERFACE;
        return point;
    }
    hr = container->FindConnectionPoint(iid, &point);
    container->Release();
    if (SUCCEEDED(hr) && !point)
        hr = E_NOINTERFACE;
    return point;
}

} // namespace

CCmString AxResolveTextKey(IQuamberGate5* gate, const CCmString& key)
{
    if (!gate)
        return key;
    CCmBstr keyText(key);
    BSTR text = nullptr;
    const HRESULT hr = gate->ResolveTextKey(keyText, &text);
    // The returned text is freed even when the call failed; then the key itself is returned, as it
    // is without a gate.
    CCmString resolved = TakeText(text);
    return FAILED(hr) ? key : resolved;
}

void AxShowMessage(LPCWSTR classTag, IQuamberGate5* gate, const CCmString& title, ULONG type,
                   const CCmString& message, ULONG buttons, ULONG defaultButton, ULONG& resultStatus,
                   ULONG& resultButton)
{
    // Errors are traced and swallowed; the result references then keep whatever the caller put in
    // them.
    AxSwallow(classTag, u"ShowMessage", [&] {
        CmTracedCall(CmMethodTags{kAxModule, classTag, u"ShowMessage"}, [&] {
            if (!gate)
                throw CCmCodeException(E_POINTER);
            CCmBstr titleText(title);
            CCmBstr messageText(message);
            ULONG status = 0;
            ULONG button = 0;
            const HRESULT hr = gate->ShowMessage(titleText, type, messageText, buttons, defaultButton, &status, &button);
            if (FAILED(hr))
                throw CCmCodeException(hr);
            resultStatus = status;
            resultButton = button;
        });
    });
}

CCmRef<CaxContainer> AxOpenContainer(LPCWSTR classTag, IQuamberGate5* gate)
{
    constexpr LPCWSTR kMethod = u"DoAccessBusinessLogic";
    if (!gate)
        throw CCmCodeException(E_POINTER);
    BSTR systemTag = nullptr;
    HRESULT hr = gate->GetSystemTag(&systemTag);
    const CCmString tag = TakeText(systemTag);
    if (FAILED(hr)) {
        TraceMessage(CM_TRACE_ERROR, kAxModule, classTag, kMethod,
                     u"Failed to get system tag from business logic (hr=0x%08lx)", Code(hr));
        FQueryErrorInfo(gate, IQuamberGate::Iid, hr);
    }
    IFdtContainer* container = nullptr;
    hr = gate->GetContainer(&container);
    if (FAILED(hr)) {
        TraceMessage(CM_TRACE_ERROR, kAxModule, classTag, kMethod,
                     u"Failed to get container interface from business logic (hr=0x%08lx)", Code(hr));
        FQueryErrorInfo(gate, IQuamberGate::Iid, hr);
    }
    // The local reference from GetContainer is released once the CaxContainer has been built with
    // it; a failed system-tag query still leaves the tag as empty text.
    CCmRef<CaxContainer> result = new CaxContainer(container, tag);
    if (container)
        container->Release();
    return result;
}

// Returns the connection cookie, or 0 when the point cannot be found or Advise fails; failure is a
// format string that receives the HRESULT.
DWORD AxAdvise(LPCWSTR classTag, IUnknown* gate, REFIID iid, IUnknown* sink, LPCWSTR failure)
{
    HRESULT hr = S_OK;
    DWORD cookie = 0;
    CCmComPtr<IConnectionPoint> point = FindPoint(gate, iid, hr);
    if (point)
        hr = point->Advise(sink, &cookie);
    if (FAILED(hr)) {
        TraceMessage(CM_TRACE_ERROR, kAxModule, classTag, u"DoAccessBusinessLogic", failure, Code(hr));
        return 0;
    }
    return cookie;
}

void AxUnadvise(LPCWSTR classTag, IUnknown* gate, REFIID iid, DWORD cookie, LPCWSTR failure)
{
    HRESULT hr = S_OK;
    CCmComPtr<IConnectionPoint> point = FindPoint(gate, iid, hr);
    if (point)
        hr = point->Unadvise(cookie);
    if (FAILED(hr))
        TraceMessage(CM_TRACE_ERROR, kAxModule, classTag, u"DoReleaseBusinessLogic", failure, Code(hr));
}

void AxCreateToolTip(LPCWSTR classTag, HWND owner, HWND& toolTip)
{
    CmTracedCall(CmMethodTags{kAxModule, classTag, u"CreateToolTip"}, [&] {
        HWND created = CreateWindowExW(0, u"tooltips_class32", nullptr,
                                       WS_POPUP | TTS_BALLOON | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                       CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr, nullptr, nullptr);
        if (!created) {
            TraceMessage(CM_TRACE_ERROR, kAxModule, classTag, u"CreateToolTip", u"Failed to create tool tip window");
            // When creation fails, a tooltip left from before is destroyed and the handle reset
            // before throwing.
            if (toolTip) {
                DestroyWindow(toolTip);
                toolTip = nullptr;
            }
            throw CCmCodeException(E_FAIL);
        }
        toolTip = created;
        // A maximum width makes the tooltip multiline, so line breaks in the text are shown; the
        // delays are in milliseconds.
        SendMessageW(toolTip, TTM_SETMAXTIPWIDTH, 0, 32767);
        SendMessageW(toolTip, TTM_SETDELAYTIME, TTDT_AUTOPOP, 10000);
        SendMessageW(toolTip, TTM_SETDELAYTIME, TTDT_INITIAL, 1000);
        SendMessageW(toolTip, TTM_SETDELAYTIME, TTDT_RESHOW, 200);
        SendMessageW(toolTip, TTM_ACTIVATE, TRUE, 0);
    });
}

void AxAddTool(LPCWSTR classTag, HWND toolTip, HWND owner, HWND child)
{
    CmTracedCall(CmMethodTags{kAxModule, classTag, u"AddTool"}, [&] {
        TOOLINFOW info{};
        info.cbSize = sizeof(info);
        // With TTF_IDISHWND the tool is the child window itself, and LPSTR_TEXTCALLBACKW makes the
        // tooltip ask for the text each time; AxAnswerToolTip answers that.
        info.uFlags = TTF_IDISHWND;
        info.hwnd = owner;
        info.uId = reinterpret_cast<UINT_PTR>(child);
        info.lpszText = LPSTR_TEXTCALLBACKW;
        if (!toolTip || !SendMessageW(toolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info))) {
            TraceMessage(CM_TRACE_ERROR, kAxModule, classTag, u"AddTool", u"Failed to add tool");
            throw CCmCodeException(E_FAIL);
        }
    });
}

bool AxAnswerToolTip(LPCWSTR classTag, HWND toolTip, NMHDR* header, const std::function<LONG(HWND)>& controlId,
                     const std::function<bool(LONG, CCmString&)>& toolTipText, CCmString& text)
{
    // False means the notification is not this tooltip's, so the caller can handle it elsewhere.
    if (!header || !toolTip || header->hwndFrom != toolTip)
        return false;
    // Static so the pointer stays valid after return; the text is kept in the caller's string for
    // the same reason.
    static WCHAR blank[] = u" ";
    auto* info = reinterpret_cast<NMTTDISPINFOW*>(header);
    info->hinst = nullptr;
    info->szText[0] = 0;
    info->lpszText = info->szText;
    if (!(info->uFlags & TTF_IDISHWND))
        return true;
    AxSwallow(classTag, u"OnGetDispInfo", [&] {
        const LONG id = controlId(reinterpret_cast<HWND>(info->hdr.idFrom));
        CCmString supplied;
        // A control id of 0 or a refused text leaves the tip with the empty buffer set above.
        if (id != 0 && toolTipText(id, supplied)) {
            text = supplied;
            info->lpszText = text.IsEmpty() ? blank : const_cast<LPWSTR>(text.c_str());
        }
    });
    return true;
}

void AxSwallow(LPCWSTR classTag, LPCWSTR method, const std::function<void()>& step) noexcept
{
    try {
        step();
    } catch (...) {
        const HRESULT hr = CmCurrentExceptionCode(CmMethodTags{kAxModule, classTag, method});
        TraceMessage(CM_TRACE_ERROR, kAxModule, classTag, method, u"Failed (hr=0x%08lx)", Code(hr));
    }
}

void AxOnWindowThread(LPCWSTR classTag, LPCWSTR method, const HWND& window,
                      const std::function<void()>& step) noexcept
{
    AxSwallow(classTag, method, [&] {
        // The window handle is taken by reference, so the step is skipped if the window is gone by
        // the time the GUI thread runs it.
        plat::ui::CallOnGuiThread([&] {
            if (window)
                AxSwallow(classTag, method, step);
        });
    });
}

void AxHandle(LPCWSTR classTag, LPCWSTR method, const std::function<void()>& step) noexcept
{
    // The leave trace always reports S_OK; failures appear only in AxSwallow's trace.
    TraceEnter(kAxModule, classTag, method);
    AxSwallow(classTag, method, step);
    TraceLeave(kAxModule, classTag, method, S_OK);
}

CCmComPtr<IQuamberChannel> AxGetChannel(LPCWSTR classTag, IQuamberGate5* gate)
{
    if (!gate)
        throw CCmCodeException(E_POINTER);
    CCmComPtr<IQuamberChannel> channel;
    const HRESULT hr = gate->get_Channel(0, &channel);
    if (FAILED(hr)) {
        TraceMessage(CM_TRACE_ERROR, kAxModule, classTag, u"DoAccessBusinessLogic",
                     u"Failed to get business logic IQuamberChannel interface (hr=0x%08lx)", Code(hr));
        FQueryErrorInfo(gate, IQuamberGate::Iid, hr);
    }
    // A call that succeeds but gives no channel is still an error.
    if (!channel)
        throw CCmCodeException(E_POINTER);
    return channel;
}

void AxSubclassItems(CMessageMap* owner, DWORD mapId, HWND dialog, std::initializer_list<LONG> ids,
                     std::vector<std::unique_ptr<CContainedWindow>>& items)
{
    for (LONG id : ids) {
        // Each wrapper routes the item's messages to mapId in the owner's message map; the vector
        // owns the wrappers.
        auto item = std::make_unique<CContainedWindow>(owner, mapId);
        item->SubclassWindow(GetDlgItem(dialog, id));
        items.push_back(std::move(item));
    }
}

void AxUnsubclassItems(std::vector<std::unique_ptr<CContainedWindow>>& items)
{
    for (auto& item : items)
        if (item->m_hWnd)
            item->UnsubclassWindow();
    items.clear();
}

void AxClearNoParentNotify(HWND dialog, std::initializer_list<LONG> ids)
{
    for (LONG id : ids) {
        const HWND item = GetDlgItem(dialog, id);
        // Without WS_EX_NOPARENTNOTIFY the items send WM_PARENTNOTIFY to the dialog.
        SetWindowLongPtrW(item, GWL_EXSTYLE, GetWindowLongPtrW(item, GWL_EXSTYLE) & ~LONG_PTR{WS_EX_NOPARENTNOTIFY});
    }
}

CCmString AxWindowText(HWND window)
{
    const int length = GetWindowTextLengthW(window);
    if (length <= 0)
        return CCmString();
    // One extra character holds the terminator; the result uses the count actually copied, clamped
    // to 0.
    std::u16string text(static_cast<size_t>(length) + 1, u'\0');
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    return CCmString(text.c_str(), static_cast<ULONG>(copied < 0 ? 0 : copied));
}
