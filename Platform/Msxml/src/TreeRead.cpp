// Reading a document's tree: XPath selections (as snapshots) and the
// serialised form.
#include "Platform/Msxml/src/DomCore.h"
#include "Platform/Msxml/src/XmlLibrary.h"

#include "Platform/Com/ComObject.h"

#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <new>
#include <vector>

namespace plat::msxml::detail {

namespace {

// One node of a selection; namespace nodes are copied out, since libxml2
// frees its namespace nodes with the result.
struct SelectedNode {
    // node is null exactly for a namespace node, whose prefix and URI are then held here by value.
    xmlNodePtr node = nullptr;
    std::string prefix;
    std::string uri;
};

// A snapshot of a selection: the vector is fixed at construction, so later tree changes do not
// alter its length or order.
class NodeList final : public plat::com::ComObject<IXMLDOMNodeList> {
public:
    NodeList(CorePtr core, std::vector<SelectedNode> nodes) : core_(std::move(core)), nodes_(std::move(nodes)) {}

    HRESULT get_item(LONG index, IXMLDOMNode** node) override
    {
        if (!node)
            return E_POINTER;
        *node = nullptr;
        // An index outside the list gives S_FALSE with *node null rather than an error.
        if (index < 0 || static_cast<size_t>(index) >= nodes_.size())
            return S_FALSE;
        const SelectedNode& selected = nodes_[static_cast<size_t>(index)];
        // Namespace entries are built from the copied strings without the core lock; tree nodes
        // are wrapped while holding it.
        if (!selected.node)
            return NewNamespaceNode(selected.prefix, selected.uri, node);
        CoreLock lock(core_->lock);
        return NewNodeObject(core_, selected.node, node);
    }
    HRESULT get_length(LONG* length) override
    {
        if (!length)
            return E_POINTER;
        *length = static_cast<LONG>(nodes_.size());
        return S_OK;
    }

private:
    const CorePtr core_;
    const std::vector<SelectedNode> nodes_;
};

// Installed as the context's error handler so XPath errors are not printed; Select reports failure
// through the evaluation result instead.
void IgnoreXPathError(void*, xmlErrorPtr) {}

// Returns an empty string when the buffer or save context cannot be created. No XML declaration is
// written for any node.
std::string SaveTree(xmlNodePtr node)
{
    std::string text;
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer)
        return text;
    if (xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_NO_DECL)) {
        xmlSaveTree(save, node);
        xmlSaveClose(save);
        // Copied out before the buffer is freed below.
        text.assign(AsChars(xmlBufferContent(buffer)), static_cast<size_t>(xmlBufferLength(buffer)));
    }
    xmlBufferFree(buffer);
    return text;
}

// An element below the document element is written from a copy, which
// declares the namespaces it takes from its ancestors.
std::string SaveElement(xmlNodePtr element)
{
    // A document element is written in place, since no ancestor element can declare namespaces for
    // it.
    if (element->parent && element->parent->type == XML_DOCUMENT_NODE)
        return SaveTree(element);
    std::string text;
    xmlDocPtr scratch = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    if (!scratch)
        return text;
    // Deep copy into a throwaway document; freeing that document frees the copy as well.
    if (xmlNodePtr copy = xmlDocCopyNode(element, scratch, 1)) {
        xmlDocSetRootElement(scratch, copy);
        text = SaveTree(copy);
    }
    xmlFreeDoc(scratch);
    return text;
}

} // namespace

std::string Serialize(const CorePtr& core, xmlNodePtr node)
{
    if (node->type == XML_ELEMENT_NODE)
        return SaveElement(node);
    if (node->type != XML_DOCUMENT_NODE)
        return SaveTree(node);
    // Each top-level child goes on its own line. Example: a comment and a root r give
    // "<!--c-->\n<r/>\n", with the prolog in front only after InsertChild accepted a declaration.
    std::string text = core->hasDeclaration ? "<?xml version=\"1.0\"?>\n" : "";
    for (xmlNodePtr child = node->children; child; child = child->next)
        text += SaveTree(child) + "\n";
    return text;
}

HRESULT Select(const CorePtr& core, xmlNodePtr context, BSTR expression, IXMLDOMNodeList** result)
{
    if (!result)
        return E_POINTER;
    *result = nullptr;
    const std::string text = ToUtf8(expression);
    xmlXPathContextPtr xpath = xmlXPathNewContext(core->doc);
    if (!xpath)
        return E_OUTOFMEMORY;
    xpath->node = context;
    xpath->error = IgnoreXPathError;
    xmlXPathObjectPtr value = xmlXPathEvalExpression(AsXml(text), xpath);
    HRESULT hr = S_OK;
    std::vector<SelectedNode> nodes;
    // No result counts as a syntax error, and a non-node-set result such as a number counts as
    // XML_E_XPATH_NOT_NODESET. A null node set gives an empty list.
    if (!value) {
        hr = XML_E_XPATH_SYNTAX;
    } else if (value->type != XPATH_NODESET) {
        hr = XML_E_XPATH_NOT_NODESET;
    } else if (value->nodesetval) {
        nodes.reserve(static_cast<size_t>(value->nodesetval->nodeNr));
        for (int i = 0; i < value->nodesetval->nodeNr; ++i) {
            xmlNodePtr node = value->nodesetval->nodeTab[i];
            // Copied here because libxml2 frees its namespace nodes with value just below.
            if (node->type == XML_NAMESPACE_DECL) {
                auto* ns = reinterpret_cast<xmlNsPtr>(node);
                nodes.push_back({nullptr, std::string(View(ns->prefix)), std::string(View(ns->href))});
            } else {
                nodes.push_back({node, {}, {}});
            }
        }
    }
    // Freed on every path before the error check, so a failure leaks nothing.
    xmlXPathFreeObject(value);
    xmlXPathFreeContext(xpath);
    if (FAILED(hr))
        return hr;
    auto* list = new (std::nothrow) NodeList(core, std::move(nodes));
    if (!list)
        return E_OUTOFMEMORY;
    *result = list;
    return S_OK;
}

} // namespace plat::msxml::detail
