/*
 * Wraps one DOM element and reaches its children and attributes only through XPath selections that
 * the cxml helpers build from quoted local names and namespace URIs. Namespace prefixes come from
 * the element's own namespace or from its in-scope declarations, which FindDeclaration reads off
 * the namespace axis. LookupPrefix uses them to name new children, and GetPrefix uses them to
 * qualify written attributes. Typed attribute getters all start from GetAttribute and either
 * insist on text or pass the value through a variant conversion. Typed setters end in
 * SetAttribute, string values after IsDocumentText. Failures become CCmCodeException, and the
 * selection paths first write an ERROR trace through ThrowTraced.
 */
#include "Quamber/Xml/CxmlElement.h"

#include "Quamber/Xml/CxmlSupport.h"


using cxml::Bstr;
using cxml::ThrowIfFailed;
using cxml::Trace;

namespace {

CCmString Text(const CCmBstr& text)
{
    return CCmString(text);
}

// The part of a namespace node's name after its first colon; false for a
// default declaration ("xmlns").
bool PrefixOfDeclaration(const CCmString& nodeName, CCmString& prefix)
{
    // Example: "xmlns:fdt" has its first colon at position 5, so the prefix is Mid(6), "fdt";
    // plain "xmlns" has no colon and is a default declaration.
    ULONG colon = 0;
    if (!nodeName.Find(u':', colon))
        return false;
    prefix = nodeName.Mid(colon + 1);
    return true;
}

// The value of a node of a selection, which must be text.
CCmString TextValue(IXMLDOMNode* node)
{
    CCmVariant value;
    ThrowIfFailed(node->get_nodeValue(value.ClearForOutput()));
    // Namespace nodes carry their URI as a text value; any other variant type is refused with
    // E_UNEXPECTED rather than converted.
    if (value.GetType() != VT_BSTR)
        throw CCmCodeException(E_UNEXPECTED);
    return value.GetString();
}

} // namespace

CxmlElement::CxmlElement(IXMLDOMElement* element) : CxmlNode(element) {}

void CxmlElement::Attach(IXMLDOMElement* element)
{
    // Detach first so the reference held so far is handed out and discarded before the new element
    // is held; a null element leaves the wrapper holding nothing.
    Detach();
    Hold(element);
}

// ---- namespaces ----

bool CxmlElement::FindDeclaration(const CCmString& namespaceUri, bool prefixedOnly, CCmString& prefix) const
{
    CCmComPtr<IXMLDOMNodeList> declarations;
    // The namespace axis lists the declarations in scope at this element, including ones made on
    // ancestors, each as a node named "xmlns" or "xmlns:p" whose value is the URI.
    ThrowIfFailed(Element()->selectNodes(Bstr(u"namespace::*"), &declarations));
    if (!declarations)
        throw CCmCodeException(E_POINTER);
    LONG count = 0;
    ThrowIfFailed(declarations->get_length(&count));
    for (LONG i = 0; i < count; ++i) {
        CCmComPtr<IXMLDOMNode> declaration;
        ThrowIfFailed(declarations->get_item(i, &declaration));
        if (!declaration)
            throw CCmCodeException(E_POINTER);
        // Declarations of other URIs are skipped; among matches the list order decides which one
        // is returned.
        if (TextValue(declaration.Get()).Compare(namespaceUri.c_str()) != 0)
            continue;
        CCmBstr name;
        ThrowIfFailed(declaration->get_nodeName(name.ClearForOutput()));
        CCmString found;
        // A prefixed match returns at once.
        if (PrefixOfDeclaration(Text(name), found)) {
            prefix = found;
            return true;
        }
        // A default declaration gives "" only when the caller accepts it; with prefixedOnly it is
        // passed over, so if a later item declares xmlns:a for the same URI the result is "a".
        if (!prefixedOnly) {
            prefix = CCmString();
            return true;
        }
    }
    return false;
}

bool CxmlElement::LookupPrefix(const CCmString& namespaceUri, CCmString& prefix) const
{
    if (HoldsNothing())
        throw CCmCodeException(E_POINTER);
    CCmBstr own;
    ThrowIfFailed(Element()->get_namespaceURI(own.ClearForOutput()));
    // The element's own namespace wins before any declaration: an element in "u" written as p:e
    // gives "p", and one in a default "u" gives "", both returning true.
    if (Text(own).Compare(namespaceUri.c_str()) == 0) {
        CCmBstr ownPrefix;
        ThrowIfFailed(Element()->get_prefix(ownPrefix.ClearForOutput()));
        prefix = Text(ownPrefix);
        return true;
    }
    // Otherwise any in-scope declaration counts, default ones included.
    return FindDeclaration(namespaceUri, false, prefix);
}

CCmString CxmlElement::GetPrefix(const CCmString& namespaceUri) const
{
    if (HoldsNothing())
        throw CCmCodeException(E_POINTER);
    // Attributes of no namespace carry no prefix.
    if (namespaceUri.IsEmpty())
        return CCmString();
    CCmBstr own;
    ThrowIfFailed(Element()->get_namespaceURI(own.ClearForOutput()));
    // An attribute in the element's own namespace is written unprefixed even when the element
    // itself has a prefix, and no declaration is searched.
    if (Text(own).Compare(namespaceUri.c_str()) == 0)
        return CCmString();
    CCmString prefix;
    // Only prefixed declarations qualify because an unprefixed attribute name is in no namespace,
    // not in the default one; a URI declared only as a default therefore ends in E_FAIL.
    if (!FindDeclaration(namespaceUri, true, prefix))
        throw CCmCodeException(E_FAIL);
    return prefix;
}

void CxmlElement::DeclareNamespace(const CCmString& prefix, const CCmString& namespaceUri)
{
    if (HoldsNothing())
        throw CCmCodeException(E_UNEXPECTED);
    // Written as an ordinary attribute: prefix "fdt" and URI "x-schema:FDTDataTypesSchema.xml"
    // give xmlns:fdt="x-schema:FDTDataTypesSchema.xml" on this element.
    ThrowIfFailed(Element()->setAttribute(Bstr(u"xmlns:" + prefix), *CCmVariant(namespaceUri).GetVariant()));
}

// ---- children ----

CCmComPtr<IXMLDOMElement> CxmlElement::CreateChildDOMElement(const CCmString& namespaceUri, const CCmString& name,
                                                             CxmlElement* before)
{
    if (HoldsNothing())
        throw CCmCodeException(E_POINTER);
    CCmString prefix;
    // An unknown URI makes LookupPrefix return false rather than throw, and then, as for an empty
    // prefix, the bare name is used; with fdt declared for the URI on an ancestor,
    // "CommunicationData" is created as "fdt:CommunicationData".
    const CCmString qualified =
        LookupPrefix(namespaceUri, prefix) && !prefix.IsEmpty() ? prefix + u":" + name : name;
    CCmComPtr<IXMLDOMDocument> owner;
    // The new node is made by the document that owns this element, fetched here because the
    // wrapper holds no document.
    ThrowIfFailed(Element()->get_ownerDocument(&owner));
    if (!owner)
        throw CCmCodeException(E_POINTER);
    VARIANT type;
    VariantInit(&type);
    type.vt = VT_I4;
    type.lVal = NODE_ELEMENT;
    CCmComPtr<IXMLDOMNode> node;
    // createNode takes the node type as a VT_I4 variant; the URI is passed alongside the qualified
    // name.
    ThrowIfFailed(owner->createNode(type, Bstr(qualified), Bstr(namespaceUri), &node));
    VARIANT reference;
    VariantInit(&reference);
    // A reference left VT_EMPTY (no before, or one holding nothing) makes insertBefore append;
    // otherwise before's element is the node the child goes in front of.
    if (before && !before->HoldsNothing()) {
        reference.vt = VT_DISPATCH;
        reference.pdispVal = before->Element();
    }
    CCmComPtr<IXMLDOMNode> inserted;
    ThrowIfFailed(Element()->insertBefore(node.Get(), reference, &inserted));
    CCmComPtr<IXMLDOMElement> element;
    ThrowIfFailed(inserted->QueryInterface(IID_PPV_ARGS(&element)));
    return element;
}

CCmComPtr<IXMLDOMNodeList> CxmlElement::SelectChildren(const CCmString& xpath, LPCWSTR method) const
{
    CCmComPtr<IXMLDOMNodeList> list;
    // The xpath is evaluated relative to this element, so "*[...]" sees only its direct children;
    // a failed selection is traced with the xpath and its code before it is thrown.
    const HRESULT hr = Element()->selectNodes(Bstr(xpath), &list);
    if (FAILED(hr))
        cxml::ThrowTraced(Trace(method), hr, u"Failed to select nodes using %s (hr=0x%08lx)", xpath, hr);
    // A success without a list is treated as a missing pointer.
    if (!list)
        throw CCmCodeException(E_POINTER);
    return list;
}

CCmComPtr<IXMLDOMElement> CxmlElement::GetChildDOMElement(const CCmString& namespaceUri, const CCmString& name,
                                                          LONG index)
{
    if (HoldsNothing())
        throw CCmCodeException(E_UNEXPECTED);
    const TraceContext trace = Trace(u"GetChildDOMElement");
    const CCmString xpath = cxml::ChildSelection(namespaceUri, name);
    CCmComPtr<IXMLDOMNodeList> list = SelectChildren(xpath, u"GetChildDOMElement");
    CCmComPtr<IXMLDOMNode> node;
    HRESULT hr = list->get_item(index, &node);
    if (FAILED(hr))
        cxml::ThrowTraced(trace, hr, u"Failed to get element %ld of selection %s (hr=0x%08lx)", index, xpath, hr);
    // An index past the end gives a null node rather than a failure, and that becomes
    // E_INVALIDARG: with two matching children, index 2 throws.
    if (!node)
        cxml::ThrowTraced(trace, E_INVALIDARG, u"Element %ld not available from selection %s (hr=0x%08lx)", index,
                          xpath, hr);
    CCmComPtr<IXMLDOMElement> element;
    hr = node->QueryInterface(IID_PPV_ARGS(&element));
    if (FAILED(hr))
        cxml::ThrowTraced(trace, hr, u"Element does not implement IXMLDOMElement interface (hr=0x%08lx)", hr);
    return element;
}

LONG CxmlElement::GetChildElementCount(const CCmString& namespaceUri, const CCmString& name)
{
    if (HoldsNothing())
        throw CCmCodeException(E_UNEXPECTED);
    // Counts the same selection GetChildDOMElement indexes into, so its valid indices run from 0
    // to this count minus one.
    CCmComPtr<IXMLDOMNodeList> list = SelectChildren(cxml::ChildSelection(namespaceUri, name), u"GetChildElementCount");
    LONG count = 0;
    const HRESULT hr = list->get_length(&count);
    if (FAILED(hr))
        cxml::ThrowTraced(Trace(u"GetChildElementCount"), hr, u"Failed to get selected node count (hr=0x%08lx)", hr);
    return count;
}

CCmArray<CCmComPtr<IXMLDOMElement>> CxmlElement::GetChildDOMElements(const CCmString& namespaceUri,
                                                                     const CCmString& name)
{
    if (HoldsNothing())
        throw CCmCodeException(E_UNEXPECTED);
    const TraceContext trace = Trace(u"GetChildDOMElements");
    const CCmString xpath = cxml::ChildSelection(namespaceUri, name);
    CCmComPtr<IXMLDOMNodeList> list = SelectChildren(xpath, u"GetChildDOMElements");
    LONG count = 0;
    HRESULT hr = list->get_length(&count);
    if (FAILED(hr))
        cxml::ThrowTraced(trace, hr, u"Failed to get selected node count (hr=0x%08lx)", hr);
    CCmArray<CCmComPtr<IXMLDOMElement>> elements;
    // The array is sized up front and each slot is filled directly by QueryInterface, so index i
    // of the result is item i of the selection.
    elements.SetSize(static_cast<ULONG>(count));
    for (LONG i = 0; i < count; ++i) {
        CCmComPtr<IXMLDOMNode> node;
        hr = list->get_item(i, &node);
        // A missing item inside the counted range is reported as E_INVALIDARG when get_item itself
        // succeeded.
        if (FAILED(hr) || !node)
            cxml::ThrowTraced(trace, FAILED(hr) ? hr : E_INVALIDARG,
                              u"Failed to get element %ld of selection %s (hr=0x%08lx)", i, xpath, hr);
        hr = node->QueryInterface(IID_PPV_ARGS(&elements.ElementAt(i)));
        if (FAILED(hr))
            cxml::ThrowTraced(trace, hr, u"Element does not implement IXMLDOMElement interface (hr=0x%08lx)", hr);
    }
    return elements;
}

CCmComPtr<IXMLDOMElement> CxmlElement::SelectChildDOMElement(const CCmString& namespaceUri, const CCmString& name,
                                                             const CCmString& predicate)
{
    if (HoldsNothing())
        throw CCmCodeException(E_UNEXPECTED);
    const TraceContext trace = Trace(u"SelectChildDOMElement");
    // The predicate is appended as a second bracket and filters the children already matched; it
    // is used as XPath exactly as given, not quoted.
    const CCmString xpath = cxml::ChildSelection(namespaceUri, name) + u"[" + predicate + u"]";
    CCmComPtr<IXMLDOMNodeList> list = SelectChildren(xpath, u"SelectChildDOMElement");
    CCmComPtr<IXMLDOMNode> node;
    HRESULT hr = list->get_item(0, &node);
    if (FAILED(hr))
        cxml::ThrowTraced(trace, hr, u"Failed to get first of selection %s (hr=0x%08lx)", xpath, hr);
    // No match gives a null first item, which here is a normal null result, not an error as in
    // GetChildDOMElement.
    if (!node)
        return nullptr;
    CCmComPtr<IXMLDOMElement> element;
    hr = node->QueryInterface(IID_PPV_ARGS(&element));
    if (FAILED(hr))
        cxml::ThrowTraced(trace, hr, u"Element does not implement IXMLDOMElement interface (hr=0x%08lx)", hr);
    return element;
}

CCmString CxmlElement::GetText() const
{
    if (HoldsNothing())
        throw CCmCodeException(E_POINTER);
    CCmComPtr<IXMLDOMNodeList> texts;
    // text() selects only this element's direct text children: for <a>x<b>y</b>z</a> the result is
    // "xz", the text inside b left out; no text children give "".
    ThrowIfFailed(Element()->selectNodes(Bstr(u"text()"), &texts));
    if (!texts)
        throw CCmCodeException(E_POINTER);
    LONG count = 0;
    ThrowIfFailed(texts->get_length(&count));
    CCmString result;
    for (LONG i = 0; i < count; ++i) {
        CCmComPtr<IXMLDOMNode> text;
        ThrowIfFailed(texts->get_item(i, &text));
        if (!text)
            throw CCmCodeException(E_POINTER);
        CCmBstr part;
        ThrowIfFailed(text->get_text(part.ClearForOutput()));
        result += Text(part);
    }
    return result;
}

// ---- attributes ----

bool CxmlElement::GetAttribute(const CCmString& namespaceUri, const CCmString& name, CCmVariant& value) const
{
    if (HoldsNothing())
        throw CCmCodeException(E_UNEXPECTED);
    CCmComPtr<IXMLDOMNode> attribute;
    // AttributeSelection matches by URI and local name whatever prefix the document uses; an
    // unprefixed attribute has the empty namespace URI.
    ThrowIfFailed(Element()->selectSingleNode(Bstr(cxml::AttributeSelection(namespaceUri, name)), &attribute));
    if (!attribute)
        return false;
    // Any failure to read the value is folded into E_UNEXPECTED, and the DOM's own code is
    // dropped.
    if (FAILED(attribute->get_nodeValue(value.ClearForOutput())))
        throw CCmCodeException(E_UNEXPECTED);
    return true;
}

// Attribute values are always text in this DOM; other variant types are
// refused as the typed getters refuse any value that is not text.
bool CxmlElement::GetStringAttribute(const CCmString& namespaceUri, const CCmString& name, CCmString& value) const
{
    CCmVariant read;
    if (!GetAttribute(namespaceUri, name, read))
        return false;
    if (read.GetType() != VT_BSTR)
        throw CCmCodeException(E_UNEXPECTED);
    value = read.GetString();
    return true;
}

bool CxmlElement::GetBoolAttribute(const CCmString& namespaceUri, const CCmString& name, bool& value) const
{
    CCmString text;
    if (!GetStringAttribute(namespaceUri, name, text))
        return false;
    // The comparisons are exact: "True", " 1" or "yes" throw E_UNEXPECTED, while an absent
    // attribute still returns false with value untouched.
    if (text.Compare(u"1") == 0 || text.Compare(u"true") == 0)
        value = true;
    else if (text.Compare(u"0") == 0 || text.Compare(u"false") == 0)
        value = false;
    else
        throw CCmCodeException(E_UNEXPECTED);
    return true;
}

bool CxmlElement::GetConvertedAttribute(const CCmString& namespaceUri, const CCmString& name, VARTYPE type,
                                        CCmVariant& value) const
{
    if (!GetAttribute(namespaceUri, name, value))
        return false;
    // The converted variant replaces the read one in value; text "42" asked for as VT_I4 becomes
    // the number 42.
    value.ChangeType(type, 0);
    return true;
}

bool CxmlElement::GetLongAttribute(const CCmString& namespaceUri, const CCmString& name, LONG& value) const
{
    CCmVariant read;
    if (!GetConvertedAttribute(namespaceUri, name, VT_I4, read))
        return false;
    value = read.GetLong();
    return true;
}

bool CxmlElement::GetULongAttribute(const CCmString& namespaceUri, const CCmString& name, ULONG& value) const
{
    CCmVariant read;
    if (!GetConvertedAttribute(namespaceUri, name, VT_UI4, read))
        return false;
    value = read.GetULong();
    return true;
}

bool CxmlElement::GetDoubleAttribute(const CCmString& namespaceUri, const CCmString& name, double& value) const
{
    CCmVariant read;
    if (!GetAttribute(namespaceUri, name, read))
        return false;
    // Text goes through the framework's own number reading instead of the variant conversion; only
    // a value of another type falls back to ChangeType to VT_R8.
    if (read.GetType() == VT_BSTR) {
        value = read.GetString().ToDouble();
        return true;
    }
    read.ChangeType(VT_R8, 0);
    value = read.GetDouble();
    return true;
}

bool CxmlElement::GetGuidAttribute(const CCmString& namespaceUri, const CCmString& name, CCmGuid& value) const
{
    CCmString text;
    if (!GetStringAttribute(namespaceUri, name, text))
        return false;
    CCmGuid parsed;
    // Parsed into a local first, so value stays unchanged when Parse throws.
    parsed.Parse(text);
    value = parsed;
    return true;
}

void CxmlElement::SetAttribute(const CCmString& namespaceUri, const CCmString& name, const CCmVariant& value)
{
    if (HoldsNothing())
        throw CCmCodeException(E_UNEXPECTED);
    const CCmString prefix = GetPrefix(namespaceUri);
    // Example: a URI declared as "fdt" with name "tag" writes fdt:tag, while the empty URI or the
    // element's own URI writes tag bare.
    const CCmString qualified = prefix.IsEmpty() ? name : prefix + u":" + name;
    ThrowIfFailed(Element()->setAttribute(Bstr(qualified), *value.GetVariant()));
}

void CxmlElement::SetStringAttribute(const CCmString& namespaceUri, const CCmString& name, const CCmString& value)
{
    // Checked before anything reaches the DOM, so a refused value leaves the element as it was.
    if (!IsDocumentText(value))
        cxml::ThrowTraced(Trace(u"SetStringAttribute"), E_INVALIDARG,
                    u"Attribute %s holds a character that XML cannot carry", name);
    SetAttribute(namespaceUri, name, CCmVariant(value));
}

bool CxmlElement::IsDocumentText(const CCmString& text)
{
    const ULONG length = text.GetLength();
    const WCHAR* units = text.c_str();
    for (ULONG i = 0; i < length; ++i) {
        const WCHAR c = units[i];
        if (c < 0x20) {
            if (c != 0x09 && c != 0x0A && c != 0x0D)
                return false;
        } else if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate counts only with the low one after it.
            if (i + 1 >= length || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return false;
            // For the units D83D DE00 the high unit is followed by a low one, so i steps past the
            // pair; D83D as the last unit, or followed by "A", returns false.
            ++i;
        } else if ((c >= 0xDC00 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) {
            // A low surrogate gets here only without a high unit before it, since paired low units
            // are stepped over together with their high unit.
            return false;
        }
    }
    return true;
}

void CxmlElement::SetBoolAttribute(const CCmString& namespaceUri, const CCmString& name, bool value)
{
    // Written through the text path so GetBoolAttribute reads it back as "1" or "0".
    SetStringAttribute(namespaceUri, name, value ? u"1" : u"0");
}

namespace {

// Fills a fresh variant through the given setter; T is deduced from both the setter and the value,
// so they must agree exactly, as LONG does with SetLong.
template <class T>
CCmVariant NumberVariant(void (CCmVariant::*set)(T), T value)
{
    CCmVariant number;
    (number.*set)(value);
    return number;
}

} // namespace

void CxmlElement::SetLongAttribute(const CCmString& namespaceUri, const CCmString& name, LONG value)
{
    // The number goes to SetAttribute as a typed variant; the IsDocumentText check applies only on
    // the string path.
    SetAttribute(namespaceUri, name, NumberVariant(&CCmVariant::SetLong, value));
}

void CxmlElement::SetULongAttribute(const CCmString& namespaceUri, const CCmString& name, ULONG value)
{
    SetAttribute(namespaceUri, name, NumberVariant(&CCmVariant::SetULong, value));
}

void CxmlElement::SetDoubleAttribute(const CCmString& namespaceUri, const CCmString& name, double value)
{
    SetAttribute(namespaceUri, name, NumberVariant(&CCmVariant::SetDouble, value));
}

void CxmlElement::SetGuidAttribute(const CCmString& namespaceUri, const CCmString& name, const CCmGuid& value)
{
    // The GUID's text goes through the string path like any other text.
    SetStringAttribute(namespaceUri, name, value.ToString());
}

// ---- hexadecimal text ----

CCmString CxmlElement::BytesToHexString(const CCmByteBuffer& bytes)
{
    return bytes.ToHexText(true);
}

CCmByteBuffer CxmlElement::HexStringToBytes(const CCmString& text)
{
    // Exactly two digits per byte: no sign, blank or "0x" inside a pair, as
    // a string-to-number conversion per pair would let through.
    CCmByteBuffer bytes;
    try {
        bytes.SetHexText(text);
    } catch (const CCmException& e) {
        // Only the buffer's bad-hex code becomes E_INVALIDARG; any other framework exception keeps
        // its code but is rethrown as a plain CCmCodeException.
        throw CCmCodeException(e.GetCode() == CM_E_INVALID_HEX_TEXT ? E_INVALIDARG : e.GetCode());
    }
    return bytes;
}
