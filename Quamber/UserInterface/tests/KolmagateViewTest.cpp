// The gateway view on the test frame: the address it browses for the
// channel's board, the simulated gateway's page over HTTP, its failures and
// its layout.
#include "Quamber/UserInterface/AxKolmagateView.h"

#include "Platform/Base/WideString.h"
#include "Platform/Testing/TestNames.h"
#include "Platform/Ui/testing/UiDriver.h"
#include "Quamber/UserInterface/tests/BrowserControlFixture.h"
#include "Quamber/UserInterface/tests/ScriptedBoards.h"
#include "Simulation/Gateway/Gateway.h"

#include <gtest/gtest.h>

namespace axtest {
namespace {

// A board type other than kBoardTypeKolmagate; every case that uses it expects the view to stay on
// about:blank, whatever the address.
constexpr ULONG kPciBoard = 0x01;

// Each test gets a scripted channel and a scripted I/O manager installed on the base fixture's
// gate_ before the view is created, so the view finds its boards through gate_.
class KolmagateView : public BrowserControlFixture {
protected:
    void SetUp() override
    {
        BrowserControlFixture::SetUp();
        // The raw pointers keep the reference from `new`; TearDown gives it back.
        channel_ = new ScriptedChannel;
        ioManager_ = new ScriptedIoManager;
        gate_->channel = plat::com::ComPtr<IQuamberChannel>(channel_);
        gate_->ioManager = plat::com::ComPtr<IQuamberIOManager>(ioManager_);
    }
    void TearDown() override
    {
        // The base fixture is torn down first, so whatever it still holds of the channel and the
        // manager is gone before the fixture's own references are released.
        BrowserControlFixture::TearDown();
        channel_->Release();
        ioManager_->Release();
    }
    // A board of the I/O manager; the channel's own when `own`.
    ScriptedIoChannel* AddBoard(const std::u16string& name, ULONG type, const std::u16string& address, bool own)
    {
        // The creation reference is dropped once the I/O manager has the board (and the channel
        // too when `own`), so the returned pointer is used only while those holders keep it, as
        // within one test.
        auto* board = new ScriptedIoChannel(name, type, address);
        ioManager_->Add(board);
        if (own)
            channel_->SetIoChannel(board);
        board->Release();
        return board;
    }
    // Create, show, then Init, with Init expected to succeed; window_ keeps the shown window for
    // screenshots, layout checks and resizing.
    CComObject<CaxKolmagateView>* Open()
    {
        CComObject<CaxKolmagateView>* view = Create<CaxKolmagateView>();
        window_ = Show(view);
        EXPECT_EQ(Init(view), VARIANT_TRUE);
        return view;
    }
    // Gives a readable placeholder instead of dereferencing null when no browser is hosted, so a
    // failing comparison prints something useful.
    std::u16string Location(CaxKolmagateView* view)
    {
        plat::ui::Browser* browser = plat::ui::HostedBrowser(view->GetBrowserWindow());
        return browser ? browser->LocationUrl() : u"<no browser>";
    }

    ScriptedChannel* channel_ = nullptr;
    ScriptedIoManager* ioManager_ = nullptr;
    HWND window_ = nullptr;
};

TEST_F(KolmagateView, ShowsTheSimulatedGatewaysPage)
{
    sim::gateway::Gateway gateway;
    const std::u16string address = u"127.0.0.1:" + plat::Utf8ToUtf16(std::to_string(gateway.ConfigPort()));
    channel_->boardName = u"Gateway1";
    AddBoard(u"Gateway1", kBoardTypeKolmagate, address, true);
    CComObject<CaxKolmagateView>* view = Open();
    EXPECT_EQ(Location(view), u"http://" + address);
    ASSERT_TRUE(PumpUntilLoaded(view->GetBrowserWindow()));
    const std::u16string page = plat::ui::HostedBrowser(view->GetBrowserWindow())->Html();
    EXPECT_NE(page.find(u"PROFIBUS Ethernet gateway"), std::u16string::npos);
    // The view must fetch the page exactly once; rfind at position 0 checks that the request
    // starts with the root GET request line.
    ASSERT_EQ(gateway.ConfigRequests().size(), 1u);
    EXPECT_EQ(gateway.ConfigRequests()[0].rfind("GET / HTTP/1.1\r\n", 0), 0u);
    plat::ui::testing::GrabWindowPng(window_, plat::ui::testing::ScreenshotDirectory() / "gateway-view.png");
    EXPECT_EQ(plat::ui::testing::LayoutFaults(window_), std::vector<std::string>{});
    EXPECT_EQ(PrepareToRelease(view), VARIANT_TRUE);
}

// One case of board lookup: the name the channel asks for, the board the manager offers and the
// URL the view must end on.
struct BoardCase {
    const char* name;
    std::u16string channelBoard;   // the channel's board name
    std::u16string board;          // the I/O manager's board
    ULONG type;
    std::u16string address;
    bool own;                      // the channel's own I/O channel
    // The expected LocationUrl; about:blank wherever the board is missing, is not a gateway or has
    // an address that is not a plain host and port.
    std::u16string url;
};
void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class KolmagateViewBoard : public KolmagateView, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(KolmagateViewBoard, BrowsesTheGatewayOfTheChannelsBoard)
{
    const BoardCase& c = GetParam();
    channel_->boardName = c.channelBoard;
    AddBoard(u"Other", kBoardTypeKolmagate, u"10.9.9.9", false);
    AddBoard(c.board, c.type, c.address, c.own);
    CComObject<CaxKolmagateView>* view = Open();
    EXPECT_EQ(Location(view), c.url);
    EXPECT_EQ(PrepareToRelease(view), VARIANT_TRUE);
}

// FoundByNameInOtherCase shows the lookup by name ignores case when the board is not the channel's
// own; BoardNotFound, NoAddress, path, credentials and the PCI type all fall back to about:blank.
INSTANTIATE_TEST_SUITE_P(
    Boards, KolmagateViewBoard,
    ::testing::Values(
        BoardCase{"GatewayHostName", u"Gw", u"Gw", kBoardTypeKolmagate, u"localhost", true, u"http://localhost"},
        BoardCase{"GatewayWithPort", u"Gw", u"Gw", kBoardTypeKolmagate, u"127.0.0.1:1", true, u"http://127.0.0.1:1"},
        BoardCase{"PciBoard", u"Pci", u"Pci", kPciBoard, u"127.0.0.1", true, u"about:blank"},
        BoardCase{"FoundByNameInOtherCase", u"GATEWAY2", u"Gateway2", kBoardTypeKolmagate, u"127.0.0.1:1", false,
                  u"http://127.0.0.1:1"},
        BoardCase{"BoardNotFound", u"Gone", u"Gateway2", kBoardTypeKolmagate, u"127.0.0.1:1", false, u"about:blank"},
        BoardCase{"NoAddress", u"Gw", u"Gw", kBoardTypeKolmagate, u"", true, u"about:blank"},
        BoardCase{"AddressWithPath", u"Gw", u"Gw", kBoardTypeKolmagate, u"127.0.0.1/admin?x=1", true, u"about:blank"},
        BoardCase{"AddressWithCredentials", u"Gw", u"Gw", kBoardTypeKolmagate, u"user@evil.example", true,
                  u"about:blank"}),
    plat::testing::CaseName());

// An address and whether AxIsGatewayHost must accept it.
struct HostCase {
    const char* name;
    std::u16string address;
    bool host;
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class GatewayHost : public ::testing::TestWithParam<HostCase> {};

// Accepted are names, IPv4, bracketed IPv6 and any of these with a port from 1 to 65535; a path,
// query, user info, scheme, blank, backslash, empty label, hyphen ending a label, unclosed or
// trailed bracket, or a port of 0, 65536 or text is refused.
TEST_P(GatewayHost, AcceptsOnlyAPlainHostAndPort)
{
    EXPECT_EQ(AxIsGatewayHost(GetParam().address.c_str()), GetParam().host);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, GatewayHost,
    ::testing::Values(HostCase{"Name", u"gateway-7.plant.example", true}, HostCase{"Ipv4", u"192.168.1.20", true},
                      HostCase{"NameAndPort", u"gw:8080", true}, HostCase{"Ipv6", u"[fe80::1]", true},
                      HostCase{"Ipv6AndPort", u"[::1]:80", true}, HostCase{"Empty", u"", false},
                      HostCase{"Path", u"gw/index.html", false}, HostCase{"Query", u"gw?a=b", false},
                      HostCase{"Credentials", u"a:b@gw", false}, HostCase{"Scheme", u"file://x", false},
                      HostCase{"PortZero", u"gw:0", false}, HostCase{"PortTooLarge", u"gw:65536", false},
                      HostCase{"PortNotANumber", u"gw:http", false}, HostCase{"EmptyLabel", u"gw..example", false},
                      HostCase{"HyphenAtLabelEnd", u"gw-.example", false}, HostCase{"Blank", u"gw 1", false},
                      HostCase{"Ipv6Unclosed", u"[::1", false}, HostCase{"Ipv6WithText", u"[::1]x", false},
                      HostCase{"Backslash", u"gw\\x", false}),
    plat::testing::CaseName());

// The named call is made to fail with E_ACCESSDENIED, on gate_ when onGate and otherwise on the
// scripted channel.
struct FailureCase {
    const char* name;
    std::string method;
    bool onGate;   // else on the channel's I/O channel
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class KolmagateViewFailure : public KolmagateView, public ::testing::WithParamInterface<FailureCase> {};

// Whichever of the calls fails, Init reports VARIANT_FALSE and leaves nothing registered with the
// gate.
TEST_P(KolmagateViewFailure, FailsTheInitialisation)
{
    channel_->boardName = u"Gw";
    AddBoard(u"Gw", kBoardTypeKolmagate, u"127.0.0.1:1", true);
    if (GetParam().onGate)
        gate_->failures[GetParam().method] = E_ACCESSDENIED;
    else
        channel_->failures.codes[GetParam().method] = E_ACCESSDENIED;
    CComObject<CaxKolmagateView>* view = Create<CaxKolmagateView>();
    Show(view);
    EXPECT_EQ(Init(view), VARIANT_FALSE);
    EXPECT_TRUE(gate_->Registered().empty());
}

INSTANTIATE_TEST_SUITE_P(Calls, KolmagateViewFailure,
                         ::testing::Values(FailureCase{"Channel", "get_Channel", true},
                                           FailureCase{"IoManager", "get_IOManager", true},
                                           FailureCase{"IoChannel", "get_IOChannel", false}),
                         plat::testing::CaseName());

// No board is added, so the failed Init comes from the channel lacking its third interface alone.
TEST_F(KolmagateView, ChannelWithoutItsThirdInterfaceFailsTheInitialisation)
{
    channel_->offerChannel3 = false;
    CComObject<CaxKolmagateView>* view = Create<CaxKolmagateView>();
    EXPECT_EQ(Init(view), VARIANT_FALSE);
}

// A board whose type cannot be read fails Init and leaves the gateway address empty rather than
// half set.
TEST_F(KolmagateView, FailingBoardTypeFailsTheInitialisation)
{
    channel_->boardName = u"Gw";
    AddBoard(u"Gw", kBoardTypeKolmagate, u"127.0.0.1:1", true)->failures.codes["get_BoardTypeId"] = E_FAIL;
    CComObject<CaxKolmagateView>* view = Create<CaxKolmagateView>();
    EXPECT_EQ(Init(view), VARIANT_FALSE);
    EXPECT_TRUE(view->GetKolmagateAddress().IsEmpty());
}

// Init may run before the view has a window; the browse is then done when Show creates it, here to
// about:blank for a PCI board.
TEST_F(KolmagateView, InitBeforeTheWindowBrowsesOnceTheWindowExists)
{
    channel_->boardName = u"Pci";
    AddBoard(u"Pci", kPciBoard, u"", true);
    CComObject<CaxKolmagateView>* view = Create<CaxKolmagateView>();
    ASSERT_EQ(Init(view), VARIANT_TRUE);
    window_ = Show(view);
    EXPECT_EQ(Location(view), u"about:blank");
    ASSERT_TRUE(PumpUntilLoaded(view->GetBrowserWindow()));
}

// The design size is 351 x 231 dialog units in pixels: at 900 x 650 the browser fills the window,
// and at 200 x 100 it keeps the design size instead of shrinking.
TEST_F(KolmagateView, BrowserFillsTheViewButNeverLessThanTheDesignSize)
{
    channel_->boardName = u"Pci";
    AddBoard(u"Pci", kPciBoard, u"", true);
    CComObject<CaxKolmagateView>* view = Open();
    const LONG designWidth = plat::ui::DialogUnits::ToPixelsX(351);
    const LONG designHeight = plat::ui::DialogUnits::ToPixelsY(231);
    RECT browser = WindowRectIn(view->GetBrowserWindow(), window_);
    EXPECT_EQ(browser.right - browser.left, designWidth);
    EXPECT_EQ(browser.bottom - browser.top, designHeight);
    SetWindowPos(window_, nullptr, 0, 0, 900, 650, SWP_NOZORDER | SWP_NOACTIVATE);
    browser = WindowRectIn(view->GetBrowserWindow(), window_);
    EXPECT_EQ(browser.right - browser.left, 900);
    EXPECT_EQ(browser.bottom - browser.top, 650);
    SetWindowPos(window_, nullptr, 0, 0, 200, 100, SWP_NOZORDER | SWP_NOACTIVATE);
    browser = WindowRectIn(view->GetBrowserWindow(), window_);
    EXPECT_EQ(browser.right - browser.left, designWidth);
    EXPECT_EQ(browser.bottom - browser.top, designHeight);
}

} // namespace
} // namespace axtest
