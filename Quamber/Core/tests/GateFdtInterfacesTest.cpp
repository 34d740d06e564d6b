// The DTM object's FDT interfaces besides IDtm, called as a frame calls
// them: its information document, its parameters with the observer refused
// (a document failing half-way, a board name no document carries),
// a new channel collection for every GetChannels, the controls of its
// functions, the frame's data-set locks, and how each method answers in the
// states it does not accept.
#include "Quamber/Core/tests/GateSupport.h"
#include "Quamber/Framework/CmRegKey.h"

#include <gtest/gtest.h>

namespace {

using namespace coretest;

// Configured(kObserverDocument) sets up a DTM whose user level is observer, a user that may read
// the parameters but not set them.
const std::u16string kObserverDocument =
    u"<FDT xmlns='x-schema:FDTUserInformationSchema.xml'><FDTUserInformation projectName='Plant' "
    u"userName='Visitor' userLevel='observer'/></FDT>";

// An interface of the object as the frame asks for it.
template <class I>
ComPtr<I> Face(Dtm& d)
{
    // EXPECT rather than ASSERT lets the helper return a value. A missing interface is recorded as
    // a failure, and an empty pointer is returned.
    ComPtr<I> face = d.unknown.As<I>();
    EXPECT_TRUE(face);
    return face;
}

// A BSTR result taken over (null stays distinguishable from empty).
std::optional<std::u16string> Take(BSTR text)
{
    if (!text)
        return std::nullopt;
    std::u16string out = fdtframe::Text(text);
    SysFreeString(text);
    return out;
}

using GateFdt = Gate;

TEST_F(GateFdt, GetInformationIsAValidDtmInfoDocumentInStateTwoButNotThree)
{
    // Reach brings the DTM to the named state. Information is available in state two.
    Dtm& d = Reach(DTM_STATE_NEW_ENVIRONMENT);
    BSTR xml = nullptr;
    ASSERT_EQ(Face<IDtmInformation>(d)->GetInformation(&xml), S_OK);
    const std::u16string info = Take(xml).value_or(u"");
    // The checker returns an empty string for a document that is valid against its schema.
    EXPECT_EQ(checker_->Check(info), u"");
    const size_t version = info.find(u"<FDTVersion");
    ASSERT_NE(version, std::u16string::npos);
    EXPECT_NE(info.find(u"major=\"1\"", version), std::u16string::npos);
    EXPECT_NE(info.find(u"minor=\"2\"", version), std::u16string::npos);
    // FDTVersion must sit after DtmInfo and before DtmDeviceTypes.
    EXPECT_LT(info.find(u"DtmInfo"), version);
    EXPECT_LT(version, info.find(u"DtmDeviceTypes"));
    EXPECT_NE(info.find(u"Quamber DPV1"), std::u16string::npos);

    Dtm& loaded = Reach(DTM_STATE_LOADED);
    BSTR untouched = reinterpret_cast<BSTR>(&loaded);   // the code style leaves the result alone
    // In the loaded state the call gives E_FAIL. The sentinel address, which is never
    // dereferenced, shows that the output was not written.
    EXPECT_EQ(Face<IDtmInformation>(loaded)->GetInformation(&untouched), E_FAIL);
    EXPECT_EQ(untouched, reinterpret_cast<BSTR>(&loaded));
}

TEST_F(GateFdt, ParametersGoBothWaysButAnObserverMayNotSetThemAndTheFrameHearsWhy)
{
    Dtm& d = Configured();
    auto parameters = Face<IDtmParameter>(d);
    BSTR xml = nullptr;
    ASSERT_EQ(parameters->GetParameters(Text(u"FDT"), &xml), S_OK);
    std::u16string document = Take(xml).value_or(u"");
    EXPECT_EQ(checker_->Check(document), u"");

    const std::u16string from = u"fdt:tag=\"";
    const size_t at = document.find(from);
    ASSERT_NE(at, std::u16string::npos);
    // Prefixes the tag value; for example, fdt:tag="Pump" would become fdt:tag="Set Pump".
    document.insert(at + from.size(), u"Set ");
    VARIANT_BOOL accepted = VARIANT_FALSE;
    // The DTM accepts the changed document, and the frame gets no error message.
    EXPECT_EQ(parameters->SetParameters(Text(u"FDT"), Text(document), &accepted), S_OK);
    EXPECT_EQ(accepted, VARIANT_TRUE);
    EXPECT_EQ(log_.Count("OnErrorMessage"), 0u);

    Dtm& observer = Configured(kObserverDocument);
    accepted = VARIANT_TRUE;
    // The call itself succeeds, but accepted comes back false, and the frame gets exactly one
    // OnErrorMessage whose second argument is the reason.
    EXPECT_EQ(Face<IDtmParameter>(observer)->SetParameters(Text(u"FDT"), Text(document), &accepted), S_OK);
    EXPECT_EQ(accepted, VARIANT_FALSE);
    const auto errors = log_.CallsOf("OnErrorMessage");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].arguments.at(1), u"The parameters could not be set.");
    // rfind(…, 0) == 0 tests for a prefix: only the first DTM took the new tag.
    EXPECT_EQ(Std(d.gate->GetDataSet()->GetDeviceTag()).rfind(u"Set ", 0), 0u);
    EXPECT_NE(Std(observer.gate->GetDataSet()->GetDeviceTag()).rfind(u"Set ", 0), 0u);

    // The observer still reads them.
    EXPECT_EQ(Face<IDtmParameter>(observer)->GetParameters(Text(u"FDT"), &xml), S_OK);
    EXPECT_TRUE(Take(xml));
}

TEST_F(GateFdt, AFailureWithATextReachesTheFrameWithThatText)
{
    Dtm& d = Configured();
    VARIANT_BOOL accepted = VARIANT_TRUE;
    // A truncated document is refused with a non-empty message to the frame.
    EXPECT_EQ(Face<IDtmParameter>(d)->SetParameters(Text(u"FDT"), Text(u"<FDT"), &accepted), S_OK);
    EXPECT_EQ(accepted, VARIANT_FALSE);
    const auto errors = log_.CallsOf("OnErrorMessage");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_FALSE(errors[0].arguments.at(1).empty());

    // Without the frame's event interface the call still answers.
    frame_->Set(fdtframe::FrameInterface::Events, fdtframe::Behaviour::Absent);
    // With the event interface absent, the refusal is still reported through accepted.
    EXPECT_EQ(Face<IDtmParameter>(d)->SetParameters(Text(u"FDT"), Text(u"<FDT"), &accepted), S_OK);
    EXPECT_EQ(accepted, VARIANT_FALSE);
}

TEST_F(GateFdt, ADocumentThatFailsAfterStoringTheTagAsksForASave)
{
    // The tag is stored before the root group is refused, so the data set
    // is modified and the release asks the frame to save it.
    Dtm& d = Configured();
    // Saving clears the modified flag, so the flag checked below can only come from the failed
    // SetParameters.
    ASSERT_EQ(d.persist->Save(EmptyStream().Get(), TRUE), S_OK);
    ASSERT_FALSE(d.gate->GetDataSet()->IsModified());
    const std::u16string document =
        u"<FDT xmlns='x-schema:DTMParameterSchema.xml' xmlns:fdt='x-schema:FDTDataTypesSchema.xml'>"
        u"<DtmDevice fdt:tag='Press 4'><ExportedVariables><fdt:DtmVariables name='main'/></ExportedVariables>"
        u"</DtmDevice></FDT>";
    VARIANT_BOOL accepted = VARIANT_TRUE;
    EXPECT_EQ(Face<IDtmParameter>(d)->SetParameters(Text(u"FDT"), Text(document), &accepted), S_OK);
    EXPECT_EQ(accepted, VARIANT_FALSE);
    EXPECT_EQ(Std(d.gate->GetDataSet()->GetDeviceTag()), u"Press 4");
    EXPECT_TRUE(d.gate->GetDataSet()->IsModified());
    // The count is taken before the release, so exactly one additional SaveRequest must follow.
    const size_t saves = log_.Count("SaveRequest");
    EXPECT_TRUE(d.Ok([&](VARIANT_BOOL* r) { return d.dtm->PrepareToRelease(r); }));
    EXPECT_EQ(log_.Count("SaveRequest"), saves + 1);
}

TEST_F(GateFdt, ABoardNameNoDocumentCarriesIsRefusedAndTheParametersStayReadable)
{
    Dtm& d = Configured();
    const CcChannelPtr channel = d.gate->GetChannel();
    const CCmString before = d.gate->GetDataSet()->GetBoardName();
    // These characters cannot appear in an XML 1.0 document: a control character, an embedded NUL,
    // the noncharacter U+FFFE and a lone low surrogate.
    const std::u16string refused[] = {
        std::u16string(u"Board") + char16_t(0x0001), std::u16string(u"Bo\0ard", 6),
        std::u16string(u"B") + char16_t(0xFFFE), std::u16string(u"B") + char16_t(0xDC00)};
    for (const std::u16string& name : refused) {
        // SysAllocStringLen keeps the embedded NUL that SysAllocString would cut off.
        BSTR text = SysAllocStringLen(name.c_str(), static_cast<UINT>(name.size()));
        EXPECT_EQ(channel->put_BoardName(text), E_INVALIDARG);
        SysFreeString(text);
        // After each refusal the stored board name is unchanged.
        EXPECT_EQ(Std(d.gate->GetDataSet()->GetBoardName()), Std(before));
    }
    // The document the DTM writes is one it reads back.
    BSTR xml = nullptr;
    ASSERT_EQ(Face<IDtmParameter>(d)->GetParameters(Text(u"FDT"), &xml), S_OK);
    const std::u16string document = Take(xml).value_or(u"");
    EXPECT_EQ(checker_->Check(document), u"");
    VARIANT_BOOL accepted = VARIANT_FALSE;
    EXPECT_EQ(Face<IDtmParameter>(d)->SetParameters(Text(u"FDT"), Text(document), &accepted), S_OK);
    EXPECT_EQ(accepted, VARIANT_TRUE);
}

TEST_F(GateFdt, EachGetChannelsMakesANewCollectionOfTheOneChannel)
{
    Dtm& d = Reach(DTM_STATE_INITIALIZED);
    auto dtmChannel = Face<IDtmChannel>(d);
    ComPtr<IFdtChannelCollection> first, second;
    ASSERT_EQ(dtmChannel->GetChannels(first.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(dtmChannel->GetChannels(second.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_TRUE(first && second);
    // Each GetChannels call creates a separate collection object.
    EXPECT_NE(first.Get(), second.Get());

    LONG count = 0;
    EXPECT_EQ(first->get_Count(&count), S_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(first->get_Count(nullptr), E_POINTER);

    IFdtChannel* expected = static_cast<IFdtChannel*>(d.gate->GetChannel().Get());
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    // Numeric indexes start at 1; index 0 is refused in the cases below.
    index.lVal = 1;
    ComPtr<IFdtChannel> channel;
    ASSERT_EQ(first->get_Item(&index, channel.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(channel.Get(), expected);

    index.vt = VT_BSTR;
    // The channel is also found by its id "Channel", and the case must match exactly.
    index.bstrVal = SysAllocString(u"Channel");
    ASSERT_EQ(second->get_Item(&index, channel.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(channel.Get(), expected);
    // Frees the BSTR held in the index.
    VariantClear(&index);

    ComPtr<IUnknown> unknown;
    ASSERT_EQ(first->get__NewEnum(unknown.ReleaseAndGetAddressOf()), S_OK);
    auto items = unknown.As<IEnumVARIANT>();
    ASSERT_TRUE(items);
    VARIANT item;
    VariantInit(&item);
    ULONG fetched = 0;
    // The enumerator yields the one channel as VT_DISPATCH, then S_FALSE with nothing fetched.
    EXPECT_EQ(items->Next(1, &item, &fetched), S_OK);
    EXPECT_EQ(item.vt, VT_DISPATCH);
    VariantClear(&item);
    EXPECT_EQ(items->Next(1, &item, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
}

// Indexes of get_Item that name no channel.
struct IndexCase {
    const char* name;
    VARTYPE type;
    LONG number;
    const char16_t* text;
    HRESULT expected;
};
void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class GateChannelIndex : public Gate, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(GateChannelIndex, IsRefused)
{
    const IndexCase& c = GetParam();
    Dtm& d = Configured();
    ComPtr<IFdtChannelCollection> channels;
    ASSERT_EQ(Face<IDtmChannel>(d)->GetChannels(channels.ReleaseAndGetAddressOf()), S_OK);
    VARIANT index;
    VariantInit(&index);
    index.vt = c.type;
    // A BSTR index gets the case's text; any other type gets the number in lVal.
    if (c.type == VT_BSTR)
        index.bstrVal = SysAllocString(c.text);
    else
        index.lVal = c.number;
    IFdtChannel* channel = nullptr;
    EXPECT_EQ(channels->get_Item(&index, &channel), c.expected);
    // A refused index leaves the output null.
    EXPECT_EQ(channel, nullptr);
    VariantClear(&index);
}

INSTANTIATE_TEST_SUITE_P(Cases, GateChannelIndex,
                         ::testing::Values(IndexCase{"Zero", VT_I4, 0, nullptr, E_INVALIDARG},
                                           IndexCase{"Two", VT_I4, 2, nullptr, E_INVALIDARG},
                                           IndexCase{"IdInOtherCase", VT_BSTR, 0, u"channel", E_INVALIDARG},
                                           IndexCase{"OtherId", VT_BSTR, 0, u"Channel2", E_INVALIDARG}),
                         plat::testing::CaseName());

TEST_F(GateFdt, TheControlOfAFunctionIsItsClassWithoutBracesAndItsRegisteredName)
{
    Dtm& d = Configured();
    auto activeX = Face<IDtmActiveXInformation>(d);
    BSTR text = nullptr;
    // Function 10's control is its class id written without braces.
    ASSERT_EQ(activeX->GetActiveXGuid(Text(FunctionCall(10)), &text), S_OK);
    EXPECT_EQ(Take(text), u"0373D9EA-8B3B-4FE1-9C31-9CC697ABE37E");

    // Not registered: the call fails and the frame gets no name.
    text = reinterpret_cast<BSTR>(&d);
    EXPECT_EQ(activeX->GetActiveXProgId(Text(FunctionCall(10)), &text), S_OK);
    EXPECT_EQ(text, nullptr);
    // Creates the ProgID key under the class id and sets its default value; afterwards the
    // registered name is returned.
    CCmRegKey(CM_REG_CLASSES_ROOT, u"CLSID\\{0373D9EA-8B3B-4FE1-9C31-9CC697ABE37E}\\ProgID", KEY_ALL_ACCESS, true)
        .SetString(u"", u"Quamber.LiveList.1");
    EXPECT_EQ(activeX->GetActiveXProgId(Text(FunctionCall(10)), &text), S_OK);
    EXPECT_EQ(Take(text), u"Quamber.LiveList.1");

    // A background function has no control.
    text = reinterpret_cast<BSTR>(&d);
    EXPECT_EQ(activeX->GetActiveXGuid(Text(FunctionCall(12)), &text), S_OK);
    EXPECT_EQ(text, nullptr);
}

TEST_F(GateFdt, TheFramesDataSetLocksSetAndClearTheExternalLock)
{
    Dtm& d = Configured();
    auto events = Face<IFdtEvents>(d);
    // Reads the data set's external lock flag.
    auto locked = [&] {
        VARIANT_BOOL value = VARIANT_FALSE;
        EXPECT_EQ(d.gate->GetDataSet()->get_ExternalLock(&value), S_OK);
        return value == VARIANT_TRUE;
    };
    EXPECT_EQ(events->OnLockDataSet(Text(u"Other"), Text(u"")), S_OK);
    EXPECT_TRUE(locked());
    EXPECT_EQ(events->OnLockDataSet(Text(u"Other"), Text(u"")), S_OK);   // already set: only traced
    VARIANT_BOOL result = VARIANT_FALSE;
    // Unlocking reports true and clears the flag.
    EXPECT_EQ(events->OnUnlockDataSet(Text(u"Other"), Text(u""), &result), S_OK);
    EXPECT_EQ(result, VARIANT_TRUE);
    EXPECT_FALSE(locked());
    // A child's parameter change is accepted in the configured state.
    EXPECT_EQ(events->OnChildParameterChanged(Text(u"Slave_3")), S_OK);
    EXPECT_EQ(events->OnUnlockDataSet(Text(u"Other"), Text(u""), nullptr), E_POINTER);
}

TEST_F(GateFdt, AParameterChangeOfTheFrameIsAppliedToTheDataSet)
{
    Dtm& d = Configured();
    BSTR xml = nullptr;
    ASSERT_EQ(Face<IDtmParameter>(d)->GetParameters(Text(u"FDT"), &xml), S_OK);
    std::u16string document = Take(xml).value_or(u"");
    const std::u16string from = u"fdt:tag=\"";
    const size_t at = document.find(from);
    ASSERT_NE(at, std::u16string::npos);
    // The whole tag value is replaced, from just after the opening quote up to the closing quote.
    const size_t end = document.find(u'"', at + from.size());
    document.replace(at + from.size(), end - at - from.size(), u"Changed by the frame");
    // The frame's changed document is applied to the data set at once.
    EXPECT_EQ(Face<IFdtEvents>(d)->OnParameterChanged(Text(u"Quamber_2"), Text(document)), S_OK);
    EXPECT_EQ(Std(d.gate->GetDataSet()->GetDeviceTag()), u"Changed by the frame");
    // An empty FDT document is refused with a failing code.
    EXPECT_TRUE(FAILED(Face<IFdtEvents>(d)->OnParameterChanged(Text(u"Quamber_2"), Text(u"<FDT/>"))));
}

// How each method answers outside its states or without a result pointer.
struct AnswerCase {
    const char* name;
    // The state Reach brings the DTM to before the call. The call must leave it unchanged.
    ULONG state;
    // Calls the method; *flag and *text receive its results (null pointers
    // when the case passes none).
    HRESULT (*call)(Dtm&, VARIANT_BOOL* flag, BSTR* text);
    // When false, null is passed for both flag and text.
    bool passResult;
    HRESULT expected;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class GateFdtAnswers : public Gate, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(GateFdtAnswers, FollowTheirFailureStyle)
{
    const AnswerCase& c = GetParam();
    Dtm& d = Reach(c.state);
    // The flag starts true and the text starts as a sentinel address that is never dereferenced. A
    // successful call must clear the flag, and the text must end up null or untouched.
    VARIANT_BOOL flag = VARIANT_TRUE;
    BSTR text = reinterpret_cast<BSTR>(&flag);   // a reset result is null again
    EXPECT_EQ(c.call(d, c.passResult ? &flag : nullptr, c.passResult ? &text : nullptr), c.expected);
    if (c.passResult && c.expected == S_OK) {
        EXPECT_EQ(flag, VARIANT_FALSE);
        EXPECT_TRUE(text == nullptr || text == reinterpret_cast<BSTR>(&flag));
    }
    // Neither a refusal nor an answer may move the DTM to another state.
    EXPECT_EQ(d.State(), c.state);
}

HRESULT CallGetParameters(Dtm& d, VARIANT_BOOL* flag, BSTR* text)
{
    // Methods without a flag output clear it themselves, so the check on success holds.
    if (flag)
        *flag = VARIANT_FALSE;
    return d.unknown.As<IDtmParameter>()->GetParameters(Text(u"FDT"), text);
}
HRESULT CallExitApplication(Dtm& d, VARIANT_BOOL* flag, BSTR*)
{
    // Here the flag is ExitApplication's own result, which must be false on success.
    return d.unknown.As<IDtmApplication>()->ExitApplication(Text(u"6B0DB84C-1D54-4B2E-9B5A-0C8B2A1A0003"), flag);
}
HRESULT CallGetActiveXGuid(Dtm& d, VARIANT_BOOL* flag, BSTR* text)
{
    if (flag)
        *flag = VARIANT_FALSE;
    return d.unknown.As<IDtmActiveXInformation>()->GetActiveXGuid(Text(FunctionCall(1)), text);
}
HRESULT CallGetDocumentation(Dtm& d, VARIANT_BOOL* flag, BSTR* text)
{
    if (flag)
        *flag = VARIANT_FALSE;
    return d.unknown.As<IDtmDocumentation>()->GetDocumentation(Text(FunctionCall(1)), text);
}
HRESULT CallStartApplication(Dtm& d, VARIANT_BOOL* flag, BSTR*)
{
    return d.unknown.As<IDtmApplication>()->StartApplication(Text(u"6B0DB84C-1D54-4B2E-9B5A-0C8B2A1A0003"),
                                                             Text(FunctionCall(6)), Text(u"Manual"), flag);
}
HRESULT CallGetChannels(Dtm& d, VARIANT_BOOL* flag, BSTR*)
{
    if (!flag)
        return d.unknown.As<IDtmChannel>()->GetChannels(nullptr);
    *flag = VARIANT_FALSE;
    // The flag's address serves as a sentinel collection pointer, which the call must reset to
    // null.
    IFdtChannelCollection* channels = reinterpret_cast<IFdtChannelCollection*>(flag);
    const HRESULT hr = d.unknown.As<IDtmChannel>()->GetChannels(&channels);
    EXPECT_EQ(channels, nullptr);
    return hr;
}
HRESULT CallOnLockDataSet(Dtm& d, VARIANT_BOOL* flag, BSTR*)
{
    if (flag)
        *flag = VARIANT_FALSE;
    return d.unknown.As<IFdtEvents>()->OnLockDataSet(Text(u"Other"), Text(u""));
}
HRESULT CallSetParameters(Dtm& d, VARIANT_BOOL* flag, BSTR*)
{
    // In state four, "<FDT/>" gives S_OK with accepted false.
    return d.unknown.As<IDtmParameter>()->SetParameters(Text(u"FDT"), Text(u"<FDT/>"), flag);
}

// Calls without a result pointer give E_POINTER. The other cases show which states each method
// still answers with S_OK and which give E_FAIL.
INSTANTIATE_TEST_SUITE_P(
    Cases, GateFdtAnswers,
    ::testing::Values(
        AnswerCase{"GetParametersWithoutResult", DTM_STATE_CONFIGURED, CallGetParameters, false, E_POINTER},
        AnswerCase{"GetParametersInState4", DTM_STATE_INITIALIZED, CallGetParameters, true, S_OK},
        AnswerCase{"SetParametersInState4", DTM_STATE_INITIALIZED, CallSetParameters, true, S_OK},
        AnswerCase{"SetParametersWithoutResult", DTM_STATE_CONFIGURED, CallSetParameters, false, E_POINTER},
        AnswerCase{"ExitApplicationOnline", DTM_STATE_ONLINE, CallExitApplication, true, S_OK},
        AnswerCase{"ExitApplicationInState4", DTM_STATE_INITIALIZED, CallExitApplication, true, S_OK},
        AnswerCase{"ExitApplicationWithoutResult", DTM_STATE_ONLINE, CallExitApplication, false, E_POINTER},
        AnswerCase{"GetActiveXGuidWithoutResult", DTM_STATE_CONFIGURED, CallGetActiveXGuid, false, E_POINTER},
        AnswerCase{"GetActiveXGuidInState1", DTM_STATE_NEW, CallGetActiveXGuid, true, S_OK},
        AnswerCase{"GetDocumentationInState4", DTM_STATE_INITIALIZED, CallGetDocumentation, true, E_FAIL},
        AnswerCase{"GetDocumentationWithoutResult", DTM_STATE_CONFIGURED, CallGetDocumentation, false, E_POINTER},
        AnswerCase{"StartApplicationInState4", DTM_STATE_INITIALIZED, CallStartApplication, true, S_OK},
        AnswerCase{"StartApplicationOfABackgroundFunction", DTM_STATE_CONFIGURED, CallStartApplication, true,
                   S_OK},
        AnswerCase{"GetChannelsInState2", DTM_STATE_NEW_ENVIRONMENT, CallGetChannels, true, S_OK},
        AnswerCase{"GetChannelsWithoutResult", DTM_STATE_INITIALIZED, CallGetChannels, false, E_POINTER},
        AnswerCase{"OnLockDataSetInState2", DTM_STATE_NEW_ENVIRONMENT, CallOnLockDataSet, true, E_FAIL}),
    plat::testing::CaseName());

} // namespace
