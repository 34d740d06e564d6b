/*
 * Implements the binding helpers that are not templates: typed attribute get and set, byte buffers
 * carried as hex text, enumeration tables, and fetching a document's element. Every typed Get and
 * TryGet goes through TryGetWith, which calls one CxmlElement getter through a member pointer, so
 * the false-return handling is written once. GetWith then turns a false into E_UNEXPECTED. Each
 * Set forwards straight to the matching CxmlElement setter. Failures surface as CCmCodeException,
 * carrying E_UNEXPECTED or the HRESULT the DOM returned.
 */
#include "Quamber/Xml/CxmlBinding.h"

namespace cxml::binding {

CCmComPtr<IXMLDOMElement> DocumentElement(const CxmlDocument& document)
{
    // A null node means the document holds nothing, so there is no DOM to ask.
    const CCmComPtr<IXMLDOMNode> node = document.GetDOMNode();
    if (!node)
        throw CCmCodeException(E_UNEXPECTED);
    // The second null check covers a held node that yields no document pointer.
    const CCmComPtr<IXMLDOMDocument> dom(node.Get());
    if (!dom)
        throw CCmCodeException(E_UNEXPECTED);
    CCmComPtr<IXMLDOMElement> root;
    // A document without an element succeeds here with a null root, and that null is returned
    // unchanged rather than thrown.
    const HRESULT hr = dom->get_documentElement(&root);
    if (FAILED(hr))
        throw CCmCodeException(hr);
    return root;
}

namespace {

// TryGet through a typed getter of CxmlElement: the output is written only
// when the attribute is there and its text converted.
template <class T>
using TypedGetter = bool (CxmlElement::*)(const CCmString&, const CCmString&, T&) const;

template <class T>
bool TryGetWith(TypedGetter<T> get, const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, T& value)
{
    // Reading into a local keeps the caller's output untouched whenever the getter returns false.
    T read{};
    if (!(element.*get)(namespaceUri, name, read))
        return false;
    value = read;
    return true;
}

// The value, or E_UNEXPECTED when the attribute is absent.
template <class T>
T GetWith(TypedGetter<T> get, const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name)
{
    // Zero-initialized only so the local is defined; on a false result the function throws instead
    // of returning it.
    T value{};
    if (!TryGetWith(get, element, namespaceUri, name, value))
        throw CCmCodeException(E_UNEXPECTED);
    return value;
}

} // namespace

bool TryGetText(const CxmlElement& e, LPCWSTR ns, LPCWSTR name, CCmString& v)
{
    return TryGetWith(&CxmlElement::GetStringAttribute, e, ns, name, v);
}
CCmString GetText(const CxmlElement& e, LPCWSTR ns, LPCWSTR name)
{
    return GetWith(&CxmlElement::GetStringAttribute, e, ns, name);
}
void SetText(CxmlElement& e, LPCWSTR ns, LPCWSTR name, const CCmString& v)
{
    e.SetStringAttribute(ns, name, v);
}

bool TryGetBool(const CxmlElement& e, LPCWSTR ns, LPCWSTR name, bool& v)
{
    return TryGetWith(&CxmlElement::GetBoolAttribute, e, ns, name, v);
}
bool GetBool(const CxmlElement& e, LPCWSTR ns, LPCWSTR name)
{
    return GetWith(&CxmlElement::GetBoolAttribute, e, ns, name);
}
void SetBool(CxmlElement& e, LPCWSTR ns, LPCWSTR name, bool v)
{
    e.SetBoolAttribute(ns, name, v);
}

bool TryGetLong(const CxmlElement& e, LPCWSTR ns, LPCWSTR name, LONG& v)
{
    return TryGetWith(&CxmlElement::GetLongAttribute, e, ns, name, v);
}
LONG GetLong(const CxmlElement& e, LPCWSTR ns, LPCWSTR name)
{
    return GetWith(&CxmlElement::GetLongAttribute, e, ns, name);
}
void SetLong(CxmlElement& e, LPCWSTR ns, LPCWSTR name, LONG v)
{
    e.SetLongAttribute(ns, name, v);
}

bool TryGetULong(const CxmlElement& e, LPCWSTR ns, LPCWSTR name, ULONG& v)
{
    return TryGetWith(&CxmlElement::GetULongAttribute, e, ns, name, v);
}
ULONG GetULong(const CxmlElement& e, LPCWSTR ns, LPCWSTR name)
{
    return GetWith(&CxmlElement::GetULongAttribute, e, ns, name);
}
void SetULong(CxmlElement& e, LPCWSTR ns, LPCWSTR name, ULONG v)
{
    e.SetULongAttribute(ns, name, v);
}

bool TryGetDouble(const CxmlElement& e, LPCWSTR ns, LPCWSTR name, double& v)
{
    return TryGetWith(&CxmlElement::GetDoubleAttribute, e, ns, name, v);
}
double GetDouble(const CxmlElement& e, LPCWSTR ns, LPCWSTR name)
{
    return GetWith(&CxmlElement::GetDoubleAttribute, e, ns, name);
}
void SetDouble(CxmlElement& e, LPCWSTR ns, LPCWSTR name, double v)
{
    e.SetDoubleAttribute(ns, name, v);
}

bool TryGetGuid(const CxmlElement& e, LPCWSTR ns, LPCWSTR name, CCmGuid& v)
{
    return TryGetWith(&CxmlElement::GetGuidAttribute, e, ns, name, v);
}
CCmGuid GetGuid(const CxmlElement& e, LPCWSTR ns, LPCWSTR name)
{
    return GetWith(&CxmlElement::GetGuidAttribute, e, ns, name);
}
void SetGuid(CxmlElement& e, LPCWSTR ns, LPCWSTR name, const CCmGuid& v)
{
    e.SetGuidAttribute(ns, name, v);
}

bool TryGetBytes(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, CCmByteBuffer& value)
{
    // Bytes are stored as an ordinary string attribute, and SetBytes writes them through
    // BytesToHexString.
    CCmString text;
    if (!element.GetStringAttribute(namespaceUri, name, text))
        return false;
    value = CxmlElement::HexStringToBytes(text);
    return true;
}
CCmByteBuffer GetBytes(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name)
{
    CCmByteBuffer value;
    // Only absence throws here; the hex text is converted by HexStringToBytes however it reads.
    if (!TryGetBytes(element, namespaceUri, name, value))
        throw CCmCodeException(E_UNEXPECTED);
    return value;
}
void SetBytes(CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, const CCmByteBuffer& value)
{
    element.SetStringAttribute(namespaceUri, name, CxmlElement::BytesToHexString(value));
}

CCmString EnumText(const LPCWSTR* texts, ULONG count, LONG value)
{
    // The sign test runs before the cast, so a negative value never reaches the unsigned
    // comparison. With count 3, values 0 to 2 index texts, and 3 or -1 throw.
    if (value < 0 || static_cast<ULONG>(value) >= count)
        throw CCmCodeException(E_UNEXPECTED);
    return texts[value];
}

LONG EnumValue(const LPCWSTR* texts, ULONG count, const CCmString& text)
{
    // A linear scan from the start, so with duplicate entries the lowest position wins.
    for (ULONG i = 0; i < count; ++i) {
        if (text.Compare(texts[i]) == 0)
            return static_cast<LONG>(i);
    }
    // No entry matched, which includes the case where count is zero.
    throw CCmCodeException(E_UNEXPECTED);
}

} // namespace cxml::binding
