// Shared pieces of the benchmark programs that run a simulated board.
#pragma once

#include "bench/SimulatedBoard.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench {

// The "x_memcpy" counter: a path's time per iteration over the time one
// plain copy of the same bytes takes.
inline void SetCopyRatio(benchmark::State& state, std::chrono::steady_clock::duration took, size_t bytes)
{
    if (state.iterations() == 0 || bytes == 0)
        return;
    const double each = std::chrono::duration<double, std::nano>(took).count() / double(state.iterations());
    state.counters["x_memcpy"] = each / CopyNanoseconds(bytes);
}

// Runs the benchmarks, then `teardown`: a machine must be taken down while
// the main thread's thread-local state still exists, which is no longer the
// case when static objects are destroyed at exit.
inline int RunBenchmarks(int argc, char** argv, void (*teardown)())
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    teardown();
    return 0;
}

} // namespace bench
