// Validation of a parsed document against XDR schemas: every element of a
// namespace that has a schema is checked against that schema's declaration
// of it (attributes, then content); elements of other namespaces are not
// checked, their children are.
//
// Content models: "closed" allows only the children the model names;
// "open" (the default) lets children the model does not name appear
// anywhere and checks the named ones against the model. Orders: seq in
// turn, one exactly one particle, many any particle in any order and number.
#include "Platform/Msxml/src/DomCore.h"
#include "Platform/Msxml/src/XdrSchema.h"
#include "Platform/Msxml/src/XmlLibrary.h"

#include <bit>
#include <cstdint>
#include <vector>

namespace plat::msxml::detail {

namespace {

const std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

std::string_view UriOf(const xmlNs* ns)
{
    return ns ? View(ns->href) : std::string_view();
}

// Positions 0..n as a bit set.
class Positions {
public:
    explicit Positions(size_t count) : words_((count + 64) / 64, 0) {}
    void Set(size_t i) { words_[i / 64] |= uint64_t(1) << (i % 64); }
    bool Test(size_t i) const { return words_[i / 64] >> (i % 64) & 1; }
    bool Any() const
    {
        for (uint64_t w : words_) {
            if (w)
                return true;
        }
        return false;
    }
    Positions& operator|=(const Positions& other)
    {
        for (size_t i = 0; i < words_.size(); ++i)
            words_[i] |= other.words_[i];
        return *this;
    }
    Positions Without(const Positions& other) const
    {
        Positions result = *this;
        for (size_t i = 0; i < words_.size(); ++i)
            result.words_[i] &= ~other.words_[i];
        return result;
    }
    template <class F>
    void ForEach(F&& f) const
    {
        for (size_t w = 0; w < words_.size(); ++w) {
            for (uint64_t bits = words_[w]; bits; bits &= bits - 1)
                f(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
        }
    }
    // The highest position set; call only when Any().
    size_t Highest() const
    {
        for (size_t w = words_.size(); w-- > 0;) {
            if (words_[w])
                return w * 64 + 63 - static_cast<size_t>(std::countl_zero(words_[w]));
        }
        return 0;
    }

private:
    std::vector<uint64_t> words_;
};

// Which prefixes of the child sequence a particle can match: from a set of
// start positions, the set of positions where a match can end.
class ContentMatcher {
public:
    explicit ContentMatcher(const std::vector<const xmlNode*>& children) : children_(children) {}

    Positions Ends(const XdrParticle& particle, const Positions& starts) const
    {
        const auto once = [&](const Positions& from) { return Once(particle, from); };
        Positions result = particle.optional ? starts : Positions(children_.size());
        Positions first = once(starts);
        result |= first;
        if (particle.repeatable)
            result |= Closure(first, once);
        return result;
    }

private:
    Positions Once(const XdrParticle& particle, const Positions& starts) const
    {
        if (!particle.isGroup) {
            Positions ends(children_.size());
            starts.ForEach([&](size_t at) {
                if (at < children_.size() && Matches(particle, children_[at]))
                    ends.Set(at + 1);
            });
            return ends;
        }
        switch (particle.order) {
        case XdrOrder::Seq: {
            Positions current = starts;
            for (const XdrParticle& inner : particle.particles)
                current = Ends(inner, current);
            return current;
        }
        case XdrOrder::One: {
            Positions ends(children_.size());
            for (const XdrParticle& inner : particle.particles)
                ends |= Ends(inner, starts);
            return ends;
        }
        case XdrOrder::Many: {
            const auto any = [&](const Positions& from) {
                Positions ends(children_.size());
                for (const XdrParticle& inner : particle.particles)
                    ends |= Ends(inner, from);
                return ends;
            };
            Positions result = starts;
            result |= Closure(starts, any);
            return result;
        }
        }
        return Positions(children_.size());
    }

    // Every position reachable from starts by applying step once or more.
    template <class Step>
    Positions Closure(const Positions& starts, const Step& step) const
    {
        Positions reached(children_.size());
        Positions frontier = starts;
        while (frontier.Any()) {
            const Positions next = step(frontier).Without(reached);
            reached |= next;
            frontier = next;
        }
        return reached;
    }

    static bool Matches(const XdrParticle& particle, const xmlNode* child)
    {
        return View(child->name) == particle.name && UriOf(child->ns) == particle.namespaceUri;
    }

    const std::vector<const xmlNode*>& children_;
};

bool Names(const XdrElementType& type, const xmlNode* child)
{
    for (const auto& [uri, name] : type.namedChildren) {
        if (name == View(child->name) && uri == UriOf(child->ns))
            return true;
    }
    return false;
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

    bool CheckModel(xmlNodePtr element, const XdrElementType& type, const std::vector<const xmlNode*>& all)
    {
        std::vector<const xmlNode*> children;
        for (const xmlNode* child : all) {
            if (Names(type, child))
                children.push_back(child);
            else if (type.closed)
                return Unexpected(element, child);
        }
        Positions start(children.size());
        start.Set(0);
        const Positions ends = ContentMatcher(children).Ends(type.model, start);
        if (ends.Test(children.size()))
            return true;
        if (!ends.Any())
            return Fail(XML_E_CONTENT_INCOMPLETE, element,
                        "The content of '" + QualifiedName(element) + "' is incomplete according to its schema.");
        const size_t matched = ends.Highest();
        return Unexpected(element, children[matched]);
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
