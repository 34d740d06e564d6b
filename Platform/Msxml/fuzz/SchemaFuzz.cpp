// Arbitrary bytes as an XDR schema file: the cache either refuses it with a
// code of the XML family and leaves itself unchanged, or holds a schema
// that documents can then be validated against without harm.
#include "Platform/Base/SystemRoot.h"
#include "Platform/Com/ComObject.h"
#include "Platform/Msxml/MsXml.h"
#include "Platform/Testing/FuzzTarget.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace {

// The schema folder "C:\s" below the process's own system root.
struct Folder {
    std::filesystem::path path = plat::SystemRoot() / "s";
    Folder()
    {
        std::filesystem::create_directories(path);
        // A second schema the fuzzed one may refer to as "x-schema:Types.xml".
        std::ofstream(path / "Types.xml")
            << "<Schema xmlns='urn:schemas-microsoft-com:xml-data' xmlns:dt='urn:schemas-microsoft-com:datatypes'>"
               "<AttributeType name='tag' dt:type='string'/><ElementType name='Data' content='empty'/></Schema>";
    }
};

const char16_t* kInstances[] = {
    u"<FDT xmlns='x-schema:Fuzz.xml' xmlns:t='x-schema:Types.xml' a='1'><A/><t:Data/>text<B b='x'/></FDT>",
    u"<A xmlns='x-schema:Fuzz.xml'><A><A/></A></A>",
};

bool IsXmlFamily(HRESULT code)
{
    return (static_cast<uint32_t>(code) & 0xFFFFF000u) == 0xC00CE000u;
}

} // namespace

// A schema with every construct the loader knows, referring to the second one.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    return {
        {"own-and-types",
         BytesOf(R"(<Schema xmlns="urn:schemas-microsoft-com:xml-data" xmlns:dt="urn:schemas-microsoft-com:datatypes" )"
                 R"(xmlns:t="x-schema:Types.xml">
  <AttributeType name="a" dt:type="int" default="3"/>
  <AttributeType name="b" dt:type="enumeration" dt:values="x y"/>
  <ElementType name="A" content="eltOnly" order="many"><element type="A"/></ElementType>
  <ElementType name="B" content="empty" model="closed"><attribute type="b" required="yes"/></ElementType>
  <ElementType name="FDT" content="mixed">
    <attribute type="a"/>
    <attribute type="t:tag"/>
    <group order="one" minOccurs="0" maxOccurs="*"><element type="A"/><element type="B"/><element type="t:Data"/></group>
  </ElementType>
</Schema>
)")},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Folder folder;
    std::ofstream(folder.path / "Fuzz.xml", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    plat::com::ComPtr<IXMLDOMSchemaCollection> cache;
    plat::msxml::CreateSchemaCache(cache.ReleaseAndGetAddressOf());
    VARIANT location;
    VariantInit(&location);
    location.vt = VT_BSTR;
    location.bstrVal = SysAllocString(u"C:\\s\\Fuzz.xml");
    BSTR uri = SysAllocString(u"x-schema:Fuzz.xml");
    const HRESULT hr = cache->add(uri, location);
    VariantClear(&location);
    SysFreeString(uri);
    LONG length = -1;
    cache->get_length(&length);
    if (FAILED(hr)) {
        if (!IsXmlFamily(hr) || length != 0)
            std::abort();   // a refused schema leaves the cache as it was
        return 0;
    }
    for (const char16_t* instance : kInstances) {
        plat::com::ComPtr<IXMLDOMDocument2> document;
        plat::msxml::CreateDocument(document.ReleaseAndGetAddressOf());
        VARIANT schemas;
        VariantInit(&schemas);
        schemas.vt = VT_UNKNOWN;
        schemas.punkVal = cache.Get();
        document->putref_schemas(schemas);
        BSTR text = SysAllocString(instance);
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT loaded = document->loadXML(text, &ok);
        SysFreeString(text);
        if (loaded != S_OK && loaded != S_FALSE)
            std::abort();
    }
    return 0;
}
