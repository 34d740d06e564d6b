// The frame host's windows for people, offscreen: the DTM's controls made
// through the loaded module, shown in the frame's own window on the demo's
// machine (DTM online on the real driver and simulated bus), driven as a
// person drives them and closed through the frame.
#include "Platform/Testing/TestNames.h"
#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/testing/UiDriver.h"
#include "Quamber/UserInterface/AxLiveListResources.h"
#include "Tools/DemoMachine/DemoMachine.h"
#include "Tools/FrameHost/ControlFrame.h"
#include "Tools/FrameHost/FrameSession.h"
#include "Tools/FrameHost/PersonScript.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using framehost::ControlFrame;

constexpr int kWait = 30000;

class ControlFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat::ui::testing::UseOffscreenPlatform();
        ASSERT_TRUE(machine_.Start()) << machine_.Error();
        session_.emplace([this](const std::string& line) { lines_.push_back(line); });
        session_->LoadModule(QUAMBER_MODULE);
        session_->CreateDtm();
        session_->SetBusParameters({});
        session_->GoOnline();
    }
    void TearDown() override
    {
        frame_.reset();
        ReleaseSession();
        EXPECT_TRUE(machine_.Stop()) << machine_.Error();
    }
    // The frame releases the DTM object and the module (FrameSession::Release
    // asks the module whether it still holds objects).
    void ReleaseSession()
    {
        if (!session_)
            return;
        try {
            session_->Release();
        } catch (const framehost::StepFailure& failure) {
            ADD_FAILURE() << failure.text;
            session_->Abandon();
        }
        session_.reset();
    }

    ControlFrame& Open(const char* name)
    {
        frame_.emplace(*session_, [this](const std::string& line) { lines_.push_back(line); });
        frame_->Open(*framehost::FindControlFunction(name));
        return *frame_;
    }
    size_t Calls(const char* method) const { return session_->Log().Count(method); }
    bool Grab(const ControlFrame& frame, const char* name) const
    {
        return plat::ui::testing::GrabWindowPng(frame.Window(), plat::ui::testing::ScreenshotDirectory() / name);
    }

    demo::DemoMachine machine_;
    std::optional<framehost::FrameSession> session_;
    std::optional<ControlFrame> frame_;
    std::vector<std::string> lines_;
};

TEST_F(ControlFrameTest, AboutBoxClosesItselfThroughTheFrame)
{
    ControlFrame& frame = Open("about");
    ASSERT_TRUE(framehost::WaitForAboutPage(frame.ControlWindow(), kWait));
    EXPECT_TRUE(Grab(frame, "frame-host-about.png"));

    ASSERT_TRUE(framehost::ClickAboutBoxClose(frame.ControlWindow(), kWait));
    EXPECT_EQ(Calls("CloseActiveXControlRequest"), 0u);   // deferred until the click's handler returned
    ASSERT_EQ(frame.WaitForClose(kWait), ControlFrame::Closed::ByControl);
    EXPECT_EQ(Calls("CloseActiveXControlRequest"), 1u);

    const HWND window = frame.Window();
    frame.Close();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(Calls("OnApplicationClosed"), 1u);
}

TEST_F(ControlFrameTest, LiveListScansTheDemoPlantOnlineAndGoesWithItsWindow)
{
    ControlFrame& frame = Open("livelist");
    const std::vector<std::string> rows =
        framehost::ScanWithLiveList(frame.ControlWindow(), 120000).value_or(std::vector<std::string>{});
    ASSERT_EQ(rows.size(), demo::Plant().size());
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].rfind(std::to_string(demo::Plant()[i].address) + " | 0x", 0), 0u) << rows[i];
    EXPECT_TRUE(Grab(frame, "frame-host-live-list.png"));

    // A person closes the window: no request from the control, the frame lets it go.
    PostMessageW(frame.Window(), WM_CLOSE, 0, 0);
    ASSERT_EQ(frame.WaitForClose(kWait), ControlFrame::Closed::ByPerson);
    EXPECT_TRUE(IsWindow(frame.Window()));   // kept until the control is released
    frame.Close();
    EXPECT_EQ(Calls("CloseActiveXControlRequest"), 0u);
    EXPECT_EQ(Calls("OnApplicationClosed"), 1u);
}

// ---- closing a control while it works ----

// The person closes the window while the control's operation runs; the frame
// lets the control go and releases the DTM object and the module at once.
class ClosingMidOperation : public ControlFrameTest {
protected:
    // Closes the window as a person does, lets the control go, and releases
    // the DTM: nothing may wait for the event thread while it waits for the
    // window thread, and the module holds no object afterwards.
    void CloseAndRelease(ControlFrame& frame)
    {
        PostMessageW(frame.Window(), WM_CLOSE, 0, 0);
        ASSERT_EQ(frame.WaitForClose(kWait), ControlFrame::Closed::ByPerson);
        frame.Close();
        frame_.reset();
        ReleaseSession();
    }
    // The rows the live list shows now.
    static size_t Rows(const ControlFrame& frame)
    {
        return plat::ui::testing::ReadListRows(GetDlgItem(frame.ControlWindow(), IDC_LIVELIST_DEVICES)).size();
    }
};

// Closed at several moments of the scan: at once after Start Scan, once the
// first station is listed, once the second is.
class ClosingTheLiveListWhileItScans : public ClosingMidOperation, public ::testing::WithParamInterface<size_t> {};

TEST_P(ClosingTheLiveListWhileItScans, ReleasesTheDtmAtOnce)
{
    ControlFrame& frame = Open("livelist");
    ASSERT_TRUE(framehost::StartOperation("livelist", frame.ControlWindow()));
    const size_t listed = GetParam();
    ASSERT_TRUE(plat::ui::PumpEventsUntil([&] { return Rows(frame) >= listed; }, 120000));
    ASSERT_FALSE(framehost::LiveListExamining(frame.ControlWindow()));
    ASSERT_NO_FATAL_FAILURE(CloseAndRelease(frame));
}

INSTANTIATE_TEST_SUITE_P(StationsListed, ClosingTheLiveListWhileItScans, ::testing::Values(0u, 1u, 2u));

TEST_F(ClosingMidOperation, TheLiveListWhileItExaminesThePaDevice)
{
    ControlFrame& frame = Open("livelist");
    ASSERT_TRUE(framehost::StartOperation("livelist", frame.ControlWindow()));
    ASSERT_TRUE(plat::ui::PumpEventsUntil([&] { return framehost::LiveListExamining(frame.ControlWindow()); },
                                          120000));
    ASSERT_NO_FATAL_FAILURE(CloseAndRelease(frame));
}

TEST_F(ClosingMidOperation, TheLiveListWhileItsDeviceInformationReads)
{
    ControlFrame& frame = Open("livelist");
    const auto rows = framehost::ScanWithLiveList(frame.ControlWindow(), 120000);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), demo::Plant().size());
    // "More Device Information..." for the PA device: its dialog starts
    // reading, and the live list's window goes at once.
    const HWND list = GetDlgItem(frame.ControlWindow(), IDC_LIVELIST_DEVICES);
    int row = -1;
    for (size_t i = 0; i < demo::Plant().size(); ++i)
        if (demo::Plant()[i].pa)
            row = static_cast<int>(i);
    ASSERT_GE(row, 0);
    {
        plat::ui::testing::MenuAnswers menus([](const plat::ui::testing::MenuChoice&) { return ID_LIVELIST_MOREINFO; });
        ASSERT_TRUE(plat::ui::testing::ClickListRow(list, row));
        ASSERT_TRUE(plat::ui::testing::RightClickListRow(list, row));
        ASSERT_EQ(menus.Calls().size(), 1u);
    }
    ASSERT_NO_FATAL_FAILURE(CloseAndRelease(frame));
}

TEST_F(ClosingMidOperation, TheSetAddressControlWhileItSets)
{
    ControlFrame& frame = Open("setaddress");
    ASSERT_TRUE(framehost::StartOperation("setaddress", frame.ControlWindow()));
    ASSERT_NO_FATAL_FAILURE(CloseAndRelease(frame));
}

TEST_F(ClosingMidOperation, TheBusConfigurationWhileItApplies)
{
    ControlFrame& frame = Open("busconfig");
    // The close waits in the queue while Apply runs.
    PostMessageW(frame.Window(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(framehost::StartOperation("busconfig", frame.ControlWindow()));
    ASSERT_NO_FATAL_FAILURE(CloseAndRelease(frame));
}

// The live list's procedure while a test lets the scan end inside the click.
WNDPROC g_liveListProc = nullptr;

// Start Scan's click returns only once the window thread has served the
// scan's answers: the scan has ended inside the click, as it can when it
// ends at once.
LRESULT ScanEndsInsideTheClick(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    const LRESULT result = CallWindowProcW(g_liveListProc, window, message, wParam, lParam);
    if (message == WM_COMMAND && LOWORD(wParam) == IDC_LIVELIST_STARTSCAN && HIWORD(wParam) == BN_CLICKED) {
        const HWND stop = GetDlgItem(window, IDC_LIVELIST_STOPSCAN);
        plat::ui::PumpEventsUntil([stop] { return !IsWindowEnabled(stop); }, kWait);
    }
    return result;
}

// A range of only the master's own address: the channel reports it as not
// found and ends the scan at once; the script sees a scan that ended with no
// station, also when it ended inside the click.
TEST_F(ControlFrameTest, LiveListScanThatEndsInsideTheClickListsNoStation)
{
    auto gate = plat::com::ComPtr<IUnknown>(session_->Dtm()).As<IQuamberGate5>();
    ASSERT_TRUE(gate);
    plat::com::ComPtr<IQuamberChannel> channel;
    ASSERT_EQ(gate->get_Channel(0, channel.ReleaseAndGetAddressOf()), S_OK);
    LONG master = -1;
    ASSERT_EQ(channel->get_MasterAddress(&master), S_OK);
    ControlFrame& frame = Open("livelist");
    const std::string address = std::to_string(master);
    ASSERT_TRUE(plat::ui::testing::Type(frame.ControlWindow(), IDC_LIVELIST_START, address));
    ASSERT_TRUE(plat::ui::testing::Type(frame.ControlWindow(), IDC_LIVELIST_END, address));
    g_liveListProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
        frame.ControlWindow(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ScanEndsInsideTheClick)));
    ASSERT_NE(g_liveListProc, nullptr);

    const std::optional<std::vector<std::string>> rows = framehost::ScanWithLiveList(frame.ControlWindow(), kWait);
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(Calls("UserDialog"), 0u);   // no message: the scan ran
    SetWindowLongPtrW(frame.ControlWindow(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_liveListProc));
}

// Each control at the size the frame gives it: the extent it asks for.
class EveryControlFrameTest : public ControlFrameTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EveryControlFrameTest, FitsTheExtentItAsksFor)
{
    ControlFrame& frame = Open(GetParam());
    if (std::string(GetParam()) == "about") {
        ASSERT_TRUE(framehost::WaitForAboutPage(frame.ControlWindow(), kWait));
    }
    EXPECT_TRUE(Grab(frame, (std::string("frame-host-") + GetParam() + ".png").c_str()));
    EXPECT_EQ(plat::ui::testing::LayoutFaults(frame.ControlWindow()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Controls, EveryControlFrameTest,
                         ::testing::Values("busconfig", "setaddress", "editaddresses", "about", "queryaddress",
                                           "livelist"),
                         plat::testing::CaseName());

TEST_F(ControlFrameTest, AFunctionWithoutAControlIsRefusedBeforeAnythingIsMade)
{
    frame_.emplace(*session_, [this](const std::string& line) { lines_.push_back(line); });
    try {
        frame_->Open({"stopaudittrail", 5});
        FAIL() << "opened a control for a background function";
    } catch (const framehost::StepFailure& failure) {
        EXPECT_NE(failure.text.find("asking the DTM for the control of \"stopaudittrail\""), std::string::npos)
            << failure.text;
    }
    EXPECT_EQ(frame_->Window(), nullptr);
}

} // namespace
