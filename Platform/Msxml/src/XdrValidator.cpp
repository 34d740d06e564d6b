// Validation of a parsed document against XDR schemas: every element of a
// namespace that has a schema is checked against that schema's declaration
// of it (attributes, then content); elements of other namespaces are not
// checked, their children are.
//
// Content models: "closed" allows only the children the model names;
// "open" (the default) lets children the model does not name appear
// anywhere and checks the named ones against the model. Orders: seq in
// turn, one exactly one particle, many any particle in any order and number.
// The model runs as an automaton (XdrContentModel.h), so checking an
// element costs time linear in its children.
#include "Platform/Msxml/src/DomCore.h"
#include "Platform/Msxml/src/XdrSchema.h"
#include "Platform/Msxml/src/XmlLibrary.h"

#include <vector>

namespace plat::msxml::detail {

namespace {

const std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

std::string_view UriOf(const xmlNs* ns)
{
    return ns ? View(ns->href) : std::string_view();
}

class Validator {
public:
    Validator(xmlDocPtr document, const XdrSchemaSet& schemas, ValidationError& error)
        : document_(document), schemas_(schemas), error_(error)
    {
    }

    bool Run()
    {
        std::vector<xmlNodePtr> pending{xmlDocGetRootElement(document_)};
        while (!pending.empty()) {
            xmlNodePtr element = pending.back();
            pending.pop_back();
            if (!CheckElement(element))
                return false;
            for (xmlNodePtr child = element->last; child; child = child->prev) {
                if (child->type == XML_ELEMENT_NODE)
                    pending.push_back(child);
            }
        }
        return true;
    }

private:
    bool Fail(HRESULT code, const xmlNode* node, std::string reason)
    {
        error_.code = code;
        error_.reason = std::move(reason);
        error_.node = node;
        return false;
    }

    bool CheckElement(xmlNodePtr element)
    {
        const XdrSchema* schema = schemas_.Find(UriOf(element->ns));
        if (!schema)
            return true;   // a namespace without schema is not checked
        const auto type = schema->elementTypes.find(View(element->name));
        if (type == schema->elementTypes.end())
            return Fail(XML_E_UNDECLARED_ELEMENT, element,
                        "The element '" + QualifiedName(element) +
                            "' is used but not declared in the schema of namespace '" + schema->namespaceUri + "'.");
        return CheckAttributes(element, type->second) && CheckContent(element, type->second);
    }

    xmlAttrPtr FindAttribute(xmlNodePtr element, const XdrAttribute& declared)
    {
        for (xmlAttrPtr attribute = element->properties; attribute; attribute = attribute->next) {
            if (View(attribute->name) == declared.name && UriOf(attribute->ns) == declared.namespaceUri)
                return attribute;
        }
        return nullptr;
    }

    bool CheckAttributes(xmlNodePtr element, const XdrElementType& type)
    {
        for (const XdrAttribute& declared : type.attributes) {
            xmlAttrPtr attribute = FindAttribute(element, declared);
            if (!attribute) {
                if (declared.required)
                    return Fail(XML_E_MISSING_ATTRIBUTE, element,
                                "The required attribute '" + declared.name + "' is missing on '" +
                                    QualifiedName(element) + "'.");
                if (declared.defaultValue)
                    AddDefault(element, declared);
                continue;
            }
            const std::string value = NodeText(reinterpret_cast<xmlNodePtr>(attribute));
            if (!IsValidValue(declared.type, value))
                return Fail(XML_E_INVALID_ATTRIBUTE_VALUE, element,
                            "The attribute '" + QualifiedName(reinterpret_cast<xmlNodePtr>(attribute)) +
                                "' with value '" + value + "' is not a valid " + declared.type.name + ".");
        }
        if (!type.closed)
            return true;
        for (xmlAttrPtr attribute = element->properties; attribute; attribute = attribute->next) {
            if (UriOf(attribute->ns) == kXmlNamespace)
                continue;
            bool known = false;
            for (const XdrAttribute& declared : type.attributes)
                known = known ||
                        (View(attribute->name) == declared.name && UriOf(attribute->ns) == declared.namespaceUri);
            if (!known)
                return Fail(XML_E_UNDECLARED_ATTRIBUTE, element,
                            "The attribute '" + QualifiedName(reinterpret_cast<xmlNodePtr>(attribute)) +
                                "' is not declared for the closed element '" + QualifiedName(element) + "'.");
        }
        return true;
    }

    // A default lands in the document as if written; a qualified one only
    // where its namespace has a prefix in scope.
    void AddDefault(xmlNodePtr element, const XdrAttribute& declared)
    {
        xmlNsPtr ns = nullptr;
        if (!declared.namespaceUri.empty()) {
            ns = xmlSearchNsByHref(document_, element, AsXml(declared.namespaceUri));
            if (!ns || !ns->prefix)
                return;
        }
        xmlSetNsProp(element, ns, AsXml(declared.name), AsXml(*declared.defaultValue));
    }

    bool CheckContent(xmlNodePtr element, const XdrElementType& type)
    {
        std::vector<const xmlNode*> children;
        std::string text;
        for (xmlNodePtr child = element->children; child; child = child->next) {
            if (child->type == XML_ELEMENT_NODE)
                children.push_back(child);
            else if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE)
                text += View(child->content);
        }
        const bool hasText = !IsAllXmlSpace(text);
        switch (type.content) {
        case XdrContent::Empty:
            if (!children.empty() || hasText)
                return Fail(XML_E_CONTENT_NOT_EMPTY, element,
                            "The element '" + QualifiedName(element) + "' must be empty.");
            return true;
        case XdrContent::TextOnly:
            if (type.closed && !children.empty())
                return Fail(XML_E_ELEMENT_NOT_ALLOWED, children.front(),
                            "The element '" + QualifiedName(children.front()) +
                                "' is not allowed in the text-only element '" + QualifiedName(element) + "'.");
            if (type.textType && !IsValidValue(*type.textType, text))
                return Fail(XML_E_INVALID_TEXT_VALUE, element,
                            "The text of '" + QualifiedName(element) + "' is not a valid " + type.textType->name + ".");
            return true;
        case XdrContent::EltOnly:
            if (hasText)
                return Fail(XML_E_TEXT_NOT_ALLOWED, element,
                            "The element '" + QualifiedName(element) +
                                "' cannot contain text; its content is elements only.");
            return CheckModel(element, type, children);
        case XdrContent::Mixed: return CheckModel(element, type, children);
        }
        return true;
    }

    // The children the model names, matched by its automaton: valid when
    // all of them are content of the model; otherwise the child after the
    // longest prefix that is content is the one not expected, and with no
    // such prefix the content is incomplete.
    bool CheckModel(xmlNodePtr element, const XdrElementType& type, const std::vector<const xmlNode*>& all)
    {
        std::vector<const xmlNode*> children;
        std::vector<int> symbols;
        for (const xmlNode* child : all) {
            const int symbol = type.automaton.SymbolOf(UriOf(child->ns), View(child->name));
            if (symbol >= 0) {
                children.push_back(child);
                symbols.push_back(symbol);
            } else if (type.closed) {
                return Unexpected(element, child);
            }
        }
        const XdrContentModel::Match match = type.automaton.Run(symbols);
        if (match.whole)
            return true;
        if (!match.anyPrefix)
            return Fail(XML_E_CONTENT_INCOMPLETE, element,
                        "The content of '" + QualifiedName(element) + "' is incomplete according to its schema.");
        return Unexpected(element, children[match.longestPrefix]);
    }

    bool Unexpected(const xmlNode* element, const xmlNode* child)
    {
        return Fail(XML_E_ELEMENT_NOT_ALLOWED, child,
                    "The element '" + QualifiedName(child) +
                        "' is not expected here according to the content model of '" + QualifiedName(element) + "'.");
    }

    xmlDocPtr document_;
    const XdrSchemaSet& schemas_;
    ValidationError& error_;
};

} // namespace

bool Validate(xmlDocPtr document, const XdrSchemaSet& schemas, ValidationError& error)
{
    error = ValidationError();
    return Validator(document, schemas, error).Run();
}

} // namespace plat::msxml::detail
