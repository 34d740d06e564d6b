// The frame wrapper against a frame whose interfaces are present, absent,
// failing or refusing.
#include "Quamber/Core/tests/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace coretest;
using fdtframe::Behaviour;
using fdtframe::FrameInterface;

// What the fake frame's failing interfaces return. The Failing cases expect it as the thrown code,
// and the trace test expects it printed.
constexpr HRESULT kFrameFailure = HResult(0x80040005);
// The system tag under which SetUp registers the fake child, so the present Topology cases find
// it.
constexpr const char16_t* kChild = u"Child_1";

// A complete user message document, so that only the Dialog interface's behaviour decides how
// UserDialog ends.
const char16_t* kUserMessage = u"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTUserMessageSchema.xml\" "
                               u"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><FDTUserMessage "
                               u"messageType=\"messageInformation\" messageButtons=\"buttonsOk\" "
                               u"messageDefault=\"buttonOk\" title=\"T\"><TextLine fdt:string=\"x\"/>"
                               u"</FDTUserMessage></FDT>";

// Done means no throw and a true result; False means no throw and a false result; Throws means the
// thrown code equals ContainerCase::code.
enum class Outcome { Done, False, Throws };

struct ContainerCase {
    std::string name;
    FrameInterface which;
    Behaviour behaviour;
    // Operations that return nothing are wrapped by Void, so that finishing without a throw counts
    // as true.
    std::function<bool(CdtmContainer&)> call;   // true/false, or void as true
    Outcome outcome;
    HRESULT code = S_OK;   // when it throws
};
// gtest prints only the case name in failure messages.
void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }

template <class F>
std::function<bool(CdtmContainer&)> Void(F f)
{
    return [f](CdtmContainer& c) {
        f(c);
        return true;
    };
}

// Each of the 19 operations yields Present (always Done), Absent, Failing and Refusing cases.
// Container operations get no Absent case, so the list holds 19 × 3 + 16 = 73 cases. For example,
// LockDataSet gives Present → Done, Failing → Throws kFrameFailure, and Refusing → False.
std::vector<ContainerCase> Cases()
{
    struct Operation {
        const char* name;
        FrameInterface which;
        std::function<bool(CdtmContainer&)> call;
        // What a failing and a refusing interface give; an absent one throws
        // the QueryInterface result (E_NOINTERFACE).
        Outcome failing;
        Outcome refusing;
        HRESULT refusingCode = S_OK;
    };
    // Parsed from upper-case text; the lower-case test below checks which case reaches the frame.
    const CCmGuid invokeId(CCmString(u"0C1D2E3F-4A5B-4C6D-8E9F-A0B1C2D3E4F5"));
    const Operation operations[] = {
        {"NotifyParameterChanged", FrameInterface::Events, Void([](CdtmContainer& c) { c.NotifyParameterChanged(u"<FDT xmlns=\"x-schema:DTMParameterSchema.xml\"/>"); }),
         Outcome::Done, Outcome::Done},
        {"NotifyError", FrameInterface::Events, Void([](CdtmContainer& c) { c.NotifyError(u"text"); }), Outcome::Done,
         Outcome::Done},
        {"NotifyFunctionChanged", FrameInterface::Events, Void([](CdtmContainer& c) { c.NotifyFunctionChanged(); }),
         Outcome::Done, Outcome::Done},
        {"NotifyOnlineStateChanged", FrameInterface::Events,
         Void([](CdtmContainer& c) { c.NotifyOnlineStateChanged(true); }), Outcome::Done, Outcome::Done},
        {"NotifyPreparedToRelease", FrameInterface::Events,
         Void([](CdtmContainer& c) { c.NotifyPreparedToRelease(); }), Outcome::Done, Outcome::Done},
        {"NotifyPreparedToReleaseCommunication", FrameInterface::Events,
         Void([](CdtmContainer& c) { c.NotifyPreparedToReleaseCommunication(); }), Outcome::Done, Outcome::Done},
        {"NotifyInvokedFunctionFinished", FrameInterface::Events,
         Void([invokeId](CdtmContainer& c) { c.NotifyInvokedFunctionFinished(invokeId, true); }), Outcome::Done,
         Outcome::Done},
        {"StartAuditTrail", FrameInterface::AuditTrail, [](CdtmContainer& c) { return c.StartAuditTrail(); },
         Outcome::False, Outcome::False},
        {"EndAuditTrail", FrameInterface::AuditTrail, [](CdtmContainer& c) { return c.EndAuditTrail(); },
         Outcome::False, Outcome::False},
        {"NotifyAuditTrailEvent", FrameInterface::AuditTrail,
         Void([](CdtmContainer& c) { c.NotifyAuditTrailEvent(u"<FDT xmlns=\"x-schema:DTMAuditTrailSchema.xml\"/>"); }),
         Outcome::Done, Outcome::Done},
        {"LockDataSet", FrameInterface::Container, [](CdtmContainer& c) { return c.LockDataSet(); }, Outcome::Throws,
         Outcome::False},
        {"UnlockDataSet", FrameInterface::Container, [](CdtmContainer& c) { return c.UnlockDataSet(); },
         Outcome::Throws, Outcome::False},
        {"RequestSave", FrameInterface::Container, [](CdtmContainer& c) { return c.RequestSave(); }, Outcome::False,
         Outcome::False},
        {"CloseActiveXControlRequest", FrameInterface::ActiveX,
         [invokeId](CdtmContainer& c) { return c.CloseActiveXControlRequest(invokeId); }, Outcome::False,
         Outcome::False},
        {"OpenActiveXControlRequest", FrameInterface::ActiveX,
         Void([](CdtmContainer& c) { c.OpenActiveXControlRequest(10); }), Outcome::Throws, Outcome::Throws, E_FAIL},
        {"UserDialog", FrameInterface::Dialog, Void([](CdtmContainer& c) { c.UserDialog(kUserMessage); }),
         Outcome::Throws, Outcome::Done},
        {"GetChildBySystemTag", FrameInterface::Topology,
         [](CdtmContainer& c) { return c.GetChildBySystemTag(kChild) != nullptr; }, Outcome::Throws, Outcome::Done},
        {"ReleaseChildBySystemTag", FrameInterface::Topology,
         Void([](CdtmContainer& c) { c.ReleaseChildBySystemTag(kChild); }), Outcome::Throws, Outcome::Throws, E_FAIL},
        {"ShowMessage", FrameInterface::Dialog, Void([](CdtmContainer& c) { c.ShowMessage(u"Title", u"Text"); }),
         Outcome::Done, Outcome::Done},
    };
    std::vector<ContainerCase> cases;
    for (const auto& op : operations) {
        const std::string name = op.name;
        // Every operation, the bool ones included, is expected to return true when its interface
        // is present.
        cases.push_back({name + "_Present", op.which, Behaviour::Present, op.call, Outcome::Done});
        if (op.which != FrameInterface::Container) {
            // ShowMessage never fails its caller.
            const bool quiet = name == "ShowMessage";
            // The code is checked only when the outcome is Throws, so E_NOINTERFACE goes unused
            // for the quiet ShowMessage case.
            cases.push_back({name + "_Absent", op.which, Behaviour::Absent, op.call,
                             quiet ? Outcome::Done : Outcome::Throws, E_NOINTERFACE});
        }
        // kFrameFailure is always recorded, but it matters only where op.failing is Throws.
        // StartAuditTrail_Failing, for instance, expects false instead.
        cases.push_back({name + "_Failing", op.which, Behaviour::Failing, op.call, op.failing, kFrameFailure});
        // refusingCode stays S_OK except for OpenActiveXControlRequest and
        // ReleaseChildBySystemTag, which expect E_FAIL thrown on refusal.
        cases.push_back(
            {name + "_Refusing", op.which, Behaviour::Refusing, op.call, op.refusing, op.refusingCode});
    }
    return cases;
}

class ContainerCalls : public fdtframe::TestFrame, public ::testing::WithParamInterface<ContainerCase> {
protected:
    // The wrapper gets a lock of its own and the frame with the child already added, so each case
    // starts from the same frame.
    void SetUp() override
    {
        TestFrame::SetUp();
        child_ = plat::com::ComPtr<fdtframe::FakeDeviceDtm>::Adopt(new fdtframe::FakeDeviceDtm(log_));
        frame_->AddChild(kChild, static_cast<IDtmParameter*>(child_.Get()));
        container_ = new CdtmContainer(CCmRef<ICmLockable>(new CCmCriticalSection), fdtframe::kSystemTag,
                                       frame_.Get(), DtmSchemaSet());
    }
    void TearDown() override
    {
        // The wrapper is dropped before the base teardown runs on the frame.
        container_ = nullptr;
        TestFrame::TearDown();
    }
    plat::com::ComPtr<fdtframe::FakeDeviceDtm> child_;
    CCmRef<CdtmContainer> container_;
};

// The interface under test is switched to the case's behaviour before the call. When the call
// throws, result keeps its false; CodeOf's result is S_OK whenever the call returned normally.
TEST_P(ContainerCalls, EachOperationThrowsReturnsFalseOrOnlyTracesAsItsKindSays)
{
    const auto& c = GetParam();
    frame_->Set(c.which, c.behaviour, kFrameFailure);
    bool result = false;
    const HRESULT hr = CodeOf([&] { result = c.call(*container_); });
    switch (c.outcome) {
    case Outcome::Done:
        EXPECT_EQ(hr, S_OK);
        EXPECT_TRUE(result);
        break;
    case Outcome::False:
        EXPECT_EQ(hr, S_OK);
        EXPECT_FALSE(result);
        break;
    case Outcome::Throws:
        EXPECT_EQ(hr, c.code);
        break;
    }
}

// One test instance per element of Cases(), each named by CaseName.
INSTANTIATE_TEST_SUITE_P(Operations, ContainerCalls, ::testing::ValuesIn(Cases()), plat::testing::CaseName());

class Container : public fdtframe::TestFrame {
protected:
    // The frame may be null; the test of the missing frame passes nullptr.
    CCmRef<CdtmContainer> Make(IFdtContainer* frame)
    {
        return new CdtmContainer(CCmRef<ICmLockable>(new CCmCriticalSection), fdtframe::kSystemTag, frame,
                                 DtmSchemaSet());
    }
};

TEST_F(Container, InvokeIdsGoToTheFrameLowerCaseWhenFinishedAndUpperCaseWhenClosing)
{
    CCmRef<CdtmContainer> container = Make(frame_.Get());
    const CCmGuid invokeId(CCmString(u"0c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5"));
    container->NotifyInvokedFunctionFinished(invokeId, false);
    EXPECT_TRUE(container->CloseActiveXControlRequest(invokeId));
    // The second argument is the finished flag, passed as false and logged as "0".
    EXPECT_EQ(log_.CallsOf("OnInvokedFunctionFinished")[0].arguments,
              (std::vector<std::u16string>{u"0c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5", u"0"}));
    EXPECT_EQ(log_.CallsOf("CloseActiveXControlRequest")[0].arguments[0], u"0C1D2E3F-4A5B-4C6D-8E9F-A0B1C2D3E4F5");
}

TEST_F(Container, AControlIsOpenedWithAFunctionCallDocumentOfItsFunctionId)
{
    Make(frame_.Get())->OpenActiveXControlRequest(10);
    const auto calls = log_.CallsOf("OpenActiveXControlRequest");
    ASSERT_EQ(calls.size(), 1u);
    // The first argument is the wrapper's system tag. The document carries the function id passed
    // in (10) and declares both schema namespaces.
    EXPECT_EQ(calls[0].arguments[0], std::u16string(fdtframe::kSystemTag));
    EXPECT_NE(calls[0].xml.find(u"<FDTFunctionCall func:functionId=\"10\""), std::u16string::npos);
    EXPECT_NE(calls[0].xml.find(u"xmlns:func=\"x-schema:DTMFunctionsSchema.xml\""), std::u16string::npos);
    EXPECT_NE(calls[0].xml.find(u"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\""), std::u16string::npos);
}

TEST_F(Container, WithoutAFrameContainerOnlyTheTwoNoticesAreQuiet)
{
    CCmRef<CdtmContainer> container = Make(nullptr);
    container->NotifyFunctionChanged();
    container->NotifyParameterChanged(u"<FDT/>");
    // These three throw E_POINTER, while the two notices and ShowMessage return without throwing.
    // The empty log shows that none of them reached a frame.
    EXPECT_EQ(CodeOf([&] { container->NotifyError(u"x"); }), E_POINTER);
    EXPECT_EQ(CodeOf([&] { container->LockDataSet(); }), E_POINTER);
    EXPECT_EQ(CodeOf([&] { container->RequestSave(); }), E_POINTER);
    container->ShowMessage(u"t", u"x");
    EXPECT_TRUE(log_.Calls().empty());
}

TEST_F(Container, TheLogReceiverIsMadeForEachWrapperAndItsAbsenceIsNoError)
{
    CCmRef<CdtmContainer> first = Make(frame_.Get());
    // Creating a wrapper makes one log receiver, and WriteLogEvent sends its text to the frame as
    // one LogEvent.
    EXPECT_TRUE(first->GetLogReceiver());
    EXPECT_EQ(logReceiver_->Created(), 1);
    first->WriteLogEvent(u"<TLQ/>");
    EXPECT_EQ(log_.Count("LogEvent"), 1u);
    logReceiver_.reset();   // the class is gone from the machine
    CCmRef<CdtmContainer> second = Make(frame_.Get());
    EXPECT_FALSE(second->GetLogReceiver());
    // After the receiver is gone, a new wrapper has none, and writing a log event throws E_POINTER
    // instead of being dropped.
    EXPECT_EQ(CodeOf([&] { second->WriteLogEvent(u"<TLQ/>"); }), E_POINTER);
}

TEST_F(Container, RefusalsAndFailuresAreTracedWithTheirTexts)
{
    // Tracing is enabled for the test's scope so that the wrapper's messages are collected.
    cmtest::EnabledTrace trace;
    CCmRef<CdtmContainer> container = Make(frame_.Get());
    frame_->Set(FrameInterface::Container, Behaviour::Refusing);
    EXPECT_FALSE(container->LockDataSet());
    frame_->Set(FrameInterface::AuditTrail, Behaviour::Absent);
    EXPECT_EQ(CodeOf([&] { container->StartAuditTrail(); }), E_NOINTERFACE);
    frame_->Set(FrameInterface::ActiveX, Behaviour::Refusing);
    EXPECT_EQ(CodeOf([&] { container->OpenActiveXControlRequest(1); }), E_FAIL);
    // A failing Events interface does not make NotifyFunctionChanged throw; it only traces the
    // call and the failure code.
    frame_->Set(FrameInterface::Events, Behaviour::Failing, kFrameFailure);
    container->NotifyFunctionChanged();
    const std::string text = cmtest::TraceText();
    // Each expected text is searched for as a substring of the whole trace, and a missing one is
    // printed with the failure.
    for (const char* line : {"Container refused to lock data set",
                             "IDtmAuditTrailEvents interface is not available (hr=0x80004002)",
                             "IFdtActiveX.OpenActiveXControlRequest failed", "Calling OnFunctionChanged (sys=Quamber_1)",
                             "OnFunctionChanged failed (hr=0x80040005)"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

} // namespace
