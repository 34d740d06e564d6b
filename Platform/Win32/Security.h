// Security identifiers and the token membership test, as far as a program
// asks "is the caller an administrator?".
//
// Linux has no split administrator token: a process runs with the rights of
// its effective user, and only root may do what the system's drivers and
// keys need. So the caller is a member of the built-in Administrators group
// exactly when it runs as root, unless a test says otherwise
// (SetAdministrator). Other groups are never reported as held.
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Platform/Win32/Handles.h"

#include <optional>

using PBOOL = BOOL*;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

struct SID;
using PSID = SID*;

inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY_VALUE = {{0, 0, 0, 0, 0, 5}};
#define SECURITY_NT_AUTHORITY SECURITY_NT_AUTHORITY_VALUE
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 0x00000020;
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 0x00000220;
inline constexpr DWORD DOMAIN_ALIAS_RID_USERS = 0x00000221;

inline constexpr DWORD ERROR_INVALID_SID = 1337;

// A SID of up to eight sub-authorities. FALSE with ERROR_INVALID_PARAMETER
// for a count above 8, ERROR_NOT_ENOUGH_MEMORY when it cannot be made
// (also when a test makes it fail: SetSidAllocationFails).
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount,
                              DWORD subAuthority0, DWORD subAuthority1, DWORD subAuthority2, DWORD subAuthority3,
                              DWORD subAuthority4, DWORD subAuthority5, DWORD subAuthority6, DWORD subAuthority7,
                              PSID* sid);
PVOID FreeSid(PSID sid);

// token null: the calling thread's token. *isMember says whether the token
// holds the group. FALSE with ERROR_INVALID_SID for a SID not made by
// AllocateAndInitializeSid, ERROR_INVALID_HANDLE for another token.
BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL isMember);

namespace plat::win32 {
// Test switches (process-wide): whether the caller counts as an
// administrator (nullopt: as the effective user says), and whether building
// a SID fails.
void SetAdministrator(std::optional<bool> administrator);
void SetSidAllocationFails(bool fails);
} // namespace plat::win32
