// Starting programs (CreateProcessW) and opening help files (HtmlHelpW).
//
// Both calls go through a replaceable hook, process-wide: tests record what
// was started or opened and answer with a failure (SetProcessLauncher,
// SetHelpViewer); null puts the real one back.
//
// The real launcher starts programs only by a full path (a path from the
// top of the system root, "C:\..."): a bare program name fails with
// ERROR_FILE_NOT_FOUND and is never looked up on a search path, so no
// program planted in a current or application folder can run in its place.
// The path maps below the system root; the file there must be executable. The real launcher starts the
// program with the command line's arguments and the process's environment;
// the real help viewer opens an existing help file with the desktop's
// default viewer (xdg-open).
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Platform/Win32/Win32Types.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct HWND__;
using HWND = HWND__*;

inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// The program is applicationName, or else the command line's first token
// (quoted or up to the first blank). On success the process and thread
// handles are the caller's to close; the process handle is signalled when
// the program has ended. Failures: FALSE with the last error
// (ERROR_INVALID_PARAMETER for missing records or an empty program,
// ERROR_FILE_NOT_FOUND for a bare name or a missing file, ERROR_ACCESS_DENIED
// for a file that is not executable, or the launcher's error). Security
// attributes, handle inheritance and the environment block are not
// supported and must be null / FALSE.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, void* processAttributes, void* threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, void* environment, LPCWSTR currentDirectory,
                    STARTUPINFOW* startupInfo, PROCESS_INFORMATION* processInformation);

// HtmlHelpW's command that shows a help file's topic.
inline constexpr UINT HH_DISPLAY_TOPIC = 0;

// Opens the help file (a Windows path below the system root) with
// HH_DISPLAY_TOPIC: a non-null window handle when a viewer opened it, null
// for a missing file, another command, or a viewer that could not start.
// The handle stands for the viewer's window; it is only compared with null.
HWND HtmlHelpW(HWND caller, LPCWSTR file, UINT command, DWORD_PTR data);

// The program's exit code once it has ended; STILL_ACTIVE (Threads.h) while
// it runs. A program ended by a signal gives 128 + the signal's number.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

namespace plat::win32 {

// One program start as the launcher receives it.
struct ProcessStart {
    std::u16string program;          // as named: a full Windows path or a bare name
    std::filesystem::path hostPath;  // where a full path maps below the root; empty when no such file
    std::u16string commandLine;
    std::vector<std::u16string> arguments;   // the command line split, the program first
    std::u16string currentDirectory;  // empty: the caller's
    DWORD creationFlags = 0;
};

// Starts the program: 0, or a Win32 error that CreateProcessW reports.
using ProcessLauncher = std::function<DWORD(const ProcessStart&)>;
void SetProcessLauncher(ProcessLauncher launcher);

// Opens a help file: windowsPath as asked, hostPath where it lies (empty
// when no such file exists). True when a viewer opened it.
// Called after each program the real launcher started, on the starter's
// thread, with a handle of its own to the new process (the listener closes
// it), so a test can wait for a real program and read its exit code. An
// empty function removes the listener.
using ProcessStartListener = std::function<void(const ProcessStart& start, HANDLE process)>;
void SetProcessStartListener(ProcessStartListener listener);

using HelpViewer = std::function<bool(const std::u16string& windowsPath, const std::filesystem::path& hostPath)>;
void SetHelpViewer(HelpViewer viewer);

// A command line split into arguments as Windows programs split it: the
// first token up to its closing quote or a blank; then blanks separate
// arguments outside quotes, 2n backslashes before a quote give n and the
// quote toggles, 2n+1 give n and a literal quote, "" inside quotes is a
// literal quote, other backslashes stay.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

} // namespace plat::win32
