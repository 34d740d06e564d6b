#include "Quamber/Framework/CmErrorInfo.h"

#include "FrameworkTestSupport.h"
#include "TraceTestSupport.h"
#include "Platform/Com/ComObject.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Win32/FaultInjection.h"

#include <gtest/gtest.h>

#include <map>
#include <new>
#include <stdexcept>

using cmtest::CodeOf;
using cmtest::Str;

namespace {

// The language texts of the tests: the key "error_%08lx" of each code.
class FakeLocalization : public CCmObject, public ICmLocalization {
public:
    std::map<std::u16string, std::u16string> texts;

    CCmString ResolveKey(const CCmString& key) override
    {
        auto it = texts.find(Str(key));
        if (it == texts.end())
            throw CCmCodeException(E_POINTER);
        return CCmString(it->second.c_str());
    }
};

class FakeEnvironment : public CCmObject, public ICmEnvironment {
public:
    CCmRef<ICmLocalization> localization;
    CCmRef<ICmLocalization> GetLocalization() override { return localization; }
};

// The DTM object's text lookup as a COM method.
struct FakeGate {
    std::map<std::u16string, std::u16string> texts;
    HRESULT ResolveTextKey(BSTR key, BSTR* text)
    {
        auto it = texts.find(key ? std::u16string(key) : std::u16string());
        if (it == texts.end())
            return E_INVALIDARG;
        *text = SysAllocString(it->second.c_str());
        return S_OK;
    }
};

// A COM object whose methods set error information for one interface.
class ErrorSource final : public plat::com::ComObject<IDispatch, ISupportErrorInfo> {
public:
    explicit ErrorSource(HRESULT answer) : m_answer(answer) {}
    HRESULT InterfaceSupportsErrorInfo(REFIID) override { return m_answer; }

private:
    HRESULT m_answer;
};

class PlainObject final : public plat::com::ComObject<IDispatch> {};

constexpr GUID kIid = plat::MakeGuid("0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0");

std::u16string Text(const CCmRef<CCmError>& e)
{
    return Str(e->GetText());
}

// The calling thread's error information, taken.
struct PendingInfo {
    bool present = false;
    std::u16string source;
    std::u16string description;
    GUID guid{};
};

PendingInfo TakeErrorInfo()
{
    PendingInfo result;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info)
        return result;
    result.present = true;
    BSTR text = nullptr;
    info->GetSource(&text);
    result.source = text ? text : u"";
    SysFreeString(text);
    text = nullptr;
    info->GetDescription(&text);
    result.description = text ? text : u"";
    SysFreeString(text);
    info->GetGUID(&result.guid);
    info->Release();
    return result;
}

void SetPendingErrorInfo(LPCWSTR description)
{
    ICreateErrorInfo* created = nullptr;
    ASSERT_EQ(S_OK, CreateErrorInfo(&created));
    created->SetDescription(const_cast<LPOLESTR>(description));
    IErrorInfo* info = nullptr;
    created->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    SetErrorInfo(0, info);
    info->Release();
    created->Release();
}

class ErrorInfoTest : public plat::testing::SystemRootTest {
protected:
    void SetUp() override
    {
        localization = new FakeLocalization;
        localization->texts = {{u"error_c2000005", u"The object is locked"},
                               {u"error_c2000007", u"Channel failure %u"},
                               {u"error_c2000008", u"Communication error %d"},
                               {u"error_c2000009", u"Communication error (negative status)"},
                               {u"error_c200000a", u"DPV1 error %u/%u/%u"}};
        environment = new FakeEnvironment;
        environment->localization = localization.Get();
        gate.texts = {{u"error_c2000005", u"Locked %s"}};
        TakeErrorInfo();
    }
    void TearDown() override
    {
        plat::fault::DisarmAll();
        TakeErrorInfo();
    }

    CCmRef<FakeLocalization> localization;
    CCmRef<FakeEnvironment> environment;
    FakeGate gate;
};

} // namespace

TEST_F(ErrorInfoTest, OwnCodesGetTheirKeyTextAndOtherCodesAnEmptyTextFromEverySource)
{
    EXPECT_EQ(u"The object is locked", Text(CreateError(environment.Get(), CM_E_LOCKED)));
    EXPECT_EQ(u"The object is locked", Text(CreateErrorV(localization.Get(), CM_E_LOCKED, CmMakeFormatArgs())));
    EXPECT_EQ(u"Locked here", Text(CreateErrorV(&gate, CM_E_LOCKED, CmMakeFormatArgs(CCmString(u"here")))));
    for (HRESULT code : {HResult(0x80070005), E_POINTER, S_OK}) {
        auto error = CreateError(environment.Get(), code, 1u);
        EXPECT_EQ(code, error->GetCode());
        EXPECT_EQ(u"", Text(error));
        EXPECT_EQ(u"", Text(CreateErrorV(&gate, code, CmMakeFormatArgs())));
    }
}

TEST_F(ErrorInfoTest, MissingSourcesThrowEPointer)
{
    EXPECT_EQ(E_POINTER, CodeOf([] { CreateError(static_cast<ICmEnvironment*>(nullptr), CM_E_LOCKED); }));
    EXPECT_EQ(E_POINTER,
              CodeOf([] { CreateErrorV(static_cast<ICmLocalization*>(nullptr), E_FAIL, CmMakeFormatArgs()); }));
    EXPECT_EQ(E_POINTER, CodeOf([] { CreateErrorV(static_cast<FakeGate*>(nullptr), E_FAIL, CmMakeFormatArgs()); }));
}

TEST_F(ErrorInfoTest, HelpersBuildTheirCodesWithTheirArguments)
{
    struct Case {
        CCmRef<CCmError> error;
        HRESULT code;
        std::u16string text;
    };
    const Case cases[] = {
        {CreateErrorFromStatus(environment.Get(), -3), CM_E_COMMUNICATION_ERROR_NEGATIVE,
         u"Communication error (negative status)"},
        {CreateErrorFromStatus(environment.Get(), 3), CM_E_COMMUNICATION_ERROR, u"Communication error 3"},
        {CreateErrorFromValue(environment.Get(), 17), CM_E_CHANNEL_FAILURE, u"Channel failure 17"},
        {CreateErrorFromDpv1Bytes(environment.Get(), 0x80, 0xB0, 0x01), CM_E_DPV1_ERROR, u"DPV1 error 128/176/1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, c.error->GetCode());
        EXPECT_EQ(c.text, Text(c.error));
    }
}

TEST_F(ErrorInfoTest, ATranslationWhoseDirectivesDoNotFitTheArgumentsCannotCrash)
{
    // A translator wrote %s where the thrower passes bytes, and added one.
    localization->texts[u"error_c200000a"] = u"DPV1 %s %s %s %s %n";
    auto error = CreateErrorFromDpv1Bytes(environment.Get(), 1, 2, 3);
    EXPECT_EQ(CM_E_DPV1_ERROR, error->GetCode());
    EXPECT_NE(std::u16string::npos, Text(error).find(u"<?%s?>"));
}

TEST_F(ErrorInfoTest, AKeyTheLanguageTextsLackKeepsTheCodeWithAGenericTextAndIsTraced)
{
    cmtest::EnabledTrace trace;
    auto error = CreateError(environment.Get(), HResult(0xC2000123));
    EXPECT_EQ(HResult(0xC2000123), error->GetCode());
    EXPECT_EQ(u"Error 0xc2000123", Text(error));
    EXPECT_NE(std::string::npos, cmtest::TraceText().find("Failed to resolve text key error_c2000123 (hr=0x80004003)"));

    environment->localization = nullptr;   // no language texts at all
    EXPECT_EQ(CM_E_LOCKED, CreateError(environment.Get(), CM_E_LOCKED)->GetCode());

    // The gate keeps an empty text when its lookup fails.
    auto fromGate = CreateErrorV(&gate, HResult(0xC2000123), CmMakeFormatArgs());
    EXPECT_EQ(HResult(0xC2000123), fromGate->GetCode());
    EXPECT_EQ(u"", Text(fromGate));
}

TEST_F(ErrorInfoTest, ThrowErrorThrowsTheErrorWithItsText)
{
    try {
        ThrowError(environment.Get(), CM_E_CHANNEL_FAILURE, 5u);
        FAIL();
    } catch (const CCmException& e) {
        EXPECT_EQ(CM_E_CHANNEL_FAILURE, e.GetCode());
        EXPECT_EQ(u"Channel failure 5", Text(e.GetError()));
    }
    EXPECT_EQ(CM_E_LOCKED, CodeOf([&] { ThrowError(&gate, CM_E_LOCKED, CCmString(u"x")); }));
    EXPECT_EQ(CM_E_LOCKED, CodeOf([&] { ThrowError(localization.Get(), CM_E_LOCKED); }));
}

TEST_F(ErrorInfoTest, ErrorFromErrorInfoTakesTheDescription)
{
    SetPendingErrorInfo(u"peer failed");
    IErrorInfo* info = nullptr;
    ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
    EXPECT_EQ(u"peer failed", Text(CreateErrorFromErrorInfo(E_FAIL, info)));
    info->Release();
    EXPECT_EQ(u"", Text(CreateErrorFromErrorInfo(E_FAIL, nullptr)));
    EXPECT_EQ(E_INVALIDARG, CodeOf([] { CreateErrorFromErrorInfo(S_FALSE, nullptr); }));
}

TEST_F(ErrorInfoTest, QueryErrorInfoRaisesThePeersDescriptionOnlyWhenItSupportsErrorInformation)
{
    plat::com::ComPtr<IDispatch> plain = plat::com::ComPtr<IDispatch>::Adopt(new PlainObject);
    plat::com::ComPtr<IDispatch> supporting = plat::com::ComPtr<IDispatch>::Adopt(new ErrorSource(S_OK));
    plat::com::ComPtr<IDispatch> refusing = plat::com::ComPtr<IDispatch>::Adopt(new ErrorSource(S_FALSE));

    SetPendingErrorInfo(u"stale");
    try {
        FQueryErrorInfo(plain.Get(), kIid, DISP_E_OVERFLOW);
    } catch (const CCmErrorException&) {
        FAIL() << "no error information expected";
    } catch (const CCmException& e) {
        EXPECT_EQ(DISP_E_OVERFLOW, e.GetCode());
    }
    EXPECT_EQ(E_FAIL, CodeOf([&] { FQueryErrorInfo(refusing.Get(), kIid, E_FAIL); }));

    SetPendingErrorInfo(u"device not ready");
    try {
        FQueryErrorInfo(supporting.Get(), kIid, E_FAIL);
        ADD_FAILURE() << "FQueryErrorInfo returned";
    } catch (const CCmErrorException& e) {
        EXPECT_EQ(E_FAIL, e.GetCode());
        EXPECT_EQ(u"device not ready", Str(e.GetText()));
    }
    EXPECT_FALSE(TakeErrorInfo().present);
    EXPECT_EQ(E_INVALIDARG, CodeOf([&] { FQueryErrorInfo(supporting.Get(), kIid, S_OK); }));
}

// A peer that supports error information but left none: the error is raised
// all the same, with the result and an empty text.
TEST_F(ErrorInfoTest, QueryErrorInfoWithoutPendingInformationRaisesTheErrorWithAnEmptyText)
{
    plat::com::ComPtr<IDispatch> supporting = plat::com::ComPtr<IDispatch>::Adopt(new ErrorSource(S_OK));
    TakeErrorInfo();
    try {
        FQueryErrorInfo(supporting.Get(), kIid, DISP_E_OVERFLOW);
        ADD_FAILURE() << "FQueryErrorInfo returned";
    } catch (const CCmErrorException& e) {
        EXPECT_EQ(DISP_E_OVERFLOW, e.GetCode());
        EXPECT_EQ(u"", Str(e.GetText()));
    } catch (const CCmException& e) {
        ADD_FAILURE() << "a plain code exception 0x" << std::hex << e.GetCode();
    }
}

TEST_F(ErrorInfoTest, ACodeExceptionBecomesErrorInformationWithAnEmptyDescription)
{
    const HRESULT hr = CmComMethod({u"GA", u"GATE", u"InitNew"}, kIid, CmErrorSource::Gate,
                                   [] { throw CCmCodeException(E_POINTER); });
    EXPECT_EQ(E_POINTER, hr);
    const PendingInfo info = TakeErrorInfo();
    ASSERT_TRUE(info.present);
    EXPECT_EQ(u"Quamber.Gate", info.source);
    EXPECT_EQ(u"", info.description);
    EXPECT_EQ(kIid, info.guid);
}

TEST_F(ErrorInfoTest, ComMethodsReportSourceTextAndEveryKindOfException)
{
    struct Case {
        CmErrorSource source;
        std::function<void()> body;
        HRESULT result;
        std::u16string source_text;
        std::u16string description;
    };
    const Case cases[] = {
        {CmErrorSource::DataSet, [&] { ThrowError(environment.Get(), CM_E_LOCKED); }, CM_E_LOCKED, u"Quamber.DataSet",
         u"The object is locked"},
        {CmErrorSource::None, [] { throw std::bad_alloc(); }, E_OUTOFMEMORY, u"", u""},
        {CmErrorSource::Gate, [] { throw std::runtime_error("boom"); }, E_UNEXPECTED, u"Quamber.Gate", u""},
        {CmErrorSource::Gate, [] { throw 42; }, E_UNEXPECTED, u"Quamber.Gate", u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, CmComMethod({u"G", u"T", u"M"}, kIid, c.source, c.body));
        const PendingInfo info = TakeErrorInfo();
        ASSERT_TRUE(info.present);
        EXPECT_EQ(c.source_text, info.source);
        EXPECT_EQ(c.description, info.description);
    }
    EXPECT_EQ(S_FALSE, CmComMethod({u"G", u"T", u"M"}, kIid, CmErrorSource::Gate, [] { return S_FALSE; }));
    EXPECT_FALSE(TakeErrorInfo().present);
}

TEST_F(ErrorInfoTest, EachFailedStepOfBuildingErrorInformationIsTracedAndClearsStaleInformation)
{
    cmtest::EnabledTrace trace;
    using plat::fault::Point;
    struct Case {
        Point point;
        const char* message;
    };
    const Case cases[] = {
        {Point::CreateErrorInfo, "FCreateErrorInfo              |Failed to create error info object (hr=0x80004005)"},
        {Point::ErrorInfoSetSource, "Failed to set source at error info object (hr=0x80004005)"},
        {Point::ErrorInfoSetGuid, "Failed to set iid at error info object (hr=0x80004005)"},
        {Point::ErrorInfoSetDescription, "Failed to set description at error info object (hr=0x80004005)"},
        {Point::ErrorInfoQueryInterface, "Failed to get IErrorInfo interface of error info object (hr=0x80004005)"},
        {Point::SetErrorInfo, "FSetErrorInfo                 |Failed to set error info object (hr=0x80004005)"},
    };
    for (const Case& c : cases) {
        SetPendingErrorInfo(u"stale");
        {
            plat::fault::ScopedFault fault(c.point, 1, 0, static_cast<uint32_t>(E_FAIL));
            EXPECT_EQ(CM_E_LOCKED, FSetGateErrorInfo(kIid, CCmCodeException(CM_E_LOCKED)));
        }
        EXPECT_FALSE(TakeErrorInfo().present) << c.message;
        EXPECT_NE(std::string::npos, cmtest::TraceText().find("|ERROR|G  |ERR  |")) << c.message;
        EXPECT_NE(std::string::npos, cmtest::TraceText().find(c.message)) << c.message;
    }
}

TEST_F(ErrorInfoTest, AnEmptyErrorCannotBecomeErrorInformation)
{
    EXPECT_EQ(E_POINTER, CodeOf([] { FCreateErrorInfo(u"x", kIid, CCmRef<CCmError>()); }));
}
