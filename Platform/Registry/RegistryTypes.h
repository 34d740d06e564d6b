// Registry value types, key options and key access rights: the numbers both
// the kernel's registry calls and the Win32 registry API use.
#pragma once

#include "Platform/Base/WinTypes.h"

// ---- Value types ----
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_RESOURCE_LIST = 8;
inline constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// ---- Create options and dispositions ----
inline constexpr DWORD REG_OPTION_RESERVED = 0x0;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x1;
inline constexpr DWORD REG_OPTION_CREATE_LINK = 0x2;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x4;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 0x8;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// ---- Key access rights ----
// The standard rights (DELETE, READ_CONTROL, SYNCHRONIZE, GENERIC_*) are
// common to every object and are spelled out here only as numbers.
inline constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
inline constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
inline constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
inline constexpr ACCESS_MASK KEY_CREATE_LINK = 0x0020;
inline constexpr ACCESS_MASK KEY_WOW64_64KEY = 0x0100;
inline constexpr ACCESS_MASK KEY_WOW64_32KEY = 0x0200;
inline constexpr ACCESS_MASK KEY_WOW64_RES = 0x0300;
// READ_CONTROL plus query, enumerate and notify.
inline constexpr ACCESS_MASK KEY_READ = 0x00020019;
inline constexpr ACCESS_MASK KEY_EXECUTE = KEY_READ;
// READ_CONTROL plus set value and create sub-key.
inline constexpr ACCESS_MASK KEY_WRITE = 0x00020006;
// All standard rights (without SYNCHRONIZE) plus every key right.
inline constexpr ACCESS_MASK KEY_ALL_ACCESS = 0x000F003F;

namespace plat::registry {
// Turns generic rights (GENERIC_READ/WRITE/EXECUTE/ALL, MAXIMUM_ALLOWED) into
// key rights; other bits pass unchanged.
constexpr ACCESS_MASK MapGenericKeyAccess(ACCESS_MASK desired)
{
    constexpr ACCESS_MASK kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u;
    constexpr ACCESS_MASK kGenericExecute = 0x20000000u, kGenericAll = 0x10000000u;
    constexpr ACCESS_MASK kMaximumAllowed = 0x02000000u;
    ACCESS_MASK result = desired & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll | kMaximumAllowed);
    if (desired & (kGenericRead | kGenericExecute))
        result |= KEY_READ;
    if (desired & kGenericWrite)
        result |= KEY_WRITE;
    if (desired & (kGenericAll | kMaximumAllowed))
        result |= KEY_ALL_ACCESS;
    return result;
}
} // namespace plat::registry
