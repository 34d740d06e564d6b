// The language file fixture read through the language binding, as the
// localizer reads it: loaded from a file without a schema, languages by
// count, texts by key and language code.
#include "Quamber/Xml/tests/LanguageFileSupport.h"

#include <gmock/gmock.h>

namespace {

using namespace xmltest;

TEST_F(LanguageFileTest, ListsEnglishAndGerman)
{
    // Both the metadata and the languages are taken at index 0.
    CCmRef<NxmlTLQLanguage::Clanguages> languages = Root()->GetMetadata(0)->GetLanguages(0);
    // ASSERT stops the test here when there are fewer than two languages, so GetLanguage(1) below
    // is never reached out of range.
    ASSERT_EQ(2, languages->GetLanguageCount());
    // Languages come in document order: English at index 0 and German at index 1.
    CCmRef<NxmlTLQLanguage::Clanguage> english = languages->GetLanguage(0);
    EXPECT_EQ(1033, english->GetLcid());
    EXPECT_EQ(u"en", Str(english->GetCode()));
    EXPECT_EQ(u"English", Str(english->GetText()));
    EXPECT_EQ(1031, languages->GetLanguage(1)->GetLcid());
}

TEST_F(LanguageFileTest, EveryKeyTheDtmLooksUpHasAnEnglishText)
{
    // Every key is checked. The key is streamed into the failure message, so a failure names the
    // key that has no English text.
    for (const char* key : kDtmKeys)
        EXPECT_FALSE(Text(key, u"en").empty()) << key;
}

TEST_F(LanguageFileTest, GermanCoversSomeKeysOnly)
{
    EXPECT_EQ(u"Grund:", Text("log_reasonprefix", u"de"));
    // A missing German translation shows up as an absent locale element, not as an empty one. This
    // key exists in English, so SelectString gives a string here.
    EXPECT_EQ(nullptr, Descriptions()->SelectString(KeyPredicate("log_error_online")).Get()
                                ->SelectLocale(u"@code='de'").Get());
}

TEST_F(LanguageFileTest, TextSplitByACommentReadsAsOne)
{
    // The file splits this text with an XML comment. The two text pieces are joined with nothing
    // added.
    EXPECT_EQ(u"First part, second part.", Text("test_split_text", u"en"));
}

TEST_F(LanguageFileTest, KeyWithAnApostropheIsFoundOnlyThroughAQuotedPredicate)
{
    EXPECT_EQ(u"The key holds an apostrophe.", Text("test_it's_key", u"en"));
    // With the apostrophe left unquoted, the XPath is malformed and the call throws
    // XML_E_XPATH_SYNTAX.
    EXPECT_EQ(XML_E_XPATH_SYNTAX, CodeOf([&] { Descriptions()->SelectString(u"@key='test_it's_key'"); }));
    // A key that tries to widen the match stays one quoted literal and matches no string.
    EXPECT_EQ(nullptr, Descriptions()->SelectString(KeyPredicate("x' or '1'='1")).Get());
}

TEST_F(LanguageFileTest, UnknownKeyOrLanguageSelectsNothing)
{
    EXPECT_EQ(nullptr, Descriptions()->SelectString(KeyPredicate("no_such_key")).Get());
    // An existing key still gives null for a language the file does not list.
    EXPECT_EQ(nullptr,
              Descriptions()->SelectString(KeyPredicate("general_message_title"))->SelectLocale(u"@code='fr'").Get());
}

} // namespace
