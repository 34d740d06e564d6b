// A frame's IDtmParameter::SetParameters with a parameter document of n
// exported variables, through the whole DTM: the module loaded as a frame
// loads it, one DTM object created, initialised and configured once. Each
// call parses and validates the document, locks the data set at the frame,
// reads the variable list into the data set's name map and ends its
// modification context. The figure is reported per variable
// ("per_element"), which stays flat when the cost is linear.
//  - BM_SetParameters_Known/n: n variables cycling through the ten numbers of
//    the bus parameters (each a full DtmVariable/Value/Variant/NumberData);
//    the later of one name wins, and the call succeeds.
//  - BM_SetParameters_Unknown/n: the fourteen variables the DTM writes come
//    back unchanged, then n - 14 variables of distinct other names without a
//    value; the call reads all of them and refuses the document for the first
//    unknown name (0xC2000605), as a frame sending a foreign list sees it.
#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"
#include "Tools/FrameHost/FrameSession.h"
#include "bench/PerElement.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

struct Dtm {
    plat::TemporarySystemRoot root{"parambench"};
    framehost::FrameSession session{[](const std::string&) {}};
    plat::com::ComPtr<IDtmParameter> parameters;
    std::string problem;

    Dtm()
    {
        try {
            session.LoadModule(QUAMBER_MODULE);
            session.CreateDtm();
            parameters = plat::com::ComPtr<IUnknown>(session.Dtm()).As<IDtmParameter>();
            if (!parameters)
                problem = "the DTM object has no IDtmParameter";
        } catch (const framehost::StepFailure& failure) {
            problem = failure.text;
            session.Abandon();
        }
    }
    // The object never went online: released without the session's checks
    // of a communication that was never there.
    ~Dtm()
    {
        parameters.Reset();
        session.Abandon();
    }
};

std::unique_ptr<Dtm> g_dtm;

Dtm& TheDtm()
{
    if (!g_dtm)
        g_dtm = std::make_unique<Dtm>();
    return *g_dtm;
}

constexpr const char* kNumbers[] = {"address",  "highaddr",  "maxretries", "gapupdate", "slottime",
                                    "quiettime", "trtime",   "setuptime",  "mindelay",  "maxdelay"};

std::string NumberVariable(const std::string& name, const std::string& number)
{
    return "<fdt:DtmVariable name=\"" + name + "\"><fdt:Value><fdt:Variant dataType=\"int\"><fdt:NumberData number=\"" +
           number + "\"/></fdt:Variant></fdt:Value></fdt:DtmVariable>";
}

// The document the DTM writes, with body as the root group's content.
std::u16string Document(const std::string& body)
{
    return plat::Utf8ToUtf16(
        "<FDT xmlns=\"x-schema:DTMParameterSchema.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
        "<DtmDevice fdt:tag=\"Bench\"><ExportedVariables><fdt:DtmVariables name=\"root\">" +
        body + "</fdt:DtmVariables></ExportedVariables></DtmDevice></FDT>");
}

std::u16string KnownDocument(int64_t n)
{
    std::string body;
    for (int64_t i = 0; i < n; ++i)
        body += NumberVariable(kNumbers[i % 10], std::to_string(100 + i % 7));
    return Document(body);
}

// The fourteen the DTM wrote, then n - 14 of other names.
std::u16string UnknownDocument(Dtm& dtm, int64_t n)
{
    BSTR written = nullptr;
    if (FAILED(dtm.parameters->GetParameters(framehost::Bstr(u"FDT"), &written)))
        return std::u16string();
    std::u16string text(written, SysStringLen(written));
    SysFreeString(written);
    std::u16string others;
    for (int64_t i = 14; i < n; ++i)
        others += u"<fdt:DtmVariable name=\"v" + plat::Utf8ToUtf16(std::to_string(i)) + u"\"/>";
    const size_t end = text.rfind(u"</fdt:DtmVariables>");
    if (end == std::u16string::npos)
        return std::u16string();
    text.insert(end, others);
    return text;
}

void Run(benchmark::State& state, const std::u16string& document, bool accepted)
{
    Dtm& dtm = TheDtm();
    if (document.empty()) {
        state.SkipWithError("no document");
        return;
    }
    const framehost::Bstr path(u"FDT");
    const framehost::Bstr text(document);
    for (auto _ : state) {
        VARIANT_BOOL result = VARIANT_FALSE;
        const HRESULT hr = dtm.parameters->SetParameters(path, text, &result);
        if (FAILED(hr) || (result == VARIANT_TRUE) != accepted) {
            state.SkipWithError(accepted ? "the document was refused" : "the document was accepted");
            break;
        }
    }
    bench::ReportPerElement(state);
}

void BM_SetParameters_Known(benchmark::State& state)
{
    if (!TheDtm().problem.empty()) {
        state.SkipWithError(TheDtm().problem.c_str());
        return;
    }
    Run(state, KnownDocument(state.range(0)), true);
}

void BM_SetParameters_Unknown(benchmark::State& state)
{
    if (!TheDtm().problem.empty()) {
        state.SkipWithError(TheDtm().problem.c_str());
        return;
    }
    Run(state, UnknownDocument(TheDtm(), state.range(0)), false);
}

// 1k, 4k, 32k and 256k variables; the known ones up to 64k (8 MB of text:
// the XML layer refuses documents above 16 MiB), the unknown ones up to 256k
// (8 MB too).
BENCHMARK(BM_SetParameters_Known)->Arg(1 << 10)->Arg(1 << 12)->Arg(1 << 15)->Arg(1 << 16)
    ->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_SetParameters_Unknown)->Arg(1 << 10)->Arg(1 << 12)->Arg(1 << 15)->Arg(1 << 18)
    ->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Released while the main thread's thread-local state still exists.
    g_dtm.reset();
    return 0;
}
