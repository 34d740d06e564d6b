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
const std::u16string kGuid = u"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

class SchemaCacheTest : public plat::testing::SystemRootTest {
protected:
    SchemaCacheTest() { EXPECT_EQ(S_OK, plat::msxml::CreateSchemaCache(cache_.ReleaseAndGetAddressOf())); }

    HRESULT Add(std::u16string_view uri, std::u16string_view location)
    {
        return cache_->add(Text(uri), Variant(location));
    }

    void AddBoth()
    {
        const std::u16string types = WriteRootFile("schemas/TypesSchema.xml", kTypesSchema);
        ASSERT_EQ(S_OK, Add(kOwnUri, WriteRootFile("schemas/OwnSchema.xml", kOwnSchema)));
        ASSERT_EQ(S_OK, Add(kTypesUri, types));
    }

    // Loads an instance whose root is in the own namespace, "t" bound to
    // the types namespace.
    HRESULT Validate(std::u16string_view body, ComPtr<IXMLDOMDocument2>* loaded = nullptr)
    {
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
    return u"<" + std::u16string(root) + u" xmlns='x-schema:OwnSchema.xml' xmlns:t='x-schema:TypesSchema.xml' " +
           std::u16string(attributes) + u">" + std::u16string(content) + u"</" + std::u16string(root) + u">";
}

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
    EXPECT_EQ(c.code == S_OK ? S_OK : S_FALSE, Validate(c.text));
    EXPECT_EQ(c.code, lastReport_.code) << Narrow(lastReport_.reason);
}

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
    ASSERT_EQ(S_OK, Validate(Instance(u"Holder", u"", u"<t:Data bytes='00'/>"), &document));
    Variant level;
    ASSERT_EQ(S_OK, Root(document.Get())->getAttribute(Text(u"level"), level.Out()));
    EXPECT_EQ(u"3", std::u16string(level.Get().bstrVal));
}

TEST_F(SchemaCacheTest, ReferenceResolvesFromTheSameFolderUntilTheCacheHoldsTheSchema)
{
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
    EXPECT_EQ(XML_E_SCHEMA_REFERENCE, Add(kOwnUri, WriteRootFile("schemas/OwnSchema.xml", kOwnSchema)));
    LONG length = -1;
    cache_->get_length(&length);
    EXPECT_EQ(0, length);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(S_OK, GetErrorInfo(0, info.ReleaseAndGetAddressOf()));
    BSTR description = nullptr;
    info->GetDescription(&description);
    EXPECT_THAT(Narrow(Take(description)), ::testing::HasSubstr("x-schema:TypesSchema.xml"));
}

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
    WriteRootFile("schemas/Loop.xml", kHeader + " xmlns:b='x-schema:Broken.xml'><ElementType name='L'>"
                                                "<element type='b:X'/></ElementType></Schema>");
    const std::u16string path = WriteRootFile("schemas/Broken.xml", kHeader + " xmlns:o='x-schema:Loop.xml'>" + c.body + "</Schema>");
    EXPECT_EQ(c.code, Add(u"x-schema:Broken.xml", path));
}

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
    EXPECT_EQ(XML_E_SCHEMA_INVALID, Add(u"x-schema:Plain.xml", WriteRootFile("Plain.xml", "<Schema/>")));
    EXPECT_EQ(XML_E_FILE_UNREADABLE, Add(u"x-schema:Gone.xml", u"C:\\schemas\\Gone.xml"));
    EXPECT_EQ(E_INVALIDARG, cache_->add(Text(u"x"), Variant::Long(1)));
}

} // namespace
