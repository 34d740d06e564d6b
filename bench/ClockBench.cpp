#include "Platform/Base/Clock.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

namespace clock = plat::clock;

void BM_RealNow(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(clock::Now());
}
BENCHMARK(BM_RealNow);

// A hand-off to another thread and back through the clock's conditions, in
// real time: what every wait and wake of the platform costs on top of the
// thread switch itself.
void BM_ConditionHandOff(benchmark::State& state)
{
    std::mutex m;
    clock::Condition changed;
    int turn = 0;   // 1: the other thread's
    bool stop = false;
    clock::Thread other([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            changed.Wait(lock, [&] { return turn == 1 || stop; });
            if (stop)
                return;
            turn = 0;
            changed.NotifyAll();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        turn = 1;
        changed.NotifyAll();
        changed.Wait(lock, [&] { return turn == 0; });
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    changed.NotifyAll();
}
BENCHMARK(BM_ConditionHandOff)->UseRealTime();

// The same with a plain condition variable, for the clock's share.
void BM_StdConditionHandOff(benchmark::State& state)
{
    std::mutex m;
    std::condition_variable changed;
    int turn = 0;
    bool stop = false;
    std::thread other([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            changed.wait(lock, [&] { return turn == 1 || stop; });
            if (stop)
                return;
            turn = 0;
            changed.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        turn = 1;
        changed.notify_all();
        changed.wait(lock, [&] { return turn == 0; });
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    changed.notify_all();
    other.join();
}
BENCHMARK(BM_StdConditionHandOff)->UseRealTime();

// One jump of virtual time: a thread that takes part sleeps a millisecond,
// the clock's thread finds nothing running and moves time to its deadline.
void BM_VirtualTimeJump(benchmark::State& state)
{
    clock::UseVirtualTime();
    for (auto _ : state)
        clock::SleepFor(clock::Milliseconds(1));
    clock::UseRealTime();
}
BENCHMARK(BM_VirtualTimeJump)->UseRealTime();

} // namespace
