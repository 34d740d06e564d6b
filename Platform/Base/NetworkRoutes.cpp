#include "Platform/Base/NetworkRoutes.h"

#include <mutex>
#include <utility>
#include <vector>

namespace plat::net {
namespace {

struct Route {
    uint32_t address;
    uint16_t port;
    Endpoint to;
};

std::mutex g_lock;
std::vector<Route> g_routes;

} // namespace

void AddRoute(uint32_t address, uint16_t port, Endpoint to)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_routes.push_back(Route{address, port, std::move(to)});
}

void ClearRoutes()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_routes.clear();
}

std::optional<Endpoint> RouteOf(uint32_t address, uint16_t port)
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (const Route& route : g_routes) {
        if (route.address == address && route.port == port)
            return route.to;
    }
    return std::nullopt;
}

} // namespace plat::net
