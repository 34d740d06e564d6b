// The light browser: a resource page filled through the document model
// after its load completes, a button whose click runs the handler put on
// it (and the previous one restored), and pages over HTTP.
#include "Platform/Ui/Browser.h"

#include "Platform/Base/NetworkRoutes.h"
#include "Platform/Ui/Resources.h"
#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/testing/UiDriver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace plat::ui;
using namespace plat::ui::testing;

// Resource 109 in every test here that loads it. It has an image whose first source shows no
// picture, as the picture test checks. It also has two spans the completion handler fills and one
// button input whose inline style asks for a width of 72 pixels.
const char kAboutPage[] =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\"></head>"
    "<body oncontextmenu=\"return false\"><table><tr><td><img id=\"idPicture\" src=\"picture_placeholder\"></td>"
    "<td><b><span id=\"idName\">Name</span></b><br><span id=\"idVersion\">Version</span><br>"
    "<input type=\"button\" id=\"idClose\" value=\"Close\" style=\"width:72px\"></td></tr></table></body></html>";

// Builds the UTF-16 text of a number, used for the port part of an address; widening each char of
// std::to_string is enough because its output holds only ASCII digits and a minus sign, e.g. 8080
// gives u"8080".
std::u16string Digits(int value)
{
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

// Click handler that keeps each event type it is called with, in call order, so a test can tell
// which of two handlers a click reached.
class Recorder : public ClickHandler {
public:
    void OnClick(const std::u16string& type) override { events.push_back(type); }
    std::vector<std::u16string> events;
};

class BrowserTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        ResourceTable table;
        table.data.push_back({"HTML", 109, kAboutPage});
        RegisterResourceModule(u"/opt/profibus/quamber.so", table);
        // The parent is of the dialog class and is not a browser host, which the first test relies
        // on when CreateBrowser on it returns null; the host is its child, with control id 1200.
        parent_ = CreateWindowExW(0, u"#32770", u"About", WS_POPUP | WS_CAPTION, 0, 0, 400, 260, nullptr, nullptr,
                                  nullptr, nullptr);
        host_ = CreateWindowExW(0, kBrowserHostClass, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 400, 260, parent_,
                                reinterpret_cast<HMENU>(1200), nullptr, nullptr);
        ShowWindow(parent_, SW_SHOW);
    }
    void TearDown() override
    {
        // Destroying the parent also destroys the host, its child window, so the host needs no
        // call of its own.
        DestroyWindow(parent_);
        UiTest::TearDown();
    }
    HWND parent_ = nullptr;
    HWND host_ = nullptr;
};

TEST_F(BrowserTest, ResourcePageIsFilledAfterItCompletesAndItsButtonClicks)
{
    Browser* browser = CreateBrowser(host_, u"res:///opt/profibus/quamber.so/109");
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(CreateBrowser(parent_, u"about:blank"), nullptr);   // not a host
    std::vector<std::u16string> completed;
    // The cookie lets this handler be removed before the later navigations, which would otherwise
    // append to completed and try to set elements the blank page lacks.
    const int cookie = browser->Advise([&](const std::u16string& address) {
        completed.push_back(address);
        browser->SetInnerText(u"idName", u"Quamber");
        browser->SetAttribute(u"idClose", u"value", u"Schließen");
    });
    EXPECT_TRUE(completed.empty());   // the load completes from the event loop
    // Runs the event loop until the predicate holds or the limit of 2000 passes, and yields
    // whether it held; by then the handler has written the name and button value read below.
    EXPECT_TRUE(PumpEventsUntil([&] { return !completed.empty(); }, 2000));
    EXPECT_EQ(completed, (std::vector<std::u16string>{u"res:///opt/profibus/quamber.so/109"}));
    EXPECT_EQ(browser->GetInnerText(u"idName"), std::optional<std::u16string>(u"Quamber"));
    // Attribute names match in any case: set as "value", read back as "VALUE".
    EXPECT_EQ(browser->GetAttribute(u"idClose", u"VALUE"), std::optional<std::u16string>(u"Schließen"));
    EXPECT_FALSE(browser->HasElement(u"idMissing"));
    EXPECT_FALSE(browser->SetInnerText(u"idMissing", u"x"));

    // The button shows as a push button of the width its style asks for,
    // with its value; a person's click on it runs the element's handler.
    const std::vector<PageButton> buttons = PageButtonsOf(host_);
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_EQ(buttons[0].elementId, u"idClose");
    EXPECT_EQ(buttons[0].text, u"Schließen");
    EXPECT_TRUE(buttons[0].shown);
    EXPECT_EQ(buttons[0].rect.right - buttons[0].rect.left, 72);
    RECT client{};
    GetClientRect(host_, &client);
    EXPECT_GE(buttons[0].rect.left, 0);
    EXPECT_LE(buttons[0].rect.bottom, client.bottom);
    EXPECT_EQ(LayoutFaults(parent_), std::vector<std::string>{});
    // previous goes in first, so installing sink must hand it back; restoring previous later must
    // hand back sink.
    auto previous = std::make_shared<Recorder>();
    auto sink = std::make_shared<Recorder>();
    browser->SetOnClick(u"idClose", previous);
    EXPECT_EQ(browser->SetOnClick(u"idClose", sink), previous);
    EXPECT_TRUE(ClickPageButton(host_, u"idClose"));
    EXPECT_EQ(sink->events, (std::vector<std::u16string>{u"click"}));
    // idName is a span, so the host has no push button for it and the click reports false.
    EXPECT_FALSE(ClickPageButton(host_, u"idName"));   // no button of its own
    EXPECT_EQ(browser->SetOnClick(u"idClose", previous), sink);   // restored
    // Browser::Click reaches the element's handler without a push button; only previous counts it,
    // since sink is no longer installed.
    browser->Click(u"idClose");
    EXPECT_EQ(previous->events.size(), 1u);
    EXPECT_TRUE(GrabWindowPng(parent_, ScreenshotDirectory() / "browser-about.png"));
    EXPECT_TRUE(browser->Unadvise(cookie));

    // about:blank and unknown addresses: an empty page that still completes.
    int blanks = 0;
    // Stays advised to the end: blanks is 1 after about:blank and 2 after the refused file
    // address.
    browser->Advise([&](const std::u16string&) { ++blanks; });
    EXPECT_TRUE(browser->Navigate(u"about:blank"));
    EXPECT_TRUE(PumpEventsUntil([&] { return blanks == 1; }, 2000));
    // Navigate reports false for an address it does not load, yet a completion with an empty page
    // still follows, which the counter reaching 2 shows.
    EXPECT_FALSE(browser->Navigate(u"file:///etc/passwd"));
    EXPECT_TRUE(PumpEventsUntil([&] { return blanks == 2; }, 2000));
    EXPECT_FALSE(browser->HasElement(u"idName"));
    EXPECT_TRUE(PageButtonsOf(host_).empty());
}

// A picture is found by its res:// address also when the module's path is a
// Windows path (backslashes, drive colon), which QUrl cannot hold as is.
TEST_F(BrowserTest, ResourcePictureLoadsUnderAWindowsModulePath)
{
    // A whole GIF image as bytes; it holds zero bytes, so the table entry below builds its string
    // with an explicit length (sizeof less the literal's terminating null) instead of stopping at
    // the first zero.
    const char gif[] = "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff,\x00\x00\x00\x00"
                       "\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;";
    ResourceTable table;
    table.data.push_back({"HTML", 109, kAboutPage});
    table.data.push_back({"GIF", 110, std::string(gif, sizeof gif - 1)});
    RegisterResourceModule(u"C:\\Dtm\\Quamber.dll", table);
    Browser* browser = CreateBrowser(host_, u"res://C:\\Dtm\\Quamber.dll/109");
    ASSERT_NE(browser, nullptr);
    // With no completion handler advised here, Busy turning false marks the end of the load.
    EXPECT_TRUE(PumpEventsUntil([&] { return !browser->Busy(); }, 2000));
    EXPECT_FALSE(browser->ShowsPicture(u"idPicture"));   // still the placeholder
    struct Case {
        const char* name;
        const char16_t* source;
        bool shown;
    };
    // Each case points the image's src at an address: the module path matches in any letter case,
    // while an unknown resource id, an unknown module or an HTML resource gives no picture.
    for (const Case& c : {Case{"module's picture", u"res://C:\\Dtm\\Quamber.dll/GIF/110", true},
                          Case{"path in other case", u"res://c:\\dtm\\quamber.dll/GIF/110", true},
                          Case{"no such picture", u"res://C:\\Dtm\\Quamber.dll/GIF/111", false},
                          Case{"no such module", u"res://C:\\Dtm\\Other.dll/GIF/110", false},
                          Case{"a page, no image", u"res://C:\\Dtm\\Quamber.dll/109", false}}) {
        browser->SetAttribute(u"idPicture", u"src", c.source);
        EXPECT_EQ(browser->ShowsPicture(u"idPicture"), c.shown) << c.name;
    }
    EXPECT_FALSE(browser->ShowsPicture(u"idName"));   // no picture
}

// Buttons of every kind a form has, each a push button that follows its
// place in the text when the page is laid out anew; other inputs are no
// buttons.
TEST_F(BrowserTest, PageButtonsFollowTheirPlaceInTheText)
{
    ResourceTable table;
    // Two button inputs, the second's type in capitals, and a text input that is no button, so two
    // page buttons are expected.
    table.data.push_back({"HTML", 112,
                          "<html><body><p align=\"right\">Apply the settings "
                          "<input type=\"submit\" id=\"idApply\" value=\"Apply\"> "
                          "<input type=\"RESET\" id=\"idReset\" value=\"Reset\"> "
                          "<input type=\"text\" id=\"idName\" value=\"Name\"></p></body></html>"});
    RegisterResourceModule(u"/opt/profibus/form.so", table);
    Browser* browser = CreateBrowser(host_, u"res:///opt/profibus/form.so/112");
    ASSERT_NE(browser, nullptr);
    ASSERT_TRUE(PumpEventsUntil([&] { return !browser->Busy(); }, 2000));
    std::vector<PageButton> buttons = PageButtonsOf(host_);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0].elementId, u"idApply");
    EXPECT_EQ(buttons[1].elementId, u"idReset");
    EXPECT_LT(buttons[0].rect.right, buttons[1].rect.left);   // side by side, in page order
    EXPECT_EQ(LayoutFaults(parent_), std::vector<std::string>{});

    // Right-aligned: a wider view moves both to the right.
    const RECT before = buttons[1].rect;
    SetWindowPos(parent_, nullptr, 0, 0, 600, 260, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The page is laid out in the host, which stays 400 wide until its own SetWindowPos; resizing
    // only the parent would not move the buttons.
    SetWindowPos(host_, nullptr, 0, 0, 600, 260, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    buttons = PageButtonsOf(host_);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[1].rect.left - before.left, 200);
    EXPECT_EQ(buttons[1].rect.top, before.top);

    // A changed value shows at once; the click still reaches the element.
    auto sink = std::make_shared<Recorder>();
    browser->SetOnClick(u"idReset", sink);
    // The value changes after the handler is set; the re-read button shows the new text and the
    // click still reaches sink, so a new value keeps the handler.
    ASSERT_TRUE(browser->SetAttribute(u"idReset", u"value", u"Defaults"));
    buttons = PageButtonsOf(host_);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[1].text, u"Defaults");
    EXPECT_TRUE(ClickPageButton(host_, u"idReset"));
    EXPECT_EQ(sink->events, (std::vector<std::u16string>{u"click"}));
}

// One HTTP answer from a loopback socket.
class OnePageServer {
public:
    // Serves one connection. It binds a loopback listener with port 0 so the system picks a free
    // port, read back through getsockname. Its thread accepts one client, keeps what the first
    // recv gets, answers with page as an HTTP/1.0 200 response carrying a Content-Length, and
    // closes that client.
    explicit OnePageServer(std::string page)
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, page] {
            // accept fails when the destructor shuts the listener down before any client came; the
            // thread then ends without answering.
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0)
                return;
            char request[2048];
            // One recv of at most 2047 bytes; a failed or empty read leaves request_ empty.
            const ssize_t got = recv(client, request, sizeof request - 1, 0);
            request_.assign(request, got > 0 ? static_cast<size_t>(got) : 0);
            const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                       std::to_string(page.size()) + "\r\n\r\n" + page;
            send(client, answer.data(), answer.size(), 0);
            close(client);
        });
    }
    ~OnePageServer()
    {
        // shutdown wakes an accept still blocked in the thread, so the join below returns even
        // when no client ever connected.
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    int Port() const { return port_; }
    // Returns a copy; request_ is written before the answer is sent, so it is in place once the
    // page has arrived.
    std::string Request() const { return request_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string request_;
};

TEST_F(BrowserTest, HttpPagesLoadFromTheGateway)
{
    OnePageServer server("<html><body><h1 id=\"title\">Gateway</h1></body></html>");
    const std::u16string address = u"http://127.0.0.1:" + Digits(server.Port());
    Browser* browser = CreateBrowser(host_, u"about:blank");
    ASSERT_NE(browser, nullptr);
    bool done = false;
    browser->Advise([&](const std::u16string& at) { done = at == address; });
    EXPECT_TRUE(browser->Navigate(address));
    // Navigate returns before the page arrives, so the browser stays busy until the event loop
    // delivers the answer.
    EXPECT_TRUE(browser->Busy());
    EXPECT_TRUE(PumpEventsUntil([&] { return done; }, 5000));
    EXPECT_EQ(browser->GetInnerText(u"title"), std::optional<std::u16string>(u"Gateway"));
    EXPECT_EQ(browser->LocationUrl(), address);
}

// A device of the simulated machine answers at its configured address: the
// browser follows the machine's network route, as the drivers' TCP does.
TEST_F(BrowserTest, HttpFollowsTheMachinesNetworkRoute)
{
    OnePageServer server("<html><body><h1 id=\"title\">Routed</h1></body></html>");
    // The route sends a machine address at port 80 to the loopback server; the page below arrives
    // only if the browser connects through it.
    plat::net::AddRoute(0xC0A8000A, 80, plat::net::Endpoint{"127.0.0.1", static_cast<uint16_t>(server.Port())});
    Browser* browser = CreateBrowser(host_, u"about:blank");
    ASSERT_NE(browser, nullptr);
    bool done = false;
    browser->Advise([&](const std::u16string& at) { done = at == u"http://192.168.0.10"; });
    EXPECT_TRUE(browser->Navigate(u"http://192.168.0.10"));
    EXPECT_TRUE(PumpEventsUntil([&] { return done; }, 5000));
    // Cleared once the page arrived, so no later test connects through this route.
    plat::net::ClearRoutes();
    EXPECT_EQ(browser->GetInnerText(u"title"), std::optional<std::u16string>(u"Routed"));
    EXPECT_EQ(browser->LocationUrl(), u"http://192.168.0.10");
    // The request's Host header keeps the address navigated to, not the loopback endpoint the
    // route leads to.
    EXPECT_NE(server.Request().find("\r\nHost: 192.168.0.10\r\n"), std::string::npos) << server.Request();
}

} // namespace
