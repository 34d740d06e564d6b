// The shell's execute call, as far as a program asks to be started again with
// administrator rights (verb "runas").
//
// Linux has no elevation prompt: the layer records each request and answers
// it as a test says (SetElevationAnswer); by default a request is refused, as
// when the user declines the prompt. Other verbs are not supported.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <string>
#include <vector>

struct HWND__;
using HWND = HWND__*;

// Results at or below 32 are errors, as Windows returns them.
inline constexpr DWORD ERROR_NO_ASSOCIATION = 1155;
inline constexpr DWORD ERROR_CANCELLED = 1223;

inline constexpr intptr_t SE_ERR_ACCESSDENIED = 5;
inline constexpr intptr_t SE_ERR_NOASSOC = 31;
inline constexpr intptr_t SE_ERR_SHARE = 26;

// The shell's answer as a number: above 32 when the request was accepted
// (Windows returns it as an HINSTANCE), else the error. The show command
// is the window's SW_* value.
intptr_t ShellExecuteW(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                       INT showCommand);

namespace plat::win32 {

struct ShellRequest {
    std::u16string verb;
    std::u16string file;
    std::u16string parameters;
    std::u16string directory;
    INT showCommand = 0;
};

// Test switches (process-wide): whether the next "runas" requests are
// accepted, and the requests made so far (the list is emptied by
// ClearShellRequests).
void SetElevationAnswer(bool accepted);
std::vector<ShellRequest> ShellRequests();
void ClearShellRequests();

} // namespace plat::win32
