// Pool memory with tags, the record of everything drivers allocate through
// the kernel (for the leak report at unload), and failure injection.
#include "Platform/Kernel/src/Internal.h"

#include <unordered_map>

namespace plat::kernel::detail {
namespace {

// New pool memory is filled with this byte, so a driver reading memory it never wrote sees a fixed
// pattern rather than zeros.
constexpr UCHAR kPoolPoison = 0xCD;

// The record for one live allocation, keyed by its address. module decides whose leak report it
// joins, and deleter is what FreeAllTracked calls on it.
struct Allocation {
    AllocationKind kind;
    ULONG tag;
    size_t size;
    uintptr_t module;
    const char* file;
    const char* function;
    unsigned line;
    void (*deleter)(void*);
};

std::mutex g_allocLock;
std::unordered_map<void*, Allocation> g_allocations;

const char* KindText(AllocationKind kind)
{
    switch (kind) {
    case AllocationKind::Pool: return "pool";
    case AllocationKind::Irp: return "IRP";
    case AllocationKind::Mdl: return "MDL";
    case AllocationKind::WorkItem: return "work item";
    case AllocationKind::Controller: return "controller object";
    case AllocationKind::Interrupt: return "interrupt object";
    }
    return "?";
}

// Byte 0 of the tag comes first; unprintable bytes show as '.'. So 0x41424344 reads "DCBA".
std::string TagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

void FreePool(void* p) { ::operator delete(p); }

// Paged pool allows at most APC_LEVEL and other pools DISPATCH_LEVEL. An injected failure returns
// null before anything is allocated. A zero-byte request gets one byte, so the result is still a
// distinct address that can be tracked, while the poison fill covers only the requested size.
PVOID PoolAllocate(POOL_TYPE poolType, SIZE_T size, ULONG tag, const std::source_location& site, void* caller)
{
    RequireIrqlAtMost(poolType == PagedPool || poolType == PagedPoolCacheAligned ? APC_LEVEL : DISPATCH_LEVEL,
                      "ExAllocatePoolWithTag");
    if (ShouldFail("ExAllocatePoolWithTag", site, tag, size))
        return nullptr;
    void* p = ::operator new(size ? size : 1, std::nothrow);
    if (!p)
        return nullptr;
    std::memset(p, kPoolPoison, size);
    TrackAllocation(p, AllocationKind::Pool, tag, size, ModuleOf(caller), site, &FreePool);
    return p;
}

// ---- Failure injection ----
struct ArmedRule {
    FaultRule rule;
    unsigned matched = 0;
    unsigned hits = 0;
};
std::mutex g_faultLock;
std::vector<ArmedRule> g_rules;
// Lets ShouldFail return without taking g_faultLock when no rule was ever armed or all were
// cleared.
std::atomic<bool> g_anyRule{false};

bool EndsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The API must match exactly. An empty function or file, or a zero line, tag or size, matches
// anything; function is a substring test on the full function name, and file a suffix test on the
// path.
bool Matches(const FaultRule& rule, const char* api, const std::source_location& site, ULONG tag, SIZE_T size)
{
    if (rule.api != api)
        return false;
    if (!rule.function.empty() && std::string_view(site.function_name()).find(rule.function) == std::string_view::npos)
        return false;
    if (!rule.file.empty() && !EndsWith(site.file_name(), rule.file))
        return false;
    if (rule.line && rule.line != site.line())
        return false;
    if (rule.tag && rule.tag != tag)
        return false;
    if (rule.size && rule.size != size)
        return false;
    return true;
}

std::mutex g_routineLock;
std::vector<std::u16string> g_withdrawnRoutines;

} // namespace

// A record already present for the same address is overwritten.
void TrackAllocation(void* p, AllocationKind kind, ULONG tag, size_t size, uintptr_t module,
                     const std::source_location& site, void (*deleter)(void*))
{
    std::lock_guard<std::mutex> guard(g_allocLock);
    g_allocations[p] = Allocation{kind, tag, size, module, site.file_name(), site.function_name(), site.line(), deleter};
}

// A null pointer, an unknown address, or one allocated as another kind all bug check, which
// catches double frees and freeing an IRP or MDL as pool.
void UntrackAllocation(void* p, AllocationKind kind, const char* what)
{
    if (!p)
        BugCheck(std::string(what) + " of a null pointer");
    std::lock_guard<std::mutex> guard(g_allocLock);
    auto it = g_allocations.find(p);
    if (it == g_allocations.end() || it->second.kind != kind)
        BugCheck(std::string(what) + " of " + Hex(reinterpret_cast<uintptr_t>(p)) + ", which is no " + KindText(kind) +
                 " allocation of the kernel (freed twice?)");
    g_allocations.erase(it);
}

// Like UntrackAllocation, but reports a mismatch by returning false instead of bug checking.
bool TryUntrackAllocation(void* p, AllocationKind kind)
{
    std::lock_guard<std::mutex> guard(g_allocLock);
    auto it = g_allocations.find(p);
    if (it == g_allocations.end() || it->second.kind != kind)
        return false;
    g_allocations.erase(it);
    return true;
}

// Lines are built under the lock and reported after it is released. Setting module to 0 keeps each
// record for FreeAllTracked but stops it being reported again for this module.
void ReportLeaks(uintptr_t module, const std::u16string& driverName)
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> guard(g_allocLock);
        for (auto& [p, a] : g_allocations) {
            if (a.module != module)
                continue;
            std::string line = "driver " + ToUtf8(driverName) + ": " + KindText(a.kind) + " leak";
            if (a.kind == AllocationKind::Pool)
                line += ": tag '" + TagText(a.tag) + "' " + std::to_string(a.size) + " bytes";
            line += " allocated in " + std::string(a.function) + " (" + a.file + ":" + std::to_string(a.line) + ")";
            lines.push_back(std::move(line));
            a.module = 0;   // kept (and freed at the next reset)
        }
    }
    for (const std::string& line : lines)
        NoteUnloadProblem(line);
}

// The map is swapped out so deleters run without g_allocLock held; records with no deleter are
// just dropped.
void FreeAllTracked()
{
    std::unordered_map<void*, Allocation> all;
    {
        std::lock_guard<std::mutex> guard(g_allocLock);
        all.swap(g_allocations);
    }
    for (auto& [p, a] : all) {
        if (a.deleter)
            a.deleter(p);
    }
}

void* KernelAllocate(size_t size) { return ::operator new(size ? size : 1); }
void KernelFree(void* p) { ::operator delete(p); }

// Rules are checked in the order they were armed, and the first one that passes its skip and count
// decides. With skip 2 and count 1, calls 1 and 2 go through, call 3 fails, and every later call
// goes through. A hold rule counts a hit and runs its function, but the call then succeeds.
// *status is left 0 unless a failure is injected.
bool ShouldFail(const char* api, const std::source_location& site, ULONG tag, SIZE_T size, NTSTATUS* status)
{
    if (status)
        *status = 0;
    if (!g_anyRule.load(std::memory_order_acquire))
        return false;
    std::function<void()> hold;
    {
        std::lock_guard<std::mutex> guard(g_faultLock);
        for (ArmedRule& armed : g_rules) {
            if (!Matches(armed.rule, api, site, tag, size))
                continue;
            if (armed.matched++ < armed.rule.skip)
                continue;
            if (armed.hits >= armed.rule.count)
                continue;
            armed.hits++;
            if (armed.rule.hold) {
                hold = armed.rule.hold;
                break;
            }
            if (status)
                *status = armed.rule.status;
            LogLine(std::string("kernel: injected failure of ") + api + " in " + site.function_name());
            return true;
        }
    }
    // Outside the rules' lock: the caller may stay here as long as the test wants.
    if (hold)
        hold();
    return false;
}

// Ids from InjectFault are dropped with the rules, so FaultHits returns 0 for them afterwards.
void ClearFaultRules()
{
    std::lock_guard<std::mutex> guard(g_faultLock);
    g_rules.clear();
    g_anyRule = false;
}

// Names are compared exactly, with case kept.
bool RoutineWithdrawn(std::u16string_view name)
{
    std::lock_guard<std::mutex> guard(g_routineLock);
    for (const auto& n : g_withdrawnRoutines) {
        if (n == name)
            return true;
    }
    return false;
}

void ClearSystemRoutines()
{
    std::lock_guard<std::mutex> guard(g_routineLock);
    g_withdrawnRoutines.clear();
}

} // namespace plat::kernel::detail

using namespace plat::kernel::detail;

// The return address names the driver code that called, so ModuleOf can charge the allocation to
// that driver's leak report.
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag, std::source_location site)
{
    return PoolAllocate(poolType, numberOfBytes, tag, site, __builtin_return_address(0));
}

PVOID ExAllocatePool(POOL_TYPE poolType, SIZE_T numberOfBytes, std::source_location site)
{
    return PoolAllocate(poolType, numberOfBytes, plat::kernel::PoolTag("None"), site, __builtin_return_address(0));
}

// The record is removed before the memory is freed, so a bad pointer bug checks before it reaches
// operator delete.
void ExFreePool(PVOID p)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExFreePool");
    UntrackAllocation(p, AllocationKind::Pool, "ExFreePool");
    ::operator delete(p);
}

// Only a known pool allocation is checked against the tag; an unknown pointer passes here and bug
// checks in ExFreePool. The scope ends before ExFreePool, which takes g_allocLock again.
void ExFreePoolWithTag(PVOID p, ULONG tag)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExFreePoolWithTag");
    {
        std::lock_guard<std::mutex> guard(g_allocLock);
        auto it = g_allocations.find(p);
        if (it != g_allocations.end() && it->second.kind == AllocationKind::Pool && it->second.tag != tag)
            BugCheck("ExFreePoolWithTag with tag '" + TagText(tag) + "' of memory allocated with tag '" +
                     TagText(it->second.tag) + "'");
    }
    ExFreePool(p);
}

namespace plat::kernel {

// Leaked records kept after ReportLeaks still count until FreeAllTracked runs.
PoolUsage PoolUsageOfTag(ULONG tag)
{
    PoolUsage usage;
    std::lock_guard<std::mutex> guard(g_allocLock);
    for (auto& [p, a] : g_allocations) {
        if (a.kind == AllocationKind::Pool && a.tag == tag) {
            usage.allocations++;
            usage.bytes += a.size;
        }
    }
    return usage;
}

PoolUsage PoolUsageTotal()
{
    PoolUsage usage;
    std::lock_guard<std::mutex> guard(g_allocLock);
    for (auto& [p, a] : g_allocations) {
        if (a.kind == AllocationKind::Pool) {
            usage.allocations++;
            usage.bytes += a.size;
        }
    }
    return usage;
}

// The id is the rule's index, valid until the rules are cleared.
int InjectFault(const FaultRule& rule)
{
    std::lock_guard<std::mutex> guard(g_faultLock);
    g_rules.push_back(ArmedRule{rule});
    g_anyRule = true;
    return static_cast<int>(g_rules.size() - 1);
}

// Ids out of range give 0.
unsigned FaultHits(int id)
{
    std::lock_guard<std::mutex> guard(g_faultLock);
    return id >= 0 && static_cast<size_t>(id) < g_rules.size() ? g_rules[static_cast<size_t>(id)].hits : 0;
}

void ClearFaults() { ClearFaultRules(); }

// The name is erased first so it appears at most once in the list.
void SetSystemRoutineAvailable(std::u16string_view name, bool available)
{
    std::lock_guard<std::mutex> guard(g_routineLock);
    std::erase(g_withdrawnRoutines, std::u16string(name));
    if (!available)
        g_withdrawnRoutines.emplace_back(name);
}

} // namespace plat::kernel
