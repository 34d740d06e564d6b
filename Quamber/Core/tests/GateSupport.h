// The DTM object on the test frame: objects made through the class's
// factory, driven to state 5 (new, environment, DTMInit, configuration) and
// let go at the end of the test by dropping their channels.
#pragma once

#include "Quamber/Core/tests/DataSetSupport.h"
#include "Quamber/Core/tests/GateTestAccess.h"
#include "Quamber/Core/tests/RuntimeSupport.h"
#include "Quamber/Core/ModuleResources.h"
#include "Quamber/Framework/CmToolkit.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace coretest {

using plat::com::ComPtr;

// A BSTR for the length of one call.
class Text {
public:
    explicit Text(const std::u16string& text) : m_bstr(Cm(text)) {}
    operator BSTR() const { return m_bstr; }

private:
    CCmBstr m_bstr;
};

// One DTM object as the frame holds it.
struct Dtm {
    ComPtr<IUnknown> unknown;
    ComPtr<IDtm> dtm;
    ComPtr<IPersistStreamInit> persist;
    CCmRef<CdtmGate> gate;

    ULONG State() const { return gate->GetEnvironment()->GetState(); }
    // The flag of a call that returns S_OK.
    template <class Call>
    bool Ok(Call&& call) const
    {
        VARIANT_BOOL result = VARIANT_FALSE;
        const HRESULT hr = call(&result);
        EXPECT_EQ(hr, S_OK);
        return result == VARIANT_TRUE;
    }
};

class Gate : public RuntimeTest {
protected:
    void SetUp() override
    {
        RuntimeTest::SetUp();
        CmToolkitInitialize();
        plat::win32::SetModuleResources(module_, QuamberModuleResources());
    }
    void TearDown() override
    {
        for (Dtm& d : dtms_)
            if (d.gate)
                CdtmGateTestAccess::DropChannel(*d.gate);
        dtms_.clear();
        plat::win32::ClearModuleResources(module_);
        CmToolkitTerminate();
        RuntimeTest::TearDown();
    }

    // A new object through the class's factory.
    Dtm& Create()
    {
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(CdtmGate::_ClassFactoryCreatorClass::CreateInstance(
                      reinterpret_cast<void*>(&CdtmGate::_CreatorClass::CreateInstance), IID_IClassFactory,
                      reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
                  S_OK);
        Dtm d;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(d.unknown.ReleaseAndGetAddressOf())),
                  S_OK);
        d.dtm = d.unknown.As<IDtm>();
        d.persist = d.unknown.As<IPersistStreamInit>();
        const CCmArray<CCmRef<CdtmGate>> gates = runtime_->GetGates();
        d.gate = gates.GetAt(static_cast<LONG>(gates.GetCount()) - 1);
        dtms_.push_back(d);
        return dtms_.back();
    }

    // New, environment, DTMInit and configuration: state 5.
    // (user: the frame's user information document)
    Dtm& Configured(const std::u16string& user = kUserDocument)
    {
        Dtm& d = Create();
        EXPECT_EQ(d.persist->InitNew(), S_OK);
        Configure(d, user);
        return d;
    }
    void Configure(Dtm& d, const std::u16string& user = kUserDocument)
    {
        EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->Environment(Text(fdtframe::kSystemTag), frame_.Get(), r); }));
        if (d.State() == DTM_STATE_NEW_ENVIRONMENT) {
            EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->InitNew(Text(kInitDocument), r); }));
        }
        EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->Config(Text(user), r); }));
        EXPECT_EQ(d.State(), DTM_STATE_CONFIGURED);
    }

    fdtframe::FakeIoChannel& Board0() { return Io().Channel(0); }

    // A new object taken to the state with the frame's calls in their order
    // (3: a record saved by another object, loaded; 6: board 0 refuses to run).
    Dtm& Reach(ULONG state)
    {
        if (state == DTM_STATE_LOADED) {
            Dtm& first = Configured();
            CCmComPtr<IStream> stream = EmptyStream();
            EXPECT_EQ(first.persist->Save(stream.Get(), FALSE), S_OK);
            Dtm& d = Create();
            EXPECT_EQ(d.persist->Load(StreamOf(BytesOf(stream.Get())).Get()), S_OK);
            EXPECT_EQ(d.State(), state);
            return d;
        }
        Dtm& d = Create();
        EXPECT_EQ(d.persist->InitNew(), S_OK);
        if (state == DTM_STATE_NEW)
            return d;
        EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->Environment(Text(fdtframe::kSystemTag), frame_.Get(), r); }));
        if (state == DTM_STATE_NEW_ENVIRONMENT)
            return d;
        EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->InitNew(Text(kInitDocument), r); }));
        if (state == DTM_STATE_INITIALIZED)
            return d;
        EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->Config(Text(kUserDocument), r); }));
        if (state == DTM_STATE_COMMUNICATION)
            Board0().FailRun(E_FAIL);   // stays offline
        if (state == DTM_STATE_COMMUNICATION || state == DTM_STATE_ONLINE) {
            EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->SetCommunication(nullptr, r); }));
        }
        if (state == DTM_STATE_DELETED) {
            EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToDelete(r); }));
        }
        EXPECT_EQ(d.State(), state);
        return d;
    }

    // The frame's advice on both event interfaces of the object.
    void AdviseBoth(Dtm& d)
    {
        events_ = ComPtr<fdtframe::RecordingGateEvents>::Adopt(new fdtframe::RecordingGateEvents(log_));
        auto container = d.unknown.As<IConnectionPointContainer>();
        for (const IID& iid : {IQuamberGateEvents::Iid, IQuamberGateEvents2::Iid}) {
            IConnectionPoint* point = nullptr;
            ASSERT_EQ(container->FindConnectionPoint(iid, &point), S_OK);
            DWORD cookie = 0;
            EXPECT_EQ(point->Advise(events_.Get(), &cookie), S_OK);
            point->Release();
        }
    }

    std::deque<Dtm> dtms_;   // references stay valid as objects are added
    ComPtr<fdtframe::RecordingGateEvents> events_;
};

// A DTMFunctionCall document for the id, as a frame writes it.
inline std::u16string FunctionCall(int functionId)
{
    return u"<FDT xmlns='x-schema:DTMFunctionCallSchema.xml' xmlns:func='x-schema:DTMFunctionsSchema.xml'>"
           u"<FDTFunctionCall func:functionId='" +
           plat::Utf8ToUtf16(std::to_string(functionId)) + u"'/></FDT>";
}

} // namespace coretest
