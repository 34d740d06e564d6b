// Arbitrary bytes as a document the DTM parses, with its schema set: the
// first byte picks the typed document, the rest is the text. A load either
// throws the parse exception (with a code of the XML family) or gives a
// valid document, which serialises and parses again with the same schemas.
#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"
#include "Quamber/Xml/CxmlParseException.h"
#include "Quamber/Xml/Nxml.h"
#include "Quamber/Xml/testing/XmlTestFiles.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

struct Fixture {
    plat::TemporarySystemRoot root{"xmlfuzz"};
    CCmRef<CxmlSchemaSet> schemas = xmltesting::BuildSchemaSet(xmltesting::InstallSchemaFolder());
};

Fixture& Schemas()
{
    static Fixture fixture;
    return fixture;
}

template <class Document>
CCmRef<CxmlDocument> Load(const CCmString& text, CxmlSchemaSet* schemas)
{
    CCmRef<Document> document = Document::ParseDocument(text, schemas);
    document->GetRoot();
    return CCmRef<CxmlDocument>(document.Get());
}

using Loader = CCmRef<CxmlDocument> (*)(const CCmString&, CxmlSchemaSet*);
constexpr Loader kLoaders[] = {
    &Load<NxmlFDTProfibusDPV1Communication::CXMLDocument>, &Load<NxmlDTMParameter::CXMLDocument>,
    &Load<NxmlDTMFunctionCall::CXMLDocument>,              &Load<NxmlDTMInit::CXMLDocument>,
    &Load<NxmlDTMSystemTagList::CXMLDocument>,             &Load<NxmlFDTBasicChannelParameter::CXMLDocument>,
    &Load<NxmlFDTUserInformation::CXMLDocument>,           &Load<NxmlFDTUserMessage::CXMLDocument>,
};

bool IsXmlFamily(HRESULT code)
{
    return (static_cast<uint32_t>(code) & 0xFFFFF000u) == 0xC00CE000u;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    Fixture& fixture = Schemas();
    const Loader load = kLoaders[data[0] % std::size(kLoaders)];
    const std::u16string wide = plat::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    const CCmString text(wide.c_str(), static_cast<ULONG>(wide.size()));
    CCmRef<CxmlDocument> document;
    try {
        document = load(text, fixture.schemas);
    } catch (const CxmlParseException& e) {
        if (!IsXmlFamily(e.GetCode()) || e.GetReason().IsEmpty())
            std::abort();   // every refusal is a parse error that says why
        return 0;
    }
    try {
        load(document->GetXml(), fixture.schemas);
    } catch (const CCmException&) {
        std::abort();   // what was valid stays valid through serialisation
    }
    return 0;
}
