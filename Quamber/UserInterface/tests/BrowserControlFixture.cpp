#include "Quamber/UserInterface/tests/BrowserControlFixture.h"

#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/testing/UiDriver.h"
#include "Quamber/Core/Runtime.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/UserInterface/AxCloseHandler.h"
#include "Quamber/UserInterface/AxResources.h"
#include "Quamber/UserInterface/tests/ControlSite.h"
#include "Quamber/UserInterface/tests/TestControl.h"
#include "Simulation/FdtFrame/ModuleLoader.h"

namespace axtest {

void BrowserControlFixture::SetUp()
{
    plat::ui::testing::UseOffscreenPlatform();
    TestFrame::SetUp();
    module_ = fdtframe::LoadStandInModule(kDtmModulePath);
    // A fatal assertion ends SetUp here, but gtest still runs TearDown, whose null checks on gate_
    // and module_ cover the parts never made.
    ASSERT_NE(module_, nullptr);
    CMain::SetModuleInstance(module_);
    // Resources are found through the module file name, so the module instance must be set first.
    AxRegisterResources(CMain::GetModuleFileName());
    frameWindow_ = CreateWindowExW(0, u"Static", u"Frame", WS_POPUP | WS_VISIBLE, 0, 0, 900, 700, nullptr, nullptr,
                                   nullptr, nullptr);
    // The fixture holds this gate's reference and releases it in TearDown.
    gate_ = new FakeGate(fdtframe::kSystemTag, frame_.Get());
}

void BrowserControlFixture::TearDown()
{
    PumpCloses();   // a deferred close needs its control
    for (const Held& control : controls_) {
        // As a frame does before it lets a control go: the gate and the
        // control hold each other until the control is cleaned up.
        if (control.core->GetGate()) {
            VARIANT_BOOL released = VARIANT_FALSE;
            // The released flag is not checked; the call is made only to break the gate–control
            // cycle before the reference is dropped.
            control.core->PrepareToRelease(&released);
        }
        // The window goes before the reference taken in Create is released.
        control.hosted->DestroyControlWindow();
        control.hosted->Release();
    }
    controls_.clear();
    plat::ui::PumpEventsUntil([] { return true; }, 1000);
    if (gate_)
        gate_->Release();
    DestroyWindow(frameWindow_);
    CMain::SetModuleInstance(nullptr);
    if (module_)
        FreeLibrary(module_);
    TestFrame::TearDown();
}

HWND BrowserControlFixture::Show(IAxHostedControl* control)
{
    HWND window = nullptr;
    // If siting fails, the EXPECT records it and the returned window may stay null.
    EXPECT_EQ(SiteAtItsExtent(*control, frameWindow_, &window), S_OK);
    return window;
}

VARIANT_BOOL BrowserControlFixture::Init(IDtmActiveXControl* control)
{
    CCmBstr id{CCmString(kInvokeId)};
    CCmBstr call{CCmString(kFunctionCall)};
    VARIANT_BOOL result = VARIANT_FALSE;
    // The gate is passed as IQuamberGate5. The returned flag stays VARIANT_FALSE if the call does
    // not set it.
    EXPECT_EQ(control->Init(id, call, static_cast<IQuamberGate5*>(gate_), &result), S_OK);
    return result;
}

VARIANT_BOOL BrowserControlFixture::PrepareToRelease(IDtmActiveXControl* control)
{
    VARIANT_BOOL result = VARIANT_FALSE;
    EXPECT_EQ(control->PrepareToRelease(&result), S_OK);
    return result;
}

bool BrowserControlFixture::PumpUntil(const std::function<bool()>& done)
{
    return plat::ui::PumpEventsUntil(done, 10000);
}

bool BrowserControlFixture::PumpUntilLoaded(HWND host)
{
    // A host with no browser yet counts as not loaded, so pumping continues until a browser exists
    // and is no longer busy.
    return PumpUntil([host] {
        plat::ui::Browser* browser = plat::ui::HostedBrowser(host);
        return browser && !browser->Busy();
    });
}

bool BrowserControlFixture::PumpCloses()
{
    return PumpUntil([] { return CaxCloseHandler::PendingCount() == 0; });
}

RECT BrowserControlFixture::WindowRectIn(HWND window, HWND parent) const
{
    RECT rect{};
    GetWindowRect(window, &rect);
    // The RECT's two corners are passed as an array of two POINTs and mapped from screen
    // coordinates into the parent's client coordinates.
    MapWindowPoints(nullptr, parent, reinterpret_cast<LPPOINT>(&rect), 2);
    return rect;
}

} // namespace axtest
