#include "Platform/Base/Clock.h"

#include <benchmark/benchmark.h>

static void BM_RealNow(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(plat::clock::Now());
}
BENCHMARK(BM_RealNow);
