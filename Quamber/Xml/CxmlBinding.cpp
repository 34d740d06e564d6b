#include "Quamber/Xml/CxmlBinding.h"

namespace cxml::binding {

CCmComPtr<IXMLDOMElement> DocumentElement(const CxmlDocument& document)
{
    const CCmComPtr<IXMLDOMNode> node = document.GetDOMNode();
    if (!node)
        throw CCmCodeException(E_UNEXPECTED);
    const CCmComPtr<IXMLDOMDocument> dom(node.Get());
    if (!dom)
        throw CCmCodeException(E_UNEXPECTED);
    CCmComPtr<IXMLDOMElement> root;
    const HRESULT hr = dom->get_documentElement(&root);
    if (FAILED(hr))
        throw CCmCodeException(hr);
    return root;
}

namespace {

// Get from a TryGet: absent is E_UNEXPECTED.
template <class T, class F>
T Required(F&& tryGet)
{
    T value{};
    if (!tryGet(value))
        throw CCmCodeException(E_UNEXPECTED);
    return value;
}

} // namespace

bool TryGetText(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, CCmString& value)
{
    return element.GetStringAttribute(namespaceUri, name, value);
}
CCmString GetText(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name)
{
    return Required<CCmString>([&](CCmString& v) { return TryGetText(element, namespaceUri, name, v); });
}
void SetText(CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, const CCmString& value)
{
    element.SetStringAttribute(namespaceUri, name, value);
}

bool TryGetBool(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, bool& value)
{
    bool read = false;
    if (!element.GetBoolAttribute(namespaceUri, name, read))
        return false;
    value = read;
    return true;
}
bool GetBool(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name)
{
    return Required<bool>([&](bool& v) { return TryGetBool(element, namespaceUri, name, v); });
}
void SetBool(CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, bool value)
{
    element.SetBoolAttribute(namespaceUri, name, value);
}

bool TryGetLong(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, LONG& value)
{
    LONG read = 0;
    if (!element.GetLongAttribute(namespaceUri, name, read))
        return false;
    value = read;
    return true;
}
LONG GetLong(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name)
{
    return Required<LONG>([&](LONG& v) { return TryGetLong(element, namespaceUri, name, v); });
}
void SetLong(CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, LONG value)
{
    element.SetLongAttribute(namespaceUri, name, value);
}

bool TryGetULong(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, ULONG& value)
{
    ULONG read = 0;
    if (!element.GetULongAttribute(namespaceUri, name, read))
        return false;
    value = read;
    return true;
}
ULONG GetULong(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name)
{
    return Required<ULONG>([&](ULONG& v) { return TryGetULong(element, namespaceUri, name, v); });
}
void SetULong(CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, ULONG value)
{
    element.SetULongAttribute(namespaceUri, name, value);
}

bool TryGetDouble(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, double& value)
{
    double read = 0;
    if (!element.GetDoubleAttribute(namespaceUri, name, read))
        return false;
    value = read;
    return true;
}
double GetDouble(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name)
{
    return Required<double>([&](double& v) { return TryGetDouble(element, namespaceUri, name, v); });
}
void SetDouble(CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, double value)
{
    element.SetDoubleAttribute(namespaceUri, name, value);
}

bool TryGetGuid(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, CCmGuid& value)
{
    CCmGuid read;
    if (!element.GetGuidAttribute(namespaceUri, name, read))
        return false;
    value = read;
    return true;
}
CCmGuid GetGuid(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name)
{
    return Required<CCmGuid>([&](CCmGuid& v) { return TryGetGuid(element, namespaceUri, name, v); });
}
void SetGuid(CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, const CCmGuid& value)
{
    element.SetGuidAttribute(namespaceUri, name, value);
}

bool TryGetBytes(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, CCmByteBuffer& value)
{
    CCmString text;
    if (!element.GetStringAttribute(namespaceUri, name, text))
        return false;
    value = CxmlElement::HexStringToBytes(text);
    return true;
}
CCmByteBuffer GetBytes(const CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name)
{
    return Required<CCmByteBuffer>([&](CCmByteBuffer& v) { return TryGetBytes(element, namespaceUri, name, v); });
}
void SetBytes(CxmlElement& element, LPCWSTR namespaceUri, LPCWSTR name, const CCmByteBuffer& value)
{
    element.SetStringAttribute(namespaceUri, name, CxmlElement::BytesToHexString(value));
}

CCmString EnumText(const LPCWSTR* texts, ULONG count, LONG value)
{
    if (value < 0 || static_cast<ULONG>(value) >= count)
        throw CCmCodeException(E_UNEXPECTED);
    return texts[value];
}

LONG EnumValue(const LPCWSTR* texts, ULONG count, const CCmString& text)
{
    for (ULONG i = 0; i < count; ++i) {
        if (text.Compare(texts[i]) == 0)
            return static_cast<LONG>(i);
    }
    throw CCmCodeException(E_UNEXPECTED);
}

} // namespace cxml::binding
