// The control core end to end on the test frame: a control hosted in a
// frame window, its fake gate as business logic, the scripted frame as the
// container.
#include "Quamber/UserInterface/tests/TestControl.h"

#include "Platform/Testing/TestNames.h"
#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/testing/UiDriver.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/UserInterface/AxCloseHandler.h"

#include <gtest/gtest.h>

namespace axtest {
namespace {

using fdtframe::Behaviour;
using fdtframe::FrameInterface;

// Copies a CCmString into a std::u16string so EXPECT_EQ can compare and print it.
std::u16string Std(const CCmString& text) { return text.c_str(); }

class UserInterfaceCore : public ControlFixture {};

TEST_F(UserInterfaceCore, InitRegistersAtTheGateAndTakesItsParameters)
{
    // Parameter lines may end with CR LF or LF alone.
    gate_->parameters[QuamberGUIAboutBox] = u"old=5\r\nnew=7\nfocus=set";
    CreateControl();
    ShowControl();
    EXPECT_EQ(Init(), VARIANT_TRUE);
    ASSERT_EQ(gate_->Registered().size(), 1u);
    // The gate holds the control through its IQuamberUserInterface pointer.
    EXPECT_EQ(gate_->Registered()[0], static_cast<IQuamberUserInterface*>(control_));
    EXPECT_EQ(control_->initialized, 1);
    EXPECT_EQ(gate_->EventSinks(), 1u);

    CCmString value;
    // Lookup ignores case: NEW finds new.
    EXPECT_TRUE(control_->GetParameter(u"NEW", value));
    EXPECT_EQ(Std(value), u"7");
    EXPECT_EQ(control_->GetParameters().GetCount(), 3u);

    BSTR invokeId = nullptr;
    EXPECT_EQ(control_->get_InvokeId(&invokeId), S_OK);
    // The invoke id comes back without its braces.
    EXPECT_EQ(std::u16string(invokeId), kInvokeIdText);
    SysFreeString(invokeId);
    // Seeded with another kind, which proves get_Kind wrote the value.
    TQuamberGUI kind = QuamberGUIBusConfiguration;
    EXPECT_EQ(control_->get_Kind(&kind), S_OK);
    EXPECT_EQ(kind, QuamberGUIAboutBox);
    EXPECT_EQ(control_->get_Kind(nullptr), E_POINTER);
    EXPECT_EQ(control_->get_InvokeId(nullptr), E_POINTER);
}

TEST_F(UserInterfaceCore, InitWithoutAResultPointerFails)
{
    CreateControl();
    CCmBstr id{CCmString(kInvokeId)};
    CCmBstr call{CCmString(kFunctionCall)};
    // A null result pointer is refused before anything registers at the gate.
    EXPECT_EQ(control_->Init(id, call, static_cast<IQuamberGate5*>(gate_), nullptr), E_POINTER);
    EXPECT_TRUE(gate_->Registered().empty());
}

struct RefusedInit {
    const char* name;
    const char16_t* functionCall;
    const char* failingGateMethod;
};
void PrintTo(const RefusedInit& c, std::ostream* os) { *os << c.name; }

class InitRefused : public ControlFixture, public ::testing::WithParamInterface<RefusedInit> {};

// Every failed Init answers S_OK with FALSE and leaves the control cleaned up.
TEST_P(InitRefused, LeavesTheControlUnregistered)
{
    // Only the gate cases script a failure, with E_ACCESSDENIED; the other cases fail on the call
    // text itself.
    const RefusedInit& c = GetParam();
    if (c.failingGateMethod)
        gate_->failures[c.failingGateMethod] = E_ACCESSDENIED;
    CreateControl();
    ShowControl();
    BSTR invokeId = SysAllocString(kInvokeId);
    BSTR call = SysAllocString(c.functionCall);
    // Seeded TRUE, which proves Init wrote FALSE.
    VARIANT_BOOL result = VARIANT_TRUE;
    EXPECT_EQ(control_->Init(invokeId, call, static_cast<IQuamberGate5*>(gate_), &result), S_OK);
    SysFreeString(call);
    SysFreeString(invokeId);
    EXPECT_EQ(result, VARIANT_FALSE);
    EXPECT_TRUE(gate_->Registered().empty());
    EXPECT_FALSE(control_->IsRegistered());
    EXPECT_EQ(control_->GetGate(), nullptr);
    EXPECT_EQ(gate_->EventSinks(), 0u);
    EXPECT_EQ(control_->initialized, 0);
    // Nothing to unregister and no container to tell: still TRUE.
    EXPECT_EQ(PrepareToRelease(), VARIANT_TRUE);
    // Nothing was registered, so the frame gets no OnApplicationClosed.
    EXPECT_EQ(log_.Count("OnApplicationClosed"), 0u);
}

// The cases are a call without the schema namespace, an empty call, and three gate methods that
// each fail in turn.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitRefused,
    ::testing::Values(RefusedInit{"CallWithoutTheSchema", u"<FDT><FDTFunctionCall/></FDT>", nullptr},
                      RefusedInit{"EmptyCall", u"", nullptr},
                      RefusedInit{"GateWithoutSystemTag", kFunctionCall, "GetSystemTag"},
                      RefusedInit{"GateWithoutContainer", kFunctionCall, "GetContainer"},
                      RefusedInit{"GateRefusesRegistration", kFunctionCall, "RegisterGUI"}),
    plat::testing::CaseName());

TEST_F(UserInterfaceCore, InitWithoutBusinessLogicFails)
{
    CreateControl();
    CCmBstr id{CCmString(kInvokeId)};
    CCmBstr call{CCmString(kFunctionCall)};
    VARIANT_BOOL result = VARIANT_TRUE;
    // A null gate still answers S_OK, with FALSE as the result.
    EXPECT_EQ(control_->Init(id, call, nullptr, &result), S_OK);
    EXPECT_EQ(result, VARIANT_FALSE);
}

TEST_F(UserInterfaceCore, FailedParameterFetchStillInitialises)
{
    gate_->parameters[QuamberGUIAboutBox] = u"old=5";
    // The fetch fails, so no parameters are kept, yet DoInitialize still runs once.
    gate_->failures["FetchGUIParameters"] = E_FAIL;
    CreateControl();
    EXPECT_EQ(Init(), VARIANT_TRUE);
    EXPECT_EQ(control_->GetParameters().GetCount(), 0u);
    EXPECT_EQ(control_->initialized, 1);
}

struct ParameterCase {
    const char* name;
    const char16_t* text;
    std::vector<std::pair<std::u16string, std::u16string>> expected;
};
void PrintTo(const ParameterCase& c, std::ostream* os) { *os << c.name; }

class GuiParameters : public ControlFixture, public ::testing::WithParamInterface<ParameterCase> {};

TEST_P(GuiParameters, SplitIntoNamesAndValues)
{
    const ParameterCase& c = GetParam();
    CreateControl();
    // Parsed directly, with no Init or gate involved.
    control_->ParseParameters(c.text);
    const auto& parameters = control_->GetParameters();
    ASSERT_EQ(parameters.GetCount(), c.expected.size());
    for (ULONG i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(Std(parameters.GetAt(static_cast<LONG>(i)).name), c.expected[i].first) << i;
        EXPECT_EQ(Std(parameters.GetAt(static_cast<LONG>(i)).value), c.expected[i].second) << i;
    }
}

// Lines split at CR LF or LF and each line at its first '='; the name before '=' loses its blanks
// but the value keeps them; a line without '=' stays whole as a name with an empty value; a
// leading empty line is an entry, but a trailing line feed adds none.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuiParameters,
    ::testing::Values(
        ParameterCase{"CrLfThenLfThenNothing", u"old=5\r\nnew=7\nfocus=set",
                      {{u"old", u"5"}, {u"new", u"7"}, {u"focus", u"set"}}},
        ParameterCase{"BlanksAroundTheName", u" name = value", {{u"name", u" value"}}},
        ParameterCase{"LineWithoutEquals", u" flag \nx=1=2", {{u" flag ", u""}, {u"x", u"1=2"}}},
        ParameterCase{"EmptyLinesAndRepeats", u"\na=1\na=2\n", {{u"", u""}, {u"a", u"1"}, {u"a", u"2"}}},
        ParameterCase{"Nothing", u"", {}}),
    plat::testing::CaseName());

TEST_F(UserInterfaceCore, FirstParameterOfANameWins)
{
    CreateControl();
    control_->ParseParameters(u"Focus=one\nFOCUS=two");
    CCmString value = u"unchanged";
    // Lookup ignores case and returns the first match, so FOCUS=two is never reached.
    EXPECT_TRUE(control_->GetParameter(u"focus", value));
    EXPECT_EQ(Std(value), u"one");
    value = u"unchanged";
    // A miss returns false and leaves the output as it was.
    EXPECT_FALSE(control_->GetParameter(u"missing", value));
    EXPECT_EQ(Std(value), u"unchanged");
}

TEST_F(UserInterfaceCore, PrepareToReleaseUnregistersAndTellsTheFrame)
{
    CreateControl();
    ShowControl();
    ASSERT_EQ(Init(), VARIANT_TRUE);
    EXPECT_EQ(PrepareToRelease(), VARIANT_TRUE);
    EXPECT_TRUE(gate_->Registered().empty());
    EXPECT_EQ(gate_->EventSinks(), 0u);
    EXPECT_EQ(control_->GetGate(), nullptr);
    // The frame is told once, with the invoke id without braces.
    const auto closed = log_.CallsOf("OnApplicationClosed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].arguments, std::vector<std::u16string>{kInvokeIdText});
    VARIANT_BOOL* none = nullptr;
    // A null result pointer gives E_POINTER.
    EXPECT_EQ(control_->PrepareToRelease(none), E_POINTER);
}

TEST_F(UserInterfaceCore, FailingApplicationClosedDoesNotFailPrepareToRelease)
{
    // The frame's event calls fail, yet the control still unregisters and reports TRUE.
    frame_->Set(FrameInterface::Events, Behaviour::Failing);
    CreateControl();
    ASSERT_EQ(Init(), VARIANT_TRUE);
    EXPECT_EQ(PrepareToRelease(), VARIANT_TRUE);
    EXPECT_EQ(log_.Count("OnApplicationClosed"), 1u);
    EXPECT_TRUE(gate_->Registered().empty());
}

TEST_F(UserInterfaceCore, LanguageChangesReachTheControlEvenWhenItFails)
{
    CreateControl();
    ASSERT_EQ(Init(), VARIANT_TRUE);
    // A change fired by the gate reaches DoLanguageChanged.
    gate_->FireLanguageChanged(1031);
    EXPECT_EQ(control_->languageChanges, 1);
    control_->failLanguageChange = true;
    // A throwing DoLanguageChanged is contained: LanguageChanged still answers S_OK, and so does
    // EnableStateChanged after it.
    EXPECT_EQ(control_->LanguageChanged(1033), S_OK);
    EXPECT_EQ(control_->EnableStateChanged(QuamberGloballyEnabled), S_OK);
    // Two, because the counter is raised before the throw.
    EXPECT_EQ(control_->languageChanges, 2);
}

TEST_F(UserInterfaceCore, TextsAndMessagesGoThroughTheGate)
{
    gate_->texts[u"about_title"] = u"About";
    CreateControl();
    EXPECT_EQ(Std(control_->ResolveTextKey(u"about_title")), u"about_title");   // no gate yet
    ASSERT_EQ(Init(), VARIANT_TRUE);
    EXPECT_EQ(Std(control_->ResolveTextKey(u"about_title")), u"About");
    // An unknown key comes back as the key itself.
    EXPECT_EQ(Std(control_->ResolveTextKey(u"missing_key")), u"missing_key");

    ULONG status = 0;
    ULONG button = 0;
    control_->ShowMessage(u"Title", 2, u"Go on?", 4, 5, status, button);
    EXPECT_EQ(status, 3u);
    EXPECT_EQ(button, 4u);
    control_->ShowMessage(u"Title", 1, u"Done");
    ASSERT_EQ(gate_->messages.size(), 2u);
    EXPECT_EQ(gate_->messages[1].buttons, 1u);
    EXPECT_EQ(gate_->messages[1].defaultButton, 3u);

    gate_->failures["ShowMessage"] = E_FAIL;
    status = 99;
    button = 98;
    // When the gate's ShowMessage fails, status and button keep their earlier values.
    control_->ShowMessage(u"Title", 2, u"Go on?", 4, 5, status, button);
    EXPECT_EQ(status, 99u);
    EXPECT_EQ(button, 98u);
}

TEST_F(UserInterfaceCore, ExtentComesFromTheTemplateInHimetric)
{
    CreateControl();
    SIZE extent{};
    EXPECT_EQ(control_->GetExtent(&extent), S_OK);
    // 200 x 70 dialog units are 300 x 114 pixels at 96 pixels per inch.
    EXPECT_EQ(extent.cx, MulDiv(2540, 300, 96));
    EXPECT_EQ(extent.cy, MulDiv(2540, 114, 96));
}

// ---- layout ----

TEST_F(UserInterfaceCore, LaysOutAtLeastAtTheDesignSizeAndFollowsTheScrollPosition)
{
    CreateControl();
    ShowControl(500, 300);
    ASSERT_EQ(Init(), VARIANT_TRUE);
    // The design rect is the smallest size the layout uses.
    const RECT design = control_->GetDesignRect();
    const RECT wide = ItemRect(kEditId);
    const RECT button = ItemRect(kCloseId);
    // The group fills the client area: 7 margin + 2 border on the right.
    EXPECT_EQ(button.right, 500 - 9);
    EXPECT_EQ(wide.right, 500 - 9);

    // Smaller than the design size: laid out at the design size.
    SetWindowPos(window_, nullptr, 0, 0, 120, 60, SWP_NOZORDER | SWP_NOACTIVATE);
    RECT layout{};
    control_->GetLayoutRect(layout);
    EXPECT_EQ(layout.right - layout.left, design.right - design.left);
    EXPECT_EQ(layout.bottom - layout.top, design.bottom - design.top);
    EXPECT_EQ(ItemRect(kCloseId).right, design.right - 9);

    // Scrolled: the layout moves by minus the scroll position.
    SendMessageW(window_, WM_HSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 40), 0);
    POINT offset{};
    control_->GetScrollOffset(offset);
    // At 120 pixels the window is narrower than the design, so the thumb position moves the view.
    ASSERT_GT(offset.x, 0);
    control_->GetLayoutRect(layout);
    EXPECT_EQ(layout.left, -offset.x);
    // WM_SIZE makes the control lay out again at the scrolled offset before the button is
    // measured.
    SendMessageW(window_, WM_SIZE, 0, 0);
    EXPECT_EQ(ItemRect(kCloseId).right, design.right - 9 - offset.x);
    plat::ui::testing::GrabWindowPng(frameWindow_,
                                     plat::ui::testing::ScreenshotDirectory() / "test-control-scrolled.png");
}

TEST_F(UserInterfaceCore, ToolTipsAskTheControlAndShowABlankForNoText)
{
    CreateControl();
    ShowControl();
    ASSERT_EQ(Init(), VARIANT_TRUE);
    HWND edit = GetDlgItem(window_, kEditId);
    EXPECT_EQ(plat::ui::testing::ToolTipText(edit), std::u16string(u"The station address, 0 to 126"));
    // An empty text is shown as a single blank.
    control_->toolTip = u"";
    EXPECT_EQ(plat::ui::testing::ToolTipText(edit), std::u16string(u" "));
    // Only the edit was given a tool, so the close button has no tooltip.
    EXPECT_EQ(plat::ui::testing::ToolTipText(GetDlgItem(window_, kCloseId)), std::nullopt);
}

TEST_F(UserInterfaceCore, DestroyingTheWindowDropsTooltipAndDropWindows)
{
    CreateControl();
    ShowControl();
    ASSERT_EQ(Init(), VARIANT_TRUE);
    HWND toolTip = control_->GetToolTipWindow();
    ASSERT_TRUE(IsWindow(toolTip));
    EXPECT_EQ(control_->DestroyControlWindow(), S_OK);
    EXPECT_FALSE(IsWindow(toolTip));
    EXPECT_EQ(control_->GetToolTipWindow(), nullptr);
    // A second destroy finds no window left and gives S_FALSE.
    EXPECT_EQ(control_->DestroyControlWindow(), S_FALSE);
}

// ---- close ----

TEST_F(UserInterfaceCore, CloseButtonAsksTheFrameAfterTheHandlerReturned)
{
    CreateControl();
    ShowControl();
    ASSERT_EQ(Init(), VARIANT_TRUE);
    ASSERT_TRUE(plat::ui::testing::Click(window_, kCloseId));
    // The control is disabled at once, while the close waits as a pending handler.
    EXPECT_FALSE(IsWindowEnabled(window_));
    EXPECT_EQ(log_.Count("CloseActiveXControlRequest"), 0u);   // deferred
    EXPECT_EQ(CaxCloseHandler::PendingCount(), 1u);
    // The request goes out only when the handler's posted message is delivered.
    Pump();
    const auto requests = log_.CallsOf("CloseActiveXControlRequest");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].arguments, std::vector<std::u16string>{kInvokeIdText});
    EXPECT_FALSE(IsWindowEnabled(window_));   // the frame closes it
    // A release after the close still tells the frame once.
    EXPECT_EQ(PrepareToRelease(), VARIANT_TRUE);
    EXPECT_EQ(log_.Count("OnApplicationClosed"), 1u);
}

TEST_F(UserInterfaceCore, RefusedCloseEnablesTheControlAgain)
{
    // The frame refuses close requests, so after the pump the control must be enabled again.
    frame_->Set(FrameInterface::ActiveX, Behaviour::Refusing);
    CreateControl();
    ShowControl();
    ASSERT_EQ(Init(), VARIANT_TRUE);
    control_->CloseWindow();
    EXPECT_FALSE(IsWindowEnabled(window_));
    Pump();
    EXPECT_EQ(log_.Count("CloseActiveXControlRequest"), 1u);
    EXPECT_TRUE(IsWindowEnabled(window_));
}

TEST_F(UserInterfaceCore, TwoCloseRequestsMakeTwoHandlersEachClosingOnce)
{
    CreateControl();
    ShowControl();
    ASSERT_EQ(Init(), VARIANT_TRUE);
    control_->CloseWindow();
    control_->CloseWindow();
    // Each CloseWindow makes its own pending handler; the two are not merged.
    EXPECT_EQ(CaxCloseHandler::PendingCount(), 2u);
    Pump();
    EXPECT_EQ(log_.Count("CloseActiveXControlRequest"), 2u);
}

TEST_F(UserInterfaceCore, CloseWithoutAContainerKeepsTheControlOpen)
{
    CreateControl();
    ShowControl();
    control_->CloseWindow();   // before Init: the frame cannot be asked
    Pump();
    // No request reaches the frame, since Init never supplied one.
    EXPECT_EQ(log_.Count("CloseActiveXControlRequest"), 0u);
}

// The window of someone else's class that received the close's message.
HWND g_foreignDelayWindow = nullptr;

// Records the window that received WM_APP and otherwise acts as a default window.
LRESULT ForeignProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_APP)
        g_foreignDelayWindow = window;
    return DefWindowProcW(window, message, wParam, lParam);
}

// Someone else's class under the delay window's class name while it lives,
// whether or not a close earlier in this process registered the handler's
// own class; the handler's own class is registered again afterwards, so the
// closes of later tests work as before.
class ForeignDelayClass {
public:
    ForeignDelayClass()
    {
        // Removes the handler's class if present, so the registration below can take the same name
        // with this procedure.
        UnregisterClassW(kCloseHandlerWindowClass, nullptr);
        g_foreignDelayWindow = nullptr;
        registered = Register(&ForeignProc);
    }
    ~ForeignDelayClass()
    {
        // Puts the handler's own procedure back under the name for later tests.
        UnregisterClassW(kCloseHandlerWindowClass, nullptr);
        Register(&CaxCloseHandler::WindowProc);
    }
    ForeignDelayClass(const ForeignDelayClass&) = delete;
    ForeignDelayClass& operator=(const ForeignDelayClass&) = delete;

    bool registered = false;

private:
    // A class with only a procedure and a name; RegisterClassW returns 0 when the name is already
    // taken.
    static bool Register(WNDPROC proc)
    {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = proc;
        windowClass.lpszClassName = kCloseHandlerWindowClass;
        return RegisterClassW(&windowClass) != 0;
    }
};

TEST_F(UserInterfaceCore, DelayClassRegisteredBySomeoneElseStillGivesAWindow)
{
    ForeignDelayClass foreign;
    // False would mean the name was still registered to some other class.
    ASSERT_TRUE(foreign.registered);
    CreateControl();
    ShowControl();
    ASSERT_EQ(Init(), VARIANT_TRUE);
    control_->CloseWindow();
    EXPECT_EQ(CaxCloseHandler::PendingCount(), 1u);
    EXPECT_FALSE(IsWindowEnabled(window_));
    // The message went to the other class's procedure, which knows nothing of it.
    ASSERT_TRUE(plat::ui::PumpEventsUntil([] { return g_foreignDelayWindow != nullptr; }, 10000));
    EXPECT_EQ(log_.Count("CloseActiveXControlRequest"), 0u);

    // The handler's own procedure finishes the close, so nothing stays pending.
    CaxCloseHandler::WindowProc(g_foreignDelayWindow, WM_APP, 0, 0);
    // Nothing stays pending, and the frame got one request.
    EXPECT_EQ(CaxCloseHandler::PendingCount(), 0u);
    EXPECT_EQ(log_.Count("CloseActiveXControlRequest"), 1u);
}

TEST_F(UserInterfaceCore, DelayMessageForAnUnknownWindowGoesToTheDefaultProcedure)
{
    CreateControl();
    ShowControl();
    ASSERT_EQ(Init(), VARIANT_TRUE);
    control_->CloseWindow();   // registers the class
    HWND stray = CreateWindowExW(0, kCloseHandlerWindowClass, u"stray", WS_DISABLED, -1, -1, 0, 0, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(stray, nullptr);
    // The handler's procedure does not know this window, so WM_APP falls to DefWindowProcW, which
    // returns 0 and leaves the window alive.
    EXPECT_EQ(SendMessageW(stray, WM_APP, 0, 0), 0);
    EXPECT_TRUE(IsWindow(stray));
    DestroyWindow(stray);
    Pump();
    // The real close still completes once, unaffected by the stray window.
    EXPECT_EQ(log_.Count("CloseActiveXControlRequest"), 1u);
}

TEST_F(UserInterfaceCore, ScreenshotOfTheTestControl)
{
    CreateControl();
    ShowControl(360, 140);
    ASSERT_EQ(Init(), VARIANT_TRUE);
    // Captures the whole frame window, so the control is shown at its site size of 360 by 140.
    EXPECT_TRUE(plat::ui::testing::GrabWindowPng(frameWindow_,
                                                 plat::ui::testing::ScreenshotDirectory() / "test-control.png"));
}

} // namespace
} // namespace axtest
