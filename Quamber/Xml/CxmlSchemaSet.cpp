/*
 * Holds the one schema collection handed to document loads for validation. Create or Attach
 * supplies it, AddSchema fills it, and GetSchemaCollection or Detach hand it out.
 */
#include "Quamber/Xml/CxmlSchemaSet.h"

#include "Quamber/Framework/CmVariant.h"
#include "Quamber/Xml/CxmlSupport.h"

void CxmlSchemaSet::Attach(IXMLDOMSchemaCollection* collection)
{
    m_collection = collection;
}

CCmComPtr<IXMLDOMSchemaCollection> CxmlSchemaSet::Detach()
{
    CCmComPtr<IXMLDOMSchemaCollection> held = m_collection;
    m_collection = nullptr;
    return held;
}

void CxmlSchemaSet::Create()
{
    Detach();
    CCmComPtr<IXMLDOMSchemaCollection> collection;
    cxml::ThrowIfFailed(plat::msxml::CreateSchemaCache(&collection));
    m_collection = collection;
}

void CxmlSchemaSet::AddSchema(const CCmString& fileName, const CCmString& path)
{
    if (!m_collection)
        throw CCmCodeException(E_POINTER);
    const CCmVariant location(path);
    // The add's own failure code is dropped in favour of E_UNEXPECTED.
    if (FAILED(m_collection->add(cxml::Bstr(u"x-schema:" + fileName), *location.GetVariant())))
        throw CCmCodeException(E_UNEXPECTED);
}

CCmComPtr<IXMLDOMSchemaCollection> CxmlSchemaSet::GetSchemaCollection() const
{
    return m_collection;
}
