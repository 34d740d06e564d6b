// The XML document object model the DTM is written against, in the shape of
// MSXML 3.0's free-threaded DOM, over libxml2: documents, elements and the
// other nodes, XPath 1.0 selection, serialisation, parse errors and a schema
// cache that validates with XDR schemas (the subset the FDT schemas use).
//
// Only the members the system calls are declared; each keeps MSXML's name,
// argument order and result conventions (S_FALSE with a null result where
// MSXML gives "nothing", S_OK otherwise, a failure code for errors). Every
// object is free-threaded: one lock per document serialises the calls on a
// document and its nodes, and reference counts are atomic.
//
// Creating objects: CreateDocument and CreateSchemaCache below stand in for
// CoCreateInstance of FreeThreadedDOMDocument30 and XMLSchemaCache30.
#pragma once

#include "Platform/Com/ComBase.h"
#include "Platform/Com/OleAuto.h"
#include "Platform/Msxml/XmlErrors.h"

#include <string>
#include <string_view>

// ---- node types ----
enum DOMNodeType : LONG {
    NODE_INVALID = 0,
    NODE_ELEMENT = 1,
    NODE_ATTRIBUTE = 2,
    NODE_TEXT = 3,
    NODE_CDATA_SECTION = 4,
    NODE_ENTITY_REFERENCE = 5,
    NODE_PROCESSING_INSTRUCTION = 7,
    NODE_COMMENT = 8,
    NODE_DOCUMENT = 9,
};

struct IXMLDOMDocument;
struct IXMLDOMNodeList;

// Any node. Namespace nodes (from the XPath namespace axis) are attribute
// nodes named "xmlns:prefix" (or "xmlns" for a default declaration) whose
// value is the namespace URI.
struct IXMLDOMNode : IDispatch {
    PB_COM_INTERFACE(IXMLDOMNode, IDispatch,
                     0x2933bf80, 0x7b36, 0x11d2, 0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60)
    // The qualified name ("p:local"); "#text", "#comment", "#document" for
    // nodes without a name.
    virtual HRESULT get_nodeName(BSTR* name) = 0;
    // VT_BSTR for attributes, text, comments and processing instructions;
    // VT_NULL for elements and documents.
    virtual HRESULT get_nodeValue(VARIANT* value) = 0;
    virtual HRESULT get_nodeType(DOMNodeType* type) = 0;
    // S_FALSE and null for a document, an unattached node or a namespace node.
    virtual HRESULT get_parentNode(IXMLDOMNode** parent) = 0;
    // S_FALSE and null for a document and a namespace node.
    virtual HRESULT get_ownerDocument(IXMLDOMDocument** document) = 0;
    // Inserts newChild in front of refChild (VT_DISPATCH or VT_UNKNOWN
    // holding a child of this node; VT_EMPTY or VT_NULL appends). A node that
    // already has a parent is moved. E_INVALIDARG for a node of another
    // document, a node that cannot be a child here or a refChild that is not
    // a child of this node.
    virtual HRESULT insertBefore(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** inserted) = 0;
    virtual HRESULT appendChild(IXMLDOMNode* newChild, IXMLDOMNode** appended) = 0;
    // The text of the node and its descendants, in document order.
    virtual HRESULT get_text(BSTR* text) = 0;
    // The node serialised (see IXMLDOMDocument for the document's form).
    virtual HRESULT get_xml(BSTR* xml) = 0;
    // Evaluates an XPath 1.0 expression with this node as context node; the
    // result must be a node set. XML_E_XPATH_SYNTAX / XML_E_XPATH_NOT_NODESET.
    virtual HRESULT selectNodes(BSTR expression, IXMLDOMNodeList** nodes) = 0;
    // The first node of selectNodes, or S_FALSE and null.
    virtual HRESULT selectSingleNode(BSTR expression, IXMLDOMNode** node) = 0;
    // "" when the node has no namespace.
    virtual HRESULT get_namespaceURI(BSTR* uri) = 0;
    // "" when the node has no prefix.
    virtual HRESULT get_prefix(BSTR* prefix) = 0;
    // The local name.
    virtual HRESULT get_baseName(BSTR* name) = 0;
};
inline constexpr const IID& IID_IXMLDOMNode = IXMLDOMNode::Iid;

// A snapshot of a selection: the nodes it held when it was made.
struct IXMLDOMNodeList : IDispatch {
    PB_COM_INTERFACE(IXMLDOMNodeList, IDispatch,
                     0x2933bf82, 0x7b36, 0x11d2, 0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60)
    // S_FALSE and null for an index outside the list.
    virtual HRESULT get_item(LONG index, IXMLDOMNode** node) = 0;
    virtual HRESULT get_length(LONG* length) = 0;
};
inline constexpr const IID& IID_IXMLDOMNodeList = IXMLDOMNodeList::Iid;

struct IXMLDOMElement : IXMLDOMNode {
    PB_COM_INTERFACE(IXMLDOMElement, IXMLDOMNode,
                     0x2933bf86, 0x7b36, 0x11d2, 0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60)
    virtual HRESULT get_tagName(BSTR* name) = 0;
    // The value of the attribute of that qualified name, VT_BSTR, or S_FALSE
    // with VT_NULL when absent.
    virtual HRESULT getAttribute(BSTR name, VARIANT* value) = 0;
    // Creates or replaces an attribute. "xmlns" and "xmlns:p" declare a
    // namespace on the element (the value is the URI; a prefix this element
    // already binds to another URI: XML_E_PREFIX_REBOUND). "p:name" writes
    // the attribute in the namespace that p is bound to in scope
    // (XML_E_UNDECLARED_PREFIX when none). Values: text as it is, whole
    // numbers in decimal, doubles in their shortest round-trip form, booleans
    // as "true"/"false" (DISP_E_TYPEMISMATCH for other types).
    virtual HRESULT setAttribute(BSTR name, VARIANT value) = 0;
};
inline constexpr const IID& IID_IXMLDOMElement = IXMLDOMElement::Iid;

struct IXMLDOMProcessingInstruction : IXMLDOMNode {
    PB_COM_INTERFACE(IXMLDOMProcessingInstruction, IXMLDOMNode,
                     0x2933bf89, 0x7b36, 0x11d2, 0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60)
    virtual HRESULT get_target(BSTR* target) = 0;
    virtual HRESULT get_data(BSTR* data) = 0;
};
inline constexpr const IID& IID_IXMLDOMProcessingInstruction = IXMLDOMProcessingInstruction::Iid;

// What went wrong in the last load: errorCode 0 after a successful one.
struct IXMLDOMParseError : IDispatch {
    PB_COM_INTERFACE(IXMLDOMParseError, IDispatch,
                     0x3efaa426, 0x272f, 0x11d2, 0x83, 0x6f, 0x00, 0x00, 0xf8, 0x7a, 0x77, 0x82)
    // One of the XML_E_ codes (XmlErrors.h).
    virtual HRESULT get_errorCode(LONG* code) = 0;
    // The path of a file load, "" for a text.
    virtual HRESULT get_url(BSTR* url) = 0;
    virtual HRESULT get_reason(BSTR* reason) = 0;
    // The offending line of the input (at most kMaxSourceTextLength
    // characters of it).
    virtual HRESULT get_srcText(BSTR* text) = 0;
    // 1-based line and character position within the line; 0 when the
    // error has no place in the input.
    virtual HRESULT get_line(LONG* line) = 0;
    virtual HRESULT get_linepos(LONG* position) = 0;
    // 0-based character offset into the input.
    virtual HRESULT get_filepos(LONG* position) = 0;
};
inline constexpr const IID& IID_IXMLDOMParseError = IXMLDOMParseError::Iid;

// A document. Its serialised form (get_xml) is the XML declaration
// `<?xml version="1.0"?>` (when the document has one: created through a
// processing instruction "xml", or loaded) and each top-level node, each on a
// line of its own; there is no encoding in the declaration.
struct IXMLDOMDocument : IXMLDOMNode {
    PB_COM_INTERFACE(IXMLDOMDocument, IXMLDOMNode,
                     0x2933bf81, 0x7b36, 0x11d2, 0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60)
    // S_FALSE and null when the document has no element.
    virtual HRESULT get_documentElement(IXMLDOMElement** element) = 0;
    // A new, unattached node of the document. Only NODE_ELEMENT (VT_I4 or any
    // integer type) is supported (E_NOTIMPL for other types). name is "local"
    // or "p:local"; the element is in namespaceURI (a prefix with an empty
    // URI: E_INVALIDARG) and declares that namespace itself until it is
    // attached where the same declaration is in scope.
    virtual HRESULT createNode(VARIANT type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) = 0;
    // Target "xml" gives the document's XML declaration (data must declare
    // version 1.0); appending it marks the document as having one.
    virtual HRESULT createProcessingInstruction(BSTR target, BSTR data, IXMLDOMProcessingInstruction** pi) = 0;
    virtual HRESULT get_parseError(IXMLDOMParseError** error) = 0;
    // Loads a file given as a string path (a Windows path below the system
    // root, see Platform/Base/SystemRoot.h; URLs are refused) or the text.
    // Parsing never reads a DTD, an external entity or anything from the
    // network: a document type declaration is an error, and so is input
    // larger than kMaxDocumentBytes. With a schema cache attached the
    // document is validated. S_OK with VARIANT_TRUE on success; S_FALSE with
    // VARIANT_FALSE when the text is not well formed or not valid (see
    // get_parseError), the document is then empty.
    virtual HRESULT load(VARIANT source, VARIANT_BOOL* success) = 0;
    virtual HRESULT loadXML(BSTR text, VARIANT_BOOL* success) = 0;
    // Whether white-space-only text nodes are kept by the next load; false
    // by default (they are dropped, except below xml:space="preserve").
    virtual HRESULT get_preserveWhiteSpace(VARIANT_BOOL* preserve) = 0;
    virtual HRESULT put_preserveWhiteSpace(VARIANT_BOOL preserve) = 0;
};
inline constexpr const IID& IID_IXMLDOMDocument = IXMLDOMDocument::Iid;

struct IXMLDOMSchemaCollection;

struct IXMLDOMDocument2 : IXMLDOMDocument {
    PB_COM_INTERFACE(IXMLDOMDocument2, IXMLDOMDocument,
                     0x2933bf95, 0x7b36, 0x11d2, 0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60)
    // The attached schema cache (VT_DISPATCH), or VT_NULL.
    virtual HRESULT get_schemas(VARIANT* schemas) = 0;
    // VT_DISPATCH or VT_UNKNOWN holding a schema cache of this layer, or
    // VT_EMPTY/VT_NULL to detach. The cache's contents at load time apply.
    virtual HRESULT putref_schemas(VARIANT schemas) = 0;
    // "SelectionLanguage" accepts "XPath" only (selection is always XPath);
    // any other property: E_INVALIDARG.
    virtual HRESULT setProperty(BSTR name, VARIANT value) = 0;
    virtual HRESULT getProperty(BSTR name, VARIANT* value) = 0;
};
inline constexpr const IID& IID_IXMLDOMDocument2 = IXMLDOMDocument2::Iid;

// Schemas by namespace URI. add loads and checks an XDR schema file at once
// (see README.md for the subset); it fails with XML_E_SCHEMA_* and leaves the
// collection as it was. A reference from the schema to another "x-schema:"
// namespace is resolved against the collection, else against the file of
// that name in the same folder; nothing is ever fetched from a network.
struct IXMLDOMSchemaCollection : IDispatch {
    PB_COM_INTERFACE(IXMLDOMSchemaCollection, IDispatch,
                     0x373984c8, 0xb845, 0x449b, 0x91, 0xe7, 0x45, 0xac, 0x83, 0x03, 0x6a, 0xde)
    // location: a string path as for IXMLDOMDocument::load. A namespace that
    // is already held is replaced.
    virtual HRESULT add(BSTR namespaceURI, VARIANT location) = 0;
    virtual HRESULT get_length(LONG* length) = 0;
    // S_FALSE and null for an index outside the collection.
    virtual HRESULT get_namespaceURI(LONG index, BSTR* uri) = 0;
    virtual HRESULT remove(BSTR namespaceURI) = 0;
};
inline constexpr const IID& IID_IXMLDOMSchemaCollection = IXMLDOMSchemaCollection::Iid;

// The class ids the objects are known by.
inline constexpr CLSID CLSID_FreeThreadedDOMDocument30 = plat::MakeGuid("F5078F33-C551-11D3-89B9-0000F81FE221");
inline constexpr CLSID CLSID_XMLSchemaCache30 = plat::MakeGuid("F5078F34-C551-11D3-89B9-0000F81FE221");

namespace plat::msxml {

// Largest input a load accepts (a document or a schema file).
inline constexpr size_t kMaxDocumentBytes = 16u * 1024u * 1024u;
// Longest source text a parse error carries.
inline constexpr size_t kMaxSourceTextLength = 1024;

// A new empty document (no declaration, no element), one reference.
// E_POINTER for null, E_OUTOFMEMORY.
HRESULT CreateDocument(IXMLDOMDocument2** document);
// A new empty schema cache, one reference.
HRESULT CreateSchemaCache(IXMLDOMSchemaCollection** cache);

// The XPath 1.0 string literal that stands for text: quoted with
// apostrophes, or with quotation marks when the text holds an apostrophe, or
// built with concat() when it holds both. Put caller text into XPath only
// through this, so no quote in it can change what an expression selects.
std::u16string XPathLiteral(std::u16string_view text);

} // namespace plat::msxml
