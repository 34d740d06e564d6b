// The member kinds of the generated binding classes, once: child factories
// and accessors, typed documents, and attribute accessors per value type.
// Generated code calls these with the element's local name and the
// namespace URI of the child's (or attribute's) schema.
#pragma once

#include "Quamber/Framework/CmBuffer.h"
#include "Quamber/Framework/CmGuid.h"
#include "Quamber/Xml/CxmlDocument.h"
#include "Quamber/Xml/CxmlElement.h"
#include "Quamber/Xml/CxmlSchemaSet.h"

namespace cxml::binding {

// ---- children ----

template <class Child>
CCmRef<Child> Wrap(const CCmComPtr<IXMLDOMElement>& element)
{
    return new Child(element.Get());
}

template <class Child>
CCmRef<Child> Create(CxmlElement& parent, LPCWSTR namespaceUri, LPCWSTR name)
{
    return Wrap<Child>(parent.CreateChildDOMElement(namespaceUri, name, nullptr));
}

template <class Child>
CCmRef<Child> Insert(CxmlElement& parent, LPCWSTR namespaceUri, LPCWSTR name, CxmlElement* before)
{
    return Wrap<Child>(parent.CreateChildDOMElement(namespaceUri, name, before));
}

template <class Child>
CCmRef<Child> Get(CxmlElement& parent, LPCWSTR namespaceUri, LPCWSTR name, LONG index)
{
    return Wrap<Child>(parent.GetChildDOMElement(namespaceUri, name, index));
}

inline LONG Count(CxmlElement& parent, LPCWSTR namespaceUri, LPCWSTR name)
{
    return parent.GetChildElementCount(namespaceUri, name);
}

// Every such child in document order, from one selection.
template <class Child>
CCmArray<CCmRef<Child>> List(CxmlElement& parent, LPCWSTR namespaceUri, LPCWSTR name)
{
    const CCmArray<CCmComPtr<IXMLDOMElement>> elements = parent.GetChildDOMElements(namespaceUri, name);
    CCmArray<CCmRef<Child>> children;
    children.SetSize(elements.GetCount());
    for (LONG i = 0; i < static_cast<LONG>(elements.GetCount()); ++i)
        children.ElementAt(i) = Wrap<Child>(elements.GetAt(i));
    return children;
}

// The first child satisfying predicate, or null.
template <class Child>
CCmRef<Child> Select(CxmlElement& parent, LPCWSTR namespaceUri, LPCWSTR name, const CCmString& predicate)
{
    const CCmComPtr<IXMLDOMElement> element = parent.SelectChildDOMElement(namespaceUri, name, predicate);
    return element ? Wrap<Child>(element) : nullptr;
}

// ---- typed documents ----

template <class Document>
CCmRef<Document> Parse(const CCmString& text, CxmlSchemaSet* schemas)
{
    CCmRef<Document> document = new Document();
    document->CreateFromString(text, schemas);
    return document;
}

template <class Document>
CCmRef<Document> New()
{
    CCmRef<Document> document = new Document();
    document->CreateNew();
    return document;
}

// The document element wrapped whatever its name (a new document before
// CreateRoot gives a root bound to nothing). No DOM document: E_UNEXPECTED.
CCmComPtr<IXMLDOMElement> DocumentElement(const CxmlDocument& document);

template <class Root>
CCmRef<Root> RootOf(const CxmlDocument& document)
{
    return Wrap<Root>(DocumentElement(document));
}

template <class Root>
CCmRef<Root> CreateRoot(CxmlDocument& document, LPCWSTR namespaceUri, LPCWSTR name)
{
    return Wrap<Root>(document.CreateRootDOMElement(namespaceUri, name));
}

// ---- attributes ----
// Get: absent throws E_UNEXPECTED; TryGet: absent gives false and leaves the
// output as it was; Set writes with the prefix of the attribute's namespace.

CCmString GetText(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name);
bool TryGetText(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, CCmString& value);
void SetText(CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, const CCmString& value);

bool GetBool(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name);
bool TryGetBool(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, bool& value);
void SetBool(CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, bool value);

LONG GetLong(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name);
bool TryGetLong(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, LONG& value);
void SetLong(CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, LONG value);

ULONG GetULong(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name);
bool TryGetULong(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, ULONG& value);
void SetULong(CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, ULONG value);

double GetDouble(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name);
bool TryGetDouble(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, double& value);
void SetDouble(CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, double value);

CCmGuid GetGuid(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name);
bool TryGetGuid(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, CCmGuid& value);
void SetGuid(CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, const CCmGuid& value);

CCmByteBuffer GetBytes(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name);
bool TryGetBytes(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, CCmByteBuffer& value);
void SetBytes(CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, const CCmByteBuffer& value);

// Enumerations: the attribute's text through the enumeration's functions.
template <class E>
E GetEnum(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, E (*fromString)(const CCmString&))
{
    return fromString(GetText(element, namespaceUri, name));
}

template <class E>
bool TryGetEnum(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, E (*fromString)(const CCmString&),
                E& value)
{
    CCmString text;
    if (!TryGetText(element, namespaceUri, name, text))
        return false;
    value = fromString(text);
    return true;
}

template <class E>
void SetEnum(CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, CCmString (*toString)(E), E value)
{
    SetText(element, namespaceUri, name, toString(value));
}

// ---- enumeration tables ----

// The text at value's position; a value outside the table: E_UNEXPECTED.
CCmString EnumText(const LPCWSTR* texts, ULONG count, LONG value);
// The position of the entry equal to text (exactly, case included); none:
// E_UNEXPECTED.
LONG EnumValue(const LPCWSTR* texts, ULONG count, const CCmString& text);

} // namespace cxml::binding
