// The DTM's browser-hosting controls (about box, gateway view) on the test
// frame: the module's user-interface resources registered under a stand-in
// DTM module, a frame window to host them, a fake gate as their business
// logic.
#pragma once

#include "Platform/Ui/Browser.h"
#include "Quamber/UserInterface/AxUserInterface.h"
#include "Quamber/UserInterface/tests/FakeGate.h"
#include "Simulation/FdtFrame/TestFrame.h"

#include <functional>
#include <string>
#include <vector>

namespace axtest {

inline constexpr const char16_t* kDtmModulePath = u"C:\\Dtm\\Quamber.dll";

class BrowserControlFixture : public fdtframe::TestFrame {
protected:
    void SetUp() override;
    void TearDown() override;

    // A control made through its class; the fixture holds it.
    template <class C>
    CComObject<C>* Create()
    {
        CComObject<C>* control = nullptr;
        EXPECT_EQ(CComObject<C>::CreateInstance(&control), S_OK);
        if (control) {
            control->AddRef();
            controls_.push_back({static_cast<IAxHostedControl*>(control), static_cast<CaxUserInterfaceCore*>(control)});
        }
        return control;
    }
    // The control's window in the frame window (in-place), at its extent.
    HWND Show(IAxHostedControl* control);
    VARIANT_BOOL Init(IDtmActiveXControl* control);
    VARIANT_BOOL PrepareToRelease(IDtmActiveXControl* control);
    // Runs the event loop until `done` (false after 10 s).
    bool PumpUntil(const std::function<bool()>& done);
    // Until the browser in `host` has finished loading.
    bool PumpUntilLoaded(HWND host);
    // Until no deferred close is pending.
    bool PumpCloses();
    RECT WindowRectIn(HWND window, HWND parent) const;

    HWND frameWindow_ = nullptr;
    FakeGate* gate_ = nullptr;
    HMODULE module_ = nullptr;
    struct Held {
        IAxHostedControl* hosted;
        CaxUserInterfaceCore* core;
    };
    std::vector<Held> controls_;
};

} // namespace axtest
