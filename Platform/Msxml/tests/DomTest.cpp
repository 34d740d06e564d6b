// Documents, elements and selections: building a tree with namespaces,
// serialising it, and the XPath forms the DTM uses.
#include "Platform/Msxml/tests/DomTestSupport.h"
#include "Platform/Testing/TestNames.h"

#include "Platform/Testing/TempSystemRoot.h"

#include <gmock/gmock.h>

namespace {

using namespace xmltest;
using ::testing::HasSubstr;
using ::testing::Not;

// The two namespaces every written document here uses: kOwnUri becomes the root's default
// namespace and kTypesUri is bound to the prefix fdt. An element made in either one shows whether
// the writer reuses a declaration in scope or has to add one.
constexpr char16_t kOwnUri[] = u"x-schema:OwnSchema.xml";
constexpr char16_t kTypesUri[] = u"x-schema:TypesSchema.xml";

// Makes an element through createNode; the name may carry a prefix such as fdt:Data, but the
// namespace comes from uri alone. EXPECT_EQ records a failed HRESULT and carries on, because
// GoogleTest's fatal ASSERT macros only compile in functions returning void.
ComPtr<IXMLDOMElement> NewElement(IXMLDOMDocument2* document, std::u16string_view name, std::u16string_view uri)
{
    ComPtr<IXMLDOMNode> node;
    EXPECT_EQ(S_OK, document->createNode(Variant::Long(NODE_ELEMENT), Text(name), Text(uri),
                                         node.ReleaseAndGetAddressOf()));
    return node.As<IXMLDOMElement>();
}

// Appends child after parent's last child, passing nullptr to drop the out-parameter, and hands
// child back so one statement can create an element, attach it and keep a handle for adding
// grandchildren.
ComPtr<IXMLDOMElement> Append(IXMLDOMNode* parent, IXMLDOMElement* child)
{
    EXPECT_EQ(S_OK, parent->appendChild(child, nullptr));
    return ComPtr<IXMLDOMElement>(child);
}

// The document the DTM's writers make: declaration, root in its own
// default namespace, "fdt" declared for a second namespace.
class WrittenDocumentTest : public ::testing::Test {
protected:
    // Builds the tree in document order: the xml declaration first, so serialisation starts with
    // it, then the FDT root in kOwnUri, then the fdt declaration as an ordinary attribute. Every
    // fdt: name the tests add resolves through that attribute.
    void SetUp() override
    {
        ComPtr<IXMLDOMProcessingInstruction> declaration;
        ASSERT_EQ(S_OK, document_->createProcessingInstruction(Text(u"xml"), Text(u"version=\"1.0\""),
                                                               declaration.ReleaseAndGetAddressOf()));
        ASSERT_EQ(S_OK, document_->appendChild(declaration.Get(), nullptr));
        root_ = Append(document_.Get(), NewElement(document_.Get(), u"FDT", kOwnUri).Get());
        ASSERT_EQ(S_OK, root_->setAttribute(Text(u"xmlns:fdt"), Variant(kTypesUri)));
    }

    ComPtr<IXMLDOMDocument2> document_ = NewDocument();
    ComPtr<IXMLDOMElement> root_;
};

TEST(DomDocumentTest, NewDocumentWithDeclarationSerialisesAsTheDeclarationAlone)
{
    // An empty document serialises to nothing. With only the declaration it serialises to that
    // plus a newline, and get_documentElement answers S_FALSE with an empty pointer because there
    // is no element yet.
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    EXPECT_EQ(u"", XmlOf(document.Get()));
    ComPtr<IXMLDOMProcessingInstruction> declaration;
    ASSERT_EQ(S_OK, document->createProcessingInstruction(Text(u"xml"), Text(u"version=\"1.0\""),
                                                          declaration.ReleaseAndGetAddressOf()));
    ASSERT_EQ(S_OK, document->appendChild(declaration.Get(), nullptr));
    EXPECT_EQ(u"<?xml version=\"1.0\"?>\n", XmlOf(document.Get()));
    ComPtr<IXMLDOMElement> root;
    EXPECT_EQ(S_FALSE, document->get_documentElement(root.ReleaseAndGetAddressOf()));
    EXPECT_FALSE(root);
}

TEST_F(WrittenDocumentTest, ChildrenTakeTheDeclarationsInScopeInsteadOfRepeatingThem)
{
    // ReadResponse is in the root's default namespace and CommunicationData uses the fdt prefix
    // declared on the root, so the expected text has both xmlns attributes on FDT and none below
    // it.
    ComPtr<IXMLDOMElement> own = Append(root_.Get(), NewElement(document_.Get(), u"ReadResponse", kOwnUri).Get());
    Append(own.Get(), NewElement(document_.Get(), u"fdt:CommunicationData", kTypesUri).Get());

    const std::string xml = Narrow(XmlOf(document_.Get()));
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:OwnSchema.xml\" xmlns:fdt=\"x-schema:TypesSchema.xml\">"
              "<ReadResponse><fdt:CommunicationData/></ReadResponse></FDT>\n",
              xml);
}

TEST_F(WrittenDocumentTest, ElementOfAnotherNamespaceWithoutPrefixDeclaresItsOwnDefault)
{
    // Value is in kTypesUri without a prefix while the default in scope is kOwnUri. The writer has
    // to put a new default declaration on Value rather than borrow the fdt prefix.
    Append(root_.Get(), NewElement(document_.Get(), u"Value", kTypesUri).Get());
    EXPECT_THAT(Narrow(XmlOf(document_.Get())), HasSubstr("<Value xmlns=\"x-schema:TypesSchema.xml\"/>"));
}

TEST_F(WrittenDocumentTest, ElementWithoutNamespaceBelowADefaultNamespaceUndeclaresIt)
{
    // An empty uri below FDT's default namespace has to be written as xmlns="", or a reparse would
    // put plain into kOwnUri. The node itself still reports an empty namespace URI.
    ComPtr<IXMLDOMElement> plain = Append(root_.Get(), NewElement(document_.Get(), u"plain", u"").Get());
    EXPECT_THAT(Narrow(XmlOf(document_.Get())), HasSubstr("<plain xmlns=\"\"/>"));
    BSTR uri = nullptr;
    ASSERT_EQ(S_OK, plain->get_namespaceURI(&uri));
    EXPECT_EQ(u"", Take(uri));
}

TEST_F(WrittenDocumentTest, NestedElementSerialisesWithTheNamespacesItInherits)
{
    ComPtr<IXMLDOMElement> own = Append(root_.Get(), NewElement(document_.Get(), u"ReadResponse", kOwnUri).Get());
    ComPtr<IXMLDOMElement> data = Append(own.Get(), NewElement(document_.Get(), u"fdt:CommunicationData", kTypesUri).Get());

    // Only CommunicationData is serialised and reloaded, so its text must carry the fdt
    // declaration it inherits from FDT. Without that declaration the load would fail on an
    // undeclared prefix.
    ComPtr<IXMLDOMDocument2> reparsed = NewDocument();
    ASSERT_EQ(S_OK, LoadText(reparsed.Get(), XmlOf(data.Get())));
    BSTR uri = nullptr;
    ASSERT_EQ(S_OK, Root(reparsed.Get())->get_namespaceURI(&uri));
    EXPECT_EQ(kTypesUri, Take(uri));
}

TEST_F(WrittenDocumentTest, PrefixedAttributeUsesTheDeclaredPrefixAndUnprefixedHasNoNamespace)
{
    // The value holds &, " and <, each of which must be escaped when written. The two tag
    // attributes coexist because one is in kTypesUri and the other in no namespace, as the two
    // counts of 1 show.
    ASSERT_EQ(S_OK, root_->setAttribute(Text(u"fdt:tag"), Variant(u"a&\"<b")));
    ASSERT_EQ(S_OK, root_->setAttribute(Text(u"tag"), Variant(u"plain")));
    EXPECT_EQ(1, SelectCount(root_.Get(), u"@*[namespace-uri()='x-schema:TypesSchema.xml' and local-name()='tag']"));
    EXPECT_EQ(1, SelectCount(root_.Get(), u"@*[namespace-uri()='' and local-name()='tag']"));

    ComPtr<IXMLDOMNode> value;
    // namespace-uri()!='' picks the prefixed tag of the two. Its nodeValue must come back
    // unescaped.
    ASSERT_EQ(S_OK, root_->selectSingleNode(Text(u"@*[local-name()='tag' and namespace-uri()!='']"),
                                            value.ReleaseAndGetAddressOf()));
    BSTR name = nullptr;
    value->get_nodeName(&name);
    EXPECT_EQ(u"fdt:tag", Take(name));
    Variant text;
    ASSERT_EQ(S_OK, value->get_nodeValue(text.Out()));
    EXPECT_EQ(u"a&\"<b", std::u16string(text.Get().bstrVal));
}

TEST_F(WrittenDocumentTest, AttributeOfAnUndeclaredPrefixIsRefused)
{
    // func is declared neither on root_ nor above it, so the name itself is refused.
    EXPECT_EQ(XML_E_UNDECLARED_PREFIX, root_->setAttribute(Text(u"func:functionId"), Variant(u"1")));
}

TEST_F(WrittenDocumentTest, RedeclaringAPrefixOnTheSameElementIsRefused)
{
    // Setting the same prefix to the same URI again is accepted. Only a different URI, for fdt or
    // for the default already holding kOwnUri, is refused on the same element.
    EXPECT_EQ(S_OK, root_->setAttribute(Text(u"xmlns:fdt"), Variant(kTypesUri)));
    EXPECT_EQ(XML_E_PREFIX_REBOUND, root_->setAttribute(Text(u"xmlns:fdt"), Variant(u"x-schema:Other.xml")));
    EXPECT_EQ(XML_E_PREFIX_REBOUND, root_->setAttribute(Text(u"xmlns"), Variant(u"x-schema:Other.xml")));
}

TEST_F(WrittenDocumentTest, DeclaringAPrefixAgainBelowKeepsTheNamespacesOfNodesUnderIt)
{
    ComPtr<IXMLDOMElement> own = Append(root_.Get(), NewElement(document_.Get(), u"Box", kOwnUri).Get());
    ComPtr<IXMLDOMElement> data = Append(own.Get(), NewElement(document_.Get(), u"fdt:Data", kTypesUri).Get());
    ASSERT_EQ(S_OK, own->setAttribute(Text(u"xmlns:fdt"), Variant(u"x-schema:Other.xml")));

    ComPtr<IXMLDOMDocument2> reparsed = NewDocument();
    ASSERT_EQ(S_OK, LoadText(reparsed.Get(), XmlOf(document_.Get())));
    EXPECT_EQ(1, SelectCount(Root(reparsed.Get()).Get(),
                             u"*/*[local-name()='Data' and namespace-uri()='x-schema:TypesSchema.xml']"));
}

TEST_F(WrittenDocumentTest, NumbersAreWrittenLocaleIndependentlyAndRoundTrip)
{
    // A raw VARIANT is enough here because VT_R8 owns no memory. Each pass overwrites the one
    // attribute, number, and reads its text back: 0.1 must read "0.1" and not a longer expansion
    // of the binary value, and 1e21 gets a signed exponent. Streaming value names the failing
    // case.
    VARIANT real;
    VariantInit(&real);
    real.vt = VT_R8;
    for (const auto& [value, text] : {std::pair{300.5, "300.5"}, {0.1, "0.1"}, {-2.5e-7, "-2.5e-07"}, {1e21, "1e+21"}}) {
        real.dblVal = value;
        ASSERT_EQ(S_OK, root_->setAttribute(Text(u"number"), real));
        Variant read;
        ASSERT_EQ(S_OK, root_->getAttribute(Text(u"number"), read.Out()));
        EXPECT_EQ(text, Narrow(read.Get().bstrVal)) << value;
    }
    ASSERT_EQ(S_OK, root_->setAttribute(Text(u"count"), Variant::Long(-42)));
    Variant read;
    ASSERT_EQ(S_OK, root_->getAttribute(Text(u"count"), read.Out()));
    EXPECT_EQ(u"-42", std::u16string(read.Get().bstrVal));
}

TEST_F(WrittenDocumentTest, NamespaceAxisNamesDeclarationsTheMsxmlWay)
{
    ComPtr<IXMLDOMNodeList> list;
    // The namespace axis yields one node per declaration in scope, named xmlns or xmlns:prefix,
    // with the URI as its value. A map keyed by name keeps the check independent of the list's
    // order.
    ASSERT_EQ(S_OK, root_->selectNodes(Text(u"namespace::*"), list.ReleaseAndGetAddressOf()));
    LONG length = 0;
    list->get_length(&length);
    std::map<std::u16string, std::u16string> declarations;
    for (LONG i = 0; i < length; ++i) {
        ComPtr<IXMLDOMNode> node;
        ASSERT_EQ(S_OK, list->get_item(i, node.ReleaseAndGetAddressOf()));
        BSTR name = nullptr;
        node->get_nodeName(&name);
        Variant value;
        node->get_nodeValue(value.Out());
        declarations[Take(name)] = value.Get().bstrVal;
    }
    EXPECT_EQ(kOwnUri, declarations[u"xmlns"]);
    EXPECT_EQ(kTypesUri, declarations[u"xmlns:fdt"]);
    ComPtr<IXMLDOMNode> beyond;
    // Asking for the item at length, one past the last, returns S_FALSE and an empty pointer.
    EXPECT_EQ(S_FALSE, list->get_item(length, beyond.ReleaseAndGetAddressOf()));
    EXPECT_FALSE(beyond);
}

TEST_F(WrittenDocumentTest, InsertBeforePlacesInFrontAndMovesAnAttachedNode)
{
    // A and C are appended, then B is inserted before C, giving A B C. Inserting C, already a
    // child, before A moves it, so the text has each element once, in the order C A B.
    ComPtr<IXMLDOMElement> a = Append(root_.Get(), NewElement(document_.Get(), u"A", kOwnUri).Get());
    ComPtr<IXMLDOMElement> c = Append(root_.Get(), NewElement(document_.Get(), u"C", kOwnUri).Get());
    ASSERT_EQ(S_OK, root_->insertBefore(NewElement(document_.Get(), u"B", kOwnUri).Get(), Variant(c.Get()), nullptr));
    ASSERT_EQ(S_OK, root_->insertBefore(c.Get(), Variant(a.Get()), nullptr));   // moves C to the front
    EXPECT_THAT(Narrow(XmlOf(root_.Get())), HasSubstr("<C/><A/><B/>"));
}

TEST_F(WrittenDocumentTest, TreeRulesAreEnforced)
{
    // Every violation below returns E_INVALIDARG. child is attached first, so that appending root_
    // to it would close a cycle; loose is never attached.
    ComPtr<IXMLDOMElement> child = Append(root_.Get(), NewElement(document_.Get(), u"Child", kOwnUri).Get());
    // a node cannot go below itself or its descendants
    EXPECT_EQ(E_INVALIDARG, child->appendChild(root_.Get(), nullptr));
    // one document element
    EXPECT_EQ(E_INVALIDARG, document_->appendChild(NewElement(document_.Get(), u"Second", kOwnUri).Get(), nullptr));
    // a node of another document
    ComPtr<IXMLDOMDocument2> other = NewDocument();
    EXPECT_EQ(E_INVALIDARG, root_->appendChild(NewElement(other.Get(), u"Foreign", kOwnUri).Get(), nullptr));
    // a reference node that is not a child
    ComPtr<IXMLDOMElement> loose = NewElement(document_.Get(), u"Loose", kOwnUri);
    EXPECT_EQ(E_INVALIDARG, child->insertBefore(loose.Get(), Variant(root_.Get()), nullptr));
}

TEST(DomDocumentTest, CreateNodeRefusesBadNames)
{
    // A prefix with an empty namespace and a name containing a space are both invalid names.
    // createNode builds elements only, so a text node gets E_NOTIMPL. The same out pointer is
    // reused across the calls.
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    ComPtr<IXMLDOMNode> node;
    EXPECT_EQ(XML_E_INVALID_NAME,
              document->createNode(Variant::Long(NODE_ELEMENT), Text(u"p:x"), Text(u""), node.ReleaseAndGetAddressOf()));
    EXPECT_EQ(XML_E_INVALID_NAME, document->createNode(Variant::Long(NODE_ELEMENT), Text(u"a b"), Text(u"x-schema:A"),
                                                       node.ReleaseAndGetAddressOf()));
    EXPECT_EQ(E_NOTIMPL, document->createNode(Variant::Long(NODE_TEXT), Text(u"t"), Text(u""), node.ReleaseAndGetAddressOf()));
}

TEST(DomSelectionTest, SelectionsByNameNamespacePredicateAndText)
{
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    // The text has two unprefixed a, one o:a, and a comment that splits the last a's text into x
    // and y. XPathLiteral builds the literal for a value holding an apostrophe, and the text()
    // step counts two nodes.
    ASSERT_EQ(S_OK, LoadText(document.Get(), u"<r xmlns:o='x-schema:O.xml'><a/><o:a/><b/><a key=\"it's\">x<!--c-->y</a></r>"));
    ComPtr<IXMLDOMElement> root = Root(document.Get());
    EXPECT_EQ(2, SelectCount(root.Get(), u"*[local-name()='a' and namespace-uri()='']"));
    EXPECT_EQ(1, SelectCount(root.Get(), u"*[local-name()='a' and namespace-uri()='x-schema:O.xml']"));
    EXPECT_EQ(1, SelectCount(root.Get(), u"a[@key=" + plat::msxml::XPathLiteral(u"it's") + u"]"));

    ComPtr<IXMLDOMNodeList> texts;
    ASSERT_EQ(S_OK, root->selectNodes(Text(u"a[@key]/text()"), texts.ReleaseAndGetAddressOf()));
    LONG length = 0;
    texts->get_length(&length);
    EXPECT_EQ(2, length);
}

TEST(DomSelectionTest, BrokenExpressionsFail)
{
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    ASSERT_EQ(S_OK, LoadText(document.Get(), u"<r><a key='k'/></r>"));
    ComPtr<IXMLDOMNodeList> list;
    // In 'it's' the apostrophe ends the literal early, which is a syntax error; an empty
    // expression is refused too. count(a) parses but yields a number, which selectNodes refuses as
    // not a node-set.
    EXPECT_EQ(XML_E_XPATH_SYNTAX, Root(document.Get())->selectNodes(Text(u"a[@key='it's']"), list.ReleaseAndGetAddressOf()));
    EXPECT_EQ(XML_E_XPATH_SYNTAX, Root(document.Get())->selectNodes(Text(u""), list.ReleaseAndGetAddressOf()));
    EXPECT_EQ(XML_E_XPATH_NOT_NODESET, Root(document.Get())->selectNodes(Text(u"count(a)"), list.ReleaseAndGetAddressOf()));
}

// One quoting case: name labels it through PrintTo, and text is the attribute value to look for.
struct LiteralCase {
    const char* name;
    std::u16string text;
};
// GoogleTest calls this overload to print a parameter, so failures show the case name instead of
// raw bytes.
void PrintTo(const LiteralCase& c, std::ostream* os) { *os << c.name; }

class XPathLiteralTest : public ::testing::TestWithParam<LiteralCase> {};

// Whatever the quotes in a value, a predicate built with XPathLiteral
// selects exactly the element whose attribute has that value.
TEST_P(XPathLiteralTest, PredicateFindsExactlyTheValue)
{
    // setAttribute takes any characters, so only the literal in the expression is under test. The
    // first s has no key: for the injection case a predicate quoted wrongly as @key='x' or '1'='1'
    // would match both s and count 2, and for the empty case @key='' must match the second s only.
    const std::u16string& value = GetParam().text;
    ComPtr<IXMLDOMDocument2> document = NewDocument();
    ASSERT_EQ(S_OK, LoadText(document.Get(), u"<r><s/><s/></r>"));
    ComPtr<IXMLDOMNode> second;
    ASSERT_EQ(S_OK, Root(document.Get())->selectSingleNode(Text(u"s[2]"), second.ReleaseAndGetAddressOf()));
    ASSERT_EQ(S_OK, second.As<IXMLDOMElement>()->setAttribute(Text(u"key"), Variant(value)));
    ComPtr<IXMLDOMNodeList> found;
    ASSERT_EQ(S_OK, Root(document.Get())->selectNodes(Text(u"s[@key=" + plat::msxml::XPathLiteral(value) + u"]"),
                                                       found.ReleaseAndGetAddressOf()));
    LONG length = 0;
    found->get_length(&length);
    EXPECT_EQ(1, length);
}

// Values with no quote, with each kind of quote, with both kinds together, a text shaped like a
// predicate, and the empty string.
INSTANTIATE_TEST_SUITE_P(Quotes, XPathLiteralTest,
                         ::testing::Values(LiteralCase{"plain", u"general_message_title"},
                                           LiteralCase{"apostrophe", u"it's"},
                                           LiteralCase{"quotation_mark", u"say \"hi\""},
                                           LiteralCase{"both", u"'a' \"b\" ''"},
                                           LiteralCase{"injection", u"x' or '1'='1"},
                                           LiteralCase{"empty", u""}),
                         plat::testing::CaseName());

} // namespace
