// The counters of a case measured by the size of its input: range(0) is the
// number of elements one iteration handles; "per_element" is the CPU time
// per element, which stays flat when the cost is linear in the input.
#pragma once

#include <benchmark/benchmark.h>

namespace bench {

inline void ReportPerElement(benchmark::State& state)
{
    const auto n = state.range(0);
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
    state.counters["per_element"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace bench
