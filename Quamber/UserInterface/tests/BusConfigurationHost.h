// The bus configuration control as the tests host it: in a frame window on
// the test frame, its business logic a DTM object's data set and channel
// behind the fake gate (modification contexts of the data set, texts from
// the DTM's language file), its resources registered as the module's.
#pragma once

#include "Quamber/Core/DataSet.h"
#include "Quamber/Core/Environment.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/UserInterface/AxBusConfiguration.h"
#include "Quamber/UserInterface/AxCloseHandler.h"
#include "Quamber/UserInterface/tests/ControlSite.h"
#include "Quamber/UserInterface/tests/FakeGate.h"

#include "Platform/Base/WideString.h"
#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/testing/UiDriver.h"

#include <gtest/gtest.h>

namespace axtest {

// Holds the control, the fake gate and the frame window for one test, and exposes the gate,
// control and window as public fields so tests can reach past the helpers; it cannot be copied.
class BusConfigurationHost {
public:
    // The resource table is registered as the module's resource instance before anything else, so
    // the control that Open creates later finds its dialog and texts there. The gate's callbacks
    // below are wired to the data set handed in here.
    BusConfigurationHost(IFdtContainer* frame, const CCmRef<CdtmEnvironment>& environment, CdsDataSetPtr dataSet,
                         IQuamberChannel4* channel)
        : m_dataSet(dataSet)
    {
        plat::ui::ResourceTable table;
        AddBusConfigurationResources(table);
        plat::ui::atl::SetResourceInstance(plat::ui::RegisterResourceModule(u"C:\\Test\\Quamber.dll", table));
        frameWindow = CreateWindowExW(0, u"Static", u"Frame", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, nullptr,
                                      nullptr, nullptr, nullptr);
        gate = new FakeGate(u"Quamber_1", frame);
        gate->channel = plat::com::ComPtr<IQuamberChannel>(channel);
        gate->dataSet = plat::com::ComPtr<IQuamberDataSet>(static_cast<IQuamberDataSet*>(dataSet.Get()));
        // Both change callbacks capture this, so they use the host's m_dataSet and counter; the
        // host must outlive any call the gate makes to them.
        gate->beginChanges = [this](ULONG* context) {
            // The context returned by BeginChanges goes to the out parameter; a CCmException
            // becomes its code through Code instead of leaving the callback.
            return Code([&] { *context = m_dataSet->BeginChanges(true); });
        };
        gate->endChanges = [this](ULONG context) {
            // Counted before EndChanges runs, so a context whose end throws still counts; the
            // Apply tests read this to prove that all writes shared one context, or that none was
            // begun.
            ++contextsEnded;
            return Code([&] { m_dataSet->EndChanges(context, true); });
        };
        // Always reports success; the text is whatever the environment's language file resolves
        // for the key.
        gate->resolve = [environment](const std::u16string& key, std::u16string& text) {
            text = environment->ResolveTextKey(CCmString(key.c_str())).c_str();
            return true;
        };
    }
    // Teardown runs in the reverse order of setup: wait for deferred closes, then destroy and
    // release the control, then the gate, then the frame window.
    ~BusConfigurationHost()
    {
        // Deferred closes finish first (they need the control).
        EXPECT_TRUE(plat::ui::PumpEventsUntil([] { return CaxCloseHandler::PendingCount() == 0; }, 10000));
        // The control is null when Open never ran or failed before CreateInstance.
        if (control) {
            control->DestroyControlWindow();
            VARIANT_BOOL released = VARIANT_FALSE;
            control->PrepareToRelease(&released);
            // Balances the AddRef in Open; ATL's CreateInstance hands the object out with a
            // reference count of zero.
            control->Release();
        }
        gate->Release();
        DestroyWindow(frameWindow);
    }
    BusConfigurationHost(const BusConfigurationHost&) = delete;
    BusConfigurationHost& operator=(const BusConfigurationHost&) = delete;

    // Creates the control, initialises it on the gate and shows it at its
    // extent; a frame may also site it first and initialise it then.
    void Open(bool sitedFirst = false)
    {
        ASSERT_EQ(CComObject<CaxBusConfiguration>::CreateInstance(&control), S_OK);
        control->AddRef();
        // ASSERT returns from Open on failure, so a failed siting or Init skips the remaining
        // steps and leaves the window handle as it was.
        if (sitedFirst) {
            ASSERT_EQ(SiteAtItsExtent(*control, frameWindow, &window), S_OK);
        }
        CCmBstr id{CCmString(u"{7D9E3C1A-52B4-4C88-A1F0-3E6B2D9C4B40}")};
        CCmBstr call{CCmString(
            u"<FDT xmlns=\"x-schema:DTMFunctionCallSchema.xml\"><FDTFunctionCall functionId=\"1\"/></FDT>")};
        VARIANT_BOOL result = VARIANT_FALSE;
        ASSERT_EQ(control->Init(id, call, static_cast<IQuamberGate5*>(gate), &result), S_OK);
        ASSERT_EQ(result, VARIANT_TRUE);
        if (!sitedFirst) {
            ASSERT_EQ(SiteAtItsExtent(*control, frameWindow, &window), S_OK);
        }
    }

    std::u16string Text(int id) const
    {
        return plat::Utf8ToUtf16(plat::ui::testing::WindowTextOf(GetDlgItem(window, id)));
    }
    bool Enabled(int id) const { return IsWindowEnabled(GetDlgItem(window, id)) != FALSE; }
    bool Checked() const { return IsDlgButtonChecked(window, IDC_BUSCONFIG_AUTO_DEFAULTS) == BST_CHECKED; }
    // CB_GETCURSEL gives a negative index when nothing is selected, which becomes -1; otherwise
    // the item data of the selected entry, which the tests compare with the ioBaudRate values.
    LONG SelectedRate() const
    {
        HWND list = GetDlgItem(window, IDC_BUSCONFIG_BAUDRATE);
        const LRESULT index = SendMessageW(list, CB_GETCURSEL, 0, 0);
        return index < 0 ? -1 : static_cast<LONG>(SendMessageW(list, CB_GETITEMDATA, index, 0));
    }
    // A failed ASSERT here ends only SetField, not the calling test body.
    void SetField(int id, const char* text) { ASSERT_TRUE(plat::ui::testing::Type(window, id, text)); }
    bool Click(int id) { return plat::ui::testing::Click(window, id); }
    bool Choose(int id, int index) { return plat::ui::testing::ChooseComboItem(window, id, index); }
    // wParam carries the id with a zero high word and lParam is 0, the form of a menu command
    // rather than a control notification.
    void Command(UINT id) { SendMessageW(window, WM_COMMAND, id, 0); }

    HWND frameWindow = nullptr;
    FakeGate* gate = nullptr;
    CComObject<CaxBusConfiguration>* control = nullptr;
    HWND window = nullptr;
    // Number of endChanges calls since construction.
    int contextsEnded = 0;

private:
    // Only CCmException is turned into an HRESULT; any other exception passes through to the gate.
    template <class F>
    static HRESULT Code(F&& call)
    {
        try {
            call();
            return S_OK;
        } catch (const CCmException& e) {
            return e.GetCode();
        }
    }

    CdsDataSetPtr m_dataSet;
};

} // namespace axtest
