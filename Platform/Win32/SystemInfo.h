// What a program asks about the system it runs on: the version and product
// type (workstation or server), and the system directory.
//
// There is no Windows version on Linux: the layer reports Windows 10
// workstation unless a test sets other facts (SetSystemVersion). The system
// directory is "C:\Modules", which maps onto the system root's modules folder
// (Platform/Base/SystemRoot.h), where the service control manager finds the
// drivers ("<system directory>\drivers\<name>.sys") and where the libraries
// are installed.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;

// Type mask bits of VerifyVersionInfoW and VerSetConditionMask.
inline constexpr DWORD VER_MINORVERSION = 0x0000001;
inline constexpr DWORD VER_MAJORVERSION = 0x0000002;
inline constexpr DWORD VER_BUILDNUMBER = 0x0000004;
inline constexpr DWORD VER_PLATFORMID = 0x0000008;
inline constexpr DWORD VER_SERVICEPACKMINOR = 0x0000010;
inline constexpr DWORD VER_SERVICEPACKMAJOR = 0x0000020;
inline constexpr DWORD VER_PRODUCT_TYPE = 0x0000080;
// Conditions.
inline constexpr BYTE VER_EQUAL = 1;
inline constexpr BYTE VER_GREATER = 2;
inline constexpr BYTE VER_GREATER_EQUAL = 3;
inline constexpr BYTE VER_LESS = 4;
inline constexpr BYTE VER_LESS_EQUAL = 5;

inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr DWORD ERROR_BAD_ARGUMENTS = 160;
inline constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284);
using POSVERSIONINFOEXW = OSVERSIONINFOEXW*;
using LPOSVERSIONINFOEXW = OSVERSIONINFOEXW*;

// Adds the condition for one type-mask bit to a condition mask (3 bits per
// bit, as Windows keeps them).
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);

// TRUE when the system meets every condition the type mask selects. The
// major version, minor version and service-pack major (and minor) are
// compared as one version, the most significant first, as Windows does.
// FALSE with ERROR_OLD_WIN_VERSION when a condition fails, with
// ERROR_BAD_ARGUMENTS for an empty type mask or a mask without conditions.
BOOL VerifyVersionInfoW(POSVERSIONINFOEXW versionInfo, DWORD typeMask, ULONGLONG conditionMask);

// Fills the record (dwOSVersionInfoSize must be its size).
BOOL GetVersionExW(LPOSVERSIONINFOEXW versionInfo);

// The system directory into buffer[size] (characters): the number of
// characters copied without the terminator, or, when the buffer is too small,
// the size needed with the terminator (nothing copied). 0 on failure.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

namespace plat::win32 {

// The facts the layer reports.
struct SystemVersion {
    DWORD major = 10;
    DWORD minor = 0;
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    DWORD build = 19045;
    BYTE productType = VER_NT_WORKSTATION;
};

// Test switches (process-wide). Reset puts the defaults back.
void SetSystemVersion(const SystemVersion& version);
SystemVersion CurrentSystemVersion();
// Another system directory (Windows path); nullopt puts the default back.
void SetSystemDirectory(std::optional<std::u16string> windowsPath);
void ResetSystemFacts();

// Installs a program or library into the system directory as an installer
// does: a link <system directory>\<fileName> (below the root) to `file`,
// replacing what was there. False when the name is not a plain file name or
// the link cannot be made.
bool InstallInSystemDirectory(std::u16string_view fileName, const std::filesystem::path& file);

} // namespace plat::win32
