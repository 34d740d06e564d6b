#include "Platform/Win32/Files.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"
#include "Platform/Win32/FaultInjection.h"
#include "Platform/Win32/detail/WinPath.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat::win32::detail {

bool MapPath(LPCWSTR path, fs::path& out, DWORD* error)
{
    if (!path) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (!path[0]) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    bool valid = true;
    const std::string narrow = plat::Utf16ToUtf8(path, &valid);
    if (!valid) {
        *error = ERROR_INVALID_NAME;
        return false;
    }
    out = plat::MapWindowsPath(narrow);
    if (out.empty()) {
        *error = ERROR_INVALID_NAME;
        return false;
    }
    return true;
}

bool IsFullPath(LPCWSTR path)
{
    if (!path || !path[0])
        return false;
    if (path[0] == u'\\' || path[0] == u'/')
        return true;
    return ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) && path[1] == u':' &&
           (path[2] == u'\\' || path[2] == u'/');
}

} // namespace plat::win32::detail

namespace {

using plat::win32::detail::MapPath;

constexpr WCHAR kLocalAppData[] = u"C:\\Users\\Default\\AppData\\Local";

BOOL FailWith(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

DWORD ErrorFromErrno(int err)
{
    return err == ENOENT ? ERROR_FILE_NOT_FOUND : plat::Win32ErrorFromErrno(err);
}

} // namespace

HRESULT SHGetFolderPathW(void*, int folder, HANDLE, DWORD, LPWSTR path)
{
    if (!path)
        return E_INVALIDARG;
    uint32_t code = 0;
    if (plat::fault::ShouldFail(plat::fault::Point::FolderPath, &code))
        return static_cast<HRESULT>(code);
    if ((folder & ~CSIDL_FLAG_MASK) != CSIDL_LOCAL_APPDATA)
        return E_INVALIDARG;
    plat::LocalAppDataFolder();   // the folder always exists below the root
    size_t i = 0;
    for (; kLocalAppData[i]; ++i)
        path[i] = kLocalAppData[i];
    path[i] = 0;
    return S_OK;
}

int SHCreateDirectoryExW(void*, LPCWSTR path, const SECURITY_ATTRIBUTES*)
{
    if (!plat::win32::detail::IsFullPath(path))
        return static_cast<int>(ERROR_BAD_PATHNAME);
    if (wcslen(path) >= kMaxDirectoryPath)
        return static_cast<int>(ERROR_FILENAME_EXCED_RANGE);
    fs::path target;
    DWORD error = 0;
    if (!MapPath(path, target, &error))
        return static_cast<int>(error);
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    if (fs::is_directory(status))
        return static_cast<int>(ERROR_ALREADY_EXISTS);
    if (fs::exists(status))
        return static_cast<int>(ERROR_FILE_EXISTS);
    fs::create_directories(target, ec);
    if (!ec)
        return static_cast<int>(ERROR_SUCCESS);
    // A file where a folder of the chain should be.
    if (ec == std::errc::not_a_directory || ec == std::errc::file_exists)
        return static_cast<int>(ERROR_PATH_NOT_FOUND);
    return static_cast<int>(plat::Win32ErrorFromErrno(ec.value()));
}

DWORD GetFileAttributesW(LPCWSTR path)
{
    fs::path target;
    DWORD error = 0;
    if (!MapPath(path, target, &error)) {
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                                                : plat::Win32ErrorFromErrno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    if (::access(target.c_str(), W_OK) != 0 && !S_ISDIR(st.st_mode))
        attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

BOOL DeleteFileW(LPCWSTR path)
{
    fs::path target;
    DWORD error = 0;
    if (!MapPath(path, target, &error))
        return FailWith(error);
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0)
        return FailWith(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
    if (S_ISDIR(st.st_mode))
        return FailWith(ERROR_ACCESS_DENIED);
    if (::unlink(target.c_str()) != 0)
        return FailWith(ErrorFromErrno(errno));
    return TRUE;
}

BOOL MoveFileW(LPCWSTR existing, LPCWSTR newName)
{
    fs::path from, to;
    DWORD error = 0;
    if (!MapPath(existing, from, &error) || !MapPath(newName, to, &error))
        return FailWith(error);
    // Never replaces the target, atomically.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return TRUE;
    if (errno == EEXIST)
        return FailWith(ERROR_ALREADY_EXISTS);
    if (errno != EINVAL && errno != ENOSYS)
        return FailWith(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
    // A file system without RENAME_NOREPLACE: check, then rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return FailWith(ERROR_ALREADY_EXISTS);
    if (::rename(from.c_str(), to.c_str()) != 0)
        return FailWith(ErrorFromErrno(errno));
    return TRUE;
}
