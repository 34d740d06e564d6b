#include "Platform/Base/Format.h"

#include <benchmark/benchmark.h>

// A trace line prefix and message as the framework writes them.
static void BM_FormatTraceLine(benchmark::State& state)
{
    const std::u16string method = u"CioChannel::Connect";
    for (auto _ : state) {
        auto result = plat::Format(u"\n%02d:%02d:%02d.%03d|%4d|%-5s|%-*s|%08lx", 12, 34, 56, 789, 4711, u"INFO", 30,
                                   method, 0x80004005u);
        benchmark::DoNotOptimize(result.text.data());
    }
}
BENCHMARK(BM_FormatTraceLine);

static void BM_FormatNarrowLog(benchmark::State& state)
{
    for (auto _ : state) {
        auto result = plat::Format("Tavlon/Pcicard/PciOnPnpNotify() - enter - LinkName=%ws\n", u"\\??\\PCI#VEN_1234");
        benchmark::DoNotOptimize(result.text.data());
    }
}
BENCHMARK(BM_FormatNarrowLog);

static void BM_FormatFloat(benchmark::State& state)
{
    for (auto _ : state) {
        auto result = plat::Format(u"%6.2f %g", 3.14159, 1234567.0);
        benchmark::DoNotOptimize(result.text.data());
    }
}
BENCHMARK(BM_FormatFloat);
