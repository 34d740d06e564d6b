// The TCP transport for the gateway client.
#include "Platform/Kernel/Simulation.h"
#include "Platform/Kernel/src/Internal.h"

namespace plat::kernel::detail {
namespace {
struct Remap {
    uint32_t address;
    uint16_t port;
    std::string host;
    uint16_t newPort;
};
std::mutex g_remapLock;
std::vector<Remap> g_remaps;
} // namespace

void ClearTcp()
{
    std::lock_guard<std::mutex> guard(g_remapLock);
    g_remaps.clear();
}

} // namespace plat::kernel::detail

namespace plat::kernel::sim {

void SetTcpRemap(uint32_t address, uint16_t port, const std::string& host, uint16_t newPort)
{
    std::lock_guard<std::mutex> guard(detail::g_remapLock);
    detail::g_remaps.push_back(detail::Remap{address, port, host, newPort});
}

void ClearTcpRemaps() { detail::ClearTcp(); }

} // namespace plat::kernel::sim
