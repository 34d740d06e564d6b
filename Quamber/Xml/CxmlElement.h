// CxmlElement: the DTM's wrapper of one DOM element, and the base of every
// generated element class. A wrapper is a view: all data lives in the DOM,
// and two wrappers of one element see each other's changes.
//
// Every operation names a child or an attribute by namespace URI and local
// name. Selections are XPath texts in which names and URIs are quoted as
// XPath string literals, so no character in them can change what is
// selected; predicates are the caller's XPath (build them with
// plat::msxml::XPathLiteral for caller text).
#pragma once

#include "Quamber/Framework/CmArray.h"
#include "Quamber/Framework/CmBuffer.h"
#include "Quamber/Framework/CmGuid.h"
#include "Quamber/Framework/CmVariant.h"
#include "Quamber/Xml/CxmlDocument.h"

class CxmlElement : public CxmlNode {
public:
    // Keeps its own reference; a null element gives a wrapper that holds
    // nothing.
    explicit CxmlElement(IXMLDOMElement* element);

    virtual void Attach(IXMLDOMElement* element);

    // The prefix declared for namespaceUri in scope: the element's own
    // prefix (possibly empty) for its own namespace, else the part after the
    // colon of the first declaration in scope with that URI ("" for a default
    // declaration). False when none is in scope. Nothing held: E_POINTER.
    virtual bool LookupPrefix(const CCmString& namespaceUri, CCmString& prefix) const;
    // The prefix attributes of namespaceUri are written with: "" for the
    // element's own namespace (whatever its own prefix) and for no
    // namespace, else the prefix of a prefixed declaration in scope (default
    // declarations do not count). None: E_FAIL. Nothing held: E_POINTER.
    virtual CCmString GetPrefix(const CCmString& namespaceUri) const;

    // Declares prefix for namespaceUri on this element ("xmlns:prefix").
    void DeclareNamespace(const CCmString& prefix, const CCmString& namespaceUri);

    // ---- children ----
    // A new child element (prefixed as LookupPrefix finds for the URI),
    // inserted in front of before or appended. Nothing held: E_POINTER.
    CCmComPtr<IXMLDOMElement> CreateChildDOMElement(const CCmString& namespaceUri, const CCmString& name,
                                                    CxmlElement* before);
    // The index-th child of that name and namespace (counting only those):
    // E_INVALIDARG when there is none. Nothing held: E_UNEXPECTED.
    CCmComPtr<IXMLDOMElement> GetChildDOMElement(const CCmString& namespaceUri, const CCmString& name, LONG index);
    LONG GetChildElementCount(const CCmString& namespaceUri, const CCmString& name);
    // Every such child in document order, from one selection: a reader of a
    // long list walks it once instead of selecting anew per index. Nothing
    // held: E_UNEXPECTED.
    CCmArray<CCmComPtr<IXMLDOMElement>> GetChildDOMElements(const CCmString& namespaceUri, const CCmString& name);
    // The first such child that satisfies the XPath predicate, or null.
    CCmComPtr<IXMLDOMElement> SelectChildDOMElement(const CCmString& namespaceUri, const CCmString& name,
                                                    const CCmString& predicate);
    // The element's own text nodes joined in document order.
    CCmString GetText() const;

    // ---- attributes ----
    // Getters: false when the attribute is absent. Nothing held: E_UNEXPECTED.
    bool GetAttribute(const CCmString& namespaceUri, const CCmString& name, CCmVariant& value) const;
    bool GetStringAttribute(const CCmString& namespaceUri, const CCmString& name, CCmString& value) const;
    // "1"/"true" and "0"/"false" (case-sensitive); other text: E_UNEXPECTED.
    bool GetBoolAttribute(const CCmString& namespaceUri, const CCmString& name, bool& value) const;
    // Through the Automation conversion (its failure code thrown).
    bool GetLongAttribute(const CCmString& namespaceUri, const CCmString& name, LONG& value) const;
    bool GetULongAttribute(const CCmString& namespaceUri, const CCmString& name, ULONG& value) const;
    // Decimal text, white space around allowed (the framework's number errors).
    bool GetDoubleAttribute(const CCmString& namespaceUri, const CCmString& name, double& value) const;
    // With or without braces (the GUID parser's failure thrown).
    bool GetGuidAttribute(const CCmString& namespaceUri, const CCmString& name, CCmGuid& value) const;

    // Setters write the attribute with GetPrefix of the URI (its failure
    // passes on). Nothing held: E_UNEXPECTED.
    void SetAttribute(const CCmString& namespaceUri, const CCmString& name, const CCmVariant& value);
    // A text that no document can carry (IsDocumentText) is refused with
    // E_INVALIDARG: no document is written that the DTM cannot read back.
    void SetStringAttribute(const CCmString& namespaceUri, const CCmString& name, const CCmString& value);
    // "1" or "0".
    void SetBoolAttribute(const CCmString& namespaceUri, const CCmString& name, bool value);
    void SetLongAttribute(const CCmString& namespaceUri, const CCmString& name, LONG value);
    void SetULongAttribute(const CCmString& namespaceUri, const CCmString& name, ULONG value);
    // The shortest decimal text that reads back to the same value.
    void SetDoubleAttribute(const CCmString& namespaceUri, const CCmString& name, double value);
    // 36 upper-case characters without braces.
    void SetGuidAttribute(const CCmString& namespaceUri, const CCmString& name, const CCmGuid& value);

    // True when a document carries the text unchanged: only characters of
    // XML 1.0 (tab, line feed, carriage return, U+0020 to U+D7FF, U+E000 to
    // U+FFFD, and whole surrogate pairs); no NUL, no other control
    // character, no lone surrogate, neither U+FFFE nor U+FFFF.
    static bool IsDocumentText(const CCmString& text);
    // Two upper-case hexadecimal digits per byte, no separators.
    static CCmString BytesToHexString(const CCmByteBuffer& bytes);
    // Two hexadecimal digits (either case) per byte; odd length or any other
    // character: E_INVALIDARG.
    static CCmByteBuffer HexStringToBytes(const CCmString& text);

protected:
    IXMLDOMElement* Element() const { return static_cast<IXMLDOMElement*>(Node()); }

private:
    CCmComPtr<IXMLDOMNodeList> SelectChildren(const CCmString& xpath, LPCWSTR method) const;
    // The attribute's value converted to type (the conversion's failure thrown).
    bool GetConvertedAttribute(const CCmString& namespaceUri, const CCmString& name, VARTYPE type,
                               CCmVariant& value) const;
    bool FindDeclaration(const CCmString& namespaceUri, bool prefixedOnly, CCmString& prefix) const;
};
