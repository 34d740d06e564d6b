// The child-address controls as the tests host them: on the test frame, in
// a frame window, their business logic a real DTM object whose channel has
// device DTM stubs below it (the frame's topology hands them out).
#pragma once

#include "Quamber/Core/tests/GateSupport.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/UserInterface/AxAddressResources.h"
#include "Quamber/UserInterface/AxCloseHandler.h"
#include "Quamber/UserInterface/tests/ControlSite.h"
#include "Simulation/FdtFrame/FakeDeviceDtm.h"

#include "Platform/Base/WideString.h"
#include "Platform/Ui/UiThread.h"
#include "Platform/Ui/testing/UiDriver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace axtest {

// One message the DTM showed through the frame's dialog.
struct FrameMessage {
    std::u16string title;
    std::u16string text;
};

class AddressControlsTest : public coretest::Gate {
protected:
    void SetUp() override
    {
        plat::ui::testing::UseOffscreenPlatform();
        Gate::SetUp();
        plat::ui::ResourceTable table;
        AddAddressResources(table);
        plat::ui::atl::SetResourceInstance(plat::ui::RegisterResourceModule(u"C:\\Test\\Quamber.dll", table));
        frameWindow_ = CreateWindowExW(0, u"Static", u"Frame", WS_POPUP | WS_VISIBLE, 0, 0, 720, 320, nullptr,
                                       nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        EXPECT_TRUE(plat::ui::PumpEventsUntil([] { return CaxCloseHandler::PendingCount() == 0; }, 10000));
        for (IAxHostedControl* control : controls_) {
            control->DestroyControlWindow();
            if (auto* ax = dynamic_cast<IDtmActiveXControl*>(control)) {
                VARIANT_BOOL released = VARIANT_FALSE;
                ax->PrepareToRelease(&released);
            }
            control->Release();
        }
        controls_.clear();
        DestroyWindow(frameWindow_);
        Gate::TearDown();
    }

    // A device DTM below the channel; address below 0: none.
    plat::com::ComPtr<fdtframe::FakeDeviceDtm> AddDevice(const std::u16string& systemTag, const std::u16string& tag,
                                                         int address, const std::u16string& name = u"Fake Device")
    {
        fdtframe::DeviceParameters parameters;
        parameters.tag = tag;
        parameters.busAddress = address;
        parameters.version = fdtframe::DeviceVersion{name, u"1.0", u"Corvane"};
        auto device = plat::com::ComPtr<fdtframe::FakeDeviceDtm>::Adopt(
            new fdtframe::FakeDeviceDtm(log_, fdtframe::DeviceParameterDocument(parameters)));
        frame_->AddChild(systemTag, static_cast<IDtmParameter*>(device.Get()));
        return device;
    }

    void SetMasterAddress(coretest::Dtm& d, LONG address)
    {
        TdsBusParameters p = d.gate->GetDataSet()->GetConfiguration();
        p.MasterAddress = address;
        d.gate->GetDataSet()->SetConfiguration(p);
    }

    // The control made, initialised on the DTM object and shown as a frame
    // shows it: in a site of the extent it asks for.
    template <class T>
    CComObject<T>* Open(coretest::Dtm& d, int functionId)
    {
        CComObject<T>* control = nullptr;
        EXPECT_EQ(CComObject<T>::CreateInstance(&control), S_OK);
        if (!control)
            return nullptr;
        control->AddRef();
        controls_.push_back(control);
        CCmBstr id{CCmString(u"{7D9E3C1A-52B4-4C88-A1F0-3E6B2D9C4B41}")};
        CCmBstr call{CCmString(coretest::FunctionCall(functionId).c_str())};
        VARIANT_BOOL result = VARIANT_FALSE;
        EXPECT_EQ(control->Init(id, call, d.unknown.Get(), &result), S_OK);
        EXPECT_EQ(result, VARIANT_TRUE);
        HWND window = nullptr;
        EXPECT_EQ(SiteAtItsExtent(*control, frameWindow_, &window), S_OK);
        return control;
    }

    static std::u16string Text(HWND window) { return plat::Utf8ToUtf16(plat::ui::testing::WindowTextOf(window)); }

    // The messages shown through the frame's dialog, in order.
    std::vector<FrameMessage> Messages() const
    {
        std::vector<FrameMessage> messages;
        for (const fdtframe::FrameCall& call : log_.CallsOf("UserDialog"))
            messages.push_back({Attribute(call.xml, u"title"), Attribute(call.xml, u"fdt:string")});
        return messages;
    }
    // The frame's answer to the questions: yes, or no.
    void AnswerQuestions(bool yes) { frame_->SetDialogAnswer({std::nullopt, yes ? u"buttonYes" : u"buttonNo"}); }

    // The closes the frame was asked for, once the deferred closes ran.
    size_t CloseRequests()
    {
        EXPECT_TRUE(plat::ui::PumpEventsUntil([] { return CaxCloseHandler::PendingCount() == 0; }, 10000));
        return log_.Count("CloseActiveXControlRequest");
    }

    HWND frameWindow_ = nullptr;
    std::vector<IAxHostedControl*> controls_;

private:
    // An attribute's value with the XML escapes of the frame's document read.
    static std::u16string Attribute(const std::u16string& xml, const std::u16string& name)
    {
        const std::u16string start = name + u"=\"";
        const size_t at = xml.find(start);
        if (at == std::u16string::npos)
            return {};
        const size_t from = at + start.size();
        const std::u16string raw = xml.substr(from, xml.find(u'"', from) - from);
        std::u16string text;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != u'&') {
                text += raw[i];
                continue;
            }
            const size_t end = raw.find(u';', i);
            const std::u16string entity = raw.substr(i + 1, end - i - 1);
            if (entity == u"amp")
                text += u'&';
            else if (entity == u"lt")
                text += u'<';
            else if (entity == u"gt")
                text += u'>';
            else if (entity == u"quot")
                text += u'"';
            else if (entity == u"apos")
                text += u'\'';
            else if (!entity.empty() && entity[0] == u'#') {
                const bool hex = entity.size() > 1 && (entity[1] == u'x' || entity[1] == u'X');
                text += static_cast<char16_t>(
                    std::stoul(plat::Utf16ToUtf8(entity.substr(hex ? 2 : 1)), nullptr, hex ? 16 : 10));
            }
            i = end;
        }
        return text;
    }
};

} // namespace axtest
