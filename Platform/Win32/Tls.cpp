#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Win32/FaultInjection.h"
#include "Platform/Win32/Threads.h"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Each allocation of an index gets a new generation; a thread's stored value
// counts only if it was stored under the index's current generation, so a
// fresh index reads null on every thread without touching other threads.
std::array<std::atomic<uint64_t>, kTlsIndexCount> g_generation{};   // 0: free
std::mutex g_allocMutex;
uint64_t g_lastGeneration = 0;

struct Value {
    uint64_t generation = 0;
    LPVOID value = nullptr;
};
thread_local std::vector<Value> t_values;

bool InjectedFailure(plat::fault::Point point)
{
    uint32_t code = 0;
    if (!plat::fault::ShouldFail(point, &code))
        return false;
    SetLastError(code);
    return true;
}

// The current generation of an allocated index, else 0 (ERROR_INVALID_PARAMETER set).
uint64_t GenerationOf(DWORD index)
{
    const uint64_t g = index < kTlsIndexCount ? g_generation[index].load(std::memory_order_acquire) : 0;
    if (g == 0)
        SetLastError(ERROR_INVALID_PARAMETER);
    return g;
}

} // namespace

DWORD TlsAlloc()
{
    if (InjectedFailure(plat::fault::Point::TlsAlloc))
        return TLS_OUT_OF_INDEXES;
    std::lock_guard lock(g_allocMutex);
    for (DWORD i = 0; i < kTlsIndexCount; ++i) {
        if (g_generation[i].load(std::memory_order_relaxed) == 0) {
            g_generation[i].store(++g_lastGeneration, std::memory_order_release);
            return i;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index)
{
    if (InjectedFailure(plat::fault::Point::TlsFree))
        return FALSE;
    std::lock_guard lock(g_allocMutex);
    if (GenerationOf(index) == 0)
        return FALSE;
    g_generation[index].store(0, std::memory_order_release);
    return TRUE;
}

LPVOID TlsGetValue(DWORD index)
{
    if (InjectedFailure(plat::fault::Point::TlsGetValue))
        return nullptr;
    const uint64_t g = GenerationOf(index);
    if (g == 0)
        return nullptr;
    SetLastError(ERROR_SUCCESS);
    if (index >= t_values.size() || t_values[index].generation != g)
        return nullptr;
    return t_values[index].value;
}

BOOL TlsSetValue(DWORD index, LPVOID value)
{
    if (InjectedFailure(plat::fault::Point::TlsSetValue))
        return FALSE;
    const uint64_t g = GenerationOf(index);
    if (g == 0)
        return FALSE;
    if (index >= t_values.size())
        t_values.resize(index + 1);
    t_values[index] = Value{g, value};
    return TRUE;
}
