// Types shared by the Win32 calls of this layer (files, registry, services...).
#pragma once

#include "Platform/Base/WinTypes.h"

using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using LPBYTE = BYTE*;
using PBYTE = BYTE*;
using LPLONG = LONG*;

// 100 ns units since 1601-01-01, split in two halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

// Accepted by the calls that take it; there are no security descriptors here.
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

namespace plat {
inline FILETIME FileTimeFromTicks(int64_t ticks)
{
    auto v = static_cast<uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

inline int64_t TicksFromFileTime(const FILETIME& ft)
{
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
} // namespace plat
