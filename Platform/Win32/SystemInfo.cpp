/*
 * Reports and checks the Windows version and system directory, using facts that tests set
 * process-wide. The facts sit under one mutex, and each call works on a copy taken by Snapshot;
 * after ResetSystemFacts they hold value-initialised version fields and the default directory.
 * VerifyVersionInfoW reads condition masks built by VerSetConditionMask, in which each type bit
 * owns a 3-bit field, and compares the selected version parts as one key.
 */
#include "Platform/Win32/SystemInfo.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"

#include <algorithm>
#include <mutex>

namespace {

constexpr char16_t kDefaultSystemDirectory[] = u"C:\\Modules";

// An empty systemDirectory means kDefaultSystemDirectory is used.
struct Facts {
    plat::win32::SystemVersion version;
    std::optional<std::u16string> systemDirectory;
};

std::mutex g_lock;
Facts g_facts;

Facts Snapshot()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_facts;
}

BYTE ConditionOf(ULONGLONG mask, DWORD typeBit)
{
    // Finds the index of the lowest set bit of typeBit; that bit's condition sits in bits 3*index
    // to 3*index+2. For example, typeBit 0x2 has index 1, so the condition is (mask >> 3) & 7.
    int index = 0;
    while (index < 32 && !(typeBit & (1u << index)))
        ++index;
    return static_cast<BYTE>((mask >> (3 * index)) & 7);
}

bool Holds(int comparison, BYTE condition)
{
    switch (condition) {
    case VER_EQUAL: return comparison == 0;
    case VER_GREATER: return comparison > 0;
    case VER_GREATER_EQUAL: return comparison >= 0;
    case VER_LESS: return comparison < 0;
    case VER_LESS_EQUAL: return comparison <= 0;
    // An unknown condition, including 0 when none was set, never holds.
    default: return false;
    }
}

int Compare(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Major, minor, service-pack major and minor as one number, limited to the
// parts the mask selects (the most significant first, as Windows compares).
uint64_t VersionKey(DWORD major, DWORD minor, WORD spMajor, WORD spMinor, DWORD mask)
{
    uint64_t key = 0;
    // Major and minor are capped at 0xFFFF so each fits its 16-bit slot without spilling into the
    // next. For example, major 10 and minor 0, both selected, give 0x000A000000000000.
    key |= (mask & VER_MAJORVERSION) ? uint64_t(std::min<DWORD>(major, 0xFFFF)) << 48 : 0;
    key |= (mask & VER_MINORVERSION) ? uint64_t(std::min<DWORD>(minor, 0xFFFF)) << 32 : 0;
    key |= (mask & VER_SERVICEPACKMAJOR) ? uint64_t(spMajor) << 16 : 0;
    key |= (mask & VER_SERVICEPACKMINOR) ? uint64_t(spMinor) : 0;
    return key;
}

// The first condition set among the version parts decides for all of them.
BYTE VersionCondition(ULONGLONG conditionMask, DWORD typeMask)
{
    // Parts are checked in order, major first: when major and minor are both selected, the major's
    // condition decides the whole key.
    for (DWORD bit : {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR}) {
        if (typeMask & bit)
            return ConditionOf(conditionMask, bit);
    }
    return 0;
}

} // namespace

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition)
{
    // Every set bit of typeMask gets the condition. The bit at index i owns bits 3*i to 3*i+2,
    // which are cleared and then refilled; for example, the bit at index 2 fills bits 6 to 8.
    for (int index = 0; index < 32; ++index) {
        if (typeMask & (1u << index)) {
            conditionMask &= ~(ULONGLONG(7) << (3 * index));
            conditionMask |= ULONGLONG(condition & 7) << (3 * index);
        }
    }
    return conditionMask;
}

BOOL VerifyVersionInfoW(POSVERSIONINFOEXW info, DWORD typeMask, ULONGLONG conditionMask)
{
    // Both masks must be non-zero.
    if (!info || typeMask == 0 || conditionMask == 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    const plat::win32::SystemVersion v = Snapshot().version;
    const DWORD versionParts = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
    bool ok = true;
    // Version parts compare as one key. So VER_GREATER_EQUAL against 6.1 passes for 10.0: the
    // major decides before the minor is looked at, even though 0 is below 1.
    if (typeMask & versionParts) {
        const DWORD parts = typeMask & versionParts;
        ok = Holds(Compare(VersionKey(v.major, v.minor, v.servicePackMajor, v.servicePackMinor, parts),
                           VersionKey(info->dwMajorVersion, info->dwMinorVersion, info->wServicePackMajor,
                                      info->wServicePackMinor, parts)),
                   VersionCondition(conditionMask, typeMask));
    }
    // Each later check runs only while the earlier ones held, and each uses its own condition
    // field.
    if (ok && (typeMask & VER_BUILDNUMBER))
        ok = Holds(Compare(v.build, info->dwBuildNumber), ConditionOf(conditionMask, VER_BUILDNUMBER));
    if (ok && (typeMask & VER_PLATFORMID))
        ok = Holds(Compare(VER_PLATFORM_WIN32_NT, info->dwPlatformId), ConditionOf(conditionMask, VER_PLATFORMID));
    if (ok && (typeMask & VER_PRODUCT_TYPE))
        ok = Holds(Compare(v.productType, info->wProductType), ConditionOf(conditionMask, VER_PRODUCT_TYPE));
    if (!ok) {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}

BOOL GetVersionExW(LPOSVERSIONINFOEXW info)
{
    // The size must be exactly that of the extended structure; any other size is refused.
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const plat::win32::SystemVersion v = Snapshot().version;
    *info = OSVERSIONINFOEXW{};
    info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    info->wServicePackMajor = v.servicePackMajor;
    info->wServicePackMinor = v.servicePackMinor;
    info->wProductType = v.productType;
    return TRUE;
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size)
{
    const Facts facts = Snapshot();
    const std::u16string directory = facts.systemDirectory.value_or(kDefaultSystemDirectory);
    // For a null or too-small buffer, returns the size needed including the terminator, e.g. 11
    // for "C:\Modules". On success it returns the length without the terminator, 10.
    if (!buffer || size < directory.size() + 1)
        return static_cast<UINT>(directory.size() + 1);
    std::copy(directory.begin(), directory.end(), buffer);
    buffer[directory.size()] = u'\0';
    return static_cast<UINT>(directory.size());
}

namespace plat::win32 {

void SetSystemVersion(const SystemVersion& version)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_facts.version = version;
}

SystemVersion CurrentSystemVersion() { return Snapshot().version; }

void SetSystemDirectory(std::optional<std::u16string> windowsPath)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_facts.systemDirectory = std::move(windowsPath);
}

void ResetSystemFacts()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_facts = Facts{};
}

bool InstallInSystemDirectory(std::u16string_view fileName, const std::filesystem::path& file)
{
    namespace fs = std::filesystem;
    // Only a bare file name is accepted, with no separators or drive colon, so the link always
    // lands directly in the system directory.
    if (fileName.empty() || fileName == u"." || fileName == u".." ||
        fileName.find_first_of(u"\\/:") != std::u16string_view::npos)
        return false;
    const std::u16string directory = Snapshot().systemDirectory.value_or(kDefaultSystemDirectory);
    // Maps the Windows path to the host file system; an empty result means it has no place there,
    // and the call fails.
    const fs::path folder = plat::MapWindowsPath(plat::Utf16ToUtf8(directory));
    if (folder.empty())
        return false;
    std::error_code ec;
    // Only the link's creation decides the result: create_symlink overwrites any error left in ec
    // by the earlier calls, and remove does not count a missing old link as an error.
    fs::create_directories(folder, ec);
    const fs::path target = folder / plat::Utf16ToUtf8(fileName);
    fs::remove(target, ec);
    // The link target is made absolute so it resolves no matter which directory the link sits in.
    fs::create_symlink(fs::absolute(file, ec), target, ec);
    return !ec;
}

} // namespace plat::win32
