// The kernel's lifetime: configuration, start on first use and reset.
#include "Platform/Kernel/src/Internal.h"

#include <cstdlib>

namespace plat::kernel {
namespace {
std::mutex g_kernelLock;
KernelConfig g_config;
std::vector<void (*)()> g_resetListeners;
} // namespace

void EnsureKernelStarted() { detail::EnsureNamespace(); }

bool InThreadInterruptsByDefault()
{
    static const bool on = [] {
        const char* env = std::getenv("PB_KERNEL_IN_THREAD_INTERRUPTS");
        return env && *env && *env != '0';
    }();
    return on;
}

void Configure(const KernelConfig& config)
{
    std::lock_guard<std::mutex> guard(g_kernelLock);
    g_config = config;
    detail::SetDpcProcessors(config.dpcProcessors);
    detail::SetInThreadInterrupts(config.inThreadInterrupts);
}

void AddResetListener(void (*listener)())
{
    std::lock_guard<std::mutex> guard(g_kernelLock);
    for (auto l : g_resetListeners) {
        if (l == listener)
            return;
    }
    g_resetListeners.push_back(listener);
}

void ResetKernel()
{
    using namespace detail;
    std::vector<void (*)()> listeners;
    {
        std::lock_guard<std::mutex> guard(g_kernelLock);
        listeners = g_resetListeners;
    }
    ClearLogState();
    for (auto listener : listeners)
        listener();
    // Closes moved to worker threads finish before the drivers go.
    WaitForIdle(std::chrono::seconds(5));
    UnloadAllDrivers();
    WaitForIdle(std::chrono::seconds(5));
    StopInterruptThread();
    ClearInterruptLines();
    StopTimerThread();
    StopDpcThreads();
    StopWorkers();
    ClearPnp();
    ClearHandles();
    StopWorkers();
    ForgetSystemThreads();
    ResetNamespace();
    ClearMemoryWindows();
    ClearTcp();
    FreeAllTracked();
    ClearFaultRules();
    ClearSystemRoutines();
    SetPnpCallbackOverlap(false);
    SetCancelHook(nullptr);
    std::lock_guard<std::mutex> guard(g_kernelLock);
    SetDpcProcessors(g_config.dpcProcessors);
    SetInThreadInterrupts(g_config.inThreadInterrupts);
}

} // namespace plat::kernel
