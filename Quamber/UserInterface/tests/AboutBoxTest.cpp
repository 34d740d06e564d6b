// The about box on the test frame: its page loaded from the module's
// resources and filled, its Close button closing it through the frame.
#include "Quamber/UserInterface/AxAboutBox.h"

#include "Platform/Testing/TestNames.h"
#include "Platform/Ui/testing/UiDriver.h"
#include "Quamber/Core/Runtime.h"
#include "Quamber/UserInterface/tests/BrowserControlFixture.h"
#include "Quamber/UserInterface/tests/TestControl.h"

#include <gtest/gtest.h>

namespace axtest {
namespace {

// The picture source the box writes into idPicture once the page completes; a later test shows
// that the placeholder stays when the module path cannot be read.
constexpr const char16_t* kPictureAddress = u"res://C:\\Dtm\\Quamber.dll/GIF/110";

class AboutBox : public BrowserControlFixture {
protected:
    void SetUp() override
    {
        BrowserControlFixture::SetUp();
        // The Close button's caption comes from the gate's text table under "about_close". A
        // non-ASCII value shows that the text reaches the page unchanged.
        gate_->texts[u"about_close"] = u"Schlie\u00dfen";
    }
    // The box made, shown at its extent and initialised, its page loaded.
    CComObject<CaxAboutBox>* Open(bool initFirst = false)
    {
        CComObject<CaxAboutBox>* box = Create<CaxAboutBox>();
        // initFirst chooses whether Init runs before or after the window exists. Both orders must
        // end with a host window and a filled, loaded page.
        if (initFirst) {
            EXPECT_EQ(Init(box), VARIANT_TRUE);
        }
        window_ = Show(box);
        if (!initFirst) {
            EXPECT_EQ(Init(box), VARIANT_TRUE);
        }
        EXPECT_NE(box->GetHostWindow(), nullptr);
        // Filling happens when the document completes, so the checks below need the page loaded
        // first.
        EXPECT_TRUE(PumpUntilLoaded(box->GetHostWindow()));
        return box;
    }
    plat::ui::Browser* BrowserOf(CaxAboutBox* box) { return plat::ui::HostedBrowser(box->GetHostWindow()); }
    std::u16string Text(CaxAboutBox* box, const char16_t* id)
    {
        // A missing element gives "<missing>", so a failed lookup reads as a plain text mismatch.
        return BrowserOf(box)->GetInnerText(id).value_or(u"<missing>");
    }
    std::u16string Attribute(CaxAboutBox* box, const char16_t* id, const char16_t* name)
    {
        return BrowserOf(box)->GetAttribute(id, name).value_or(u"<missing>");
    }
    // Replaces the module's about page.
    void UsePage(const std::string& html)
    {
        // Copies the module's resource table, replaces the bytes of every HTML resource and
        // registers the table again under the module path. The box then loads the replacement
        // page.
        plat::ui::ResourceTable table = AxResourceTable();
        for (plat::ui::DataResource& data : table.data) {
            if (data.type == "HTML")
                data.bytes = html;
        }
        plat::ui::RegisterResourceModule(kDtmModulePath, table);
    }

    HWND window_ = nullptr;
};

struct OrderCase {
    const char* name;
    bool initFirst;
};
// Gives each parameterised case its readable name in test output.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class AboutBoxOrder : public AboutBox, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(AboutBoxOrder, FillsItsPageAndClosesThroughTheFrame)
{
    CComObject<CaxAboutBox>* box = Open(GetParam().initFirst);
    // Exactly one registration at the gate, whichever order Open used.
    ASSERT_EQ(gate_->Registered().size(), 1u);
    EXPECT_EQ(Text(box, u"idName"), u"Quamber");
    EXPECT_EQ(Text(box, u"idVersion"), u"Version 2.23.0 Build 163");
    EXPECT_EQ(Text(box, u"idCompany"), kAboutCompany);
    EXPECT_EQ(Text(box, u"idSupport"), kAboutSupport);
    EXPECT_EQ(Text(box, u"idUpdates"), kAboutWebAddress);
    EXPECT_EQ(Attribute(box, u"idClose", u"value"), u"Schlie\u00dfen");
    EXPECT_EQ(Attribute(box, u"idPicture", u"src"), kPictureAddress);
    EXPECT_TRUE(BrowserOf(box)->ShowsPicture(u"idPicture"));
    EXPECT_EQ(BrowserOf(box)->LocationUrl(), u"res://C:\\Dtm\\Quamber.dll/109");
    EXPECT_EQ(plat::ui::testing::LayoutFaults(window_), std::vector<std::string>{});
    // The screenshot is taken in one order only, so both cases do not write the same file.
    if (!GetParam().initFirst)
        plat::ui::testing::GrabWindowPng(window_, plat::ui::testing::ScreenshotDirectory() / "about-box.png");

    // Close is a push button with the language's text; a person clicks it.
    const std::vector<plat::ui::testing::PageButton> buttons = plat::ui::testing::PageButtonsOf(box->GetHostWindow());
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_EQ(buttons[0].text, u"Schlie\u00dfen");
    EXPECT_TRUE(buttons[0].shown);
    // The click disables the window at once. The close request itself is deferred until PumpCloses
    // runs.
    ASSERT_TRUE(plat::ui::testing::ClickPageButton(box->GetHostWindow(), u"idClose"));
    EXPECT_FALSE(IsWindowEnabled(window_));
    ASSERT_TRUE(PumpCloses());
    const auto requests = log_.CallsOf("CloseActiveXControlRequest");
    ASSERT_EQ(requests.size(), 1u);
    // The request carries the invoke id that Init received.
    EXPECT_EQ(requests[0].arguments, std::vector<std::u16string>{kInvokeIdText});

    // Releasing unregisters the box from the gate and reports the application closed exactly once.
    EXPECT_EQ(PrepareToRelease(box), VARIANT_TRUE);
    EXPECT_TRUE(gate_->Registered().empty());
    EXPECT_EQ(log_.Count("OnApplicationClosed"), 1u);
    // Disconnected: a later click reaches nothing of the box.
    BrowserOf(box)->Click(u"idClose");
    EXPECT_TRUE(PumpCloses());
    EXPECT_EQ(log_.Count("CloseActiveXControlRequest"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Orders, AboutBoxOrder,
                         ::testing::Values(OrderCase{"WindowFirst", false}, OrderCase{"InitFirst", true}),
                         plat::testing::CaseName());

TEST_F(AboutBox, AsksForItsExtentInHimetric)
{
    CComObject<CaxAboutBox>* box = Create<CaxAboutBox>();
    SIZE extent{};
    ASSERT_EQ(box->GetExtent(&extent), S_OK);
    // 520 px × 2540 himetric per inch / 96 = 13758.33, kept as 13758; 321 × 2540 / 96 = 8493.125
    // gives 8493.
    EXPECT_EQ(extent.cx, 13758);   // 520 pixels at 96 per inch
    EXPECT_EQ(extent.cy, 8493);    // 321 pixels
}

TEST_F(AboutBox, ReloadFillsThePageAgainAndKeepsOneCloseSink)
{
    CComObject<CaxAboutBox>* box = Open();
    // Navigating again shows the raw page text until the load completes and the document-complete
    // handler fills it once more.
    BrowserOf(box)->Navigate(u"res://C:\\Dtm\\Quamber.dll/109");
    EXPECT_EQ(Text(box, u"idName"), u"Product");   // the fresh page
    ASSERT_TRUE(PumpUntilLoaded(box->GetHostWindow()));
    EXPECT_EQ(Text(box, u"idName"), u"Quamber");
    EXPECT_EQ(Attribute(box, u"idClose", u"value"), u"Schlie\u00dfen");
    EXPECT_EQ(PrepareToRelease(box), VARIANT_TRUE);
}

TEST_F(AboutBox, LanguageChangeFillsThePageAgain)
{
    CComObject<CaxAboutBox>* box = Open();
    gate_->texts[u"about_close"] = u"Fermer";
    // Changing the language refills the page from the gate's current texts, so the new caption
    // replaces the old one.
    gate_->FireLanguageChanged(1036);
    EXPECT_EQ(Attribute(box, u"idClose", u"value"), u"Fermer");
    // The button stays connected.
    ASSERT_TRUE(BrowserOf(box)->Click(u"idClose"));
    ASSERT_TRUE(PumpCloses());
    EXPECT_EQ(log_.Count("CloseActiveXControlRequest"), 1u);
}

TEST_F(AboutBox, ClosingPutsTheButtonsOwnHandlerBack)
{
    CComObject<CaxAboutBox>* box = Open();
    struct Counter : plat::ui::ClickHandler {
        int clicks = 0;
        void OnClick(const std::u16string&) override { ++clicks; }
    };
    // The page's own handler, there before the box connected its sink.
    auto own = std::make_shared<Counter>();
    // Detach, install a page handler, attach again: the box's sink then takes the handler's place,
    // so the page's own counter stays at 0 while the click closes the box.
    box->DetachCloseHandler();
    BrowserOf(box)->SetOnClick(u"idClose", own);
    box->AttachCloseHandler();
    BrowserOf(box)->Click(u"idClose");
    EXPECT_EQ(own->clicks, 0);
    ASSERT_TRUE(PumpCloses());
    EXPECT_EQ(log_.Count("CloseActiveXControlRequest"), 1u);

    // Release puts the page's own handler back, so the next click reaches it and counts 1.
    EXPECT_EQ(PrepareToRelease(box), VARIANT_TRUE);
    BrowserOf(box)->Click(u"idClose");
    EXPECT_EQ(own->clicks, 1);
}

TEST_F(AboutBox, PageWithoutPictureStopsFillingThereAndLeavesCloseUnconnected)
{
    // With no idPicture, filling stops at the picture step. The name keeps its page text, Close
    // keeps its caption and is never connected, so clicking it neither requests a close nor
    // disables the window.
    UsePage("<html><body><b><span id=\"idName\">Product</span></b>"
            "<input id=\"idClose\" type=\"button\" value=\"Close\"></body></html>");
    CComObject<CaxAboutBox>* box = Open();
    EXPECT_EQ(Text(box, u"idName"), u"Product");
    EXPECT_EQ(Attribute(box, u"idClose", u"value"), u"Close");
    BrowserOf(box)->Click(u"idClose");
    EXPECT_TRUE(PumpCloses());
    EXPECT_EQ(log_.Count("CloseActiveXControlRequest"), 0u);
    EXPECT_TRUE(IsWindowEnabled(window_));
}

TEST_F(AboutBox, PageWithoutCloseButtonIsFilledUpToIt)
{
    // With no idClose, every field up to the button is filled, and calling FillPage again throws
    // when it looks for the button.
    UsePage("<html><body><img id=\"idPicture\" src=\"picture_placeholder\"><span id=\"idName\">x</span>"
            "<span id=\"idVersion\">x</span><span id=\"idCompany\">x</span><div id=\"idSupport\">x</div>"
            "<span id=\"idUpdates\">x</span></body></html>");
    CComObject<CaxAboutBox>* box = Open();
    EXPECT_EQ(Attribute(box, u"idPicture", u"src"), kPictureAddress);
    EXPECT_EQ(Text(box, u"idUpdates"), kAboutWebAddress);
    EXPECT_THROW(box->FillPage(), CCmException);   // its last step finds no button
}

TEST_F(AboutBox, UnreadableModulePathKeepsThePlaceholderPicture)
{
    CComObject<CaxAboutBox>* box = Create<CaxAboutBox>();
    window_ = Show(box);
    ASSERT_EQ(Init(box), VARIANT_TRUE);
    // Clearing the module instance between Init and page completion leaves no module path to build
    // the picture source from. Only the picture keeps its page value; the text and caption are
    // still filled.
    CMain::SetModuleInstance(nullptr);   // before the page completes
    ASSERT_TRUE(PumpUntilLoaded(box->GetHostWindow()));
    EXPECT_EQ(Attribute(box, u"idPicture", u"src"), u"picture_placeholder");
    EXPECT_EQ(Text(box, u"idName"), u"Quamber");
    EXPECT_EQ(Attribute(box, u"idClose", u"value"), u"Schlie\u00dfen");
}

TEST_F(AboutBox, ResizingMovesTheBrowserOverTheWholeBox)
{
    CComObject<CaxAboutBox>* box = Open();
    // The host browser window must follow the box's client size, here 700 by 500.
    SetWindowPos(window_, nullptr, 0, 0, 700, 500, SWP_NOZORDER | SWP_NOACTIVATE);
    const RECT host = WindowRectIn(box->GetHostWindow(), window_);
    EXPECT_EQ(host.right - host.left, 700);
    EXPECT_EQ(host.bottom - host.top, 500);
}

// ---- the sinks ----

struct Owner : CCmObject {
    int calls = 0;
    void Called() { ++calls; }
};

struct ClickEvent {
    const char* name;
    const char16_t* eventType;
    bool closes;
};
void PrintTo(const ClickEvent& c, std::ostream* os) { *os << c.name; }

class AboutBoxClick : public AboutBox, public ::testing::WithParamInterface<ClickEvent> {};

// The page calls the button's handler itself, with the current event.
TEST_P(AboutBoxClick, ClosesForAClickEventInAnyCase)
{
    CComObject<CaxAboutBox>* box = Open();
    plat::ui::Browser* browser = BrowserOf(box);
    // SetOnClick returns the handler it replaces. Setting null and then restoring it reads the
    // box's handler without changing it.
    const std::shared_ptr<plat::ui::ClickHandler> handler = browser->SetOnClick(u"idClose", nullptr);
    browser->SetOnClick(u"idClose", handler);
    ASSERT_NE(handler, nullptr);
    handler->OnClick(GetParam().eventType);
    ASSERT_TRUE(PumpCloses());
    // Only "click" counts, in any letter case; other event types and an empty type leave the box
    // open.
    EXPECT_EQ(log_.Count("CloseActiveXControlRequest"), GetParam().closes ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Events, AboutBoxClick,
                         ::testing::Values(ClickEvent{"Lower", u"click", true}, ClickEvent{"Capitals", u"CLICK", true},
                                           ClickEvent{"Mixed", u"cLiCk", true},
                                           ClickEvent{"OtherEvent", u"mouseover", false},
                                           ClickEvent{"NoEvent", u"", false}),
                         plat::testing::CaseName());

TEST(BrowserSink, OnlyDocumentCompleteReachesTheOwner)
{
    CCmRef<Owner> owner = new Owner;
    CCmRef<CaxBrowserEventSink<Owner>> sink = new CaxBrowserEventSink<Owner>;
    // With no owner set, the sink still answers S_OK and calls nothing.
    EXPECT_EQ(sink->Invoke(kDispidDocumentComplete), S_OK);   // no owner yet
    sink->SetOwner(owner, &Owner::Called);
    // Any dispatch id other than document complete is accepted but not passed on.
    EXPECT_EQ(sink->Invoke(250), S_OK);
    EXPECT_EQ(owner->calls, 0);
    EXPECT_EQ(sink->Invoke(kDispidDocumentComplete), S_OK);
    EXPECT_EQ(owner->calls, 1);
    // Clears the owner before the test's references go, so the sink keeps no pointer to a freed
    // owner.
    sink->SetOwner(nullptr, nullptr);
}

} // namespace
} // namespace axtest
