/*
 * Stands in for the shell's execute call for "runas" requests. Each request that passes the checks
 * is recorded under one lock and answered from a switch that tests set. ShellRequests and
 * ClearShellRequests read and empty that same record.
 */
#include "Platform/Win32/Shell.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Base/WideString.h"

#include <mutex>

namespace {

// What the shell answers an accepted request with (any value above 32).
constexpr intptr_t kAccepted = 42;

std::mutex g_lock;
bool g_accept = false;
std::vector<plat::win32::ShellRequest> g_requests;

std::u16string Text(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

} // namespace

intptr_t ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT showCommand)
{
    // An empty or null file is refused before the verb is checked, so such a request is never
    // recorded.
    if (!file || !*file) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return ERROR_FILE_NOT_FOUND;
    }
    // Any verb other than "runas" (compared without regard to case) is refused without being
    // recorded.
    if (!verb || plat::CompareNoCase(verb, u"runas") != 0) {
        SetLastError(ERROR_NO_ASSOCIATION);
        return SE_ERR_NOASSOC;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    // The request is recorded before the answer is checked, so refused requests show up in
    // ShellRequests too.
    g_requests.push_back({Text(verb), Text(file), Text(parameters), Text(directory), showCommand});
    if (!g_accept) {
        SetLastError(ERROR_CANCELLED);
        return SE_ERR_ACCESSDENIED;
    }
    return kAccepted;
}

namespace plat::win32 {

void SetElevationAnswer(bool accepted)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_accept = accepted;
}

std::vector<ShellRequest> ShellRequests()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_requests;
}

void ClearShellRequests()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_requests.clear();
}

} // namespace plat::win32
