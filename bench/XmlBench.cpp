// The DTM's XML layer on the path of one DPV1 read: a device DTM's read
// request parsed and validated with the schema set (as the channel does it)
// and the read response built and serialised (as the response event does).
// Then the cost of a document by its number of sibling elements: n <Abort/>
// children of one DPV1 root parsed alone and parsed and validated, reported
// per element ("per_element"), which stays flat when the cost is linear.
#include "Platform/Base/SystemRoot.h"
#include "Quamber/Xml/Nxml.h"
#include "Quamber/Xml/testing/XmlTestFiles.h"
#include "bench/PerElement.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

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

// A DPV1 document whose root holds n <Abort/> elements (its content model:
// any of ten elements, any number, in any order).
CCmString SiblingDocument(int64_t n)
{
    std::u16string text = u"<FDT xmlns=\"x-schema:FDTProfibusDPV1CommunicationSchema.xml\">";
    for (int64_t i = 0; i < n; ++i)
        text += u"<Abort/>";
    text += u"</FDT>";
    return CCmString(text.c_str(), static_cast<ULONG>(text.size()));
}

void BM_ParseSiblings(benchmark::State& state)
{
    const CCmString text = SiblingDocument(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(Dpv1::CXMLDocument::ParseDocument(text, nullptr));
    bench::ReportPerElement(state);
}

void BM_ValidateSiblings(benchmark::State& state)
{
    CxmlSchemaSet* schemas = Schemas();
    const CCmString text = SiblingDocument(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(Dpv1::CXMLDocument::ParseDocument(text, schemas));
    bench::ReportPerElement(state);
}
// 1k, 4k, 32k and 256k siblings (256k <Abort/> are 2 MB of text).
BENCHMARK(BM_ParseSiblings)->Arg(1 << 10)->Arg(1 << 12)->Arg(1 << 15)->Arg(1 << 18)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_ValidateSiblings)->Arg(1 << 10)->Arg(1 << 12)->Arg(1 << 15)->Arg(1 << 18)
    ->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

} // namespace
