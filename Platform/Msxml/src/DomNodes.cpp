// The node objects other than the document: elements, processing
// instructions, the other tree nodes, and the detached namespace and
// declaration nodes.
#include "Platform/Msxml/src/DomNodeBase.h"

#include <new>

namespace plat::msxml::detail {

// ---- the document core ----

DocumentCore::DocumentCore(xmlDocPtr tree) : doc(tree) {}

DocumentCore::~DocumentCore()
{
    // Orphans are not in the tree, so xmlFreeDoc would not reach them; they are freed first.
    for (xmlNodePtr orphan : orphans)
        xmlFreeNode(orphan);
    xmlFreeDoc(doc);
}

CorePtr NewEmptyCore()
{
    // Prepares libxml2 before this first call into it.
    EnsureLibraryReady();
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    if (!doc)
        return nullptr;
    try {
        return std::make_shared<DocumentCore>(doc);
    } catch (const std::bad_alloc&) {
        // The core never came into being, so it cannot free doc; freed here and reported as null.
        xmlFreeDoc(doc);
        return nullptr;
    }
}

// ---- reading nodes ----

DOMNodeType TypeOf(const xmlNode* node)
{
    switch (node->type) {
    case XML_ELEMENT_NODE: return NODE_ELEMENT;
    case XML_ATTRIBUTE_NODE: return NODE_ATTRIBUTE;
    case XML_TEXT_NODE: return NODE_TEXT;
    case XML_CDATA_SECTION_NODE: return NODE_CDATA_SECTION;
    case XML_ENTITY_REF_NODE: return NODE_ENTITY_REFERENCE;
    case XML_PI_NODE: return NODE_PROCESSING_INSTRUCTION;
    case XML_COMMENT_NODE: return NODE_COMMENT;
    case XML_DOCUMENT_NODE: return NODE_DOCUMENT;
    default: return NODE_INVALID;
    }
}

// Prefix "x" and local name "item" give "x:item"; a node without a namespace prefix gives the bare
// name.
std::string QualifiedName(const xmlNode* node)
{
    std::string name(View(node->name));
    if (node->ns && node->ns->prefix)
        name = std::string(View(node->ns->prefix)) + ":" + name;
    return name;
}

std::string NameOf(const xmlNode* node)
{
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: return QualifiedName(node);
    case XML_PI_NODE: return std::string(View(node->name));
    case XML_TEXT_NODE: return "#text";
    case XML_CDATA_SECTION_NODE: return "#cdata-section";
    case XML_COMMENT_NODE: return "#comment";
    case XML_DOCUMENT_NODE: return "#document";
    default: return std::string(View(node->name));
    }
}

// xmlNodeGetContent allocates the text (for an element, all descendant text joined), so it is
// copied and then freed.
std::string NodeText(const xmlNode* node)
{
    xmlChar* content = xmlNodeGetContent(node);
    std::string text(View(content));
    xmlFree(content);
    return text;
}

namespace {

using plat::com::ComPtr;

// A node of a document's tree; the document stays alive while it lives.
template <class I>
class AttachedNode : public TreeNodeBase<I> {
public:
    AttachedNode(CorePtr core, xmlNodePtr node) : core_(std::move(core)), node_(node) {}
    CorePtr Core() override { return core_; }
    xmlNodePtr TreeNode() override { return node_; }

private:
    const CorePtr core_;
    const xmlNodePtr node_;
};

class ElementNode final : public AttachedNode<IXMLDOMElement> {
public:
    using AttachedNode::AttachedNode;

    HRESULT get_tagName(BSTR* name) override { return get_nodeName(name); }

    HRESULT getAttribute(BSTR name, VARIANT* value) override
    {
        if (!value)
            return E_POINTER;
        VariantInit(value);
        value->vt = VT_NULL;
        const std::string wanted = ToUtf8(name);
        // value is VT_NULL before locking, so every path without a match, including a failed lock,
        // leaves it null.
        return Locked([&](const CorePtr&, xmlNodePtr element) {
            for (xmlAttrPtr attribute = element->properties; attribute; attribute = attribute->next) {
                // Matches the name as written, prefix included, so "x:id" finds only the attribute
                // shown with that prefix; the first match wins.
                if (QualifiedName(reinterpret_cast<xmlNodePtr>(attribute)) == wanted) {
                    value->vt = VT_BSTR;
                    return ReturnBstr(NodeText(reinterpret_cast<xmlNodePtr>(attribute)), &value->bstrVal);
                }
            }
            return S_FALSE;
        });
    }

    HRESULT setAttribute(BSTR name, VARIANT value) override
    {
        return Locked(
            [&](const CorePtr& core, xmlNodePtr element) { return SetAttribute(core, element, name, value); });
    }
};

class ProcessingInstructionNode final : public AttachedNode<IXMLDOMProcessingInstruction> {
public:
    using AttachedNode::AttachedNode;

    HRESULT get_target(BSTR* target) override { return get_nodeName(target); }
    HRESULT get_data(BSTR* data) override { return get_text(data); }
};

// Covers text, CDATA, comment and any other tree node with no interface of its own.
class PlainNode final : public AttachedNode<IXMLDOMNode> {
public:
    using AttachedNode::AttachedNode;
};

// A node that is not part of any tree: its answers are fixed at creation.
struct DetachedFacts {
    std::string name;
    std::string value;
    DOMNodeType type;
    std::string xml;
    std::string namespaceUri;
    std::string prefix;
    std::string baseName;
    NodeKind kind;
};

template <class I>
class DetachedNodeBase : public plat::com::ComObject<I, INodeAccess> {
public:
    explicit DetachedNodeBase(DetachedFacts facts) : facts_(std::move(facts)) {}

    NodeKind Kind() override { return facts_.kind; }
    // A null core tells other objects of this layer that the node has no tree to join or read.
    CorePtr Core() override { return nullptr; }
    xmlNodePtr TreeNode() override { return nullptr; }

    HRESULT get_nodeName(BSTR* name) override { return ReturnBstr(facts_.name, name); }
    HRESULT get_nodeValue(VARIANT* value) override
    {
        if (!value)
            return E_POINTER;
        VariantInit(value);
        value->vt = VT_BSTR;
        return ReturnBstr(facts_.value, &value->bstrVal);
    }
    HRESULT get_nodeType(DOMNodeType* type) override
    {
        if (!type)
            return E_POINTER;
        *type = facts_.type;
        return S_OK;
    }
    // No parent and no owner document: S_FALSE with a null result.
    HRESULT get_parentNode(IXMLDOMNode** parent) override { return Nothing(parent); }
    HRESULT get_ownerDocument(IXMLDOMDocument** document) override { return Nothing(document); }
    HRESULT insertBefore(IXMLDOMNode*, VARIANT, IXMLDOMNode** inserted) override
    {
        if (inserted)
            *inserted = nullptr;
        return E_INVALIDARG;   // these nodes have no children
    }
    HRESULT appendChild(IXMLDOMNode* child, IXMLDOMNode** appended) override
    {
        VARIANT none;
        VariantInit(&none);
        return insertBefore(child, none, appended);
    }
    HRESULT get_text(BSTR* text) override { return ReturnBstr(facts_.value, text); }
    HRESULT get_xml(BSTR* xml) override { return ReturnBstr(facts_.xml, xml); }
    HRESULT selectNodes(BSTR, IXMLDOMNodeList** nodes) override
    {
        if (nodes)
            *nodes = nullptr;
        return E_NOTIMPL;
    }
    HRESULT selectSingleNode(BSTR, IXMLDOMNode** node) override
    {
        if (node)
            *node = nullptr;
        return E_NOTIMPL;
    }
    HRESULT get_namespaceURI(BSTR* uri) override { return ReturnBstr(facts_.namespaceUri, uri); }
    HRESULT get_prefix(BSTR* prefix) override { return ReturnBstr(facts_.prefix, prefix); }
    HRESULT get_baseName(BSTR* name) override { return ReturnBstr(facts_.baseName, name); }

protected:
    const DetachedFacts& Facts() const { return facts_; }

private:
    template <class T>
    static HRESULT Nothing(T** result)
    {
        if (!result)
            return E_POINTER;
        *result = nullptr;
        return S_FALSE;
    }

    const DetachedFacts facts_;
};

class NamespaceNode final : public DetachedNodeBase<IXMLDOMNode> {
public:
    using DetachedNodeBase::DetachedNodeBase;
};

class DeclarationNode final : public DetachedNodeBase<IXMLDOMProcessingInstruction> {
public:
    using DetachedNodeBase::DetachedNodeBase;
    HRESULT get_target(BSTR* target) override { return ReturnBstr(Facts().name, target); }
    HRESULT get_data(BSTR* data) override { return ReturnBstr(Facts().value, data); }
};

// Turns a failed nothrow allocation into E_OUTOFMEMORY; callers have already checked result.
template <class Object, class I>
HRESULT Hand(Object* object, I** result)
{
    if (!object)
        return E_OUTOFMEMORY;
    *result = object;
    return S_OK;
}

// Escapes only what would break a double-quoted value: a&"b becomes a&amp;&quot;b.
std::string EscapeAttributeValue(std::string_view value)
{
    std::string escaped;
    for (char c : value) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

} // namespace

HRESULT NewNodeObject(const CorePtr& core, xmlNodePtr node, IXMLDOMNode** result)
{
    if (!result)
        return E_POINTER;
    *result = nullptr;
    switch (node->type) {
    case XML_ELEMENT_NODE: return Hand(new (std::nothrow) ElementNode(core, node), result);
    case XML_PI_NODE: return Hand(new (std::nothrow) ProcessingInstructionNode(core, node), result);
    // The node argument is not used here: the view reaches the tree through core->doc.
    case XML_DOCUMENT_NODE: {
        IXMLDOMDocument* document = nullptr;
        const HRESULT hr = NewDocumentView(core, &document);
        *result = document;
        return hr;
    }
    default: return Hand(new (std::nothrow) PlainNode(core, node), result);
    }
}

HRESULT NewElementObject(const CorePtr& core, xmlNodePtr node, IXMLDOMElement** result)
{
    if (!result)
        return E_POINTER;
    *result = nullptr;
    return Hand(new (std::nothrow) ElementNode(core, node), result);
}

HRESULT NewNamespaceNode(std::string prefix, std::string uri, IXMLDOMNode** result)
{
    if (!result)
        return E_POINTER;
    // Prefix "p" with "urn:a" gives nodeName "xmlns:p", prefix "xmlns", baseName "p" and xml
    // xmlns:p="urn:a"; an empty prefix gives nodeName and baseName "xmlns" and no prefix.
    const std::string name = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
    DetachedFacts facts{name,
                        uri,
                        NODE_ATTRIBUTE,
                        name + "=\"" + EscapeAttributeValue(uri) + "\"",
                        "http://www.w3.org/2000/xmlns/",
                        prefix.empty() ? "" : "xmlns",
                        prefix.empty() ? "xmlns" : prefix,
                        NodeKind::Namespace};
    return Hand(new (std::nothrow) NamespaceNode(std::move(facts)), result);
}

HRESULT NewDeclarationNode(IXMLDOMProcessingInstruction** result)
{
    if (!result)
        return E_POINTER;
    // Fixed to the one declaration createProcessingInstruction accepts, so the declaration always
    // reads version 1.0.
    DetachedFacts facts{"xml", "version=\"1.0\"", NODE_PROCESSING_INSTRUCTION, "<?xml version=\"1.0\"?>",
                        "", "", "xml", NodeKind::Declaration};
    return Hand(new (std::nothrow) DeclarationNode(std::move(facts)), result);
}

} // namespace plat::msxml::detail
