// The Windows sockets calls a program makes to look up a host name:
// WSAStartup, gethostbyname (IPv4 answers only) and inet_ntoa.
//
// Names go to the system's resolver (getaddrinfo, IPv4) unless a test puts
// its own answers in place (SetHostResolver), so tests never reach the
// network. The records are the layer's own types under the Windows names
// (HOSTENT, IN_ADDR), so they never meet the C library's of the same shape.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSANO_DATA = 11004;
inline constexpr short AF_INET_WINDOWS = 2;

inline constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};
using LPWSADATA = WSADATA*;

namespace plat::win32 {
struct HostEntry {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;   // IPv4 addresses in network order, null-terminated list
};
struct InAddr {
    union {
        struct {
            BYTE s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        ULONG S_addr;   // network order
    } S_un;
};
} // namespace plat::win32

using HOSTENT = plat::win32::HostEntry;
using PHOSTENT = HOSTENT*;
using IN_ADDR = plat::win32::InAddr;

// 0, or the error (fault point SocketStartup: the armed error). Versions
// below 1.1 give WSAVERNOTSUPPORTED.
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();

// The IPv4 addresses of a host name, in a record owned by the calling thread
// until its next call; null with WSAGetLastError() set when the name is not
// found (or WSANOTINITIALISED before WSAStartup).
HOSTENT* gethostbyname(const char* name);
// Dotted text of an address, in a buffer of the calling thread.
char* inet_ntoa(IN_ADDR address);

namespace plat::win32 {
// An IPv4 address, most significant byte first.
using Ipv4Address = std::array<BYTE, 4>;
// Answers for host names in place of the system's resolver (process-wide);
// an empty function puts the system's resolver back.
using HostResolver = std::function<std::vector<Ipv4Address>(const std::string& name)>;
void SetHostResolver(HostResolver resolver);
// The system's resolver: getaddrinfo for IPv4 addresses.
std::vector<Ipv4Address> ResolveWithSystem(const std::string& name);
} // namespace plat::win32
