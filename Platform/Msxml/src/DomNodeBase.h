// The IXMLDOMNode members shared by every tree node object (elements,
// documents, processing instructions, other nodes) and by the detached
// nodes (namespace nodes, the XML declaration).
#pragma once

#include "Platform/Com/ComObject.h"
#include "Platform/Msxml/src/DomCore.h"
#include "Platform/Msxml/src/XmlLibrary.h"

#include <string>

namespace plat::msxml::detail {

// Defined beside the node objects; NODE_INVALID covers libxml2 node types without a DOM
// counterpart.
DOMNodeType TypeOf(const xmlNode* node);
std::string NameOf(const xmlNode* node);

// I: the most derived DOM interface of the object. Derived classes give
// Core() and TreeNode(); every member locks the document first.
template <class I>
class TreeNodeBase : public plat::com::ComObject<I, INodeAccess> {
public:
    NodeKind Kind() override { return NodeKind::Tree; }

    HRESULT get_nodeName(BSTR* name) override
    {
        // Qualified name for elements and attributes, the target for instructions, and fixed names
        // such as "#text" for the rest.
        return Locked([&](const CorePtr& core, xmlNodePtr node) { return ReturnBstr(NameOf(node), name); });
    }
    HRESULT get_nodeValue(VARIANT* value) override
    {
        if (!value)
            return E_POINTER;
        VariantInit(value);
        return Locked([&](const CorePtr& core, xmlNodePtr node) {
            const DOMNodeType type = TypeOf(node);
            // Elements and documents have a null value; any other node gives its text content,
            // such as comment text or instruction data.
            if (type == NODE_ELEMENT || type == NODE_DOCUMENT) {
                value->vt = VT_NULL;
                return S_OK;
            }
            value->vt = VT_BSTR;
            return ReturnBstr(NodeText(node), &value->bstrVal);
        });
    }
    HRESULT get_nodeType(DOMNodeType* type) override
    {
        if (!type)
            return E_POINTER;
        return Locked([&](const CorePtr& core, xmlNodePtr node) {
            *type = TypeOf(node);
            return S_OK;
        });
    }
    HRESULT get_parentNode(IXMLDOMNode** parent) override
    {
        if (!parent)
            return E_POINTER;
        *parent = nullptr;
        return Locked([&](const CorePtr& core, xmlNodePtr node) {
            // Documents and nodes never attached, which have no parent, both give S_FALSE with
            // null.
            if (TypeOf(node) == NODE_DOCUMENT || !node->parent)
                return S_FALSE;
            return NewNodeObject(core, node->parent, parent);
        });
    }
    HRESULT get_ownerDocument(IXMLDOMDocument** document) override
    {
        if (!document)
            return E_POINTER;
        *document = nullptr;
        return Locked([&](const CorePtr& core, xmlNodePtr node) {
            // A document's ownerDocument is null; any other node gets a new view object over the
            // same core on each call.
            if (TypeOf(node) == NODE_DOCUMENT)
                return S_FALSE;
            return NewDocumentView(core, document);
        });
    }
    HRESULT insertBefore(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** inserted) override
    {
        return Locked([&](const CorePtr& core, xmlNodePtr node) { return InsertChild(core, node, newChild, refChild, inserted); });
    }
    HRESULT appendChild(IXMLDOMNode* newChild, IXMLDOMNode** appended) override
    {
        VARIANT none;
        VariantInit(&none);
        // An empty refChild makes InsertChild append at the end.
        return insertBefore(newChild, none, appended);
    }
    HRESULT get_text(BSTR* text) override
    {
        return Locked([&](const CorePtr& core, xmlNodePtr node) { return ReturnBstr(NodeText(node), text); });
    }
    HRESULT get_xml(BSTR* xml) override
    {
        return Locked([&](const CorePtr& core, xmlNodePtr node) { return ReturnBstr(Serialize(core, node), xml); });
    }
    HRESULT selectNodes(BSTR expression, IXMLDOMNodeList** nodes) override
    {
        return Locked([&](const CorePtr& core, xmlNodePtr node) { return Select(core, node, expression, nodes); });
    }
    HRESULT selectSingleNode(BSTR expression, IXMLDOMNode** result) override
    {
        if (!result)
            return E_POINTER;
        *result = nullptr;
        plat::com::ComPtr<IXMLDOMNodeList> list;
        // Runs the whole selection and takes item 0; selectNodes locks the document itself, so
        // this method does not.
        const HRESULT hr = selectNodes(expression, list.ReleaseAndGetAddressOf());
        if (FAILED(hr))
            return hr;
        return list->get_item(0, result);
    }
    HRESULT get_namespaceURI(BSTR* uri) override
    {
        return Locked([&](const CorePtr& core, xmlNodePtr node) {
            const bool named = node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE;
            return ReturnBstr(named && node->ns ? View(node->ns->href) : std::string_view(), uri);
        });
    }
    HRESULT get_prefix(BSTR* prefix) override
    {
        return Locked([&](const CorePtr& core, xmlNodePtr node) {
            const bool named = node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE;
            return ReturnBstr(named && node->ns ? View(node->ns->prefix) : std::string_view(), prefix);
        });
    }
    HRESULT get_baseName(BSTR* name) override
    {
        return Locked([&](const CorePtr& core, xmlNodePtr node) {
            // Unlike namespaceURI and prefix, baseName also answers for instructions, giving the
            // target.
            const bool named = node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE ||
                               node->type == XML_PI_NODE;
            return ReturnBstr(named ? View(node->name) : std::string_view(), name);
        });
    }

protected:
    // The object's node in core (a document view: the document itself).
    virtual xmlNodePtr NodeIn(const CorePtr& core) { return this->TreeNode(); }

    // Runs f(core, node) with the document locked.
    template <class F>
    HRESULT Locked(F&& f)
    {
        // The local copy keeps the core alive for the whole call even if a load replaces the
        // object's core meanwhile.
        const CorePtr core = this->Core();
        if (!core)
            return E_UNEXPECTED;
        // The lock is recursive, so f may call other members that lock the same core again.
        CoreLock lock(core->lock);
        // Read only after locking, so the node cannot change between lookup and use.
        xmlNodePtr node = NodeIn(core);
        if (!node)
            return E_UNEXPECTED;
        return f(core, node);
    }
};

} // namespace plat::msxml::detail
