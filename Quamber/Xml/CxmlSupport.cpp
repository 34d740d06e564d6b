/*
 * Turns caller names and URIs into XPath string literals with plat::msxml::XPathLiteral and places
 * them in the predicates that select a child element or an attribute by local name and namespace
 * URI.
 */
#include "Quamber/Xml/CxmlSupport.h"

namespace cxml {

CCmString Literal(const CCmString& text)
{
    const std::u16string quoted = plat::msxml::XPathLiteral(std::u16string_view(text.c_str(), text.GetLength()));
    return CCmString(quoted.c_str(), static_cast<ULONG>(quoted.size()));
}

CCmString ChildSelection(const CCmString& namespaceUri, const CCmString& name)
{
    return u"*[local-name()=" + Literal(name) + u" and namespace-uri()=" + Literal(namespaceUri) + u"]";
}

CCmString AttributeSelection(const CCmString& namespaceUri, const CCmString& name)
{
    return u"@*[namespace-uri()=" + Literal(namespaceUri) + u" and local-name()=" + Literal(name) + u"]";
}

} // namespace cxml
