/*
 * Hosts a DTM's ActiveX control in a top-level frame window and drives it from creation to
 * release. Open asks the DTM for the control's class id for one function, makes the control
 * through the session's module, sites it in a window sized to the control's extent, and then calls
 * Init with a fresh invoke id and a function-call document. WaitForClose pumps UI events until the
 * session log holds a CloseActiveXControlRequest carrying that invoke id, or the window gets
 * WM_CLOSE. Close calls PrepareToRelease and then Release. Every failed step throws StepFailure
 * naming the step, and the window reaches its frame through GWLP_USERDATA.
 */
#include "Tools/FrameHost/ControlFrame.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/WideString.h"
#include "Platform/Ui/Atl.h"
#include "Platform/Ui/UiThread.h"
#include "Simulation/FdtFrame/ScriptedFrame.h"

#include <cstdio>

namespace framehost {
namespace {

// Registration and CreateWindowExW both use this name, so it ties the window to FrameWindowProc.
constexpr const char16_t* kFrameWindowClass = u"Quamber Frame Host Window";
// A control that tells no extent of its own gets this size.
constexpr SIZE kFallbackSize{640, 480};

// Eight uppercase hex digits, so E_FAIL prints as "0x80004005"; the result needs 11 of the 16
// bytes.
std::string Hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// The message reads "<step> failed: <cause>".
[[noreturn]] void Fail(const std::string& step, const std::string& cause) { throw StepFailure{step + " failed: " + cause}; }

// The frame's window class, registered once per process.
void RegisterFrameWindowClass(WNDPROC proc)
{
    // The static lambda runs on the first call only and its result is kept for every later call. A
    // class that already exists counts as registered.
    static const bool registered = [proc] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = proc;
        windowClass.lpszClassName = kFrameWindowClass;
        return RegisterClassW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    if (!registered)
        Fail("registering the frame's window class", "error " + std::to_string(GetLastError()));
}

SIZE ControlSize(IAxHostedControl& control)
{
    const SIZE pixels = plat::ui::ControlExtentPixels(control);
    // A zero or negative dimension falls back to 640 x 480 for both, so an extent of 0 x 300 gives
    // 640 x 480.
    return pixels.cx > 0 && pixels.cy > 0 ? pixels : kFallbackSize;
}

} // namespace

const std::vector<ControlFunction>& ControlFunctions()
{
    // Each name maps to an FDT function id, which FunctionCallDocument puts into the call
    // document.
    static const std::vector<ControlFunction> functions{
        {"busconfig", 1}, {"setaddress", 2}, {"editaddresses", 3},
        {"about", 7},     {"queryaddress", 8}, {"livelist", 10},
    };
    return functions;
}

const ControlFunction* FindControlFunction(std::string_view name)
{
    for (const ControlFunction& f : ControlFunctions())
        if (name == f.name)
            return &f;
    return nullptr;
}

std::string ControlFunctionNames()
{
    std::string names;
    for (const ControlFunction& f : ControlFunctions())
        names += (names.empty() ? "" : "|") + std::string(f.name);
    return names;
}

std::u16string FunctionCallDocument(int functionId)
{
    // Id 7 gives a document whose FDTFunctionCall carries func:functionId='7'.
    return u"<FDT xmlns='x-schema:DTMFunctionCallSchema.xml' xmlns:func='x-schema:DTMFunctionsSchema.xml'>"
           u"<FDTFunctionCall func:functionId='" +
           plat::Utf8ToUtf16(std::to_string(functionId)) + u"'/></FDT>";
}

ControlFrame::ControlFrame(FrameSession& session, FrameSession::Output output)
    : m_session(session), m_output(std::move(output))
{
}

ControlFrame::~ControlFrame()
{
    // A control still held is told it is going before Release tears everything down. Its answer is
    // ignored because a destructor cannot throw.
    if (m_control) {
        VARIANT_BOOL ignored = VARIANT_FALSE;
        m_control->PrepareToRelease(&ignored);
    }
    Release();
}

void ControlFrame::Open(const ControlFunction& function)
{
    m_name = function.name;
    MakeControl(function);
    MakeWindow(function);
    m_invokeId = NewInvokeId();
    // Requests logged before this point belong to earlier controls, and CloseRequested starts
    // counting after them.
    m_requestsBefore = m_session.Log().Count("CloseActiveXControlRequest");
    VARIANT_BOOL initialised = VARIANT_FALSE;
    const HRESULT hr = m_control->Init(Bstr(u"{" + m_invokeId + u"}"), Bstr(FunctionCallDocument(function.id)),
                                       m_session.Dtm(), &initialised);
    // Init must both succeed and set its flag to true, or the open fails.
    if (FAILED(hr) || initialised != VARIANT_TRUE)
        Fail("initialising the control", "Init answered " + Hex(hr) + (initialised ? "" : ", false"));
    RECT client{};
    GetClientRect(m_window, &client);
    m_output("control " + m_name + ": shown in a window of " + std::to_string(client.right) + " x " +
             std::to_string(client.bottom) + " pixels and initialised");
}

// The class the DTM names for the function, made by the loaded module.
void ControlFrame::MakeControl(const ControlFunction& function)
{
    const std::string step = "asking the DTM for the control of \"" + m_name + "\"";
    auto information = plat::com::ComPtr<IUnknown>(m_session.Dtm()).As<IDtmActiveXInformation>();
    if (!information)
        Fail(step, "no IDtmActiveXInformation");
    BSTR guid = nullptr;
    const HRESULT hr = information->GetActiveXGuid(Bstr(FunctionCallDocument(function.id)), &guid);
    // The text is copied before SysFreeString frees the BSTR.
    const std::u16string text = fdtframe::Text(guid);
    SysFreeString(guid);
    // FDT passes class ids without braces.
    const std::u16string braced = !text.empty() && text.front() == u'{' ? text : u"{" + text + u"}";
    CLSID clsid{};
    if (FAILED(hr) || FAILED(CLSIDFromString(braced.c_str(), &clsid)))
        Fail(step, "GetActiveXGuid answered " + Hex(hr) + " \"" + plat::Utf16ToUtf8(text) + "\"");
    plat::com::ComPtr<IUnknown> object;
    const HRESULT made = m_session.Module().CreateInstance(clsid, IID_IUnknown,
                                                           reinterpret_cast<void**>(object.ReleaseAndGetAddressOf()));
    if (FAILED(made) || !object)
        Fail("making the control " + plat::Utf16ToUtf8(text), Hex(made));
    m_control = object.As<IDtmActiveXControl>();
    m_hosted = object.As<IAxHostedControl>();
    if (!m_control || !m_hosted)
        Fail("making the control " + plat::Utf16ToUtf8(text), "no IDtmActiveXControl or no in-place activation");
    m_output("control " + m_name + ": " + plat::Utf16ToUtf8(text) + " made through the module's class factory");
}

// The frame's top-level window with the control sited in it.
void ControlFrame::MakeWindow(const ControlFunction& function)
{
    RegisterFrameWindowClass(&ControlFrame::FrameWindowProc);
    // The outer window takes the control's extent, so its client area is smaller by the caption
    // and frame. Open reports that client size.
    const SIZE size = ControlSize(*m_hosted.Get());
    const std::u16string caption = u"Quamber_1 - " + plat::Utf8ToUtf16(function.name);
    m_window = CreateWindowExW(0, kFrameWindowClass, caption.c_str(), WS_CAPTION | WS_SYSMENU | WS_THICKFRAME, 80, 80,
                               size.cx, size.cy, nullptr, nullptr, nullptr, nullptr);
    if (!m_window)
        Fail("making the frame's window", "error " + std::to_string(GetLastError()));
    // Messages sent during CreateWindowExW find no frame yet and go to DefWindowProcW.
    SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    const RECT site{0, 0, size.cx, size.cy};
    const HRESULT hr = m_hosted->CreateControlWindow(m_window, &site, &m_controlWindow);
    if (FAILED(hr) || !m_controlWindow)
        Fail("siting the control", "CreateControlWindow answered " + Hex(hr));
    ShowWindow(m_window, SW_SHOW);
}

ControlFrame::Closed ControlFrame::WaitForClose(int milliseconds)
{
    plat::ui::PumpEventsUntil([this] { return CloseRequested() || m_windowClosed; }, milliseconds);
    // This is checked first, so when both a request and a window close happened, ByControl wins.
    if (CloseRequested()) {
        m_output("frame: the control asked to be closed (CloseActiveXControlRequest), answered yes");
        return Closed::ByControl;
    }
    if (m_windowClosed) {
        m_output("frame: the window was closed");
        return Closed::ByPerson;
    }
    return Closed::No;
}

void ControlFrame::Close()
{
    if (!m_control)
        return;
    // Comparing the count afterwards shows whether PrepareToRelease led to OnApplicationClosed.
    const size_t closedBefore = m_session.Log().Count("OnApplicationClosed");
    VARIANT_BOOL released = VARIANT_FALSE;
    const HRESULT hr = m_control->PrepareToRelease(&released);
    // Release runs even when PrepareToRelease failed, so the window is already gone when the
    // failure is thrown.
    Release();
    if (FAILED(hr) || released != VARIANT_TRUE)
        Fail("releasing the control", "PrepareToRelease answered " + Hex(hr));
    const bool told = m_session.Log().Count("OnApplicationClosed") > closedBefore;
    m_output("control " + m_name + ": released" + (told ? ", the frame told OnApplicationClosed" : ""));
}

// Only this control's requests count: the invoke id the frame gave it.
bool ControlFrame::CloseRequested() const
{
    const auto requests = m_session.Log().CallsOf("CloseActiveXControlRequest");
    for (size_t i = m_requestsBefore; i < requests.size(); ++i)
        if (!requests[i].arguments.empty() && requests[i].arguments[0] == m_invokeId)
            return true;
    return false;
}

void ControlFrame::Release()
{
    // The control's window is destroyed while the control is still held, before the interfaces are
    // dropped.
    if (m_hosted)
        m_hosted->DestroyControlWindow();
    m_hosted.Reset();
    m_control.Reset();
    m_controlWindow = nullptr;
    if (m_window) {
        // Clearing the pointer first keeps messages sent during DestroyWindow from reaching a
        // frame that is tearing down.
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
        m_window = nullptr;
    }
}

// The frame keeps its window until the control is let go; the control's
// window fills it.
LRESULT ControlFrame::FrameWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* frame = reinterpret_cast<ControlFrame*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Returning 0 skips DefWindowProcW, so WM_CLOSE only records the request and the window lives
    // until Release.
    if (frame && message == WM_CLOSE) {
        frame->m_windowClosed = true;
        return 0;
    }
    if (frame && message == WM_SIZE && frame->m_controlWindow) {
        RECT client{};
        GetClientRect(window, &client);
        SetWindowPos(frame->m_controlWindow, nullptr, 0, 0, client.right, client.bottom, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace framehost
