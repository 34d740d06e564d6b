// The about box as a frame opens it: the DTM object names the control for
// its "about" function, the frame makes it, hosts it offscreen and
// initialises it with the DTM object; the control registers at the DTM
// object, fills its page, and its Close button closes it through the frame.
#include "Quamber/Core/tests/GateSupport.h"

#include "Platform/Ui/Browser.h"
#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/testing/UiDriver.h"
#include "Quamber/Framework/CmGuid.h"
#include "Quamber/UserInterface/AxAboutBox.h"
#include "Quamber/UserInterface/AxCloseHandler.h"
#include "Quamber/UserInterface/AxResources.h"
#include "Quamber/UserInterface/tests/ControlSite.h"

namespace {

using namespace coretest;

constexpr int kAboutFunction = 7;
const std::u16string kInvokeId = u"{5C1B7E20-8A3D-4F61-9B2E-7D40A1C3E5F9}";

class AboutBoxThroughFunctions : public Gate {
protected:
    void SetUp() override
    {
        plat::ui::testing::UseOffscreenPlatform();
        Gate::SetUp();
        AxRegisterResources(CMain::GetModuleFileName());
        frameWindow_ = CreateWindowExW(0, u"Static", u"Frame", WS_POPUP | WS_VISIBLE, 0, 0, 900, 700, nullptr,
                                       nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        plat::ui::PumpEventsUntil([] { return CaxCloseHandler::PendingCount() == 0; }, 10000);
        if (box_) {
            if (box_->GetGate()) {
                VARIANT_BOOL released = VARIANT_FALSE;
                box_->PrepareToRelease(&released);
            }
            box_->DestroyControlWindow();
            box_->Release();
        }
        DestroyWindow(frameWindow_);
        Gate::TearDown();
    }

    // The control the DTM object names for a function, as the frame asks.
    static std::u16string ControlOf(Dtm& d, int functionId)
    {
        ComPtr<IDtmActiveXInformation> information = d.unknown.As<IDtmActiveXInformation>();
        EXPECT_TRUE(information);
        BSTR guid = nullptr;
        EXPECT_EQ(information->GetActiveXGuid(Text(FunctionCall(functionId)), &guid), S_OK);
        const std::u16string out = fdtframe::Text(guid);
        SysFreeString(guid);
        return out;
    }

    HWND frameWindow_ = nullptr;
    CComObject<CaxAboutBox>* box_ = nullptr;
};

TEST_F(AboutBoxThroughFunctions, OpensRegistersFillsItsPageAndClosesThroughTheFrame)
{
    Dtm& d = Configured();
    const std::u16string control = ControlOf(d, kAboutFunction);
    const CCmString aboutBox = CCmGuid(CLSID_QuamberAboutBox).ToString();
    ASSERT_EQ(control, std::u16string(aboutBox.c_str(), aboutBox.GetLength()));

    ASSERT_EQ(CComObject<CaxAboutBox>::CreateInstance(&box_), S_OK);
    box_->AddRef();
    HWND window = nullptr;
    ASSERT_EQ(axtest::SiteAtItsExtent(*box_, frameWindow_, &window), S_OK);
    VARIANT_BOOL initialised = VARIANT_FALSE;
    ASSERT_EQ(box_->Init(Text(kInvokeId), Text(FunctionCall(kAboutFunction)), d.unknown.Get(), &initialised), S_OK);
    ASSERT_EQ(initialised, VARIANT_TRUE);
    EXPECT_TRUE(d.gate->HasOpenGUI());   // registered at the DTM object

    ASSERT_TRUE(plat::ui::PumpEventsUntil(
        [&] {
            plat::ui::Browser* browser = plat::ui::HostedBrowser(box_->GetHostWindow());
            return browser && !browser->Busy();
        },
        10000));
    plat::ui::Browser* browser = plat::ui::HostedBrowser(box_->GetHostWindow());
    EXPECT_EQ(browser->GetInnerText(u"idName"), std::optional<std::u16string>(u"Quamber"));
    EXPECT_TRUE(browser->ShowsPicture(u"idPicture"));

    log_.Clear();
    ASSERT_TRUE(browser->Click(u"idClose"));
    EXPECT_FALSE(IsWindowEnabled(window));
    ASSERT_TRUE(plat::ui::PumpEventsUntil([] { return CaxCloseHandler::PendingCount() == 0; }, 10000));
    const auto requests = log_.CallsOf("CloseActiveXControlRequest");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].arguments.at(0), u"5C1B7E20-8A3D-4F61-9B2E-7D40A1C3E5F9");

    // The frame agreed: it lets the control go.
    VARIANT_BOOL released = VARIANT_FALSE;
    ASSERT_EQ(box_->PrepareToRelease(&released), S_OK);
    EXPECT_EQ(released, VARIANT_TRUE);
    EXPECT_FALSE(d.gate->HasOpenGUI());
    EXPECT_EQ(log_.Count("OnApplicationClosed"), 1u);
}

} // namespace
