// What the XML classes share inside: their trace tags, BSTR arguments, and
// the XPath texts of child and attribute selections.
#pragma once

#include "Platform/Msxml/MsXml.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmException.h"
#include "Quamber/Framework/CmString.h"
#include "Quamber/Framework/CmTrace.h"

namespace cxml {

// ERROR traces of the XML classes ("XM" "COR"); the one INFO trace passes
// its category.
inline TraceContext Trace(LPCWSTR method, ULONG category = CM_TRACE_ERROR)
{
    return TraceContext{category, u"XM", u"COR", method};
}

// A BSTR argument holding text (null for the empty text).
inline CCmBstr Bstr(const CCmString& text)
{
    return CCmBstr(text);
}

// Writes the ERROR trace and throws hr.
template <class... A>
[[noreturn]] void ThrowTraced(const TraceContext& trace, HRESULT hr, LPCWSTR format, const A&... args)
{
    TracePrintf(trace, format, args...);
    throw CCmCodeException(hr);
}

inline void ThrowIfFailed(HRESULT hr)
{
    if (FAILED(hr))
        throw CCmCodeException(hr);
}

// The XPath string literal for text.
CCmString Literal(const CCmString& text);
// "*[local-name()='name' and namespace-uri()='uri']", names quoted safely;
// an empty URI selects elements without namespace.
CCmString ChildSelection(const CCmString& namespaceUri, const CCmString& name);
// "@*[namespace-uri()='uri' and local-name()='name']".
CCmString AttributeSelection(const CCmString& namespaceUri, const CCmString& name);

} // namespace cxml
