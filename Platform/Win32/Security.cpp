#include "Platform/Win32/Security.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <new>

struct SID {
    uint32_t magic;
    SID_IDENTIFIER_AUTHORITY authority;
    BYTE count;
    std::array<DWORD, 8> subAuthorities;
};

namespace {

constexpr uint32_t kSidMagic = 0x53494421;   // "SID!"

// 0 unset, 1 administrator, 2 not.
std::atomic<int> g_administrator{0};
std::atomic<bool> g_sidFails{false};

bool IsAdministratorsGroup(const SID& sid)
{
    return std::memcmp(sid.authority.Value, SECURITY_NT_AUTHORITY.Value, 6) == 0 && sid.count == 2 &&
           sid.subAuthorities[0] == SECURITY_BUILTIN_DOMAIN_RID && sid.subAuthorities[1] == DOMAIN_ALIAS_RID_ADMINS;
}

bool CallerIsAdministrator()
{
    switch (g_administrator.load()) {
    case 1: return true;
    case 2: return false;
    default: return geteuid() == 0;
    }
}

} // namespace

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid)
{
    if (!authority || !sid || count > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* made = g_sidFails.load() ? nullptr : new (std::nothrow) SID{};
    if (!made) {
        *sid = nullptr;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    made->magic = kSidMagic;
    made->authority = *authority;
    made->count = count;
    made->subAuthorities = {s0, s1, s2, s3, s4, s5, s6, s7};
    for (size_t i = count; i < made->subAuthorities.size(); ++i)
        made->subAuthorities[i] = 0;
    *sid = made;
    return TRUE;
}

PVOID FreeSid(PSID sid)
{
    if (sid && sid->magic == kSidMagic) {
        sid->magic = 0;
        delete sid;
    }
    return nullptr;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL isMember)
{
    if (token) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!sid || sid->magic != kSidMagic || !isMember) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    *isMember = IsAdministratorsGroup(*sid) && CallerIsAdministrator() ? TRUE : FALSE;
    return TRUE;
}

namespace plat::win32 {

void SetAdministrator(std::optional<bool> administrator)
{
    g_administrator = administrator ? (*administrator ? 1 : 2) : 0;
}

void SetSidAllocationFails(bool fails) { g_sidFails = fails; }

} // namespace plat::win32
