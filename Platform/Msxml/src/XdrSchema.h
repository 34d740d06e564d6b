// The XDR schemas the schema cache holds, their loading from schema files
// and the validation of a document against a set of them.
//
// Supported subset: Schema, ElementType (content empty|textOnly|eltOnly|
// mixed, order seq|one|many, model open|closed, dt:type), AttributeType
// (dt:type, dt:values, required, default), element and attribute (type,
// minOccurs 0|1, maxOccurs 1|*, required, default), group, datatype,
// description; data types string, boolean, int/i1/i2/i4/i8, ui1/ui2/ui4/ui8,
// number/r8/float/r4, uuid, bin.hex, enumeration. References "p:name" to
// another schema whose namespace is "x-schema:<file name>".
#pragma once

#include "Platform/Base/Status.h"
#include "Platform/Msxml/MsXml.h"
#include "Platform/Msxml/src/XdrContentModel.h"
#include "Platform/Msxml/src/XmlParser.h"

#include <libxml/tree.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::msxml::detail {

inline constexpr std::string_view kXdrNamespace = "urn:schemas-microsoft-com:xml-data";
inline constexpr std::string_view kXdrTypesNamespace = "urn:schemas-microsoft-com:datatypes";
inline constexpr std::string_view kSchemaUriPrefix = "x-schema:";

struct XdrDatatype {
    enum class Kind { String, Boolean, Integer, Unsigned, Number, Uuid, BinHex, Enumeration };
    Kind kind = Kind::String;
    std::string name = "string";        // as the schema spells it, for messages
    int64_t minimum = 0;                // Integer
    uint64_t maximum = 0;               // Integer (as magnitude) and Unsigned
    bool singlePrecision = false;       // Number: r4
    std::vector<std::string> values;    // Enumeration
};

// Whether text is a value of the type (white space around numbers, GUIDs,
// booleans and bin.hex is allowed; enumeration values match exactly).
bool IsValidValue(const XdrDatatype& type, std::string_view text);
// The type a dt:type names; false for a name outside the subset.
bool DatatypeByName(std::string_view name, XdrDatatype& type);

struct XdrAttribute {
    std::string namespaceUri;   // "" for an unqualified attribute
    std::string name;
    XdrDatatype type;
    bool required = false;
    std::optional<std::string> defaultValue;
};

enum class XdrContent { Empty, TextOnly, EltOnly, Mixed };
enum class XdrOrder { Seq, One, Many };

// An element reference or a group of particles.
struct XdrParticle {
    bool isGroup = false;
    std::string namespaceUri;   // element: the referenced element type
    std::string name;
    XdrOrder order = XdrOrder::Seq;
    bool optional = false;      // minOccurs="0"
    bool repeatable = false;    // maxOccurs="*"
    std::vector<XdrParticle> particles;
};

struct XdrElementType {
    std::string name;
    XdrContent content = XdrContent::Mixed;
    bool closed = false;
    std::optional<XdrDatatype> textType;
    std::vector<XdrAttribute> attributes;
    XdrParticle model;          // a group: the element type's order, once
    // The model as the automaton the validator runs; it also knows every
    // element the model names.
    XdrContentModel automaton;
};

struct XdrSchema {
    std::string namespaceUri;
    std::map<std::string, XdrElementType, std::less<>> elementTypes;
    std::map<std::string, XdrAttribute, std::less<>> attributeTypes;   // the schema-level ones
    // Schemas of other namespaces loaded for references of this one.
    std::vector<std::shared_ptr<const XdrSchema>> references;
};
using SchemaPtr = std::shared_ptr<const XdrSchema>;

// The schemas a document is validated against: those of the collection,
// then those loaded for their references.
class XdrSchemaSet {
public:
    void Put(SchemaPtr schema);
    bool Remove(std::string_view namespaceUri);
    SchemaPtr Get(std::string_view namespaceUri) const;
    const XdrSchema* Find(std::string_view namespaceUri) const;
    const std::vector<SchemaPtr>& Schemas() const { return schemas_; }

private:
    std::vector<SchemaPtr> schemas_;   // in the order they were added
};

// Loads a schema for namespaceUri from a parsed schema document. References
// to other namespaces are looked up with resolve (which may load a file).
using SchemaResolver = std::function<HRESULT(std::string_view namespaceUri, SchemaPtr& schema)>;
HRESULT LoadSchema(xmlDocPtr document, const std::string& namespaceUri, const SchemaResolver& resolve,
                   SchemaPtr& schema, std::string& problem);

// Validates every element of a namespace the set holds. Absent attributes
// with a default get it. On failure, error names the offending node.
struct ValidationError {
    HRESULT code = S_OK;
    std::string reason;
    const xmlNode* node = nullptr;
};
bool Validate(xmlDocPtr document, const XdrSchemaSet& schemas, ValidationError& error);

// Answered by the schema cache objects of this layer.
struct ISchemaSetAccess : IUnknown {
    PB_COM_INTERFACE(ISchemaSetAccess, IUnknown, 0x4f0d91b2, 0x6c1e, 0x4a7d, 0x8b, 0x35, 0x2e, 0x90, 0xa4, 0x17, 0x5c, 0xd3)
    // The schemas as they are now (later adds do not change it).
    virtual std::shared_ptr<const XdrSchemaSet> Snapshot() = 0;
};

} // namespace plat::msxml::detail
