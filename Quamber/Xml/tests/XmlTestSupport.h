// Shorthands for the XML layer's tests.
#pragma once

#include "Platform/Base/WideString.h"
#include "Quamber/Framework/tests/FrameworkTestSupport.h"
#include "Quamber/Xml/CxmlDocument.h"
#include "Quamber/Xml/CxmlElement.h"
#include "Quamber/Xml/CxmlParseException.h"

#include <gtest/gtest.h>

#include <string>

namespace xmltest {

using cmtest::CodeOf;
using cmtest::Str;

inline std::string Narrow(const CCmString& text)
{
    return plat::Utf16ToUtf8(Str(text));
}

// A document parsed from text without a schema set.
inline CCmRef<CxmlDocument> Parse(const CCmString& text)
{
    CCmRef<CxmlDocument> document = new CxmlDocument();
    document->CreateFromString(text, nullptr);
    return document;
}

// The root of a document parsed from text, as a binding class.
template <class T>
CCmRef<T> RootAs(const CCmString& text)
{
    const CCmComPtr<IXMLDOMElement> root(Parse(text)->GetRootElement()->GetDOMNode().Get());
    return new T(root.Get());
}

// The parse exception of a load of text, after checking that it throws one.
template <class Load>
CxmlParseException ParseFailure(Load&& load)
{
    try {
        load();
    } catch (const CxmlParseException& e) {
        return e;
    }
    ADD_FAILURE() << "no CxmlParseException";
    return CxmlParseException(S_OK, CCmString(), CCmString(), 0, 0);
}

} // namespace xmltest
