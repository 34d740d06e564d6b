// Arbitrary bytes as a document the DTM parses, with its schema set: the
// first byte picks the typed document, the rest is the text. A load either
// throws the parse exception (with a code of the XML family) or gives a
// valid document, which serialises and parses again with the same schemas.
#include "Platform/Base/WideString.h"
#include "Platform/Testing/FuzzTarget.h"
#include "Quamber/Xml/CxmlParseException.h"
#include "Quamber/Xml/Nxml.h"
#include "Quamber/Xml/testing/XmlTestFiles.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

// The schema folder goes below the process's own system root.
struct Fixture {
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

// A seed: the byte that picks the loader, then the document's text.
plat::fuzz::Seed DocumentSeed(const char* name, Loader loader, std::string_view text)
{
    const auto at = std::find(std::begin(kLoaders), std::end(kLoaders), loader);
    std::vector<uint8_t> bytes{static_cast<uint8_t>(at - std::begin(kLoaders))};
    bytes.insert(bytes.end(), text.begin(), text.end());
    return {name, bytes};
}

} // namespace

// One document of each kind the frame and the device DTMs send, as the
// round-trip tests write them.
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    return {
        DocumentSeed("communication-requests", &Load<NxmlFDTProfibusDPV1Communication::CXMLDocument>,
                     R"(<FDT xmlns="x-schema:FDTProfibusDPV1CommunicationSchema.xml" )"
                     R"(xmlns:fdt="x-schema:FDTDataTypesSchema.xml"><ConnectRequest busAddress="5">)"
                     R"(<srcNetworkAddress><NetworkAddress api="0" scl="1" networkMACAddress="01"/>)"
                     R"(</srcNetworkAddress></ConnectRequest><ReadRequest )"
                     R"(communicationReference="5F2D4C3B-1A09-4E8D-9C7B-6A5F4E3D2C1B" slot="1" index="2"/>)"
                     R"(<WriteRequest slot="0" index="3"><fdt:CommunicationData byteArray="0A1F"/>)"
                     R"(</WriteRequest></FDT>)"),
        DocumentSeed("parameters", &Load<NxmlDTMParameter::CXMLDocument>,
                     R"(<FDT xmlns="x-schema:DTMParameterSchema.xml" xmlns:fdt="x-schema:FDTDataTypesSchema.xml" )"
                     R"(fdt:dataSetState="validModified"><DtmDevice fdt:tag="Channel"><BusInformation>)"
                     R"(<MasterSlaveBus busAddress="2" busMasterConfigurationPart="0102"/></BusInformation>)"
                     R"(<ExportedVariables><fdt:DtmVariables fdt:name="root"><fdt:DtmVariable fdt:name="baudrate">)"
                     R"(<fdt:Value><fdt:Variant fdt:dataType="int"><fdt:NumberData fdt:number="6"/></fdt:Variant>)"
                     R"(</fdt:Value></fdt:DtmVariable></fdt:DtmVariables></ExportedVariables><InternalTopology/>)"
                     R"(</DtmDevice></FDT>)"),
        DocumentSeed("function-call", &Load<NxmlDTMFunctionCall::CXMLDocument>,
                     R"(<FDT xmlns="x-schema:DTMFunctionCallSchema.xml" xmlns:func="x-schema:DTMFunctionsSchema.xml">)"
                     R"(<FDTFunctionCall func:functionId="8"/></FDT>)"),
        DocumentSeed("system-tags", &Load<NxmlDTMSystemTagList::CXMLDocument>,
                     R"(<FDT xmlns="x-schema:DTMSystemTagListSchema.xml"><DtmChildList><DtmSystemTagList>)"
                     R"(<DtmSystemTag systemTag="A"/></DtmSystemTagList></DtmChildList></FDT>)"),
        DocumentSeed("user-information", &Load<NxmlFDTUserInformation::CXMLDocument>,
                     R"(<FDT xmlns="x-schema:FDTUserInformationSchema.xml"><FDTUserInformation projectName="P" )"
                     R"(userName="U" userLevel="maintenance" oemService="true"/></FDT>)"),
        DocumentSeed("user-message", &Load<NxmlFDTUserMessage::CXMLDocument>,
                     "<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:FDTUserMessageSchema.xml\" "
                     "xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">\n  <FDTUserMessage title=\"T\" "
                     "messageType=\"messageQuestion\" resultStatus=\"ok\" resultMessage=\"buttonYes\">"
                     "<TextLine fdt:string=\"Line\"/></FDTUserMessage>\n</FDT>\n"),
    };
}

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
