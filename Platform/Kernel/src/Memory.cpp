// Physical memory windows of simulated boards, their mapping into drivers,
// and register access at exact widths with the boards' hooks.
#include "Platform/Kernel/Simulation.h"
#include "Platform/Kernel/src/Internal.h"

#include <algorithm>
#include <shared_mutex>
#include <vector>

namespace plat::kernel::detail {
namespace {

template <class T>
T LoadAt(const uint8_t* p)
{
    if (reinterpret_cast<uintptr_t>(p) % sizeof(T) == 0)
        return __atomic_load_n(reinterpret_cast<const T*>(p), __ATOMIC_SEQ_CST);
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T>
void StoreAt(uint8_t* p, T v)
{
    if (reinterpret_cast<uintptr_t>(p) % sizeof(T) == 0)
        __atomic_store_n(reinterpret_cast<T*>(p), v, __ATOMIC_SEQ_CST);
    else
        std::memcpy(p, &v, sizeof(T));
}

class Window final : public sim::MemoryWindow {
public:
    Window(uint64_t physical, size_t size)
        : physical_(physical), size_(size), bytes_(new uint8_t[size]()), hooked_((size / kGranule + 64) / 64)
    {
    }
    ~Window() override { delete[] bytes_; }

    uint64_t PhysicalAddress() const override { return physical_; }
    size_t Size() const override { return size_; }
    uint8_t* Data() override { return bytes_; }

    uint8_t Read8(size_t offset) const override { return LoadAt<uint8_t>(At(offset, 1)); }
    uint16_t Read16(size_t offset) const override { return LoadAt<uint16_t>(At(offset, 2)); }
    uint32_t Read32(size_t offset) const override { return LoadAt<uint32_t>(At(offset, 4)); }
    void Write8(size_t offset, uint8_t value) override { StoreAt(At(offset, 1), value); }
    void Write16(size_t offset, uint16_t value) override { StoreAt(At(offset, 2), value); }
    void Write32(size_t offset, uint32_t value) override { StoreAt(At(offset, 4), value); }
    void ReadBytes(size_t offset, void* buffer, size_t length) const override
    {
        const uint8_t* p = At(offset, length);
        auto* out = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < length; ++i)
            out[i] = __atomic_load_n(p + i, __ATOMIC_RELAXED);
    }
    void WriteBytes(size_t offset, const void* buffer, size_t length) override
    {
        uint8_t* p = At(offset, length);
        const auto* in = static_cast<const uint8_t*>(buffer);
        for (size_t i = 0; i < length; ++i)
            __atomic_store_n(p + i, in[i], __ATOMIC_RELAXED);
    }

    void OnWrite(size_t offset, size_t length, WriteHook hook) override
    {
        std::lock_guard<std::mutex> guard(hookLock_);
        for (size_t at = offset; at < offset + length && at < size_; at += kGranule)
            hooked_[at / kGranule / 64].fetch_or(uint64_t{1} << (at / kGranule % 64));
        if (length > 0 && offset + length - 1 < size_)
            hooked_[(offset + length - 1) / kGranule / 64].fetch_or(uint64_t{1} << ((offset + length - 1) / kGranule % 64));
        Publish(writeHooks_, {offset, length, std::move(hook)});
    }
    void OnRead(size_t offset, size_t length, ReadHook hook) override
    {
        std::lock_guard<std::mutex> guard(hookLock_);
        Publish(readHooks_, {offset, length, std::move(hook)});
    }

    // Driver access through the register calls; `at` is the mapped address
    // of the window's byte at `offset`.
    template <class T>
    T DriverRead(size_t offset, const volatile T* at)
    {
        if (const auto* hooks = readHooks_.load(std::memory_order_acquire)) {
            for (const auto& h : *hooks) {
                if (offset >= h.offset && offset < h.offset + h.length) {
                    uint32_t value = 0;
                    if (h.hook(offset, sizeof(T), value))
                        return static_cast<T>(value);
                }
            }
        }
        return LoadAt<T>(reinterpret_cast<const uint8_t*>(const_cast<const T*>(at)));
    }
    template <class T>
    void DriverWrite(size_t offset, volatile T* at, T value)
    {
        StoreAt(reinterpret_cast<uint8_t*>(const_cast<T*>(at)), value);
        if (!Hooked(offset) && !Hooked(offset + sizeof(T) - 1))
            return;
        if (const auto* hooks = writeHooks_.load(std::memory_order_acquire)) {
            for (const auto& h : *hooks) {
                if (offset < h.offset + h.length && offset + sizeof(T) > h.offset)
                    h.hook(offset, sizeof(T), value);
            }
        }
    }

    bool registered = true;
    std::atomic<unsigned> mappings{0};

private:
    uint8_t* At(size_t offset, size_t length) const
    {
        if (offset > size_ || length > size_ - offset)
            BugCheck("access at offset " + Hex(offset) + " beyond the " + std::to_string(size_) +
                     "-byte memory window at " + Hex(physical_));
        return bytes_ + offset;
    }

    // Most writes touch no hook: one bit per granule says whether one does.
    static constexpr size_t kGranule = 4;
    bool Hooked(size_t offset) const
    {
        return (hooked_[offset / kGranule / 64].load(std::memory_order_relaxed) >> (offset / kGranule % 64)) & 1;
    }

    template <class H>
    struct Hook {
        size_t offset;
        size_t length;
        H hook;
    };
    template <class H>
    using Hooks = std::vector<Hook<H>>;

    // Accesses read the hook lists without a lock: a new hook publishes a
    // new list, and the lists it replaced stay until the window goes.
    template <class H>
    void Publish(std::atomic<const Hooks<H>*>& list, Hook<H> hook)
    {
        const Hooks<H>* old = list.load();
        auto next = std::make_unique<Hooks<H>>(old ? *old : Hooks<H>{});
        next->push_back(std::move(hook));
        list.store(next.get(), std::memory_order_release);
        retired_.push_back(std::shared_ptr<const void>(std::move(next)));
    }

    uint64_t physical_;
    size_t size_;
    uint8_t* bytes_;
    std::mutex hookLock_;
    std::atomic<const Hooks<WriteHook>*> writeHooks_{nullptr};
    std::atomic<const Hooks<ReadHook>*> readHooks_{nullptr};
    std::vector<std::atomic<uint64_t>> hooked_;
    std::vector<std::shared_ptr<const void>> retired_;   // every list published, current ones included
};

struct Mapping {
    std::shared_ptr<Window> window;
    size_t offset;
    size_t length;                 // the longest of the mappings at this address
    std::vector<size_t> lengths;   // one per mapping: boards may map one range twice
};

std::shared_mutex g_memoryLock;
std::vector<std::shared_ptr<Window>> g_windows;     // registered, by physical address
std::map<uintptr_t, Mapping> g_mappings;            // by host address
// Moves on (under the lock, held exclusively) whenever a mapping comes or
// goes: a thread's cached mapping is good while it has not moved.
std::atomic<uint64_t> g_mappingGeneration{1};

// The mappings a thread used last (a driver alternates between a board's
// registers and its DPRAM). Their windows live while the mappings do, and a
// driver accesses a mapping only while it holds it.
struct CachedMapping {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    Window* window = nullptr;
    size_t offset = 0;   // of begin in the window
};
struct MappingCache {
    uint64_t generation = 0;
    CachedMapping entries[4];   // most recently used first
};
thread_local MappingCache t_mappings;

// The window behind a host address the driver mapped, or null: the
// thread's cache, else the mappings.
Window* LookUpWindow(uintptr_t a, size_t width, size_t* offset)
{
    MappingCache& cache = t_mappings;
    const uint64_t generation = g_mappingGeneration.load(std::memory_order_acquire);
    if (cache.generation != generation)
        cache = MappingCache{generation, {}};
    CachedMapping* hit = nullptr;
    for (CachedMapping& entry : cache.entries) {
        if (entry.window && a >= entry.begin && a + width <= entry.end) {
            hit = &entry;
            break;
        }
    }
    if (!hit) {
        std::shared_lock<std::shared_mutex> guard(g_memoryLock);
        auto it = g_mappings.upper_bound(a);
        if (it == g_mappings.begin())
            return nullptr;
        --it;
        if (a + width > it->first + it->second.length)
            return nullptr;
        if (g_mappingGeneration.load() != generation)
            cache = MappingCache{g_mappingGeneration.load(), {}};
        hit = &cache.entries[std::size(cache.entries) - 1];
        *hit = {it->first, it->first + it->second.length, it->second.window.get(), it->second.offset};
    }
    if (hit != &cache.entries[0])
        std::swap(*hit, cache.entries[0]);
    *offset = cache.entries[0].offset + (a - cache.entries[0].begin);
    return cache.entries[0].window;
}

inline Window* WindowAt(const volatile void* address, size_t width, size_t* offset)
{
    const auto a = reinterpret_cast<uintptr_t>(address);
    const CachedMapping& last = t_mappings.entries[0];
    if (t_mappings.generation == g_mappingGeneration.load(std::memory_order_acquire) && a >= last.begin &&
        a + width <= last.end && last.window) {
        *offset = last.offset + (a - last.begin);
        return last.window;
    }
    return LookUpWindow(a, width, offset);
}

template <class T>
T ReadRegister(const volatile T* reg)
{
    size_t offset = 0;
    if (Window* window = WindowAt(reg, sizeof(T), &offset))
        return window->template DriverRead<T>(offset, reg);
    return __atomic_load_n(const_cast<const T*>(reg), __ATOMIC_SEQ_CST);
}

template <class T>
void WriteRegister(volatile T* reg, T value)
{
    size_t offset = 0;
    if (Window* window = WindowAt(reg, sizeof(T), &offset)) {
        BeginRegisterWrite();
        window->template DriverWrite<T>(offset, reg, value);
        EndRegisterWrite();
        return;
    }
    __atomic_store_n(const_cast<T*>(reg), value, __ATOMIC_SEQ_CST);
}

void LogPort(const char* what, uintptr_t port)
{
    LogLine(std::string("kernel: ") + what + " of I/O port " + Hex(port) + " refused");
}

} // namespace

void ClearMemoryWindows()
{
    std::unique_lock<std::shared_mutex> guard(g_memoryLock);
    g_windows.clear();
    g_mappings.clear();
    g_mappingGeneration++;
}

} // namespace plat::kernel::detail

using namespace plat::kernel::detail;

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE,
                   std::source_location site)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "MmMapIoSpace");
    if (ShouldFail("MmMapIoSpace", site, 0, numberOfBytes) || numberOfBytes == 0)
        return nullptr;
    const auto physical = static_cast<uint64_t>(physicalAddress.QuadPart);
    std::unique_lock<std::shared_mutex> guard(g_memoryLock);
    for (auto& window : g_windows) {
        const uint64_t base = window->PhysicalAddress();
        if (physical >= base && physical - base <= window->Size() && numberOfBytes <= window->Size() - (physical - base)) {
            const size_t offset = static_cast<size_t>(physical - base);
            uint8_t* host = window->Data() + offset;
            auto [it, added] = g_mappings.try_emplace(reinterpret_cast<uintptr_t>(host),
                                                      Mapping{window, offset, numberOfBytes, {}});
            it->second.lengths.push_back(numberOfBytes);
            it->second.length = std::max(it->second.length, numberOfBytes);
            window->mappings++;
            g_mappingGeneration++;
            return host;
        }
    }
    LogLine("kernel: MmMapIoSpace of " + Hex(physical) + " (" + std::to_string(numberOfBytes) +
            " bytes): no board answers there");
    return nullptr;
}

void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "MmUnmapIoSpace");
    std::unique_lock<std::shared_mutex> guard(g_memoryLock);
    auto it = g_mappings.find(reinterpret_cast<uintptr_t>(baseAddress));
    auto length = it == g_mappings.end()
                      ? std::vector<size_t>::iterator{}
                      : std::find(it->second.lengths.begin(), it->second.lengths.end(), numberOfBytes);
    if (it == g_mappings.end() || length == it->second.lengths.end())
        BugCheck("MmUnmapIoSpace of " + Hex(reinterpret_cast<uintptr_t>(baseAddress)) + " (" +
                 std::to_string(numberOfBytes) + " bytes), which is no mapping");
    it->second.window->mappings--;
    it->second.lengths.erase(length);
    g_mappingGeneration++;
    if (it->second.lengths.empty())
        g_mappings.erase(it);
    else
        it->second.length = *std::max_element(it->second.lengths.begin(), it->second.lengths.end());
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) { return ReadRegister(reg); }
USHORT READ_REGISTER_USHORT(volatile USHORT* reg) { return ReadRegister(reg); }
ULONG READ_REGISTER_ULONG(volatile ULONG* reg) { return ReadRegister(reg); }
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) { WriteRegister(reg, value); }
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value) { WriteRegister(reg, value); }
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) { WriteRegister(reg, value); }

void READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* reg, PUCHAR buffer, ULONG count)
{
    for (ULONG i = 0; i < count; ++i)
        buffer[i] = ReadRegister(reg + i);
}

void WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* reg, PUCHAR buffer, ULONG count)
{
    for (ULONG i = 0; i < count; ++i)
        WriteRegister(reg + i, buffer[i]);
}

UCHAR READ_PORT_UCHAR(PUCHAR port)
{
    LogPort("read", reinterpret_cast<uintptr_t>(port));
    return 0xFF;
}
USHORT READ_PORT_USHORT(PUSHORT port)
{
    LogPort("read", reinterpret_cast<uintptr_t>(port));
    return 0xFFFF;
}
ULONG READ_PORT_ULONG(PULONG port)
{
    LogPort("read", reinterpret_cast<uintptr_t>(port));
    return 0xFFFFFFFFu;
}
void WRITE_PORT_UCHAR(PUCHAR port, UCHAR) { LogPort("write", reinterpret_cast<uintptr_t>(port)); }
void WRITE_PORT_USHORT(PUSHORT port, USHORT) { LogPort("write", reinterpret_cast<uintptr_t>(port)); }
void WRITE_PORT_ULONG(PULONG port, ULONG) { LogPort("write", reinterpret_cast<uintptr_t>(port)); }

namespace plat::kernel::sim {

std::shared_ptr<MemoryWindow> CreateMemoryWindow(uint64_t physicalAddress, size_t size)
{
    if (size == 0)
        return nullptr;
    std::unique_lock<std::shared_mutex> guard(g_memoryLock);
    for (auto& window : g_windows) {
        const uint64_t base = window->PhysicalAddress();
        if (physicalAddress < base + window->Size() && base < physicalAddress + size)
            return nullptr;
    }
    auto window = std::make_shared<Window>(physicalAddress, size);
    g_windows.push_back(window);
    return window;
}

void RemoveMemoryWindow(const std::shared_ptr<MemoryWindow>& window)
{
    std::unique_lock<std::shared_mutex> guard(g_memoryLock);
    std::erase_if(g_windows, [&](const std::shared_ptr<Window>& w) { return w.get() == window.get(); });
}

unsigned MappingsOf(const std::shared_ptr<MemoryWindow>& window)
{
    return static_cast<Window*>(window.get())->mappings.load();
}

} // namespace plat::kernel::sim
