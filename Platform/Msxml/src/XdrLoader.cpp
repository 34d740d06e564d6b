// Reading an XDR schema document into the model the validator uses, and
// the set of schemas a document is checked against.
#include "Platform/Msxml/src/XdrSchema.h"
#include "Platform/Msxml/src/XmlLibrary.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace plat::msxml::detail {

// ---- the set ----

void XdrSchemaSet::Put(SchemaPtr schema)
{
    // Replaces rather than adds: any schema already held for the same namespace is dropped first,
    // so the collection keeps at most one schema per namespace, and a replaced one moves to the
    // end of the order. The pointer is dereferenced, so it must not be null.
    Remove(schema->namespaceUri);
    schemas_.push_back(std::move(schema));
}

// Erases only the first match. Put keeps namespaces unique, so that match is the only one. Returns
// false when the namespace is not held.
bool XdrSchemaSet::Remove(std::string_view namespaceUri)
{
    const auto it = std::find_if(schemas_.begin(), schemas_.end(),
                                 [&](const SchemaPtr& s) { return s->namespaceUri == namespaceUri; });
    if (it == schemas_.end())
        return false;
    schemas_.erase(it);
    return true;
}

// Looks only at the collection itself, not at the schemas loaded for references; Find covers those
// too.
SchemaPtr XdrSchemaSet::Get(std::string_view namespaceUri) const
{
    for (const SchemaPtr& schema : schemas_) {
        if (schema->namespaceUri == namespaceUri)
            return schema;
    }
    return nullptr;
}

// Collection first, then a depth-first walk of the reference graph. For example, with collection
// {A}, where A references B and B references C: Get fails for C's namespace, B is pushed while A's
// references are scanned, and C is returned while B's references are scanned.
const XdrSchema* XdrSchemaSet::Find(std::string_view namespaceUri) const
{
    if (const SchemaPtr schema = Get(namespaceUri))
        return schema.get();
    // Not in the collection: a schema loaded for a reference of one in it.
    std::vector<const XdrSchema*> pending;
    for (const SchemaPtr& schema : schemas_)
        pending.push_back(schema.get());
    std::set<const XdrSchema*> seen;
    while (!pending.empty()) {
        const XdrSchema* schema = pending.back();
        pending.pop_back();
        // A schema reached a second time, through shared references or a cycle among them, is
        // walked only once, so the loop ends.
        if (!seen.insert(schema).second)
            continue;
        for (const SchemaPtr& reference : schema->references) {
            if (reference->namespaceUri == namespaceUri)
                return reference.get();
            pending.push_back(reference.get());
        }
    }
    return nullptr;
}

// ---- loading ----

namespace {

// Thrown inside the loader; LoadSchema turns it into its result.
struct SchemaProblem {
    // The HRESULT that LoadSchema returns; text becomes its problem string.
    HRESULT code;
    std::string text;
};

[[noreturn]] void Fail(const xmlNode* at, const std::string& text, HRESULT code = XML_E_SCHEMA_INVALID)
{
    std::ostringstream message;
    message << text;
    if (at && at->line > 0)
        message << " (schema line " << at->line << ")";
    throw SchemaProblem{code, message.str()};
}

bool InXdr(const xmlNode* node)
{
    // Text, comments and elements of other namespaces all give false, so the callers' loops skip
    // them.
    return node->type == XML_ELEMENT_NODE && node->ns && View(node->ns->href) == kXdrNamespace;
}

bool Named(const xmlNode* node, std::string_view name)
{
    return View(node->name) == name;
}

// An attribute of the schema element: plain, or in the data-types namespace.
std::optional<std::string> Attribute(const xmlNode* node, std::string_view name, bool datatypes = false)
{
    // xmlGetNsProp and xmlGetNoNsProp return a copy that the caller frees with xmlFree. An
    // attribute that is present but empty yields "", not nullopt.
    const std::string key(name);
    const std::string ns(kXdrTypesNamespace);
    xmlChar* value = datatypes ? xmlGetNsProp(node, AsXml(key), AsXml(ns)) : xmlGetNoNsProp(node, AsXml(key));
    if (!value)
        return std::nullopt;
    std::string text(View(value));
    xmlFree(value);
    return text;
}

// An empty value counts as missing, so callers always get a non-empty string.
std::string RequiredAttribute(const xmlNode* node, std::string_view name)
{
    std::optional<std::string> value = Attribute(node, name);
    if (!value || value->empty())
        Fail(node, "<" + std::string(View(node->name)) + "> needs the attribute '" + std::string(name) + "'");
    return *value;
}

// Absent gives the fallback; present must equal one of the listed spellings exactly and
// case-sensitively, so for example minOccurs="2" or required="Yes" fails the load. Fail does not
// return, so nothing follows the loop.
template <class T>
T Choice(const xmlNode* node, std::string_view attribute, std::initializer_list<std::pair<std::string_view, T>> choices,
         T fallback)
{
    const std::optional<std::string> value = Attribute(node, attribute);
    if (!value)
        return fallback;
    for (const auto& [text, result] : choices) {
        if (*value == text)
            return result;
    }
    Fail(node, "'" + *value + "' is not a value of " + std::string(attribute));
}

class Loader {
public:
    // The schema is built through a mutable pointer and handed out as the const SchemaPtr once
    // Load finishes.
    Loader(xmlDocPtr document, std::string namespaceUri, const SchemaResolver& resolve)
        : document_(document), resolve_(resolve)
    {
        schema_ = std::make_shared<XdrSchema>();
        schema_->namespaceUri = std::move(namespaceUri);
    }

    // Two passes: the first records every ElementType name and the schema-level AttributeTypes,
    // the second builds each element type. An element can therefore reference a type declared
    // later in the file, and schema-level attribute types declared after an ElementType are still
    // visible to it.
    SchemaPtr Load()
    {
        const xmlNode* root = xmlDocGetRootElement(document_);
        if (!root || !InXdr(root) || !Named(root, "Schema"))
            Fail(root, "the document is not an XDR schema (root <Schema> of " + std::string(kXdrNamespace) + ")");
        CollectDeclarations(root);
        for (const xmlNode* type : elementTypeNodes_)
            AddElementType(type);
        return schema_;
    }

private:
    // Only children in the XDR namespace count; description is ignored and any other XDR element
    // fails the load.
    void CollectDeclarations(const xmlNode* root)
    {
        for (const xmlNode* child = root->children; child; child = child->next) {
            if (!InXdr(child))
                continue;
            if (Named(child, "ElementType")) {
                const std::string name = RequiredAttribute(child, "name");
                if (!declaredElements_.insert(name).second)
                    Fail(child, "element type '" + name + "' is declared twice");
                elementTypeNodes_.push_back(child);
            } else if (Named(child, "AttributeType")) {
                XdrAttribute attribute = ReadAttributeType(child);
                // Schema-level attribute types carry this schema's namespace. ReadAttribute clears
                // it when they are used in this schema and sets the foreign one when another
                // schema uses them.
                attribute.namespaceUri = schema_->namespaceUri;
                const std::string name = attribute.name;
                if (!schema_->attributeTypes.emplace(name, std::move(attribute)).second)
                    Fail(child, "attribute type '" + name + "' is declared twice");
            } else if (!Named(child, "description")) {
                Fail(child, "<" + std::string(View(child->name)) + "> is not supported at schema level");
            }
        }
    }

    // Without dt:type the result is the default-constructed type, string. For an enumeration the
    // values are split on white space, so dt:values="red green  blue" gives three values; a
    // missing or blank dt:values fails.
    XdrDatatype ReadDatatype(const xmlNode* node)
    {
        XdrDatatype type;
        const std::optional<std::string> name = Attribute(node, "type", true);
        if (!name)
            return type;
        if (!DatatypeByName(*name, type))
            Fail(node, "data type '" + *name + "' is not supported");
        if (type.kind == XdrDatatype::Kind::Enumeration) {
            const std::optional<std::string> values = Attribute(node, "values", true);
            std::istringstream words(values.value_or(""));
            for (std::string word; words >> word;)
                type.values.push_back(word);
            if (type.values.empty())
                Fail(node, "an enumeration needs dt:values");
        }
        return type;
    }

    static bool YesNo(const xmlNode* node, std::string_view attribute, bool fallback)
    {
        return Choice(node, attribute, {{"yes", true}, {"no", false}}, fallback);
    }

    // A default is checked against its type at load time, so a bad default fails loading instead
    // of surfacing during validation.
    void CheckDefault(const xmlNode* node, const XdrAttribute& attribute)
    {
        if (attribute.defaultValue && !IsValidValue(attribute.type, *attribute.defaultValue))
            Fail(node, "the default of '" + attribute.name + "' is not a " + attribute.type.name);
    }

    XdrAttribute ReadAttributeType(const xmlNode* node)
    {
        XdrAttribute attribute;
        attribute.name = RequiredAttribute(node, "name");
        attribute.type = ReadDatatype(node);
        attribute.required = YesNo(node, "required", false);
        attribute.defaultValue = Attribute(node, "default");
        CheckDefault(node, attribute);
        return attribute;
    }

    // "p:name" into the namespace URI p stands for and name; "name" is of
    // this schema.
    std::pair<std::string, std::string> Reference(const xmlNode* node, const std::string& type)
    {
        const size_t colon = type.find(':');
        if (colon == std::string::npos)
            return {schema_->namespaceUri, type};
        const std::string prefix = type.substr(0, colon);
        const xmlNs* ns = xmlSearchNs(document_, const_cast<xmlNode*>(node), AsXml(prefix));
        if (!ns)
            Fail(node, "the prefix '" + prefix + "' is not declared");
        return {std::string(View(ns->href)), type.substr(colon + 1)};
    }

    // The schema of another namespace, loaded once per reference target.
    const XdrSchema& Referenced(const xmlNode* node, const std::string& uri)
    {
        for (const SchemaPtr& known : schema_->references) {
            if (known->namespaceUri == uri)
                return *known;
        }
        SchemaPtr other;
        // A resolver failure or a null result both fail the load with XML_E_SCHEMA_REFERENCE
        // rather than XML_E_SCHEMA_INVALID.
        if (FAILED(resolve_(uri, other)) || !other)
            Fail(node, "the schema of namespace '" + uri + "' cannot be found", XML_E_SCHEMA_REFERENCE);
        schema_->references.push_back(other);
        return *other;
    }

    // A local AttributeType wins over a schema-level one of the same name. AddElementType fills
    // local as it walks the children, so only local types declared before this <attribute> are
    // seen.
    XdrAttribute ReadAttribute(const xmlNode* node, const std::map<std::string, XdrAttribute, std::less<>>& local)
    {
        const std::string type = RequiredAttribute(node, "type");
        const auto [uri, name] = Reference(node, type);
        XdrAttribute attribute;
        if (uri == schema_->namespaceUri) {
            auto found = local.find(name);
            if (found == local.end()) {
                found = schema_->attributeTypes.find(name);
                if (found == schema_->attributeTypes.end())
                    Fail(node, "attribute type '" + name + "' is not declared");
            }
            attribute = found->second;
            attribute.namespaceUri.clear();   // written unqualified
        } else {
            const XdrSchema& other = Referenced(node, uri);
            const auto found = other.attributeTypes.find(name);
            if (found == other.attributeTypes.end())
                Fail(node, "attribute type '" + type + "' is not declared in " + uri);
            attribute = found->second;
            // A foreign attribute type is matched on the element qualified with its own namespace.
            attribute.namespaceUri = uri;
        }
        // The <attribute> element may override required and default. Absent, required keeps the
        // value from the AttributeType; the resulting default is rechecked against the type.
        attribute.required = YesNo(node, "required", attribute.required);
        if (std::optional<std::string> value = Attribute(node, "default"))
            attribute.defaultValue = std::move(value);
        CheckDefault(node, attribute);
        return attribute;
    }

    // Absent attributes mean exactly once. minOccurs="0" maxOccurs="*" gives an optional,
    // repeatable particle: zero or more.
    void ReadOccurrence(const xmlNode* node, XdrParticle& particle)
    {
        particle.optional = Choice(node, "minOccurs", {{"0", true}, {"1", false}}, false);
        particle.repeatable = Choice(node, "maxOccurs", {{"1", false}, {"*", true}}, false);
    }

    // A same-namespace reference is checked against declaredElements_ from the first pass, because
    // elementTypes is still only partly built while the second pass runs.
    XdrParticle ReadElementReference(const xmlNode* node)
    {
        const std::string type = RequiredAttribute(node, "type");
        XdrParticle particle;
        std::tie(particle.namespaceUri, particle.name) = Reference(node, type);
        if (particle.namespaceUri == schema_->namespaceUri) {
            if (!declaredElements_.count(particle.name))
                Fail(node, "element type '" + particle.name + "' is not declared");
        } else if (!Referenced(node, particle.namespaceUri).elementTypes.count(particle.name)) {
            Fail(node, "element type '" + type + "' is not declared in " + particle.namespaceUri);
        }
        ReadOccurrence(node, particle);
        return particle;
    }

    XdrOrder ReadOrder(const xmlNode* node, XdrOrder fallback)
    {
        return Choice(node, "order", {{"seq", XdrOrder::Seq}, {"one", XdrOrder::One}, {"many", XdrOrder::Many}},
                      fallback);
    }

    // Nested groups recurse. A group's order defaults to seq regardless of the enclosing element
    // type's order.
    XdrParticle ReadGroup(const xmlNode* node)
    {
        XdrParticle group;
        group.isGroup = true;
        group.order = ReadOrder(node, XdrOrder::Seq);
        ReadOccurrence(node, group);
        for (const xmlNode* child = node->children; child; child = child->next) {
            if (!InXdr(child) || Named(child, "description"))
                continue;
            if (Named(child, "element"))
                group.particles.push_back(ReadElementReference(child));
            else if (Named(child, "group"))
                group.particles.push_back(ReadGroup(child));
            else
                Fail(child, "<" + std::string(View(child->name)) + "> is not allowed in a group");
        }
        return group;
    }

    // For example, <ElementType name="price" dt:type="number"/> gets content textOnly, textType
    // number, order seq and no particles. Without dt:type, content defaults to mixed and order to
    // many.
    void AddElementType(const xmlNode* node)
    {
        XdrElementType type;
        type.name = RequiredAttribute(node, "name");
        type.closed = Choice(node, "model", {{"open", false}, {"closed", true}}, false);
        const XdrDatatype text = ReadDatatype(node);
        const bool typed = Attribute(node, "type", true).has_value();
        type.content = Choice(node, "content",
                              {{"empty", XdrContent::Empty}, {"textOnly", XdrContent::TextOnly},
                               {"eltOnly", XdrContent::EltOnly}, {"mixed", XdrContent::Mixed}},
                              typed ? XdrContent::TextOnly : XdrContent::Mixed);
        if (typed)
            type.textType = text;
        // The element type's own model is the root group; its occurrence stays at exactly once.
        type.model.isGroup = true;
        type.model.order = ReadOrder(node, type.content == XdrContent::Mixed ? XdrOrder::Many : XdrOrder::Seq);

        std::map<std::string, XdrAttribute, std::less<>> localTypes;
        for (const xmlNode* child = node->children; child; child = child->next) {
            if (!InXdr(child) || Named(child, "description"))
                continue;
            if (Named(child, "AttributeType")) {
                XdrAttribute attribute = ReadAttributeType(child);
                const std::string name = attribute.name;
                if (!localTypes.emplace(name, std::move(attribute)).second)
                    Fail(child, "attribute type '" + name + "' is declared twice");
            } else if (Named(child, "attribute")) {
                AddAttribute(child, ReadAttribute(child, localTypes), type);
            } else if (Named(child, "element")) {
                type.model.particles.push_back(ReadElementReference(child));
            } else if (Named(child, "group")) {
                type.model.particles.push_back(ReadGroup(child));
            } else if (Named(child, "datatype")) {
                // A <datatype> child overrides the text type and forces textOnly over any content
                // attribute. Any element children, before or after it, then fail in CheckContent.
                type.textType = ReadDatatype(child);
                type.content = XdrContent::TextOnly;
            } else {
                Fail(child, "<" + std::string(View(child->name)) + "> is not allowed in an element type");
            }
        }
        // Consistency is checked only after all children are read, so their order in the file does
        // not matter. The automaton is built from the finished model, and emplace cannot collide
        // because the first pass rejected duplicate names.
        CheckContent(node, type);
        type.automaton = XdrContentModel(type.model);
        schema_->elementTypes.emplace(type.name, std::move(type));
    }

    // Identity is name plus namespace, so an unqualified attribute of this schema and a qualified
    // one of another schema with the same name can both be used.
    static void AddAttribute(const xmlNode* node, XdrAttribute attribute, XdrElementType& type)
    {
        for (const XdrAttribute& known : type.attributes) {
            if (known.name == attribute.name && known.namespaceUri == attribute.namespaceUri)
                Fail(node, "attribute '" + attribute.name + "' is used twice");
        }
        type.attributes.push_back(std::move(attribute));
    }

    // For example, content="mixed" with order="seq" fails, while mixed content with no order
    // passes because order then defaults to many. An eltOnly type with no particles is accepted.
    static void CheckContent(const xmlNode* node, const XdrElementType& type)
    {
        const bool hasElements = !type.model.particles.empty();
        if (hasElements && (type.content == XdrContent::Empty || type.content == XdrContent::TextOnly))
            Fail(node, "'" + type.name + "' cannot name elements: its content is empty or text only");
        if (type.content == XdrContent::Mixed && type.model.order != XdrOrder::Many)
            Fail(node, "'" + type.name + "' has mixed content, which needs order=\"many\"");
        if (type.textType && type.content != XdrContent::TextOnly)
            Fail(node, "'" + type.name + "' has a data type, which needs content=\"textOnly\"");
    }

    xmlDocPtr document_;
    const SchemaResolver& resolve_;
    std::shared_ptr<XdrSchema> schema_;
    // Filled by the first pass: the names, for forward element references, and the nodes, for the
    // second pass to build in file order.
    std::set<std::string, std::less<>> declaredElements_;
    std::vector<const xmlNode*> elementTypeNodes_;
};

} // namespace

// On failure, schema is null and problem holds the message; problem is left untouched on success.
// Exceptions other than SchemaProblem and bad_alloc, such as ones thrown by the resolver,
// propagate to the caller.
HRESULT LoadSchema(xmlDocPtr document, const std::string& namespaceUri, const SchemaResolver& resolve,
                   SchemaPtr& schema, std::string& problem)
{
    schema = nullptr;
    try {
        schema = Loader(document, namespaceUri, resolve).Load();
        return S_OK;
    } catch (const SchemaProblem& failure) {
        problem = failure.text;
        return failure.code;
    } catch (const std::bad_alloc&) {
        problem = "out of memory";
        return E_OUTOFMEMORY;
    }
}

} // namespace plat::msxml::detail
