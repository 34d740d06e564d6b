// The DTM's XML layer on the path of one DPV1 read: a device DTM's read
// request parsed and validated with the schema set (as the channel does it)
// and the read response built and serialised (as the response event does).
#include "Platform/Base/SystemRoot.h"
#include "Quamber/Xml/Nxml.h"
#include "Quamber/Xml/testing/XmlTestFiles.h"

#include <benchmark/benchmark.h>

namespace {

namespace Dpv1 = NxmlFDTProfibusDPV1Communication;

// The schema set of the DTM, from the project's schema folder below a
// temporary system root, for the whole program.
CxmlSchemaSet* Schemas()
{
    static plat::TemporarySystemRoot root("xmlbench");
    static CCmRef<CxmlSchemaSet> schemas = xmltesting::BuildSchemaSet(xmltesting::InstallSchemaFolder());
    return schemas;
}

const CCmString kReadRequest =
    u"<?xml version=\"1.0\"?>\n"
    u"<FDT xmlns=\"x-schema:FDTProfibusDPV1CommunicationSchema.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
    u"<ReadRequest communicationReference=\"5F2D4C3B-1A09-4E8D-9C7B-6A5F4E3D2C1B\" slot=\"1\" index=\"17\"/></FDT>";

void BM_ParseReadRequest(benchmark::State& state)
{
    CxmlSchemaSet* schemas = Schemas();
    for (auto _ : state) {
        CCmRef<Dpv1::CFDT> root = Dpv1::CXMLDocument::ParseDocument(kReadRequest, schemas)->GetRoot();
        if (root->GetReadRequestCount() > 0) {
            CCmRef<Dpv1::CReadRequest> request = root->GetReadRequest(0);
            benchmark::DoNotOptimize(request->GetCommunicationReference());
            benchmark::DoNotOptimize(request->GetSlot() + request->GetIndex());
        }
    }
}
BENCHMARK(BM_ParseReadRequest);

void BM_BuildReadResponse(benchmark::State& state)
{
    CCmByteBuffer data(static_cast<ULONG>(state.range(0)));
    const CCmGuid reference(CCmString(u"5F2D4C3B-1A09-4E8D-9C7B-6A5F4E3D2C1B"));
    for (auto _ : state) {
        CCmRef<Dpv1::CXMLDocument> document = Dpv1::CXMLDocument::NewDocument();
        CCmRef<Dpv1::CFDT> root = document->CreateRoot();
        root->DeclareNamespace(u"fdt", NxmlFDTDataTypes::GetNamespaceURI());
        CCmRef<Dpv1::CReadResponse> response = root->CreateReadResponse();
        response->SetCommunicationReference(reference);
        response->SetSlot(1);
        response->SetIndex(17);
        response->SetErrorCode(CCmByteBuffer());
        response->CreateCommunicationData()->SetByteArray(data);
        benchmark::DoNotOptimize(document->GetXml());
    }
}
// A short and the longest DPV1 data unit.
BENCHMARK(BM_BuildReadResponse)->Arg(4)->Arg(240);

} // namespace
