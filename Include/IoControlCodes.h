// Layout of a 32-bit device-control code, shared by the drivers, the kernel
// layer's I/O manager and user mode:
//   bits 16-31 device type, bits 14-15 required access,
//   bits 2-13 function, bits 0-1 transfer method.
#pragma once

#include "Platform/Base/WinTypes.h"

#ifndef CTL_CODE
#define CTL_CODE(DeviceType, Function, Method, Access)                                   \
    ((static_cast<ULONG>(DeviceType) << 16) | (static_cast<ULONG>(Access) << 14) |      \
     (static_cast<ULONG>(Function) << 2) | static_cast<ULONG>(Method))
#endif

// Transfer methods.
#ifndef METHOD_BUFFERED
#define METHOD_BUFFERED 0u
#define METHOD_IN_DIRECT 1u
#define METHOD_OUT_DIRECT 2u
#define METHOD_NEITHER 3u
#endif

// Access the caller's handle must have been granted for the code.
#ifndef FILE_ANY_ACCESS
#define FILE_ANY_ACCESS 0u
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
#define FILE_READ_ACCESS 1u
#define FILE_WRITE_ACCESS 2u
#endif

#ifndef DEVICE_TYPE_FROM_CTL_CODE
#define DEVICE_TYPE_FROM_CTL_CODE(Code) ((static_cast<ULONG>(Code) >> 16) & 0xFFFFu)
#endif
#ifndef METHOD_FROM_CTL_CODE
#define METHOD_FROM_CTL_CODE(Code) (static_cast<ULONG>(Code) & 3u)
#endif

// The same fields as functions, for code that prefers no macros.
inline constexpr ULONG CtlCodeDeviceType(ULONG code) { return (code >> 16) & 0xFFFFu; }
inline constexpr ULONG CtlCodeAccess(ULONG code) { return (code >> 14) & 3u; }
inline constexpr ULONG CtlCodeFunction(ULONG code) { return (code >> 2) & 0xFFFu; }
inline constexpr ULONG CtlCodeMethod(ULONG code) { return code & 3u; }

static_assert(CTL_CODE(0x8000, 0x808, METHOD_BUFFERED, FILE_READ_ACCESS) == 0x80006020u);
static_assert(CtlCodeAccess(0x8000A268u) == FILE_WRITE_ACCESS);
static_assert(CtlCodeMethod(0x8000226Eu) == METHOD_OUT_DIRECT);
