// The simulated machine's network: where a TCP connection to an IPv4
// address and port really goes. Simulated devices listen on unprivileged
// loopback ports; a route makes them answer at the address a board is
// configured with. Every user of the network asks here (the kernel's TCP
// transport, the UI layer's browser), so a driver and a page of the same
// device reach the same server.
//
//   plat::net::AddRoute(0xC0A8000A, 80, "127.0.0.1", server.Port());   // 192.168.0.10:80
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plat::net {

struct Endpoint {
    std::string host;   // a dotted address or a host name
    uint16_t port = 0;
};

// Connections to address:port (host byte order) go to `to` from now on;
// the first route added for an address and port holds.
void AddRoute(uint32_t address, uint16_t port, Endpoint to);
void ClearRoutes();
// Where a connection to address:port goes; nullopt when it is not routed.
std::optional<Endpoint> RouteOf(uint32_t address, uint16_t port);

} // namespace plat::net
