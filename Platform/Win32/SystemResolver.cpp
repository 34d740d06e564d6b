// The system's resolver, kept apart from Sockets.cpp: the C library's
// gethostbyname and records must not meet the layer's own of the same
// names, so this file does not include Sockets.h and repeats its one
// declaration.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace plat::win32 {

using Ipv4Address = std::array<uint8_t, 4>;
std::vector<Ipv4Address> ResolveWithSystem(const std::string& name);

std::vector<Ipv4Address> ResolveWithSystem(const std::string& name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &answer) != 0)
        return {};
    std::vector<Ipv4Address> addresses;
    for (const addrinfo* a = answer; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        Ipv4Address address;
        std::memcpy(address.data(), &in->sin_addr.s_addr, 4);   // network order: most significant first
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    freeaddrinfo(answer);
    return addresses;
}

} // namespace plat::win32
