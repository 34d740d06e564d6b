/*
 * Wraps the Win32 version, token and shell calls made at the applet's start. Version tests use
 * VerifyVersionInfoW with condition masks, administrator membership uses CheckTokenMembership on
 * the caller's effective token, and the relaunch uses ShellExecuteW with the runas verb on the
 * applet file in the system directory.
 */
#include "ControlPanel/StartChecks.h"

#include "Platform/Base/Status.h"
#include "Platform/Ui/WinUser.h"
#include "Platform/Win32/Security.h"
#include "Platform/Win32/Shell.h"
#include "Platform/Win32/SystemInfo.h"

#include <string>

namespace olvane {
namespace {

constexpr UINT kSystemDirectoryChars = 200;
constexpr WCHAR kAppletFile[] = u"olvane.cpl";

} // namespace

bool IsSystemVersionAtLeast(DWORD major, DWORD minor, WORD servicePackMajor)
{
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.wServicePackMajor = servicePackMajor;
    // Greater-or-equal on all three fields makes VerifyVersionInfoW compare them in order: a
    // request for 6.1 with service pack 1 is met by 10.0 with service pack 0.
    ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

bool IsServerSystem()
{
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.wProductType = VER_NT_WORKSTATION;
    // Asks whether the product type equals workstation and inverts the answer; a call that fails
    // for any other reason also returns FALSE and so reads as a server.
    return VerifyVersionInfoW(&info, VER_PRODUCT_TYPE, VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL)) == FALSE;
}

bool IsUserAdministrator()
{
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    // The built-in Administrators group's SID: two sub-authorities, the built-in domain and its
    // administrators alias.
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                  0, 0, &administrators))
        return false;
    BOOL member = FALSE;
    // A null token checks the calling thread's effective token. The SID is freed whether or not
    // the check ran, and a failed check counts as not a member.
    const bool asked = CheckTokenMembership(nullptr, administrators, &member) != FALSE;
    FreeSid(administrators);
    return asked && member;
}

DWORD RelaunchElevated()
{
    WCHAR directory[kSystemDirectoryChars];
    const UINT length = GetSystemDirectoryW(directory, kSystemDirectoryChars);
    // Zero means the call failed; a length of 200 or more is the size the call needed, so the
    // buffer holds no path.
    if (length == 0 || length >= kSystemDirectoryChars)
        return 1;
    std::u16string file(directory, length);
    if (file.back() != u'\\')
        file += u'\\';
    file += kAppletFile;
    const intptr_t answer = ShellExecuteW(nullptr, u"runas", file.c_str(), nullptr, directory, SW_SHOWNORMAL);
    // ShellExecuteW reports success with a value above 32; any value of 32 or less maps to
    // ERROR_ACCESS_DENIED.
    return answer > 32 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

} // namespace olvane
