// The language file and its look-ups.
#include "Quamber/Core/tests/CoreTestSupport.h"

#include "Quamber/Xml/CxmlParseException.h"
#include "Quamber/Xml/testing/XmlTestFiles.h"

#include <gtest/gtest.h>

namespace {

using namespace coretest;

// Loads the installed language file into a fresh localizer before each test, so every test starts
// from the same two languages and texts.
class Localizer : public plat::testing::SystemRootTest {
protected:
    void SetUp() override { localizer_ = FixtureLocalizer(xmltesting::InstallLanguageFile()); }
    CCmRef<ClLocalizer> localizer_;
};

// One look-up: the language id and key given to ResolveKey, the HRESULT it must end with and, only
// when that is S_OK, the text it must return.
struct KeyCase {
    const char* name;
    ULONG language;
    std::u16string key;
    HRESULT code;          // S_OK: found
    std::u16string text;   // when found
};
// Lets gtest name a failing case by its name instead of printing the struct's bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class LocalizerKeys : public Localizer, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(LocalizerKeys, ResolveGivesTheTextOfTheLanguageOrFailsWithoutFallback)
{
    const auto& c = GetParam();
    CCmString text;
    // CodeOf turns the call into the HRESULT it ended with, so success and each failure are
    // compared the same way; text is assigned only when ResolveKey returns normally.
    EXPECT_EQ(CodeOf([&] { text = localizer_->ResolveKey(c.language, Cm(c.key)); }), c.code);
    // On failure text stays empty and is not checked.
    if (c.code == S_OK) {
        EXPECT_EQ(Std(text), c.text);
    }
}

// The cases show there is no fallback: a key that has no text in the requested language's locale
// fails with E_POINTER just like an absent key, while a language the file does not list fails with
// its own code. A key whose quotes could widen a selection built from it is taken literally and
// found nowhere. An apostrophe inside a key is found, and text split by an XML comment comes back
// joined.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalizerKeys,
    ::testing::Values(
        KeyCase{"EnglishText", 1033, u"audittrail_online", S_OK, u"The PROFIBUS DTM went online."},
        KeyCase{"GermanText", 1031, u"audittrail_online", S_OK, u"Der PROFIBUS-DTM ist online gegangen."},
        KeyCase{"KeyWithoutTheLanguagesLocale", 1031, u"setparameters_failed_unspecifically", E_POINTER, u""},
        KeyCase{"MissingKey", 1033, u"no_such_key", E_POINTER, u""},
        KeyCase{"LanguageTheFileLacks", 1036, u"audittrail_online", HResult(0xC2000500), u""},
        KeyCase{"TextSplitByAComment", 1033, u"test_split_text", S_OK, u"First part, second part."},
        KeyCase{"KeyWithAnApostrophe", 1033, u"test_it's_key", S_OK, u"The key holds an apostrophe."},
        KeyCase{"KeyThatWouldWidenTheSelection", 1033, u"x' or '1'='1", E_POINTER, u""}),
    plat::testing::CaseName());

// The file lists exactly two languages; a language id outside that list fails GetLanguage with the
// same code ResolveKey gives for an unknown language.
TEST_F(Localizer, LanguagesAreTheFilesListAndTheirCodes)
{
    const CCmArray<TlLanguage> languages = localizer_->GetLanguages();
    ASSERT_EQ(languages.GetCount(), 2u);
    EXPECT_EQ(Std(localizer_->GetLanguage(1031).code), u"de");
    EXPECT_EQ(Std(localizer_->GetLanguage(1033).name), u"English");
    EXPECT_EQ(CodeOf([&] { localizer_->GetLanguage(2057); }), HResult(0xC2000500));
}

class LocalizerFiles : public plat::testing::SystemRootTest {};

// Of the four entries, the second 1033 entry replaces the first, so "k" resolves through its "us"
// locale to "color". The 1031 entry has no code and is skipped with a traced failure, so it is
// unknown afterwards. That leaves two languages, 1033 and 1036.
TEST_F(LocalizerFiles, ALaterLanguageWithTheSameIdReplacesAnEarlierOneAndOneWithoutCodeIsSkipped)
{
    cmtest::EnabledTrace trace;
    const CCmString path = WriteLanguageFile("lang.xml", R"(<localization><metadata><languages>
        <language lcid="1033" code="en">English</language>
        <language lcid="1033" code="us">American</language>
        <language lcid="1031">Deutsch</language>
        <language lcid="1036" code="fr">Francais</language>
      </languages></metadata><descriptions>
        <string key="k"><locale code="us">color</locale><locale code="en">colour</locale></string>
      </descriptions></localization>)");
    CCmRef<ClLocalizer> localizer = FixtureLocalizer(path);
    EXPECT_EQ(localizer->GetLanguages().GetCount(), 2u);
    EXPECT_EQ(Std(localizer->ResolveKey(1033, u"k")), u"color");
    EXPECT_EQ(CodeOf([&] { localizer->GetLanguage(1031); }), HResult(0xC2000500));
    EXPECT_NE(cmtest::TraceText().find("Failed to read language from XML document (hr=0x8000ffff)"),
              std::string::npos);
}

// Every failed Load leaves the language list empty. A missing file and broken XML throw
// CxmlParseException. A file without descriptions returns E_INVALIDARG and drops even the
// languages it listed, so a later look-up fails as it would for an unknown language.
TEST_F(LocalizerFiles, AFileThatCannotBeLoadedLeavesTheLocalizerWithoutTexts)
{
    CCmRef<ClLocalizer> localizer(new ClLocalizer);
    EXPECT_THROW(localizer->Load(u"C:\\missing\\Quamberlang.xml"), CxmlParseException);
    EXPECT_EQ(localizer->GetLanguages().GetCount(), 0u);

    const CCmString noDescriptions = WriteLanguageFile(
        "nodesc.xml", R"(<localization><metadata><languages><language lcid="1033" code="en">E</language>
        </languages></metadata></localization>)");
    EXPECT_EQ(CodeOf([&] { localizer->Load(noDescriptions); }), E_INVALIDARG);
    EXPECT_EQ(localizer->GetLanguages().GetCount(), 0u);
    EXPECT_EQ(CodeOf([&] { localizer->ResolveKey(1033, u"k"); }), HResult(0xC2000500));

    const CCmString notXml = WriteLanguageFile("broken.xml", "<localization><metadata>");
    EXPECT_THROW(localizer->Load(notXml), CxmlParseException);
}

// A localization binds one localizer to one language id; SetLanguage changes the language later
// look-ups use. Without a localizer, each look-up fails with E_POINTER.
TEST_F(LocalizerFiles, TheLocalizationResolvesInItsOwnLanguage)
{
    CCmRef<ClLocalizer> localizer = FixtureLocalizer(xmltesting::InstallLanguageFile());
    CCmRef<ClLocalization> localization(new ClLocalization(localizer, kDefaultLanguageId));
    EXPECT_EQ(Std(localization->ResolveKey(u"log_reasonprefix")), u"Reason:");
    localization->SetLanguage(1031);
    EXPECT_EQ(Std(localization->ResolveKey(u"log_reasonprefix")), u"Grund:");
    CCmRef<ClLocalization> orphan(new ClLocalization(nullptr, kDefaultLanguageId));
    EXPECT_EQ(CodeOf([&] { orphan->ResolveKey(u"log_reasonprefix"); }), E_POINTER);
}

} // namespace
