// The gateway view as a frame hosts it on a DTM object whose channel uses
// board 0 of the real I/O manager: the board's gateway name comes from the
// registry as the applet wrote it, and the page from the simulated gateway,
// reached over the machine's network at that name.
#include "Quamber/Communication/Channel.h"
#include "Quamber/Communication/tests/RealBusFixture.h"
#include "Quamber/UserInterface/AxCloseHandler.h"
#include "Quamber/UserInterface/AxKolmagateView.h"
#include "Quamber/UserInterface/AxResources.h"
#include "Quamber/UserInterface/tests/ControlSite.h"

#include "Platform/Ui/Browser.h"
#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/testing/UiDriver.h"

#include <gtest/gtest.h>

namespace {

using namespace io::testing;
using coretest::Text;

constexpr int kGatewayViewFunction = 11;
const std::u16string kInvokeId = u"{6D2C8F31-9B4E-4A72-8C3F-8E51B2D4F6A0}";

class KolmagateViewOnTheBoard : public RealBusTest {
protected:
    explicit KolmagateViewOnTheBoard(BoardKind board = BoardKind::Gateway) : RealBusTest(board) {}

    void SetUp() override
    {
        plat::ui::testing::UseOffscreenPlatform();
        RealBusTest::SetUp();
        if (HasFatalFailure())
            return;
        AxRegisterResources(CMain::GetModuleFileName());
        frameWindow_ = CreateWindowExW(0, u"Static", u"Frame", WS_POPUP | WS_VISIBLE, 0, 0, 900, 700, nullptr,
                                       nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        plat::ui::PumpEventsUntil([] { return CaxCloseHandler::PendingCount() == 0; }, 10000);
        if (view_) {
            // As a frame lets a control go: the DTM object and the control
            // hold each other until the control is cleaned up.
            if (view_->GetGate()) {
                VARIANT_BOOL released = VARIANT_FALSE;
                view_->PrepareToRelease(&released);
            }
            view_->DestroyControlWindow();
            view_->Release();
        }
        if (frameWindow_)
            DestroyWindow(frameWindow_);
        RealBusTest::TearDown();
    }

    // The view hosted in the frame window and initialised with the DTM object.
    HWND Open(coretest::Dtm& d)
    {
        EXPECT_EQ(CComObject<CaxKolmagateView>::CreateInstance(&view_), S_OK);
        if (!view_)
            return nullptr;
        view_->AddRef();
        HWND window = nullptr;
        EXPECT_EQ(axtest::SiteAtItsExtent(*view_, frameWindow_, &window), S_OK);
        VARIANT_BOOL initialised = VARIANT_FALSE;
        EXPECT_EQ(view_->Init(Text(kInvokeId), Text(coretest::FunctionCall(kGatewayViewFunction)), d.unknown.Get(),
                              &initialised),
                  S_OK);
        EXPECT_EQ(initialised, VARIANT_TRUE);
        return window;
    }
    plat::ui::Browser* Browser() { return plat::ui::HostedBrowser(view_->GetBrowserWindow()); }
    bool Loaded()
    {
        return plat::ui::PumpEventsUntil([&] { return Browser() && !Browser()->Busy(); }, 10000);
    }

    HWND frameWindow_ = nullptr;
    CComObject<CaxKolmagateView>* view_ = nullptr;
};

TEST_F(KolmagateViewOnTheBoard, OnlineOverTheGatewayShowsTheGatewaysPageAtItsConfiguredName)
{
    coretest::Dtm& d = Online();
    ASSERT_FALSE(HasFailure());
    const HWND window = Open(d);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(std::u16string(view_->GetKolmagateAddress().c_str()), u"127.0.0.1");
    ASSERT_NE(Browser(), nullptr);
    EXPECT_EQ(Browser()->LocationUrl(), u"http://127.0.0.1");
    ASSERT_TRUE(Loaded());
    EXPECT_NE(Browser()->Html().find(u"PROFIBUS Ethernet gateway"), std::u16string::npos);
    bool pageRequested = false;
    for (const std::string& request : Gateway().ConfigRequests())
        pageRequested |= request.rfind("GET / HTTP/1.1\r\n", 0) == 0 && request.find("\r\nHost: 127.0.0.1\r\n") != request.npos;
    EXPECT_TRUE(pageRequested);
    plat::ui::testing::GrabWindowPng(window, plat::ui::testing::ScreenshotDirectory() / "gateway-view-board.png");
    EXPECT_EQ(plat::ui::testing::LayoutFaults(window), std::vector<std::string>{});
}

// Before the channel runs it has no I/O channel of its own: the view finds
// the board by the data set's board name among the I/O manager's channels.
TEST_F(KolmagateViewOnTheBoard, ConfiguredFindsTheGatewayByTheBoardName)
{
    coretest::Dtm& d = Configured();
    ASSERT_EQ(d.gate->GetChannel()->put_BoardName(Text(kBoardName)), S_OK);
    ASSERT_NE(Open(d), nullptr);
    ASSERT_NE(Browser(), nullptr);
    EXPECT_EQ(Browser()->LocationUrl(), u"http://127.0.0.1");
    ASSERT_TRUE(Loaded());
    EXPECT_NE(Browser()->Html().find(u"PROFIBUS Ethernet gateway"), std::u16string::npos);
}

class KolmagateViewOnAPciBoard : public KolmagateViewOnTheBoard {
protected:
    KolmagateViewOnAPciBoard() : KolmagateViewOnTheBoard(BoardKind::Pci) {}
};

TEST_F(KolmagateViewOnAPciBoard, ShowsAnEmptyPage)
{
    coretest::Dtm& d = Online();
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(Open(d), nullptr);
    EXPECT_TRUE(view_->GetKolmagateAddress().IsEmpty());
    ASSERT_NE(Browser(), nullptr);
    EXPECT_EQ(Browser()->LocationUrl(), u"about:blank");
    ASSERT_TRUE(Loaded());
}

} // namespace
