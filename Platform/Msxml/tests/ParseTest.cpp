// Loading texts and files: what is refused (with code, reason, source line
// and place), what is dropped (white space), and that nothing outside the
// input is ever read.
#include "Platform/Msxml/tests/DomTestSupport.h"
#include "Platform/Testing/TestNames.h"

#include "Platform/Testing/TempSystemRoot.h"

#include <gmock/gmock.h>

namespace {

using namespace xmltest;
using ::testing::HasSubstr;

// One refused text: code is the parse error code expected in the report, and line is the 1-based
// line where the parser stops.
struct RefusedText {
    const char* name;
    std::u16string text;
    HRESULT code;
    LONG line;
};
void PrintTo(const RefusedText& c, std::ostream* os) { *os << c.name; }

class RefusedTextTest : public ::testing::TestWithParam<RefusedText> {};

// A refused text leaves the document empty and reports where it failed.
TEST_P(RefusedTextTest, FailsWithItsCodeAndLeavesTheDocumentEmpty)
{
    const RefusedText& c = GetParam();
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    // Loading a good document first shows that a refused load also drops what was there before.
    ASSERT_EQ(S_OK, LoadText(document.Get(), u"<previous/>"));
    EXPECT_EQ(S_FALSE, LoadText(document.Get(), c.text));
    const ParseReport report = ReportOf(document.Get());
    EXPECT_EQ(c.code, report.code);
    EXPECT_FALSE(report.reason.empty());
    EXPECT_EQ(c.line, report.line);
    EXPECT_FALSE(Root(document.Get()));
    EXPECT_EQ(u"", XmlOf(document.Get()));
}

// A billion-laughs text: entity definitions are never read.
const std::u16string kEntityBomb =
    u"<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY a \"aaaaaaaaaa\">\n<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">\n]>\n<r>&b;</r>";
// An external entity naming a local file: never fetched.
const std::u16string kExternalEntity =
    u"<!DOCTYPE r [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]><r>&secret;</r>";

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedTextTest,
    ::testing::Values(RefusedText{"tag_mismatch", u"<a>\n  <b></c>\n</a>", XML_E_WELLFORMED_FIRST + 76, 2},
                      RefusedText{"empty_text", u"", XML_E_WELLFORMED_FIRST + 4, 1},
                      RefusedText{"no_root", u"<?xml version=\"1.0\"?>", XML_E_WELLFORMED_FIRST + 4, 1},
                      RefusedText{"undeclared_prefix", u"<a><p:b/></a>", XML_E_WELLFORMED_FIRST + 201, 1},
                      RefusedText{"entity_bomb", kEntityBomb, XML_E_DTD_PROHIBITED, 2},
                      RefusedText{"external_entity", kExternalEntity, XML_E_DTD_PROHIBITED, 1},
                      RefusedText{"undefined_entity", u"<r>&nothing;</r>", XML_E_WELLFORMED_FIRST + 26, 1},
                      RefusedText{"duplicate_attribute", u"<r a='1' a='2'/>", XML_E_WELLFORMED_FIRST + 42, 1}),
    plat::testing::CaseName());

TEST(ParseTest, ErrorReportCarriesTheOffendingLineAndPosition)
{
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    // The lines end in CRLF, and the report gives the second line's text without the \r\n. The
    // Read start tag fills the first 27 characters of that line (2 spaces plus 25), so a position
    // above 27 places the error at </Write>.
    ASSERT_EQ(S_FALSE, LoadText(document.Get(), u"<FDT>\r\n  <Read slot='1' index='2'></Write>\r\n</FDT>"));
    const ParseReport report = ReportOf(document.Get());
    EXPECT_EQ(2, report.line);
    EXPECT_EQ(u"  <Read slot='1' index='2'></Write>", report.source);
    EXPECT_GT(report.position, 27);
    EXPECT_THAT(Narrow(report.reason), HasSubstr("mismatch"));
}

TEST(ParseTest, SuccessfulLoadClearsTheErrorAndKeepsAnEncodingDeclarationHarmless)
{
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    // The failed load sets an error code, and the successful one must reset it to 0. The encoding
    // declaration names ISO-8859-1, which has no euro sign, yet both characters come through
    // getAttribute and serialisation.
    ASSERT_EQ(S_FALSE, LoadText(document.Get(), u"<a>"));
    ASSERT_EQ(S_OK, LoadText(document.Get(), u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a t='\u00e4\u20ac'/>"));
    EXPECT_EQ(0, ReportOf(document.Get()).code);
    Variant value;
    ASSERT_EQ(S_OK, Root(document.Get())->getAttribute(Text(u"t"), value.Out()));
    EXPECT_EQ(u"\u00e4\u20ac", std::u16string(value.Get().bstrVal));
    EXPECT_THAT(Narrow(XmlOf(document.Get())), HasSubstr("t=\"\u00e4\u20ac\""));
}

TEST(ParseTest, TextAboveTheSizeBoundIsRefused)
{
    // Refused by its length, before anything is converted or parsed.
    BSTR big = SysAllocStringLen(nullptr, static_cast<UINT>(plat::msxml::kMaxDocumentBytes + 1));
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    VARIANT_BOOL ok = VARIANT_TRUE;
    // The BSTR's content is never initialised; only its length of kMaxDocumentBytes + 1 characters
    // matters.
    EXPECT_EQ(S_FALSE, document->loadXML(big, &ok));
    SysFreeString(big);
    EXPECT_EQ(XML_E_DOCUMENT_TOO_LARGE, ReportOf(document.Get()).code);
}

TEST(ParseTest, WhiteSpaceOnlyTextIsDroppedUnlessPreserved)
{
    const std::u16string text = u"<r>\n  <a> </a>\n  <b xml:space='preserve'> </b>\n  <c> x </c>\n</r>";
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    // By default the white-space-only text nodes of r and a are dropped. b keeps its space under
    // xml:space='preserve', and c keeps " x " because it holds other characters.
    ASSERT_EQ(S_OK, LoadText(document.Get(), text));
    ComPtr<IXMLDOMElement> root = Root(document.Get());
    EXPECT_EQ(0, SelectCount(root.Get(), u"text()"));
    EXPECT_EQ(0, SelectCount(root.Get(), u"a/text()"));
    EXPECT_EQ(1, SelectCount(root.Get(), u"b/text()"));
    EXPECT_EQ(1, SelectCount(root.Get(), u"c/text()"));

    ASSERT_EQ(S_OK, document->put_preserveWhiteSpace(VARIANT_TRUE));
    ASSERT_EQ(S_OK, LoadText(document.Get(), text));
    // With preserveWhiteSpace on, r keeps four white-space texts: before a, between a and b,
    // between b and c, and before </r>.
    EXPECT_EQ(4, SelectCount(Root(document.Get()).Get(), u"text()"));
}

TEST(ParseTest, NodesOfAnEarlierLoadStayUsable)
{
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    ASSERT_EQ(S_OK, LoadText(document.Get(), u"<first><child/></first>"));
    ComPtr<IXMLDOMElement> first = Root(document.Get());
    // The second load replaces the tree and the document itself is released, yet first still
    // answers selections and reports its name.
    ASSERT_EQ(S_OK, LoadText(document.Get(), u"<second/>"));
    document.Reset();
    EXPECT_EQ(1, SelectCount(first.Get(), u"child"));
    BSTR name = nullptr;
    ASSERT_EQ(S_OK, first->get_nodeName(&name));
    EXPECT_EQ(u"first", Take(name));
}

class FileLoadTest : public plat::testing::SystemRootTest {
protected:
    // Passes the location as a VT_BSTR variant and returns load's HRESULT, leaving the error
    // details to ReportOf.
    HRESULT Load(std::u16string_view location)
    {
        VARIANT_BOOL ok = VARIANT_FALSE;
        return document_->load(Variant(location), &ok);
    }
    ComPtr<IXMLDOMDocument2> document_ = NewDocument();
};

TEST_F(FileLoadTest, LoadsAFileByItsWindowsPath)
{
    const std::u16string path = WriteRootFile("Program Files/Quamber/lang.xml", "<localization><x/></localization>");
    ASSERT_EQ(S_OK, Load(path));
    EXPECT_EQ(1, SelectCount(Root(document_.Get()).Get(), u"x"));
}

TEST_F(FileLoadTest, LoadsAUtf16FileWithByteOrderMark)
{
    // FF FE followed by each byte and a zero byte spells UTF-16 little-endian, so "\xE4" becomes
    // the single character U+00E4.
    std::string bytes = "\xFF\xFE";
    for (char c : std::string("<r>\xE4</r>")) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    ASSERT_EQ(S_OK, Load(WriteRootFile("utf16.xml", bytes)));
    BSTR text = nullptr;
    Root(document_.Get())->get_text(&text);
    EXPECT_EQ(u"\u00e4", Take(text));
}

TEST_F(FileLoadTest, FileErrorsAreLoadFailures)
{
    WriteRootFile("folder/present.xml", "<r/>");
    WriteRootFile("folder/big.xml", "<r/>");
    // big.xml is extended to one byte past the bound, so its size alone refuses it. A missing
    // file, a folder and a path climbing above the root with .. all count as unreadable, while
    // http and file URLs get their own code.
    std::filesystem::resize_file(plat::SystemRoot() / "folder/big.xml", plat::msxml::kMaxDocumentBytes + 1);
    for (const auto& [location, code] :
         {std::pair<std::u16string, HRESULT>{u"C:\\folder\\missing.xml", XML_E_FILE_UNREADABLE},
          {u"C:\\folder", XML_E_FILE_UNREADABLE},
          {u"C:\\folder\\big.xml", XML_E_DOCUMENT_TOO_LARGE},
          {u"C:\\folder\\..\\..\\etc\\passwd", XML_E_FILE_UNREADABLE},
          {u"http://example.invalid/present.xml", XML_E_URL_REFUSED},
          {u"file:///etc/passwd", XML_E_URL_REFUSED}}) {
        // Both checks stream the location, so a failure names its case.
        EXPECT_EQ(S_FALSE, Load(location)) << Narrow(location);
        EXPECT_EQ(code, ReportOf(document_.Get()).code) << Narrow(location);
    }
}

} // namespace
