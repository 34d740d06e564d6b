// The yardstick of the benchmark programs: a plain DeviceIoControl round trip
// through the Win32 layer and the kernel layer to a tiny driver that only
// reverses 16 bytes, measured in the same run as the paths compared to it.
// The driver ("\\.\BenchEcho") also has a pending read that a DPC completes
// after a simulated interrupt on line kEchoVector.
#pragma once

#include "Include/IoControlCodes.h"
#include "Platform/Base/WinTypes.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace bench {

inline constexpr ULONG kEchoControl = CTL_CODE(0x8000, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kEchoVector = 250;   // far above the lines the simulated machine gives boards

// Loads the driver into the kernel as it is now (again after a reset).
bool LoadEchoDriver();

// Time of the process's threads together (CPU), in nanoseconds.
double ProcessCpuNanoseconds();

struct CallCost {
    double wallNs = 0;
    double cpuNs = 0;   // all threads of the process
};
// One device call, measured now over a few milliseconds of calls (loads the
// driver when it is not there).
CallCost MeasureDeviceCall();

// Wraps a benchmark loop: measures the device call first, then reports the
// loop's time per iteration over it as "x_ioctl" (wall clock) and
// "x_ioctl_cpu" (CPU time of every thread of the process), and that CPU
// time itself as "cpu_all_ns".
class DeviceCallRatio {
public:
    DeviceCallRatio();
    void Report(benchmark::State& state) const;

private:
    CallCost call_;
    std::chrono::steady_clock::time_point start_;
    double startCpu_ = 0;
};

} // namespace bench
