// The cost of the kernel layer: one DeviceIoControl round trip to a driver,
// and one pending read completed by a DPC after a simulated interrupt, each
// beside a plain function call doing the same work (the driver is
// bench/DeviceCall.h's); and what a hand-off between two threads costs on
// this machine at least, the unit the simulation's thread hops are made of.
#include "bench/DeviceCall.h"

#include "Platform/Kernel/Control.h"
#include "Platform/Kernel/Simulation.h"
#include "Platform/Win32/DeviceIo.h"
#include "Platform/Win32/Synch.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

struct Kernel {
    Kernel()
    {
        plat::kernel::ResetKernel();
        bench::LoadEchoDriver();
    }
    ~Kernel() { plat::kernel::ResetKernel(); }
};

void PlainCall(benchmark::State& state)
{
    uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (auto _ : state) {
        std::reverse(data, data + sizeof data);
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(PlainCall);

void DeviceIoControlRoundTrip(benchmark::State& state)
{
    Kernel kernel;
    HANDLE device = CreateFileW(u"\\\\.\\BenchEcho", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t out[16];
    DWORD n = 0;
    for (auto _ : state) {
        DeviceIoControl(device, bench::kEchoControl, data, sizeof(data), out, sizeof(out), &n, nullptr);
        benchmark::DoNotOptimize(out);
    }
    CloseHandle(device);
}
BENCHMARK(DeviceIoControlRoundTrip);

// The interrupt thread takes the interrupt and runs the DPC; the caller waits.
void PendingReadCompletedByDpc(benchmark::State& state)
{
    Kernel kernel;
    HANDLE device = CreateFileW(u"\\\\.\\BenchEcho", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    uint8_t out[16];
    DWORD n = 0;
    bench::DeviceCallRatio ratio;
    for (auto _ : state) {
        ReadFile(device, out, sizeof(out), nullptr, &overlapped);
        plat::kernel::sim::PulseInterrupt(bench::kEchoVector);
        GetOverlappedResult(device, &overlapped, &n, TRUE);
        benchmark::DoNotOptimize(out);
    }
    ratio.Report(state);
    CloseHandle(overlapped.hEvent);
    CloseHandle(device);
}
BENCHMARK(PendingReadCompletedByDpc);

// A turn handed to a second thread and back, each side waiting on a condition
// variable under one mutex: two thread hops and nothing else.
void ThreadHandOffThereAndBack(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable cv;
    int turn = 0;   // 1: the other thread's, 2: it is to end
    std::thread other([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return turn != 0; });
            if (turn == 2)
                return;
            turn = 0;
            cv.notify_one();
        }
    });
    bench::DeviceCallRatio ratio;
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(mutex);
        turn = 1;
        cv.notify_one();
        cv.wait(lock, [&] { return turn == 0; });
    }
    ratio.Report(state);
    {
        std::lock_guard<std::mutex> lock(mutex);
        turn = 2;
    }
    cv.notify_one();
    other.join();
}
BENCHMARK(ThreadHandOffThereAndBack)->UseRealTime();

} // namespace
