#include "Platform/Win32/FaultInjection.h"

#include "Platform/Base/Status.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace plat::fault {
namespace {

struct Hook {
    uint32_t skip = 0;
    uint32_t count = 0;
    uint32_t code = 0;
    uint32_t failed = 0;
};

constexpr size_t kPoints = static_cast<size_t>(Point::Count);

std::mutex g_mutex;
std::array<Hook, kPoints> g_hooks;
// Fast path: no lock while nothing is armed at a point.
std::array<std::atomic<bool>, kPoints> g_armed{};

uint32_t UsualCode(Point point)
{
    switch (point) {
    case Point::Allocation: return ERROR_NOT_ENOUGH_MEMORY;
    case Point::ThreadStart: return ERROR_NOT_ENOUGH_MEMORY;
    case Point::TlsAlloc: return ERROR_NO_MORE_ITEMS;
    case Point::TlsFree:
    case Point::TlsGetValue:
    case Point::TlsSetValue: return ERROR_INVALID_PARAMETER;
    case Point::CreateErrorInfo:
    case Point::ErrorInfoSetSource:
    case Point::ErrorInfoSetGuid:
    case Point::ErrorInfoSetDescription: return static_cast<uint32_t>(E_OUTOFMEMORY);
    case Point::ErrorInfoQueryInterface: return static_cast<uint32_t>(E_NOINTERFACE);
    case Point::SetErrorInfo:
    case Point::GetErrorInfo:
    case Point::CreateGuid:
    case Point::FolderPath: return static_cast<uint32_t>(E_FAIL);
    case Point::FileOpen: return ERROR_ACCESS_DENIED;
    case Point::RegistryWrite: return ERROR_ACCESS_DENIED;
    case Point::SocketStartup: return 10091;   // WSASYSNOTREADY
    case Point::Count: break;
    }
    return 0;
}

size_t Index(Point point) { return static_cast<size_t>(point); }

// The holds by place; the count lets Hold skip the lock while none is set.
std::mutex g_holdsMutex;
std::map<std::string, std::shared_ptr<const std::function<void()>>> g_holds;
std::atomic<size_t> g_holdCount{0};

} // namespace

void Arm(Point point, uint32_t count, uint32_t skip, uint32_t code)
{
    if (point >= Point::Count)
        return;
    std::lock_guard lock(g_mutex);
    g_hooks[Index(point)] = Hook{skip, count, code == kUsualCode ? UsualCode(point) : code, 0};
    g_armed[Index(point)].store(count != 0, std::memory_order_release);
}

void Disarm(Point point)
{
    if (point >= Point::Count)
        return;
    std::lock_guard lock(g_mutex);
    g_hooks[Index(point)].count = 0;
    g_armed[Index(point)].store(false, std::memory_order_release);
}

void DisarmAll()
{
    for (size_t i = 0; i < kPoints; ++i)
        Disarm(static_cast<Point>(i));
}

uint32_t FailedCount(Point point)
{
    if (point >= Point::Count)
        return 0;
    std::lock_guard lock(g_mutex);
    return g_hooks[Index(point)].failed;
}

bool ShouldFail(Point point, uint32_t* code)
{
    if (point >= Point::Count || !g_armed[Index(point)].load(std::memory_order_acquire))
        return false;
    std::lock_guard lock(g_mutex);
    Hook& hook = g_hooks[Index(point)];
    if (hook.count == 0)
        return false;
    if (hook.skip > 0) {
        --hook.skip;
        return false;
    }
    --hook.count;
    ++hook.failed;
    if (hook.count == 0)
        g_armed[Index(point)].store(false, std::memory_order_release);
    if (code)
        *code = hook.code;
    return true;
}

void SetHold(const char* place, std::function<void()> hold)
{
    if (!place)
        return;
    std::lock_guard lock(g_holdsMutex);
    if (hold)
        g_holds[place] = std::make_shared<const std::function<void()>>(std::move(hold));
    else
        g_holds.erase(place);
    g_holdCount.store(g_holds.size(), std::memory_order_release);
}

void Hold(const char* place)
{
    if (!place || g_holdCount.load(std::memory_order_acquire) == 0)
        return;
    std::shared_ptr<const std::function<void()>> hold;
    {
        std::lock_guard lock(g_holdsMutex);
        auto it = g_holds.find(place);
        if (it == g_holds.end())
            return;
        hold = it->second;
    }
    (*hold)();
}

} // namespace plat::fault
