// CxmlNode and CxmlDocument: the DTM's wrapper of one DOM document (and the
// base it shares with CxmlElement). Every failure is thrown: a
// CCmCodeException with the code, or a CxmlParseException for a text that
// is not well formed or not valid.
#pragma once

#include "Platform/Msxml/MsXml.h"
#include "Quamber/Framework/CmException.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"

class CxmlElement;
class CxmlSchemaSet;

class CxmlNode : public CCmObject {
public:
    // The held DOM node (a new reference), null when nothing is held.
    virtual CCmComPtr<IXMLDOMNode> GetDOMNode() const;
    // The serialised XML of the node; nothing held: E_POINTER.
    CCmString GetXml() const;
    // Hands out the held DOM interface (null when none) and holds nothing.
    virtual CCmComPtr<IXMLDOMNode> Detach();

    bool HoldsNothing() const { return !m_node; }

protected:
    CxmlNode() = default;
    explicit CxmlNode(IXMLDOMNode* node) : m_node(node) {}
    IXMLDOMNode* Node() const { return m_node.Get(); }
    void Hold(IXMLDOMNode* node) { m_node = node; }

private:
    CCmComPtr<IXMLDOMNode> m_node;   // IXMLDOMDocument2 or IXMLDOMElement
};

class CxmlDocument : public CxmlNode {
public:
    CxmlDocument() = default;

    // The document element as a new wrapper, null when there is none.
    virtual CCmRef<CxmlElement> GetRootElement();
    // Drops the held document and keeps its own reference to document.
    virtual void Attach(IXMLDOMDocument2* document);
    // A new document holding only the XML declaration (version 1.0).
    virtual void CreateNew();
    // Parses text (or loads the file at path, a Windows path), validating
    // with the schema set when one is given. After any failure the object
    // holds nothing.
    virtual void CreateFromString(const CCmString& text, CxmlSchemaSet* schemas);
    virtual void CreateFromFile(const CCmString& path, CxmlSchemaSet* schemas);

    // Creates the document element (name unprefixed, in namespaceUri, which
    // it declares as its default namespace) and appends it.
    CCmComPtr<IXMLDOMElement> CreateRootDOMElement(const CCmString& namespaceUri, const CCmString& name);

protected:
    IXMLDOMDocument2* Document() const { return static_cast<IXMLDOMDocument2*>(Node()); }

private:
    enum class Source { Text, File };
    void Load(Source source, const CCmString& input, CxmlSchemaSet* schemas);
    CCmComPtr<IXMLDOMDocument2> NewDomDocument(LPCWSTR method);
    [[noreturn]] void ThrowParseError(IXMLDOMDocument2* document, LPCWSTR method);
};

// The wrapper of a node its caller needs: none, or one bound to nothing, is
// E_POINTER.
template <class T>
CCmRef<T> CxmlRequired(CCmRef<T> node)
{
    if (!node || node->HoldsNothing())
        throw CCmCodeException(E_POINTER);
    return node;
}
