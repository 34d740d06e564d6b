// The XDR schema cache: loading schemas (and refusing broken ones), and
// validating documents against them, element by element in each element's
// own namespace.
#include "Platform/Msxml/tests/DomTestSupport.h"
#include "Platform/Testing/TestNames.h"

#include "Platform/Com/ErrorInfo.h"
#include "Platform/Testing/TempSystemRoot.h"

#include <gmock/gmock.h>

namespace {

using namespace xmltest;

// The Schema start tag is left open before its closing >. Each schema adds its own namespace
// declarations, as kOwnSchema does with t, and then closes the tag.
const std::string kHeader =
    "<Schema xmlns=\"urn:schemas-microsoft-com:xml-data\" xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"";

// A second namespace with schema-level attribute types and an element the
// first schema refers to.
const std::string kTypesSchema = kHeader + R"(>
  <AttributeType name="tag" dt:type="string"/>
  <ElementType name="Data" content="empty">
    <AttributeType name="bytes" dt:type="bin.hex" required="yes"/>
    <attribute type="bytes"/>
  </ElementType>
</Schema>)";

// t binds the types namespace, so t:tag and t:Data name declarations of kTypesSchema. ref is a
// uuid, slot a ui1, kind one of read or write, and level an int with default 3. Open, Many and
// Mixed leave model unset, while Closed and Holder are closed; the tables below show what each
// accepts.
const std::string kOwnSchema = kHeader + R"( xmlns:t="x-schema:TypesSchema.xml">
  <description>Elements for the validator's tests.</description>
  <AttributeType name="ref" dt:type="uuid"/>
  <AttributeType name="slot" dt:type="ui1"/>
  <AttributeType name="kind" dt:type="enumeration" dt:values="read write"/>
  <AttributeType name="level" dt:type="int" default="3"/>
  <ElementType name="A" content="empty">
    <attribute type="ref" required="yes"/>
    <attribute type="t:tag"/>
  </ElementType>
  <ElementType name="B" dt:type="number"/>
  <ElementType name="Open" content="eltOnly">
    <element type="A"/>
    <element type="B" minOccurs="0" maxOccurs="*"/>
  </ElementType>
  <ElementType name="Closed" content="eltOnly" model="closed" order="one">
    <element type="A"/>
    <element type="B"/>
  </ElementType>
  <ElementType name="Many" content="eltOnly" order="many">
    <element type="A"/>
    <element type="B"/>
  </ElementType>
  <ElementType name="Mixed" content="mixed">
    <element type="A"/>
  </ElementType>
  <ElementType name="Holder" content="eltOnly" model="closed">
    <attribute type="kind"/>
    <attribute type="slot"/>
    <attribute type="level"/>
    <element type="t:Data"/>
  </ElementType>
  <ElementType name="Group" content="eltOnly">
    <group order="one" minOccurs="0" maxOccurs="*">
      <element type="A"/>
      <element type="B"/>
    </group>
    <element type="Holder"/>
  </ElementType>
</Schema>)";

constexpr char16_t kOwnUri[] = u"x-schema:OwnSchema.xml";
constexpr char16_t kTypesUri[] = u"x-schema:TypesSchema.xml";
// The GUID text without braces; one case wraps it in braces to show both forms pass as a uuid.
const std::u16string kGuid = u"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

class SchemaCacheTest : public plat::testing::SystemRootTest {
protected:
    SchemaCacheTest() { EXPECT_EQ(S_OK, plat::msxml::CreateSchemaCache(cache_.ReleaseAndGetAddressOf())); }

    // Registers the schema file at location for namespace uri. The HRESULT is returned unchecked
    // so that tests can expect failures.
    HRESULT Add(std::u16string_view uri, std::u16string_view location)
    {
        return cache_->add(Text(uri), Variant(location));
    }

    void AddBoth()
    {
        // Both files are written before the first add, because adding OwnSchema resolves its
        // reference to the types namespace at that point. A missing file fails that add, as
        // MissingReferencedSchemaFailsTheAdd shows.
        const std::u16string types = WriteRootFile("schemas/TypesSchema.xml", kTypesSchema);
        ASSERT_EQ(S_OK, Add(kOwnUri, WriteRootFile("schemas/OwnSchema.xml", kOwnSchema)));
        ASSERT_EQ(S_OK, Add(kTypesUri, types));
    }

    // Loads an instance whose root is in the own namespace, "t" bound to
    // the types namespace.
    HRESULT Validate(std::u16string_view body, ComPtr<IXMLDOMDocument2>* loaded = nullptr)
    {
        // Each call uses a fresh document with the cache attached before loading, so validation
        // happens during the load and a failure is a refused load. The report is kept even on
        // success, where the tables expect code 0.
        ComPtr<IXMLDOMDocument2> document = NewDocument();
        EXPECT_EQ(S_OK, document->putref_schemas(Variant(cache_.Get())));
        const HRESULT hr = LoadText(document.Get(), body);
        lastReport_ = ReportOf(document.Get());
        if (loaded)
            *loaded = document;
        return hr;
    }

    ComPtr<IXMLDOMSchemaCollection> cache_;
    ParseReport lastReport_;
};

std::u16string Instance(std::u16string_view root, std::u16string_view attributes, std::u16string_view content)
{
    // E.g. Instance(u"B", u"", u"12abc") gives <B xmlns='x-schema:OwnSchema.xml'
    // xmlns:t='x-schema:TypesSchema.xml' >12abc</B>; the space before the attributes is written
    // even when they are empty.
    return u"<" + std::u16string(root) + u" xmlns='x-schema:OwnSchema.xml' xmlns:t='x-schema:TypesSchema.xml' " +
           std::u16string(attributes) + u">" + std::u16string(content) + u"</" + std::u16string(root) + u">";
}

// The smallest valid A: its required ref holding a uuid.
const std::u16string kA = u"<A ref='" + kGuid + u"'/>";

struct InstanceCase {
    const char* name;
    std::u16string text;
    HRESULT code;   // S_OK: valid
};
void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.name; }

class ValidationTest : public SchemaCacheTest, public ::testing::WithParamInterface<InstanceCase> {};

TEST_P(ValidationTest, DocumentIsCheckedAgainstTheSchemaOfEachElementsNamespace)
{
    AddBoth();
    const InstanceCase& c = GetParam();
    // Load returns S_OK for a valid case and S_FALSE for every refused one. The code check then
    // tells which rule failed, and prints the reason if the code differs.
    EXPECT_EQ(c.code == S_OK ? S_OK : S_FALSE, Validate(c.text));
    EXPECT_EQ(c.code, lastReport_.code) << Narrow(lastReport_.reason);
}

// In the open case, x:Other and Many are skipped because Open does not name them, and " -2.5e3 "
// passes as a number despite its spaces. Group matches A B A through its repeated one-of before
// Holder, and bytes='' is valid empty bin.hex. Among the refusals, Read misses the values read and
// write, 256 is beyond a ui1, '0a1' has three hex digits, and Open without its A is incomplete.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidationTest,
    ::testing::Values(
        InstanceCase{"open_model_skips_children_it_does_not_name",
                     Instance(u"Open", u"", kA + u"<x:Other xmlns:x='urn:else'/><Many/><B>1</B><B> -2.5e3 </B>"), S_OK},
        InstanceCase{"closed_model_takes_one_of", Instance(u"Closed", u"", u"<B>7</B>"), S_OK},
        InstanceCase{"many_in_any_order", Instance(u"Many", u"", u"<B>1</B>" + kA + u"<B>2</B>"), S_OK},
        InstanceCase{"mixed_text_and_elements", Instance(u"Mixed", u"", u"text" + kA + u"more"), S_OK},
        InstanceCase{"repeated_group_then_element",
                     Instance(u"Group", u"", kA + u"<B>1</B>" + kA + u"<Holder kind='read'><t:Data bytes=''/></Holder>"), S_OK},
        InstanceCase{"foreign_attribute_and_braced_uuid",
                     Instance(u"Mixed", u"", u"<A t:tag='x' extra='free' ref='{" + kGuid + u"}'/>"), S_OK},
        InstanceCase{"namespace_without_schema_is_not_checked",
                     u"<Whatever xmlns='x-schema:Unknown.xml'><anything/></Whatever>", S_OK},
        InstanceCase{"undeclared_root", Instance(u"Nope", u"", u""), XML_E_UNDECLARED_ELEMENT},
        InstanceCase{"undeclared_element_of_the_other_namespace", Instance(u"Open", u"", kA + u"<t:Nope/>"),
                     XML_E_UNDECLARED_ELEMENT},
        InstanceCase{"closed_model_refuses_an_element_it_does_not_name",
                     Instance(u"Closed", u"", u"<x:Other xmlns:x='urn:else'/>"), XML_E_ELEMENT_NOT_ALLOWED},
        InstanceCase{"closed_one_of_refuses_a_second", Instance(u"Closed", u"", u"<B>1</B>" + kA), XML_E_ELEMENT_NOT_ALLOWED},
        InstanceCase{"sequence_refuses_a_repeat", Instance(u"Open", u"", kA + kA), XML_E_ELEMENT_NOT_ALLOWED},
        InstanceCase{"required_child_missing", Instance(u"Open", u"", u""), XML_E_CONTENT_INCOMPLETE},
        InstanceCase{"text_in_element_only_content", Instance(u"Open", u"", u"text" + kA), XML_E_TEXT_NOT_ALLOWED},
        InstanceCase{"content_in_an_empty_element", Instance(u"A", u"ref='" + kGuid + u"'", u"x"), XML_E_CONTENT_NOT_EMPTY},
        InstanceCase{"required_attribute_missing", Instance(u"Open", u"", u"<A/>"), XML_E_MISSING_ATTRIBUTE},
        InstanceCase{"not_a_guid", Instance(u"Open", u"", u"<A ref='not-a-guid'/>"), XML_E_INVALID_ATTRIBUTE_VALUE},
        InstanceCase{"enumeration_in_another_case", Instance(u"Holder", u"kind='Read'", u"<t:Data bytes=''/>"),
                     XML_E_INVALID_ATTRIBUTE_VALUE},
        InstanceCase{"unsigned_byte_out_of_range", Instance(u"Holder", u"slot='256'", u"<t:Data bytes=''/>"),
                     XML_E_INVALID_ATTRIBUTE_VALUE},
        InstanceCase{"odd_hex_checked_by_its_own_schema", Instance(u"Holder", u"", u"<t:Data bytes='0a1'/>"),
                     XML_E_INVALID_ATTRIBUTE_VALUE},
        InstanceCase{"closed_model_refuses_an_undeclared_attribute",
                     Instance(u"Holder", u"extra='1'", u"<t:Data bytes=''/>"), XML_E_UNDECLARED_ATTRIBUTE},
        InstanceCase{"typed_text", Instance(u"B", u"", u"12abc"), XML_E_INVALID_TEXT_VALUE}),
    plat::testing::CaseName());

// Content models whose verdict depends on following every way through the
// model at once: nested groups, repeats, the three orders, open and closed
// content, mixed and empty content. Each child stands on a line of its own,
// so the line of a failure tells which child the validator named.
const std::string kModelSchema = kHeader + R"(>
  <ElementType name="P" content="empty"/>
  <ElementType name="Q" content="empty"/>
  <ElementType name="R" content="empty"/>
  <ElementType name="OneOfSequences" content="eltOnly" order="one">
    <group order="seq"><element type="P"/><element type="Q"/></group>
    <group order="seq"><element type="P"/><element type="R"/></group>
  </ElementType>
  <ElementType name="RepeatedSequence" content="eltOnly">
    <group order="seq" maxOccurs="*"><element type="P"/><element type="Q" minOccurs="0"/></group>
  </ElementType>
  <ElementType name="AnyThenLast" content="eltOnly">
    <group order="one" minOccurs="0" maxOccurs="*"><element type="P"/><element type="Q"/></group>
    <element type="R"/>
  </ElementType>
  <ElementType name="ChoiceThenSame" content="eltOnly">
    <group order="one" maxOccurs="*"><element type="P"/><element type="Q"/></group>
    <element type="P"/>
  </ElementType>
  <ElementType name="ManyOfTwo" content="eltOnly" order="many">
    <element type="P"/>
    <element type="Q"/>
  </ElementType>
  <ElementType name="ManyOfPairs" content="eltOnly" order="many">
    <group order="seq"><element type="P"/><element type="Q"/></group>
  </ElementType>
  <ElementType name="OptionalThenSame" content="eltOnly">
    <element type="P" minOccurs="0"/>
    <element type="P"/>
  </ElementType>
  <ElementType name="RepeatedAnything" content="eltOnly">
    <group order="seq" maxOccurs="*">
      <group order="many"><element type="P"/></group>
    </group>
    <element type="Q" minOccurs="0"/>
  </ElementType>
  <ElementType name="NestedDeep" content="eltOnly">
    <group order="seq" maxOccurs="*">
      <group order="one">
        <element type="P"/>
        <group order="seq"><element type="Q"/><element type="R" maxOccurs="*"/></group>
      </group>
    </group>
    <element type="P" minOccurs="0"/>
  </ElementType>
  <ElementType name="OneOfNone" content="eltOnly"><group order="one"/></ElementType>
  <ElementType name="OptionalOneOfNone" content="eltOnly"><group order="one" minOccurs="0"/></ElementType>
  <ElementType name="NothingNamed" content="eltOnly"/>
  <ElementType name="OpenSequence" content="eltOnly">
    <element type="P"/>
    <element type="Q"/>
  </ElementType>
  <ElementType name="ClosedSequence" content="eltOnly" model="closed">
    <element type="P"/>
    <element type="Q"/>
  </ElementType>
  <ElementType name="MixedOfTwo" content="mixed">
    <element type="P"/>
    <element type="Q"/>
  </ElementType>
  <ElementType name="ClosedMixed" content="mixed" model="closed">
    <element type="P"/>
  </ElementType>
  <ElementType name="Empty" content="empty"/>
</Schema>)";

// One case of ContentModelTest. For valid cases, reason stays empty and line stays 0, since
// neither is checked.
struct ModelCase {
    const char* name;
    const char16_t* root;
    std::vector<std::u16string> children;   // each on a line of its own
    HRESULT code;                           // S_OK: valid
    // The reason, with the root's name for %s; the line: 1 for the root,
    // 2 for the first child.
    std::string reason;
    LONG line;
};
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

// An element in a namespace with no schema in the cache, used to test open and closed content.
const std::u16string kForeign = u"<x:F xmlns:x='urn:else'/>";

// The message expected when child breaks the content model. child is written as it appears in the
// text, prefix included, e.g. x:F.
std::string NotExpected(const std::string& child)
{
    return "The element '" + child + "' is not expected here according to the content model of '%s'.";
}
const std::string kIncomplete = "The content of '%s' is incomplete according to its schema.";

class ContentModelTest : public SchemaCacheTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ContentModelTest, VerdictFollowsEveryWayThroughTheModel)
{
    // The model schema has no references, so it can be added on its own.
    ASSERT_EQ(S_OK, Add(u"x-schema:ModelSchema.xml", WriteRootFile("schemas/ModelSchema.xml", kModelSchema)));
    const ModelCase& c = GetParam();
    std::u16string text = u"<" + std::u16string(c.root) + u" xmlns='x-schema:ModelSchema.xml'>";
    for (const std::u16string& child : c.children)
        text += u"\n" + child;
    text += u"\n</" + std::u16string(c.root) + u">";
    EXPECT_EQ(c.code == S_OK ? S_OK : S_FALSE, Validate(text));
    EXPECT_EQ(c.code, lastReport_.code) << Narrow(lastReport_.reason);
    // A valid case has no reason or line to compare.
    if (c.code == S_OK)
        return;
    std::string reason = c.reason;
    // Only the first %s is replaced, by the root's name; e.g. kIncomplete for OneOfSequences reads
    // "The content of 'OneOfSequences' is incomplete according to its schema."
    if (const size_t at = reason.find("%s"); at != std::string::npos)
        reason.replace(at, 2, Narrow(c.root));
    EXPECT_EQ(reason, Narrow(lastReport_.reason));
    EXPECT_EQ(c.line, lastReport_.line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ContentModelTest,
    ::testing::Values(
        ModelCase{"one_of_sequences_sharing_a_first_element", u"OneOfSequences", {u"<P/>", u"<R/>"}, S_OK, "", 0},
        ModelCase{"one_of_sequences_the_other_way", u"OneOfSequences", {u"<P/>", u"<Q/>"}, S_OK, "", 0},
        ModelCase{"one_of_sequences_cut_short", u"OneOfSequences", {u"<P/>"}, XML_E_CONTENT_INCOMPLETE, kIncomplete, 1},
        ModelCase{"one_of_sequences_then_more", u"OneOfSequences", {u"<P/>", u"<Q/>", u"<R/>"},
                  XML_E_ELEMENT_NOT_ALLOWED, NotExpected("R"), 4},
        ModelCase{"one_of_sequences_crossed", u"OneOfSequences", {u"<P/>", u"<Q/>", u"<P/>", u"<R/>"},
                  XML_E_ELEMENT_NOT_ALLOWED, NotExpected("P"), 4},
        ModelCase{"repeated_sequence_with_optional_tail", u"RepeatedSequence", {u"<P/>", u"<P/>", u"<Q/>", u"<P/>"},
                  S_OK, "", 0},
        ModelCase{"repeated_sequence_needs_one", u"RepeatedSequence", {}, XML_E_CONTENT_INCOMPLETE, kIncomplete, 1},
        ModelCase{"repeated_sequence_refuses_a_doubled_tail", u"RepeatedSequence", {u"<P/>", u"<Q/>", u"<Q/>", u"<P/>"},
                  XML_E_ELEMENT_NOT_ALLOWED, NotExpected("Q"), 4},
        ModelCase{"repeated_sequence_starting_wrong", u"RepeatedSequence", {u"<Q/>", u"<P/>"},
                  XML_E_CONTENT_INCOMPLETE, kIncomplete, 1},
        ModelCase{"optional_repeated_choice_absent", u"AnyThenLast", {u"<R/>"}, S_OK, "", 0},
        ModelCase{"optional_repeated_choice_present", u"AnyThenLast", {u"<P/>", u"<Q/>", u"<Q/>", u"<P/>", u"<R/>"},
                  S_OK, "", 0},
        ModelCase{"optional_repeated_choice_without_the_last", u"AnyThenLast", {u"<P/>", u"<Q/>"},
                  XML_E_CONTENT_INCOMPLETE, kIncomplete, 1},
        ModelCase{"the_last_twice", u"AnyThenLast", {u"<P/>", u"<R/>", u"<R/>"}, XML_E_ELEMENT_NOT_ALLOWED,
                  NotExpected("R"), 4},
        ModelCase{"something_after_the_last", u"AnyThenLast", {u"<R/>", u"<P/>", u"<R/>"}, XML_E_ELEMENT_NOT_ALLOWED,
                  NotExpected("P"), 3},
        ModelCase{"choice_repeated_then_the_same_element", u"ChoiceThenSame", {u"<P/>", u"<P/>"}, S_OK, "", 0},
        ModelCase{"choice_repeated_then_the_same_longer", u"ChoiceThenSame", {u"<Q/>", u"<P/>", u"<Q/>", u"<P/>"}, S_OK,
                  "", 0},
        ModelCase{"choice_repeated_without_the_end", u"ChoiceThenSame", {u"<Q/>", u"<Q/>"}, XML_E_CONTENT_INCOMPLETE,
                  kIncomplete, 1},
        ModelCase{"choice_repeated_longest_match_named", u"ChoiceThenSame", {u"<P/>", u"<P/>", u"<Q/>"},
                  XML_E_ELEMENT_NOT_ALLOWED, NotExpected("Q"), 4},
        ModelCase{"many_takes_nothing", u"ManyOfTwo", {}, S_OK, "", 0},
        ModelCase{"many_in_any_order_and_number", u"ManyOfTwo", {u"<Q/>", u"<P/>", u"<Q/>", u"<Q/>"}, S_OK, "", 0},
        ModelCase{"many_of_pairs", u"ManyOfPairs", {u"<P/>", u"<Q/>", u"<P/>", u"<Q/>"}, S_OK, "", 0},
        ModelCase{"many_of_pairs_with_half_a_pair", u"ManyOfPairs", {u"<P/>", u"<Q/>", u"<P/>"},
                  XML_E_ELEMENT_NOT_ALLOWED, NotExpected("P"), 4},
        ModelCase{"many_of_pairs_starting_wrong", u"ManyOfPairs", {u"<Q/>", u"<P/>"}, XML_E_ELEMENT_NOT_ALLOWED,
                  NotExpected("Q"), 2},
        ModelCase{"optional_then_same_once", u"OptionalThenSame", {u"<P/>"}, S_OK, "", 0},
        ModelCase{"optional_then_same_twice", u"OptionalThenSame", {u"<P/>", u"<P/>"}, S_OK, "", 0},
        ModelCase{"optional_then_same_thrice", u"OptionalThenSame", {u"<P/>", u"<P/>", u"<P/>"},
                  XML_E_ELEMENT_NOT_ALLOWED, NotExpected("P"), 4},
        ModelCase{"repeat_of_what_may_be_empty_takes_nothing", u"RepeatedAnything", {}, S_OK, "", 0},
        ModelCase{"repeat_of_what_may_be_empty_takes_many", u"RepeatedAnything", {u"<P/>", u"<P/>", u"<P/>"}, S_OK, "",
                  0},
        ModelCase{"repeat_of_what_may_be_empty_then_the_tail", u"RepeatedAnything", {u"<P/>", u"<Q/>"}, S_OK, "", 0},
        ModelCase{"repeat_of_what_may_be_empty_after_the_tail", u"RepeatedAnything", {u"<P/>", u"<Q/>", u"<P/>"},
                  XML_E_ELEMENT_NOT_ALLOWED, NotExpected("P"), 4},
        ModelCase{"nested_groups", u"NestedDeep", {u"<Q/>", u"<R/>", u"<R/>", u"<P/>", u"<Q/>", u"<R/>", u"<P/>"}, S_OK,
                  "", 0},
        ModelCase{"nested_groups_optional_tail_twice", u"NestedDeep", {u"<Q/>", u"<R/>", u"<P/>", u"<P/>"}, S_OK, "", 0},
        ModelCase{"nested_groups_inner_repeat_needs_one", u"NestedDeep", {u"<Q/>", u"<P/>"}, XML_E_CONTENT_INCOMPLETE,
                  kIncomplete, 1},
        ModelCase{"nested_groups_longest_match_named", u"NestedDeep", {u"<Q/>", u"<R/>", u"<R/>", u"<P/>", u"<Q/>", u"<P/>"},
                  XML_E_ELEMENT_NOT_ALLOWED, NotExpected("Q"), 6},
        ModelCase{"nested_groups_inner_sequence_broken", u"NestedDeep", {u"<P/>", u"<R/>", u"<Q/>"},
                  XML_E_ELEMENT_NOT_ALLOWED, NotExpected("R"), 3},
        ModelCase{"nested_groups_nothing_to_start_with", u"NestedDeep", {u"<R/>"}, XML_E_CONTENT_INCOMPLETE,
                  kIncomplete, 1},
        ModelCase{"one_of_nothing_matches_nothing", u"OneOfNone", {}, XML_E_CONTENT_INCOMPLETE, kIncomplete, 1},
        ModelCase{"optional_one_of_nothing", u"OptionalOneOfNone", {}, S_OK, "", 0},
        ModelCase{"nothing_named_open_takes_any_element", u"NothingNamed", {u"<P/>", kForeign}, S_OK, "", 0},
        ModelCase{"open_sequence_skips_others", u"OpenSequence", {u"<R/>", u"<P/>", kForeign, u"<R/>", u"<Q/>", u"<R/>"},
                  S_OK, "", 0},
        ModelCase{"open_sequence_still_checks_the_named", u"OpenSequence", {u"<R/>", u"<Q/>", u"<P/>"},
                  XML_E_CONTENT_INCOMPLETE, kIncomplete, 1},
        ModelCase{"closed_sequence_refuses_another_element_first", u"ClosedSequence", {u"<P/>", u"<R/>", u"<Q/>"},
                  XML_E_ELEMENT_NOT_ALLOWED, NotExpected("R"), 3},
        ModelCase{"closed_sequence_refuses_a_foreign_element", u"ClosedSequence", {u"<P/>", u"<Q/>", kForeign},
                  XML_E_ELEMENT_NOT_ALLOWED, NotExpected("x:F"), 4},
        ModelCase{"mixed_in_any_order", u"MixedOfTwo", {u"text", u"<Q/>", u"more", u"<P/>", u"<Q/>"}, S_OK, "", 0},
        ModelCase{"mixed_takes_other_elements_when_open", u"MixedOfTwo", {u"<R/>", u"text"}, S_OK, "", 0},
        ModelCase{"closed_mixed_refuses_another_element", u"ClosedMixed", {u"text", u"<P/>", u"<Q/>"},
                  XML_E_ELEMENT_NOT_ALLOWED, NotExpected("Q"), 4},
        ModelCase{"empty_with_white_space", u"Empty", {u"  "}, S_OK, "", 0},
        ModelCase{"empty_with_an_element", u"Empty", {u"<P/>"}, XML_E_CONTENT_NOT_EMPTY,
                  "The element '%s' must be empty.", 1},
        ModelCase{"element_only_refuses_text", u"OpenSequence", {u"<P/>", u"text", u"<Q/>"}, XML_E_TEXT_NOT_ALLOWED,
                  "The element '%s' cannot contain text; its content is elements only.", 1}),
    plat::testing::CaseName());

TEST_F(SchemaCacheTest, InvalidDocumentReportsThePlaceOfTheOffendingElement)
{
    AddBoth();
    EXPECT_EQ(S_FALSE, Validate(u"<Open xmlns='x-schema:OwnSchema.xml'>\n  <A ref='x'/>\n</Open>"));
    EXPECT_EQ(XML_E_INVALID_ATTRIBUTE_VALUE, lastReport_.code);
    EXPECT_EQ(2, lastReport_.line);
    EXPECT_EQ(13, lastReport_.position);   // where the start tag ends
    EXPECT_EQ(u"  <A ref='x'/>", lastReport_.source);
}

TEST_F(SchemaCacheTest, AbsentAttributeGetsItsDefault)
{
    AddBoth();
    ComPtr<IXMLDOMDocument2> document;
    // Holder leaves level out, so validation adds the schema's default of 3. t:Data with
    // bytes='00' satisfies its required hex attribute.
    ASSERT_EQ(S_OK, Validate(Instance(u"Holder", u"", u"<t:Data bytes='00'/>"), &document));
    Variant level;
    ASSERT_EQ(S_OK, Root(document.Get())->getAttribute(Text(u"level"), level.Out()));
    EXPECT_EQ(u"3", std::u16string(level.Get().bstrVal));
}

TEST_F(SchemaCacheTest, ReferenceResolvesFromTheSameFolderUntilTheCacheHoldsTheSchema)
{
    // Only OwnSchema is added. TypesSchema.xml lies in the same schemas folder and is read to
    // resolve the reference, yet the cache length stays 1.
    WriteRootFile("schemas/TypesSchema.xml", kTypesSchema);
    ASSERT_EQ(S_OK, Add(kOwnUri, WriteRootFile("schemas/OwnSchema.xml", kOwnSchema)));
    LONG length = 0;
    cache_->get_length(&length);
    EXPECT_EQ(1, length);
    // the types loaded for the reference check the referenced elements
    EXPECT_EQ(S_FALSE, Validate(Instance(u"Holder", u"", u"<t:Data bytes='0'/>")));
    EXPECT_EQ(XML_E_INVALID_ATTRIBUTE_VALUE, lastReport_.code);
}

TEST_F(SchemaCacheTest, MissingReferencedSchemaFailsTheAdd)
{
    // No TypesSchema.xml is written, so the reference fails: the add returns
    // XML_E_SCHEMA_REFERENCE, the cache stays empty, and the error object of the failing call
    // names the namespace it could not load.
    EXPECT_EQ(XML_E_SCHEMA_REFERENCE, Add(kOwnUri, WriteRootFile("schemas/OwnSchema.xml", kOwnSchema)));
    // Starting at -1 shows that get_length really wrote the 0.
    LONG length = -1;
    cache_->get_length(&length);
    EXPECT_EQ(0, length);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(S_OK, GetErrorInfo(0, info.ReleaseAndGetAddressOf()));
    BSTR description = nullptr;
    info->GetDescription(&description);
    EXPECT_THAT(Narrow(Take(description)), ::testing::HasSubstr("x-schema:TypesSchema.xml"));
}

// One schema that add must refuse: body goes inside a Schema element that also binds o to
// Loop.xml, and code is what add must return.
struct BrokenSchema {
    const char* name;
    std::string body;   // inside <Schema ...>
    HRESULT code;
};
void PrintTo(const BrokenSchema& c, std::ostream* os) { *os << c.name; }

class BrokenSchemaTest : public SchemaCacheTest, public ::testing::WithParamInterface<BrokenSchema> {};

TEST_P(BrokenSchemaTest, IsRefusedWhenAdded)
{
    const BrokenSchema& c = GetParam();
    // Loop refers back to Broken through b:X. It is written for every case but reached only
    // through o, which only the circle case uses: Broken's X names o:L, and L names b:X.
    WriteRootFile("schemas/Loop.xml", kHeader + " xmlns:b='x-schema:Broken.xml'><ElementType name='L'>"
                                                "<element type='b:X'/></ElementType></Schema>");
    const std::u16string path = WriteRootFile("schemas/Broken.xml", kHeader + " xmlns:o='x-schema:Loop.xml'>" + c.body + "</Schema>");
    // Broken.xml is added under its own namespace, so the circle leads back to the schema being
    // added.
    EXPECT_EQ(c.code, Add(u"x-schema:Broken.xml", path));
}

// dateTime is outside the supported types, Y is declared nowhere, maxOccurs='2' is a count the
// subset refuses, mixed content cannot be a sequence, an enumeration needs dt:values, a default
// must fit its type, and extends is not supported. References may not climb out of the folder or
// name a URL. The unclosed ElementType gets the same well-formedness code as tag_mismatch in
// ParseTest.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenSchemaTest,
    ::testing::Values(
        BrokenSchema{"unsupported_data_type", "<AttributeType name='a' dt:type='dateTime'/>", XML_E_SCHEMA_INVALID},
        BrokenSchema{"undeclared_element_type", "<ElementType name='X'><element type='Y'/></ElementType>", XML_E_SCHEMA_INVALID},
        BrokenSchema{"max_occurs_outside_the_subset", "<ElementType name='X'><element type='X' maxOccurs='2'/></ElementType>",
                     XML_E_SCHEMA_INVALID},
        BrokenSchema{"mixed_content_in_sequence", "<ElementType name='X' content='mixed' order='seq'/>", XML_E_SCHEMA_INVALID},
        BrokenSchema{"enumeration_without_values", "<AttributeType name='a' dt:type='enumeration'/>", XML_E_SCHEMA_INVALID},
        BrokenSchema{"default_of_the_wrong_type", "<AttributeType name='a' dt:type='int' default='x'/>", XML_E_SCHEMA_INVALID},
        BrokenSchema{"unsupported_construct", "<ElementType name='X'><extends type='Y'/></ElementType>", XML_E_SCHEMA_INVALID},
        BrokenSchema{"reference_outside_the_folder",
                     "<ElementType name='X' xmlns:p='x-schema:../Other.xml'><element type='p:Y'/></ElementType>",
                     XML_E_SCHEMA_REFERENCE},
        BrokenSchema{"reference_to_a_url",
                     "<ElementType name='X' xmlns:p='http://example.invalid/s.xml'><element type='p:Y'/></ElementType>",
                     XML_E_SCHEMA_REFERENCE},
        BrokenSchema{"references_in_a_circle", "<ElementType name='X'><element type='o:L'/></ElementType>",
                     XML_E_SCHEMA_REFERENCE},
        BrokenSchema{"not_well_formed", "<ElementType name='X'>", XML_E_WELLFORMED_FIRST + 76}),
    plat::testing::CaseName());

TEST_F(SchemaCacheTest, NotASchemaOrNoFileIsRefused)
{
    // <Schema/> has none of kHeader's namespaces and is refused as no schema. A location that does
    // not exist is unreadable, and a location given as a VT_I4 instead of a string is an invalid
    // argument.
    EXPECT_EQ(XML_E_SCHEMA_INVALID, Add(u"x-schema:Plain.xml", WriteRootFile("Plain.xml", "<Schema/>")));
    EXPECT_EQ(XML_E_FILE_UNREADABLE, Add(u"x-schema:Gone.xml", u"C:\\schemas\\Gone.xml"));
    EXPECT_EQ(E_INVALIDARG, cache_->add(Text(u"x"), Variant::Long(1)));
}

} // namespace
