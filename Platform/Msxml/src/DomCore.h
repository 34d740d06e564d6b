// What the node objects of the DOM share: the libxml2 tree of one document
// with its lock, and the internal interface through which a node object
// hands its tree node to another object of this layer.
#pragma once

#include "Platform/Msxml/MsXml.h"

#include <libxml/tree.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace plat::msxml::detail {

// One libxml2 document. Node objects keep it alive; the document object
// replaces its core on every load, so nodes of an earlier load stay valid.
struct DocumentCore {
    explicit DocumentCore(xmlDocPtr tree);
    ~DocumentCore();
    DocumentCore(const DocumentCore&) = delete;
    DocumentCore& operator=(const DocumentCore&) = delete;

    xmlDocPtr doc;
    // Every call on the document or one of its nodes holds it.
    std::recursive_mutex lock;
    // Nodes created and not yet attached; freed with the core.
    std::unordered_set<xmlNodePtr> orphans;
    // Whether the serialised form starts with the XML declaration.
    bool hasDeclaration = false;
};
using CorePtr = std::shared_ptr<DocumentCore>;
using CoreLock = std::lock_guard<std::recursive_mutex>;

// A new empty document core (E_OUTOFMEMORY as null).
CorePtr NewEmptyCore();

enum class NodeKind { Tree, Namespace, Declaration };

// Answered by every node object of this layer.
struct INodeAccess : IUnknown {
    PB_COM_INTERFACE(INodeAccess, IUnknown, 0x8a3c6e51, 0x2d47, 0x4f0b, 0x9e, 0x61, 0x53, 0x7a, 0x10, 0xc2, 0x94, 0x2f)
    virtual NodeKind Kind() = 0;
    // The document and the node; null for namespace and declaration nodes.
    virtual CorePtr Core() = 0;
    virtual xmlNodePtr TreeNode() = 0;
};

// A new node object for a tree node of core (an element, a document view,
// a processing instruction or any other node).
HRESULT NewNodeObject(const CorePtr& core, xmlNodePtr node, IXMLDOMNode** result);
HRESULT NewElementObject(const CorePtr& core, xmlNodePtr node, IXMLDOMElement** result);
// A view of core as a document object (the node's ownerDocument).
HRESULT NewDocumentView(const CorePtr& core, IXMLDOMDocument** result);
// The XML declaration as a node of its own (it never enters the tree).
HRESULT NewDeclarationNode(IXMLDOMProcessingInstruction** result);
// A namespace node of the XPath namespace axis ("xmlns:prefix" = uri).
HRESULT NewNamespaceNode(std::string prefix, std::string uri, IXMLDOMNode** result);

// ---- reading the tree (core locked by the caller) ----
std::string QualifiedName(const xmlNode* node);
std::string NodeText(const xmlNode* node);
std::string Serialize(const CorePtr& core, xmlNodePtr node);
HRESULT Select(const CorePtr& core, xmlNodePtr context, BSTR expression, IXMLDOMNodeList** result);

// ---- changing the tree (core locked by the caller) ----
// appendChild / insertBefore of parent (see IXMLDOMNode).
HRESULT InsertChild(const CorePtr& core, xmlNodePtr parent, IXMLDOMNode* newChild, const VARIANT& refChild,
                    IXMLDOMNode** inserted);
HRESULT CreateElement(const CorePtr& core, BSTR name, BSTR namespaceUri, xmlNodePtr& element);
HRESULT SetAttribute(const CorePtr& core, xmlNodePtr element, BSTR name, const VARIANT& value);

} // namespace plat::msxml::detail
