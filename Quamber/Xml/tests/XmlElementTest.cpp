// CxmlDocument and CxmlElement: creating and loading documents, the parse
// error report, child and attribute lookups by namespace and local name,
// prefixes, and the text forms of typed attributes.
#include "Quamber/Xml/tests/XmlTestSupport.h"
#include "Platform/Testing/TestNames.h"

#include "Quamber/Framework/tests/TraceTestSupport.h"
#include "Quamber/Xml/CxmlSchemaSet.h"
#include "Platform/Testing/TempSystemRoot.h"

#include <gmock/gmock.h>

namespace {

using namespace xmltest;
using ::testing::HasSubstr;

// These are the two namespace URIs used throughout. In kChildren, kOwn is the default namespace
// and kTypes is bound to the prefix t.
constexpr LPCWSTR kOwn = u"x-schema:OwnSchema.xml";
constexpr LPCWSTR kTypes = u"x-schema:TypesSchema.xml";

// RootOf parses the text with Parse and returns the document's root element.
CCmRef<CxmlElement> RootOf(const CCmString& text)
{
    return Parse(text)->GetRootElement();
}

TEST(XmlDocumentTest, NewDocumentHoldsOnlyTheDeclaration)
{
    CxmlDocument document;
    // Before CreateNew the document holds no DOM, so GetXml throws E_POINTER.
    EXPECT_EQ(E_POINTER, CodeOf([&] { document.GetXml(); }));
    document.CreateNew();
    // After CreateNew the serialized form is only the XML declaration and a newline, and there is
    // still no root.
    EXPECT_EQ("<?xml version=\"1.0\"?>\n", Narrow(document.GetXml()));
    EXPECT_EQ(nullptr, document.GetRootElement().Get());
}

TEST(XmlDocumentTest, RootElementDeclaresItsNamespaceAsDefault)
{
    CxmlDocument document;
    document.CreateNew();
    // Creating the root in a namespace writes that URI as the default xmlns, not with a prefix.
    // The document's XML has the declaration and a trailing newline; the element's own XML has
    // neither.
    CCmRef<CxmlElement> root = new CxmlElement(document.CreateRootDOMElement(kOwn, u"FDT").Get());
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:OwnSchema.xml\"/>\n", Narrow(document.GetXml()));
    EXPECT_EQ("<FDT xmlns=\"x-schema:OwnSchema.xml\"/>", Narrow(root->GetXml()));
}

class XmlParseErrorTest : public plat::testing::SystemRootTest {};

TEST_F(XmlParseErrorTest, TextThatIsNotWellFormedThrowsTheReportTracesItAndLeavesNothing)
{
    // Tracing is switched on so that the parse report written to the trace can be checked after
    // TraceTerm.
    cmtest::EnabledTrace trace;
    CxmlDocument document;
    document.CreateNew();
    // ParseFailure runs the lambda and returns the CxmlParseException it threw. In the text,
    // ReadRequest is never closed before </FDT>.
    const CxmlParseException e =
        ParseFailure([&] { document.CreateFromString(u"<FDT>\n  <ReadRequest slot='1'>\n</FDT>", nullptr); });
    EXPECT_EQ(XML_E_WELLFORMED_FIRST + 76, e.GetCode());
    EXPECT_THAT(Narrow(e.GetReason()), HasSubstr("mismatch"));
    // The source text is the line where the parser stopped. Two newlines come before it, so the
    // line number is 3.
    EXPECT_EQ(u"</FDT>", Str(e.GetSourceText()));
    EXPECT_EQ(3, e.GetLine());
    EXPECT_EQ(7, e.GetLinePosition());
    // The failed parse leaves the document empty, even though CreateNew had filled it.
    EXPECT_TRUE(document.HoldsNothing());

    // The trace is read only after TraceTerm has been called.
    TraceTerm();
    const std::string text = cmtest::TraceText();
    // Each field of the report goes to the trace on its own line. The code is printed in hex. The
    // reason is checked only for its label.
    for (const char* line : {"Error code = 0xc00ce04c", "Error reason = ", "Error source = </FDT>", "Error line = 3",
                             "Error linepos = 7"})
        EXPECT_THAT(text, HasSubstr(line));
    // The trace also names the method that failed.
    EXPECT_THAT(text, HasSubstr("CreateFromString"));
}

TEST(XmlDocumentTest, FileThatCannotBeReadIsAParseFailure)
{
    CxmlDocument document;
    // A path that cannot be read is reported as a CxmlParseException with its own code, not as
    // some other kind of error.
    const CxmlParseException e = ParseFailure([&] { document.CreateFromFile(u"C:\\missing\\Quamberlang.xml", nullptr); });
    EXPECT_EQ(XML_E_FILE_UNREADABLE, e.GetCode());
    EXPECT_TRUE(document.HoldsNothing());
}

// ---- children ----

const CCmString kChildren = u"<FDT xmlns='x-schema:OwnSchema.xml' xmlns:t='x-schema:TypesSchema.xml'>"
                            u"<A n='0'/><B/><A n='1'/><t:A n='other'/><A xmlns='' n='plain'/></FDT>";

TEST(XmlChildTest, IndexCountsOnlyChildrenOfThatNameAndNamespace)
{
    // Children are matched by namespace URI and local name, never by prefix. So kOwn has two A
    // elements, kTypes has the t:A, and the empty URI has the A declared with xmlns=''. B counts
    // nowhere.
    CCmRef<CxmlElement> root = RootOf(kChildren);
    EXPECT_EQ(2, root->GetChildElementCount(kOwn, u"A"));
    EXPECT_EQ(1, root->GetChildElementCount(kTypes, u"A"));
    EXPECT_EQ(1, root->GetChildElementCount(u"", u"A"));
    // The index counts only the matching children, starting at 0. Index 1 skips B and t:A and
    // lands on n='1'.
    CxmlElement second(root->GetChildDOMElement(kOwn, u"A", 1).Get());
    CCmString n;
    ASSERT_TRUE(second.GetStringAttribute(u"", u"n", n));
    EXPECT_EQ(u"1", Str(n));
    // The empty URI selects only the child whose default namespace was reset by xmlns=''.
    CxmlElement plain(root->GetChildDOMElement(u"", u"A", 0).Get());
    ASSERT_TRUE(plain.GetStringAttribute(u"", u"n", n));
    EXPECT_EQ(u"plain", Str(n));
}

TEST(XmlChildTest, ListHoldsTheChildrenOfThatNameAndNamespaceInDocumentOrder)
{
    CCmRef<CxmlElement> root = RootOf(kChildren);
    // The lambda joins the n attributes of the list with commas, for example "0,1".
    const auto texts = [](const CCmArray<CCmComPtr<IXMLDOMElement>>& elements) {
        std::u16string joined;
        for (LONG i = 0; i < static_cast<LONG>(elements.GetCount()); ++i) {
            CCmString n;
            EXPECT_TRUE(CxmlElement(elements.GetAt(i).Get()).GetStringAttribute(u"", u"n", n));
            joined += (i ? u"," : u"") + Str(n);
        }
        return joined;
    };
    EXPECT_EQ(u"0,1", texts(root->GetChildDOMElements(kOwn, u"A")));
    EXPECT_EQ(u"other", texts(root->GetChildDOMElements(kTypes, u"A")));
    EXPECT_EQ(u"plain", texts(root->GetChildDOMElements(u"", u"A")));
    // No match gives an empty list, not an error. A quote in the name also only fails to match.
    EXPECT_EQ(0u, root->GetChildDOMElements(kOwn, u"C").GetCount());
    EXPECT_EQ(0u, root->GetChildDOMElements(kOwn, u"A' or '1'='1").GetCount());
    // The list holds the elements themselves: a change shows in the document.
    CxmlElement(root->GetChildDOMElements(kOwn, u"A").GetAt(1).Get()).SetStringAttribute(u"", u"n", u"changed");
    CCmString n;
    ASSERT_TRUE(CxmlElement(root->GetChildDOMElement(kOwn, u"A", 1).Get()).GetStringAttribute(u"", u"n", n));
    EXPECT_EQ(u"changed", Str(n));
}

TEST(XmlChildTest, MissingChildIsInvalidArgumentAfterATraceAndSelectGivesNull)
{
    plat::testing::TempSystemRoot root;
    cmtest::EnabledTrace trace;
    CCmRef<CxmlElement> fdt = RootOf(kChildren);
    // Index 2 is past the two matches, so it gives E_INVALIDARG and writes a trace. A name with no
    // match at all fails the same way at index 0.
    EXPECT_EQ(E_INVALIDARG, CodeOf([&] { fdt->GetChildDOMElement(kOwn, u"A", 2); }));
    EXPECT_EQ(E_INVALIDARG, CodeOf([&] { fdt->GetChildDOMElement(kOwn, u"C", 0); }));
    // SelectChildDOMElement adds the predicate to the name and namespace match, and gives null
    // instead of throwing when nothing matches.
    EXPECT_EQ(nullptr, fdt->SelectChildDOMElement(kOwn, u"A", u"@n='9'").Get());
    EXPECT_NE(nullptr, fdt->SelectChildDOMElement(kOwn, u"A", u"@n='1'").Get());
    TraceTerm();
    // The trace shows the XPath that was built: both the name and the URI are compared inside
    // quoted literals.
    EXPECT_THAT(cmtest::TraceText(), HasSubstr("Element 2 not available from selection *[local-name()='A' and "
                                               "namespace-uri()='x-schema:OwnSchema.xml'] (hr=0x00000001)"));
}

TEST(XmlChildTest, QuotesInNamesCannotChangeTheSelection)
{
    CCmRef<CxmlElement> root = RootOf(kChildren);
    // A quote in the name or in the namespace stays inside its literal, so each count is 0 rather
    // than widening to other children.
    EXPECT_EQ(0, root->GetChildElementCount(kOwn, u"A' or '1'='1"));
    EXPECT_EQ(0, root->GetChildElementCount(u"x' or namespace-uri()!='", u"A"));
}

TEST(XmlChildTest, PredicateWithABrokenQuoteFailsWithTheSelectionError)
{
    CCmRef<CxmlElement> root = RootOf(kChildren);
    // The predicate is passed as it stands, unlike the name and namespace. An unbalanced
    // apostrophe therefore throws XML_E_XPATH_SYNTAX.
    EXPECT_EQ(XML_E_XPATH_SYNTAX, CodeOf([&] { root->SelectChildDOMElement(kOwn, u"A", u"@n='it's'"); }));
}

TEST(XmlChildTest, ChildrenAreCreatedWithThePrefixInScopeAndInsertedInFront)
{
    CxmlDocument document;
    document.CreateNew();
    CxmlElement root(document.CreateRootDOMElement(kOwn, u"FDT").Get());
    // Declaring t on the root lets the children created later in kTypes take the prefix t.
    root.DeclareNamespace(u"t", kTypes);
    // A nullptr as the third argument appends the child at the end.
    CxmlElement last(root.CreateChildDOMElement(kOwn, u"Last", nullptr).Get());
    root.CreateChildDOMElement(kTypes, u"Data", nullptr);
    // Passing &last inserts the new child before Last. Data was appended earlier, so the order
    // becomes First, Last, t:Data.
    root.CreateChildDOMElement(kOwn, u"First", &last);
    EXPECT_EQ("<FDT xmlns=\"x-schema:OwnSchema.xml\" xmlns:t=\"x-schema:TypesSchema.xml\"><First/><Last/><t:Data/></FDT>",
              Narrow(root.GetXml()));
}

TEST(XmlChildTest, TextJoinsTheElementsOwnTextNodes)
{
    // GetText joins only the element's own text and CDATA nodes, skipping comments and the child
    // x. So "one", " two" and " three" give "one two three".
    CCmRef<CxmlElement> root = RootOf(u"<l>one<!-- c --> two<x>not this</x><![CDATA[ three]]></l>");
    EXPECT_EQ(u"one two three", Str(root->GetText()));
    // An element with only child elements and no text gives an empty string.
    EXPECT_EQ(u"", Str(RootOf(u"<l><x/></l>")->GetText()));
}

TEST(XmlChildTest, ElementHoldingNothingFailsAsSpecified)
{
    // An element built on null fails on every call. Most calls give E_UNEXPECTED, while
    // CreateChildDOMElement, GetText and LookupPrefix give E_POINTER.
    CxmlElement none(nullptr);
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { none.GetChildDOMElement(kOwn, u"A", 0); }));
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { none.GetChildElementCount(kOwn, u"A"); }));
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { none.GetChildDOMElements(kOwn, u"A"); }));
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { none.SelectChildDOMElement(kOwn, u"A", u"1"); }));
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { none.DeclareNamespace(u"t", kTypes); }));
    EXPECT_EQ(E_POINTER, CodeOf([&] { none.CreateChildDOMElement(kOwn, u"A", nullptr); }));
    EXPECT_EQ(E_POINTER, CodeOf([&] { none.GetText(); }));
    CCmString prefix;
    EXPECT_EQ(E_POINTER, CodeOf([&] { none.LookupPrefix(kOwn, prefix); }));
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { none.GetStringAttribute(u"", u"a", prefix); }));
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { none.SetStringAttribute(u"", u"a", prefix); }));
}

// ---- prefixes ----

TEST(XmlPrefixTest, OwnNamespaceHasNoAttributePrefixButKeepsTheElementPrefix)
{
    // The element's own prefix o is bound to kOwn, while the default namespace is Default.xml.
    CCmRef<CxmlElement> root = RootOf(u"<o:FDT xmlns:o='x-schema:OwnSchema.xml' xmlns='x-schema:Default.xml'"
                                      u" xmlns:t='x-schema:TypesSchema.xml'/>");
    CCmString prefix;
    ASSERT_TRUE(root->LookupPrefix(kOwn, prefix));
    EXPECT_EQ(u"o", Str(prefix));
    // GetPrefix gives "" for kOwn, the prefix used for attributes in that namespace, even though
    // the element itself is written as o:FDT.
    EXPECT_EQ(u"", Str(root->GetPrefix(kOwn)));
    EXPECT_EQ(u"t", Str(root->GetPrefix(kTypes)));
    // a default declaration is found by LookupPrefix but not by GetPrefix
    ASSERT_TRUE(root->LookupPrefix(u"x-schema:Default.xml", prefix));
    EXPECT_EQ(u"", Str(prefix));
    // A namespace bound only as the default makes GetPrefix throw E_FAIL, while LookupPrefix
    // returns true with "".
    EXPECT_EQ(E_FAIL, CodeOf([&] { root->GetPrefix(u"x-schema:Default.xml"); }));
    // An unknown URI makes LookupPrefix return false instead of throwing.
    EXPECT_FALSE(root->LookupPrefix(u"x-schema:Unknown.xml", prefix));
}

TEST(XmlPrefixTest, AttributeOfAnotherNamespaceNeedsADeclaredPrefix)
{
    CCmRef<CxmlElement> root = RootOf(u"<FDT xmlns='x-schema:OwnSchema.xml'/>");
    // Writing an attribute in kTypes fails with E_FAIL until some prefix is declared for it. Once
    // fdt is declared, the attribute is written as fdt:tag.
    EXPECT_EQ(E_FAIL, CodeOf([&] { root->SetStringAttribute(kTypes, u"tag", u"x"); }));
    root->DeclareNamespace(u"fdt", kTypes);
    root->SetStringAttribute(kTypes, u"tag", u"x");
    // An attribute in the element's own namespace is written without a prefix.
    root->SetStringAttribute(kOwn, u"own", u"y");
    EXPECT_EQ("<FDT xmlns=\"x-schema:OwnSchema.xml\" xmlns:fdt=\"x-schema:TypesSchema.xml\" fdt:tag=\"x\" own=\"y\"/>",
              Narrow(root->GetXml()));
    CCmString read;
    EXPECT_TRUE(root->GetStringAttribute(kTypes, u"tag", read));
    // fdt:tag is not found under the empty URI. The unprefixed attribute "own" is found under the
    // empty URI, even though it was written with kOwn.
    EXPECT_FALSE(root->GetStringAttribute(u"", u"tag", read));
    EXPECT_TRUE(root->GetStringAttribute(u"", u"own", read));
}

// ---- typed attributes ----

struct BoolCase {
    // The name is only used to print and label the case.
    const char* name;
    std::u16string text;
    // This is the code GetBoolAttribute is expected to throw, or S_OK when the read should
    // succeed.
    HRESULT code;
    bool value;
};
// With PrintTo, gtest shows just the case name instead of dumping the whole struct.
void PrintTo(const BoolCase& c, std::ostream* os) { *os << c.name; }

class XmlBoolAttributeTest : public ::testing::TestWithParam<BoolCase> {};

TEST_P(XmlBoolAttributeTest, ReadsOnlyTheFourTexts)
{
    const BoolCase& c = GetParam();
    CCmRef<CxmlElement> root = RootOf(u"<r/>");
    root->SetStringAttribute(u"", u"b", c.text.c_str());
    // The value starts as the opposite of the expected one, so a successful read that failed to
    // store its result would be caught.
    bool value = !c.value;
    EXPECT_EQ(c.code, CodeOf([&] { root->GetBoolAttribute(u"", u"b", value); }));
    // The value is compared only when the read was expected to succeed.
    if (c.code == S_OK) {
        EXPECT_EQ(c.value, value);
    }
}

// Only "1", "true", "0" and "false" are accepted. A different case, a leading space or an empty
// text each give E_UNEXPECTED.
INSTANTIATE_TEST_SUITE_P(Texts, XmlBoolAttributeTest,
                         ::testing::Values(BoolCase{"one", u"1", S_OK, true}, BoolCase{"true", u"true", S_OK, true},
                                           BoolCase{"zero", u"0", S_OK, false}, BoolCase{"false", u"false", S_OK, false},
                                           BoolCase{"True", u"True", E_UNEXPECTED, false},
                                           BoolCase{"yes", u"yes", E_UNEXPECTED, false},
                                           BoolCase{"empty", u"", E_UNEXPECTED, false},
                                           BoolCase{"padded", u" 1", E_UNEXPECTED, false}),
                         plat::testing::CaseName());

TEST(XmlTypedAttributeTest, WrittenFormsReadBack)
{
    CCmRef<CxmlElement> root = RootOf(u"<r/>");
    root->SetBoolAttribute(u"", u"b", true);
    // The minimum LONG is spelled as -2147483647 - 1 because 2147483648 does not fit in an int
    // before the minus sign is applied.
    root->SetLongAttribute(u"", u"l", -2147483647 - 1);
    root->SetULongAttribute(u"", u"u", 4294967295u);
    root->SetDoubleAttribute(u"", u"d", 0.1);
    const CCmGuid guid(CCmString(u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"));
    root->SetGuidAttribute(u"", u"g", guid);
    // A bool is written as "1", the double as "0.1", and the GUID without its braces.
    EXPECT_EQ("<r b=\"1\" l=\"-2147483648\" u=\"4294967295\" d=\"0.1\" g=\"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\"/>",
              Narrow(root->GetXml()));
    LONG l = 0;
    ULONG u = 0;
    double d = 0;
    CCmGuid g;
    EXPECT_TRUE(root->GetLongAttribute(u"", u"l", l));
    EXPECT_TRUE(root->GetULongAttribute(u"", u"u", u));
    EXPECT_TRUE(root->GetDoubleAttribute(u"", u"d", d));
    EXPECT_TRUE(root->GetGuidAttribute(u"", u"g", g));
    EXPECT_EQ(-2147483647 - 1, l);
    EXPECT_EQ(4294967295u, u);
    // Exact equality holds because the text "0.1" reads back as the same double that was written.
    EXPECT_EQ(0.1, d);
    EXPECT_EQ(guid, g);
    // A missing attribute makes the getter return false instead of throwing.
    EXPECT_FALSE(root->GetLongAttribute(u"", u"absent", l));
}

TEST(XmlTypedAttributeTest, ReadingAcceptsWhatTheConversionsAcceptAndRefusesTheRest)
{
    CCmRef<CxmlElement> root = RootOf(u"<r g='0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9' gb='{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}'"
                                      u" bad='0A1B' d=' 2.5e3 ' dx='2,5' l='12x' big='4294967296' neg='-1'/>");
    CCmGuid g, braced;
    // Lowercase without braces and uppercase with braces read as the same GUID. A short text like
    // "0A1B" gives CO_E_CLASSSTRING.
    EXPECT_TRUE(root->GetGuidAttribute(u"", u"g", g));
    EXPECT_TRUE(root->GetGuidAttribute(u"", u"gb", braced));
    EXPECT_EQ(g, braced);
    EXPECT_EQ(CO_E_CLASSSTRING, CodeOf([&] { root->GetGuidAttribute(u"", u"bad", g); }));
    double d = 0;
    // Spaces around the number and an exponent are both accepted, so " 2.5e3 " reads as 2500. A
    // comma as the decimal sign gives CM_E_INVALID_NUMBER.
    EXPECT_TRUE(root->GetDoubleAttribute(u"", u"d", d));
    EXPECT_EQ(2500.0, d);
    EXPECT_EQ(CM_E_INVALID_NUMBER, CodeOf([&] { root->GetDoubleAttribute(u"", u"dx", d); }));
    LONG l = 0;
    ULONG u = 0;
    // Trailing letters give a type mismatch. 4294967296 is one past the ULONG maximum, and -1
    // overflows the unsigned type instead of wrapping round.
    EXPECT_EQ(DISP_E_TYPEMISMATCH, CodeOf([&] { root->GetLongAttribute(u"", u"l", l); }));
    EXPECT_EQ(DISP_E_OVERFLOW, CodeOf([&] { root->GetULongAttribute(u"", u"big", u); }));
    EXPECT_EQ(DISP_E_OVERFLOW, CodeOf([&] { root->GetULongAttribute(u"", u"neg", u); }));
}

struct HexCase {
    const char* name;
    std::u16string text;
    HRESULT code;
    // These are the bytes expected when the code is S_OK. They are left empty for failing texts.
    std::vector<BYTE> bytes;
};
void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }

class XmlHexTest : public ::testing::TestWithParam<HexCase> {};

TEST_P(XmlHexTest, TextToBytes)
{
    const HexCase& c = GetParam();
    CCmByteBuffer bytes;
    // HexStringToBytes is static and needs no element.
    EXPECT_EQ(c.code, CodeOf([&] { bytes = CxmlElement::HexStringToBytes(c.text.c_str()); }));
    if (c.code == S_OK) {
        EXPECT_EQ(c.bytes, std::vector<BYTE>(bytes.GetData(), bytes.GetData() + bytes.GetLength()));
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, XmlHexTest,
                         ::testing::Values(HexCase{"mixed_case", u"0a1F", S_OK, {0x0A, 0x1F}},
                                           HexCase{"empty", u"", S_OK, {}},
                                           HexCase{"odd_length", u"0a1", E_INVALIDARG, {}},
                                           HexCase{"not_hex", u"0G", E_INVALIDARG, {}},
                                           HexCase{"sign", u"-1", E_INVALIDARG, {}},
                                           HexCase{"space", u" 1", E_INVALIDARG, {}}),
                         plat::testing::CaseName());

TEST(XmlHexTest, BytesToTextIsUpperCaseWithoutSeparators)
{
    CCmByteBuffer bytes;
    const BYTE data[] = {0x0A, 0x1F, 0xFF};
    // Each byte becomes two uppercase digits with its leading zero kept, so 0x0A, 0x1F and 0xFF
    // give "0A1FFF".
    bytes.Assign(data, 3);
    EXPECT_EQ(u"0A1FFF", Str(CxmlElement::BytesToHexString(bytes)));
    // An empty buffer gives an empty string.
    EXPECT_EQ(u"", Str(CxmlElement::BytesToHexString(CCmByteBuffer())));
}

// ---- schema sets ----

TEST(XmlSchemaSetTest, AddingNeedsACollectionAndAnyFailureIsUnexpected)
{
    plat::testing::TempSystemRoot root;
    CxmlSchemaSet schemas;
    // Before Create there is no collection, so AddSchema throws E_POINTER.
    EXPECT_EQ(E_POINTER, CodeOf([&] { schemas.AddSchema(u"A.xml", u"C:\\Schemas\\A.xml"); }));
    schemas.Create();
    // Once the collection exists, a failing add is reported as E_UNEXPECTED.
    EXPECT_EQ(E_UNEXPECTED, CodeOf([&] { schemas.AddSchema(u"A.xml", u"C:\\Schemas\\A.xml"); }));
    // Detach hands the collection to the caller, and the set holds none afterwards.
    CCmComPtr<IXMLDOMSchemaCollection> held = schemas.Detach();
    EXPECT_NE(nullptr, held.Get());
    EXPECT_EQ(nullptr, schemas.GetSchemaCollection().Get());
}

} // namespace
