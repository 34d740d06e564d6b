// The environment's services: language, texts, messages, TLQ log texts,
// control flags and child parameters.
#include "Quamber/Core/tests/CoreTestSupport.h"

#include "Quamber/Xml/NxmlFDTUserMessage.h"

#include <gtest/gtest.h>

namespace {

using namespace coretest;
using fdtframe::Behaviour;
using fdtframe::FrameInterface;

// Each test gets a fresh environment over the fixture's language file and without a frame; tests
// that need the frame as container call WithFrame first.
class EnvironmentServices : public fdtframe::TestFrame {
protected:
    void SetUp() override
    {
        TestFrame::SetUp();
        environment_ = new CdtmEnvironment(FixtureLocalizer(languageFile_));
    }
    void TearDown() override
    {
        // The environment is dropped before the frame's own teardown, so nothing it holds from the
        // frame outlives the frame.
        environment_ = nullptr;
        TestFrame::TearDown();
    }

    // New, with the frame as its environment (state 2).
    void WithFrame()
    {
        environment_->BeginNew();
        environment_->EndNew();
        environment_->BeginEnvironment();
        // Hands over the frame as container together with its system tag and the schema set, which
        // dialogs, frame notices and GetSchemaSet rely on later.
        environment_->EndEnvironment(fdtframe::kSystemTag, frame_.Get(), DtmSchemaSet());
    }

    CCmRef<CdtmEnvironment> environment_;
};

// One SetLanguage case: exact is what SetLanguage must return, and used is what GetLanguage must
// report afterwards.
struct LanguageCase {
    const char* name;
    ULONG requested;
    bool exact;
    ULONG used;
};
// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

class EnvironmentLanguages : public EnvironmentServices, public ::testing::WithParamInterface<LanguageCase> {};

// The fixture offers 1033 and 1031 (0x0407).
TEST_P(EnvironmentLanguages, SetLanguageMatchesExactlyThenWithoutSortThenBySubLanguageOne)
{
    // Worked: 0x10407 carries a sort id above the low 16 bits, and without it is 0x0407, which is
    // offered, so not exact but used; 0x0807 is sub-language 2 of primary 0x07, and with
    // sub-language one it becomes 0x0407; 0x0411 matches in neither way and ends at 1033.
    const auto& c = GetParam();
    WithFrame();
    EXPECT_EQ(environment_->SetLanguage(c.requested), c.exact);
    EXPECT_EQ(environment_->GetLanguage(), c.used);
    // Each case, exact or not, tells the frame once that the functions changed; the life-cycle
    // tests show that a new object otherwise hears nothing.
    EXPECT_EQ(log_.Count("OnFunctionChanged"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvironmentLanguages,
                         ::testing::Values(LanguageCase{"GermanExact", 0x0407, true, 0x0407},
                                           LanguageCase{"GermanWithSortId", 0x10407, false, 0x0407},
                                           LanguageCase{"SwissGerman", 0x0807, false, 0x0407},
                                           LanguageCase{"NotOffered", 0x0411, false, 1033},
                                           LanguageCase{"English", 1033, true, 1033}),
                         plat::testing::CaseName());

TEST_F(EnvironmentServices, LanguagesAndTheirCodesComeFromTheLanguageFile)
{
    EXPECT_EQ(environment_->GetLanguages().GetCount(), 2u);
    EXPECT_EQ(Std(environment_->GetLanguageCode(1031)), u"de");
    // A language the file lacks is an error, not an empty code.
    EXPECT_EQ(CodeOf([&] { environment_->GetLanguageCode(1036); }), HResult(0xC2000500));
    // Built without a localizer, the language services fail with E_POINTER rather than answering
    // from nothing.
    CCmRef<CdtmEnvironment> withoutTexts(new CdtmEnvironment(nullptr));
    EXPECT_EQ(CodeOf([&] { withoutTexts->GetLanguages(); }), E_POINTER);
    bool exact = true;
    EXPECT_EQ(CodeOf([&] { withoutTexts->MatchLanguage(1031, exact); }), E_POINTER);
}

TEST_F(EnvironmentServices, AKeyThatCannotBeResolvedGivesTheKeyItself)
{
    cmtest::EnabledTrace trace;
    EXPECT_EQ(Std(environment_->ResolveTextKey(u"general_message_title")), u"Quamber PROFIBUS DTM");
    // An unknown key comes back unchanged and the failure is only traced, so the caller still gets
    // a displayable string.
    EXPECT_EQ(Std(environment_->ResolveTextKey(u"no_such_key")), u"no_such_key");
    EXPECT_NE(cmtest::TraceText().find("Failed to resolve text key no_such_key (hr=0x80004003)"), std::string::npos);
    // In German the key lacks its text: again the key.
    environment_->SetLanguage(1031);
    EXPECT_EQ(Std(environment_->ResolveTextKey(u"setparameters_failed_unspecifically")),
              u"setparameters_failed_unspecifically");
}

TEST_F(EnvironmentServices, AMessageReachesTheFrameAsAValidUserMessage)
{
    WithFrame();
    // The title is a text key resolved to its text, while the message is a printf-style pattern
    // filled from its arguments, here a string and an int.
    environment_->ShowMessage(u"general_message_title", u"Board %s has %d stations", CCmString(u"Board0"), 3);
    const auto dialogs = log_.CallsOf("UserDialog");
    ASSERT_EQ(dialogs.size(), 1u);
    using namespace NxmlFDTUserMessage;
    // Parsing against the schema set checks that the dialog XML is a valid user message before its
    // parts are compared.
    CCmRef<CXMLDocument> document = CXMLDocument::ParseDocument(Cm(dialogs[0].xml), DtmSchemaSet());
    CCmRef<CFDTUserMessage> message = document->GetRoot()->GetFDTUserMessage(0);
    EXPECT_EQ(Std(message->GetTitle()), u"Quamber PROFIBUS DTM");
    EXPECT_EQ(message->GetMessageType(), MessageType_messageInformation);
    ASSERT_EQ(message->GetTextLineCount(), 1);
    EXPECT_EQ(Std(message->GetTextLine(0)->GetString()), u"Board Board0 has 3 stations");
    // The message offers only OK, with OK as its default.
    EXPECT_NE(dialogs[0].xml.find(u"messageButtons=\"buttonsOk\""), std::u16string::npos);
    EXPECT_NE(dialogs[0].xml.find(u"messageDefault=\"buttonOk\""), std::u16string::npos);
}

TEST_F(EnvironmentServices, ALanguageTextWhoseDirectivesDoNotFitGivesADefinedText)
{
    WithFrame();
    // "Station %s on board %d" given a number and a text.
    environment_->ShowTextKeyMessage(u"general_message_title", u"test_mismatched_format", 5, CCmString(u"Board0"));
    const auto dialogs = log_.CallsOf("UserDialog");
    ASSERT_EQ(dialogs.size(), 1u);
    // Only the literal text before the directives is required; beyond that it is enough that a
    // dialog is still sent instead of a failure.
    EXPECT_NE(dialogs[0].xml.find(u"Station "), std::u16string::npos);
}

TEST_F(EnvironmentServices, MessagesNeverFailTheirCaller)
{
    // Without a frame the message goes nowhere, and the call still returns normally.
    environment_->ShowTextMessage(u"general_message_title", u"no frame yet");
    WithFrame();
    // With the dialog interface absent the frame is not called; with it failing the frame is
    // called and its failure is swallowed.
    for (Behaviour behaviour : {Behaviour::Absent, Behaviour::Failing}) {
        frame_->Set(FrameInterface::Dialog, behaviour);
        environment_->ShowTextMessage(u"general_message_title", u"text");
    }
    EXPECT_EQ(log_.Count("UserDialog"), 1u);   // the failing one was called
}

TEST_F(EnvironmentServices, TlqLogTextsNeverReachTheReceiver)
{
    WithFrame();
    CCmRef<CCmError> error(new CCmError(E_FAIL, u"broken"));
    // Covers both the form carrying an error object and the plain text form.
    environment_->WriteTLQLog(u"DTM", u"log_error_config", error);
    environment_->WriteTLQLogText(u"DTM", u"audittrail_online");
    EXPECT_EQ(logReceiver_->Created(), 1);   // made with the frame wrapper ...
    EXPECT_EQ(log_.Count("LogEvent"), 0u);   // ... and never called
}

TEST_F(EnvironmentServices, OnlyFiveControlKindsKeepAnOpenFlag)
{
    // Kinds -1 to 7 are all set; only 0, 1, 2, 5 and 6 store the flag, and the others ignore it
    // and read as closed.
    for (LONG kind = -1; kind <= 7; ++kind)
        environment_->SetGUIOpen(kind, true);
    for (LONG kind = -1; kind <= 7; ++kind) {
        const bool kept = kind == 0 || kind == 1 || kind == 2 || kind == 5 || kind == 6;
        EXPECT_EQ(environment_->IsGUIOpen(kind), kept) << kind;
    }
    // Clearing also works on a kept kind.
    environment_->SetGUIOpen(QuamberGUISetAddress, false);
    EXPECT_FALSE(environment_->IsGUIOpen(QuamberGUISetAddress));
}

TEST_F(EnvironmentServices, SchemaSetAndSystemTagNeedTheFramesEnvironment)
{
    // Both depend on EndEnvironment having handed over the frame's environment, and before it they
    // fail with E_POINTER.
    EXPECT_EQ(CodeOf([&] { environment_->GetSchemaSet(); }), E_POINTER);
    EXPECT_EQ(CodeOf([&] { environment_->GetSystemTag(); }), E_POINTER);
    WithFrame();
    EXPECT_TRUE(environment_->GetSchemaSet());
}

TEST_F(EnvironmentServices, ChildParametersAreReadParsedAndHandedBack)
{
    WithFrame();
    auto child = plat::com::ComPtr<fdtframe::FakeDeviceDtm>::Adopt(new fdtframe::FakeDeviceDtm(log_));
    // The returned document is the child's answer parsed; the child is asked with "FDT" as its
    // first argument.
    CCmRef<NxmlDTMParameter::CXMLDocument> parameters = environment_->GetChildParameters(static_cast<IDtmParameter*>(child.Get()));
    ASSERT_TRUE(parameters);
    EXPECT_EQ(log_.CallsOf("GetParameters")[0].arguments[0], u"FDT");
    environment_->SetChildParameters(static_cast<IDtmParameter*>(child.Get()), parameters);
    ASSERT_EQ(log_.Count("SetParameters"), 1u);
    // The fake child's document carries bus address 5, and the same address comes back in the
    // document handed back.
    EXPECT_NE(log_.CallsOf("SetParameters")[0].xml.find(u"busAddress=\"5\""), std::u16string::npos);

    // A refusing child rejects the document, which is reported as E_FAIL; a failure code set on
    // the child is passed on as is.
    child->SetRefusing(true);
    EXPECT_EQ(CodeOf([&] { environment_->SetChildParameters(static_cast<IDtmParameter*>(child.Get()), parameters); }), E_FAIL);
    child->SetFailure(HResult(0x80040001));
    EXPECT_EQ(CodeOf([&] { environment_->GetChildParameters(static_cast<IDtmParameter*>(child.Get())); }), HResult(0x80040001));
    // Null gives E_POINTER, while an object without the DTM parameter interface, such as the frame
    // below, gives E_NOINTERFACE.
    EXPECT_EQ(CodeOf([&] { environment_->GetChildParameters(nullptr); }), E_POINTER);
    // A child that is no DTM.
    EXPECT_EQ(CodeOf([&] { environment_->GetChildParameters(static_cast<IDtmEvents*>(frame_.Get())); }),
              E_NOINTERFACE);
}

} // namespace
