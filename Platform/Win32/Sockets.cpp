/*
 * Answers host-name lookups for programs written against Windows sockets. WSAStartup and
 * WSACleanup keep a process-wide count, which gethostbyname checks first. Names go to the test's
 * resolver when one is set, else to the system's, and the answer is copied into a record owned by
 * the calling thread; that thread's next call overwrites it. inet_ntoa likewise writes into a
 * buffer kept for each thread.
 */
#include "Platform/Win32/Sockets.h"

#include "Platform/Base/LastError.h"
#include "Platform/Win32/FaultInjection.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The number of WSAStartup calls not yet matched by WSACleanup; it never goes below 0.
std::atomic<int> g_startups{0};
std::mutex g_lock;
// Resolve copies this out under g_lock, so the resolver runs without the lock held and may be
// replaced meanwhile.
plat::win32::HostResolver g_resolver;

// The record gethostbyname hands out, one per thread as Windows keeps it.
struct ThreadHost {
    std::string name;
    std::vector<std::array<char, 4>> addresses;
    // Pointers into addresses plus a closing null. Fill rebuilds it on each call because pushing
    // onto addresses may move the arrays.
    std::vector<char*> list;
    char* noAliases[1] = {nullptr};
    HOSTENT entry{};
};
thread_local ThreadHost t_host;
thread_local char t_dotted[16];

std::vector<plat::win32::Ipv4Address> Resolve(const std::string& name)
{
    plat::win32::HostResolver resolver;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        resolver = g_resolver;
    }
    return resolver ? resolver(name) : plat::win32::ResolveWithSystem(name);
}

HOSTENT* Fill(const std::string& name, const std::vector<plat::win32::Ipv4Address>& addresses)
{
    ThreadHost& h = t_host;
    h.name = name;
    h.addresses.clear();
    for (const auto& a : addresses)
        h.addresses.push_back({char(a[0]), char(a[1]), char(a[2]), char(a[3])});
    h.list.clear();
    for (auto& a : h.addresses)
        h.list.push_back(a.data());
    h.list.push_back(nullptr);
    h.entry.h_name = h.name.data();
    h.entry.h_aliases = h.noAliases;
    h.entry.h_addrtype = AF_INET_WINDOWS;
    h.entry.h_length = 4;
    h.entry.h_addr_list = h.list.data();
    return &h.entry;
}

} // namespace

int WSAStartup(WORD versionRequested, LPWSADATA data)
{
    if (uint32_t code = 0; plat::fault::ShouldFail(plat::fault::Point::SocketStartup, &code))
        return static_cast<int>(code);
    // The low byte is the major version and the high byte the minor. MAKEWORD(1,0) is refused;
    // MAKEWORD(1,1) and any major of 2 or more pass.
    if ((versionRequested & 0xFF) < 1 || ((versionRequested & 0xFF) == 1 && (versionRequested >> 8) < 1))
        return WSAVERNOTSUPPORTED;
    if (data) {
        *data = WSADATA{};
        data->wVersion = versionRequested;
        data->wHighVersion = MAKEWORD(2, 2);
        std::snprintf(data->szDescription, sizeof data->szDescription, "%s", "PROFIBUS host sockets");
        std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "%s", "Running");
    }
    ++g_startups;
    return 0;
}

int WSACleanup()
{
    int count = g_startups.load();
    // Retries the decrement until it lands or the count is seen at 0, so concurrent cleanups never
    // take the count below zero. count ends holding the value from before the decrement.
    while (count > 0 && !g_startups.compare_exchange_weak(count, count - 1)) {
    }
    if (count <= 0) {
        SetLastError(WSANOTINITIALISED);
        return -1;
    }
    return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

HOSTENT* gethostbyname(const char* name)
{
    if (g_startups.load() <= 0) {
        SetLastError(WSANOTINITIALISED);
        return nullptr;
    }
    if (!name || !*name) {
        SetLastError(WSANO_DATA);
        return nullptr;
    }
    const std::vector<plat::win32::Ipv4Address> addresses = Resolve(name);
    if (addresses.empty()) {
        SetLastError(WSAHOST_NOT_FOUND);
        return nullptr;
    }
    return Fill(name, addresses);
}

char* inet_ntoa(IN_ADDR address)
{
    const auto& b = address.S_un.S_un_b;
    std::snprintf(t_dotted, sizeof t_dotted, "%u.%u.%u.%u", b.s_b1, b.s_b2, b.s_b3, b.s_b4);
    return t_dotted;
}

namespace plat::win32 {

void SetHostResolver(HostResolver resolver)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_resolver = std::move(resolver);
}

} // namespace plat::win32
