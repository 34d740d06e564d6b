// CxmlSchemaSet: the schema cache the DTM validates loaded documents with,
// one schema file per namespace "x-schema:" + file name.
#pragma once

#include "Platform/Msxml/MsXml.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"

class CxmlSchemaSet : public CCmObject {
public:
    CxmlSchemaSet() = default;

    // Replaces the held collection (without detaching it first).
    virtual void Attach(IXMLDOMSchemaCollection* collection);
    // Hands out the held collection (null when none) and holds nothing.
    virtual CCmComPtr<IXMLDOMSchemaCollection> Detach();
    // Drops the held collection and creates a new, empty one.
    virtual void Create();

    // Adds the schema file at path (a Windows path) for the namespace
    // "x-schema:" + fileName. No collection: E_POINTER; any failure of the
    // add: E_UNEXPECTED.
    void AddSchema(const CCmString& fileName, const CCmString& path);
    // The held collection (may be null).
    CCmComPtr<IXMLDOMSchemaCollection> GetSchemaCollection() const;

private:
    CCmComPtr<IXMLDOMSchemaCollection> m_collection;
};
