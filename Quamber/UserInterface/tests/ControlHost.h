// A control as the tests host it: in a frame window on the test frame, its
// business logic the DTM object's channel behind the fake gate (texts from
// the DTM's language file), the controls' resources registered as the
// module's.
#pragma once

#include "Platform/Base/Clock.h"
#include "Quamber/Core/Environment.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/UserInterface/AxCloseHandler.h"
#include "Quamber/UserInterface/AxDeviceInfo.h"
#include "Quamber/UserInterface/AxLiveListResources.h"
#include "Quamber/UserInterface/AxSetAddressResources.h"
#include "Quamber/UserInterface/tests/ControlSite.h"
#include "Quamber/UserInterface/tests/FakeGate.h"

#include "Platform/Base/WideString.h"
#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/testing/UiDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace axtest {

template <class Control>
class ControlHost {
public:
    ControlHost(TQuamberGUI kind, IFdtContainer* frame, const CCmRef<CdtmEnvironment>& environment,
                IQuamberChannel* channel)
        : m_kind(kind)
    {
        plat::ui::ResourceTable table;
        AddSetAddressResources(table);
        AddLiveListResources(table);
        AddDeviceInfoResources(table);
        plat::ui::atl::SetResourceInstance(plat::ui::RegisterResourceModule(u"C:\\Test\\Quamber.dll", table));
        frameWindow = CreateWindowExW(0, u"Static", u"Frame", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, nullptr,
                                      nullptr, nullptr, nullptr);
        gate = new FakeGate(u"Quamber_1", frame);
        gate->channel = plat::com::ComPtr<IQuamberChannel>(channel);
        gate->resolve = [environment](const std::u16string& key, std::u16string& text) {
            text = environment->ResolveTextKey(CCmString(key.c_str())).c_str();
            return true;
        };
        gate->state = 8;
        gate->userRole = 2;
        gate->dialogsEnabled = true;
    }
    ~ControlHost()
    {
        EXPECT_TRUE(plat::ui::PumpEventsUntil([] { return CaxCloseHandler::PendingCount() == 0; }, 10000));
        Close();
        gate->Release();
        DestroyWindow(frameWindow);
    }
    ControlHost(const ControlHost&) = delete;
    ControlHost& operator=(const ControlHost&) = delete;

    // Creates the control with these GUI parameters, initialises it on the
    // gate and shows it at its extent; posted focus moves are done when it
    // returns.
    void Open(const std::u16string& parameters = u"")
    {
        if (!parameters.empty())
            gate->parameters[m_kind] = parameters;
        ASSERT_EQ(CComObject<Control>::CreateInstance(&control), S_OK);
        control->AddRef();
        CCmBstr id{CCmString(u"{7D9E3C1A-52B4-4C88-A1F0-3E6B2D9C4B41}")};
        CCmBstr call{CCmString(
            u"<FDT xmlns=\"x-schema:DTMFunctionCallSchema.xml\"><FDTFunctionCall functionId=\"1\"/></FDT>")};
        VARIANT_BOOL result = VARIANT_FALSE;
        ASSERT_EQ(control->Init(id, call, static_cast<IQuamberGate5*>(gate), &result), S_OK);
        ASSERT_EQ(result, VARIANT_TRUE);
        ASSERT_EQ(SiteAtItsExtent(*control, frameWindow, &window), S_OK);
        Settle();
    }
    void Close()
    {
        if (!control)
            return;
        control->DestroyControlWindow();
        VARIANT_BOOL released = VARIANT_FALSE;
        control->PrepareToRelease(&released);
        control->Release();
        control = nullptr;
        window = nullptr;
    }
    // Runs `call` on a thread of its own, as the channel's event thread
    // calls the control, and serves the window thread until it returns (the
    // control carries the call there).
    static void FromEventThread(const std::function<void()>& call)
    {
        std::atomic<bool> done{false};
        plat::clock::Thread caller([&] {
            call();
            done = true;
        });
        EXPECT_TRUE(plat::ui::PumpEventsUntil([&] { return done.load(); }, 30000));
        caller.join();
    }
    // Lets posted messages (focus moves) run.
    static void Settle() { plat::ui::PumpEventsUntil([] { return false; }, 20); }

    HWND Item(int id) const { return GetDlgItem(window, id); }
    std::u16string Text(int id) const { return plat::Utf8ToUtf16(plat::ui::testing::WindowTextOf(Item(id))); }
    bool Enabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }
    bool Focused(int id) const { return GetFocus() == Item(id); }
    void Type(int id, const char* text) { ASSERT_TRUE(plat::ui::testing::Type(window, id, text)); }
    bool Click(int id) { return plat::ui::testing::Click(window, id); }
    void Command(UINT id) { SendMessageW(window, WM_COMMAND, id, 0); }
    bool Grab(const char* name) const
    {
        return plat::ui::testing::GrabWindowPng(frameWindow, plat::ui::testing::ScreenshotDirectory() / name);
    }

    HWND frameWindow = nullptr;
    FakeGate* gate = nullptr;
    CComObject<Control>* control = nullptr;
    HWND window = nullptr;

private:
    TQuamberGUI m_kind;
};

} // namespace axtest
