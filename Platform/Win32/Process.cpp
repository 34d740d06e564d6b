/*
 * Implements CreateProcessW, GetExitCodeProcess and HtmlHelpW over posix_spawn, with a
 * process-wide launcher, start listener and help viewer that a caller can swap in under g_lock.
 * CreateProcessW turns the arguments into a ProcessStart: it splits the command line, takes the
 * program from applicationName or the first token, and maps a full path below the system root. It
 * then hands the start to the installed launcher, or to RealLauncher, which checks the host file
 * and spawns it. For each spawned child, a detached reaper thread waits on its pid and records the
 * exit code in a ProcessObject; the handles expose that object as waitable, and GetExitCodeProcess
 * reads it.
 */
#include "Platform/Win32/Process.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"
#include "Platform/Win32/Handles.h"
#include "Platform/Win32/Threads.h"
#include "Platform/Win32/detail/WinPath.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

using plat::win32::HandleObject;

// A started program: signalled once it has ended (a reaper thread waits for
// it, so no ended child stays behind as a zombie).
class ProcessObject : public HandleObject {
public:
    bool IsWaitable() const override { return true; }
    bool IsSignaled() const override { return m_ended; }
    // Both fields change under the shared wait mutex, the same one ExitCode reads under, so a
    // reader never sees the ended flag without its exit code; waiters are woken only after the
    // lock is released.
    void MarkEnded(DWORD exitCode = 0)
    {
        {
            std::lock_guard<std::mutex> guard(plat::win32::WaitMutex());
            m_exitCode = exitCode;
            m_ended = true;
        }
        plat::win32::NotifyWaiters();
    }
    DWORD ExitCode() const
    {
        std::lock_guard<std::mutex> guard(plat::win32::WaitMutex());
        return m_ended ? m_exitCode : STILL_ACTIVE;
    }

private:
    bool m_ended = false;
    DWORD m_exitCode = 0;
};

std::mutex g_lock;
plat::win32::ProcessLauncher g_launcher;
plat::win32::HelpViewer g_viewer;
plat::win32::ProcessStartListener g_startListener;
// Ids start at 4000 and step by 4, and each CreateProcessW takes two: for example 4000 for the
// process and 4004 for the thread, then 4008 and 4012 for the next start. The counter is atomic,
// so concurrent starts get distinct ids.
std::atomic<DWORD> g_nextId{4000};

// posix_spawn reports an errno value; any value not listed here becomes ERROR_INVALID_PARAMETER.
DWORD ErrorOfErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

// Spawns the host program with the arguments (the first one is replaced by
// the host path); the object is marked ended when it exits.
DWORD Spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
            const std::filesystem::path& directory, std::shared_ptr<ProcessObject> process)
{
    // The arguments are copied so the first one can be overwritten; an empty list gets a
    // placeholder so argv[0] always exists.
    std::vector<std::string> args = arguments;
    if (args.empty())
        args.emplace_back();
    args[0] = program.string();
    // argv points into the strings of args, so args must stay alive until posix_spawn returns; the
    // array ends with the null pointer that posix_spawn requires.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With no directory, the child starts in the caller's current directory; otherwise the child
    // changes directory before the program runs.
    if (!directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    pid_t pid = 0;
    const int result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (result != 0)
        return ErrorOfErrno(result);
    // The thread holds its own shared_ptr, so the object outlives every closed handle until the
    // child is reaped. A detached thread per child means no one has to join it.
    std::thread([pid, process] {
        int status = 0;
        // Retries only on EINTR; if waitpid fails otherwise, status stays 0, which reads as a
        // normal exit with code 0.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child killed by signal 9 gives 128 + 9 = 137; a status that is neither an exit nor a
        // signal gives 1.
        const DWORD exitCode = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status))
                               : WIFSIGNALED(status) ? 128u + static_cast<DWORD>(WTERMSIG(status))
                                                     : 1u;
        // The help viewer spawns with a null object, so there is nothing to mark.
        if (process)
            process->MarkEnded(exitCode);
    }).detach();
    return ERROR_SUCCESS;
}

std::vector<std::string> Narrow(const std::vector<std::u16string>& texts)
{
    std::vector<std::string> out;
    for (const auto& t : texts)
        out.push_back(plat::Utf16ToUtf8(t));
    return out;
}

// The check order decides the error: a bare name gives ERROR_FILE_NOT_FOUND even if such a file
// exists; an empty hostPath (no file at the mapped path), a failed stat or a non-regular file such
// as a directory give ERROR_FILE_NOT_FOUND; a file without execute permission gives
// ERROR_ACCESS_DENIED; a current directory that does not exist gives ERROR_PATH_NOT_FOUND.
DWORD RealLauncher(const plat::win32::ProcessStart& start, std::shared_ptr<ProcessObject> process)
{
    // No search path: a bare name is not found, wherever such a file lies.
    if (!plat::win32::detail::IsFullPath(start.program.c_str()))
        return ERROR_FILE_NOT_FOUND;
    struct stat info {};
    if (start.hostPath.empty() || stat(start.hostPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return ERROR_FILE_NOT_FOUND;
    if (access(start.hostPath.c_str(), X_OK) != 0)
        return ERROR_ACCESS_DENIED;
    std::filesystem::path directory;
    if (!start.currentDirectory.empty()) {
        directory = plat::MapExistingWindowsPath(plat::Utf16ToUtf8(start.currentDirectory));
        if (directory.empty())
            return ERROR_PATH_NOT_FOUND;
    }
    return Spawn(start.hostPath, Narrow(start.arguments), directory, std::move(process));
}

// The desktop's viewer for an existing file.
bool RealViewer(const std::u16string&, const std::filesystem::path& hostPath)
{
    // The opener is a fixed absolute path and is never looked up on PATH; if it is missing or not
    // executable, the call returns false.
    static const std::filesystem::path kOpener = "/usr/bin/xdg-open";
    if (hostPath.empty() || access(kOpener.c_str(), X_OK) != 0)
        return false;
    // Success means only that the opener started; whether it showed the file is not tracked.
    return Spawn(kOpener, {kOpener.string(), hostPath.string()}, {}, nullptr) == ERROR_SUCCESS;
}

// The program's first token: up to the closing quote, or up to a blank.
std::u16string FirstToken(std::u16string_view line, size_t& end)
{
    size_t i = 0;
    std::u16string token;
    if (!line.empty() && line[0] == u'"') {
        i = 1;
        while (i < line.size() && line[i] != u'"')
            token += line[i++];
        if (i < line.size())
            ++i;
    } else {
        while (i < line.size() && line[i] != u' ' && line[i] != u'\t')
            token += line[i++];
    }
    end = i;
    return token;
}

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

} // namespace

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, void* processAttributes, void* threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, void* environment, LPCWSTR currentDirectory,
                    STARTUPINFOW* startupInfo, PROCESS_INFORMATION* processInformation)
{
    // startupInfo is only checked for being non-null; its contents are not read.
    if (!startupInfo || !processInformation || processAttributes || threadAttributes || inheritHandles ||
        environment)
        return Fail(ERROR_INVALID_PARAMETER);
    plat::win32::ProcessStart start;
    start.commandLine = commandLine ? std::u16string(commandLine) : std::u16string();
    start.arguments = plat::win32::SplitCommandLine(start.commandLine);
    if (applicationName) {
        start.program = applicationName;
    } else {
        size_t end = 0;
        start.program = FirstToken(start.commandLine, end);
    }
    if (start.program.empty())
        return Fail(ERROR_INVALID_PARAMETER);
    // With applicationName and no command line, the program name becomes the only argument; Spawn
    // later replaces argv[0] with the host path.
    if (start.arguments.empty())
        start.arguments.push_back(start.program);
    // hostPath is filled only for a full path whose file exists, so a hook launcher sees it empty
    // for a bare name or a missing file.
    if (plat::win32::detail::IsFullPath(start.program.c_str()))
        start.hostPath = plat::MapExistingWindowsPath(plat::Utf16ToUtf8(start.program));
    start.currentDirectory = currentDirectory ? std::u16string(currentDirectory) : std::u16string();
    start.creationFlags = creationFlags;

    // The hooks are copied under the lock and called after it is released, so a slow hook does not
    // hold g_lock, and a hook that calls a setter does not deadlock.
    plat::win32::ProcessLauncher launcher;
    plat::win32::ProcessStartListener listener;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        launcher = g_launcher;
        listener = g_startListener;
    }
    auto process = std::make_shared<ProcessObject>();
    const DWORD error = launcher ? launcher(start) : RealLauncher(start, process);
    if (error != ERROR_SUCCESS)
        return Fail(error);
    if (launcher)
        process->MarkEnded();   // a recorded start has nothing running
    // Both handles name the same object, so waiting on either one waits for the program; each is a
    // separate entry that must be closed.
    processInformation->hProcess = plat::win32::InsertHandle(process);
    processInformation->hThread = plat::win32::InsertHandle(process);
    processInformation->dwProcessId = g_nextId.fetch_add(4);
    processInformation->dwThreadId = g_nextId.fetch_add(4);
    // Only real starts reach the listener, and it gets a third handle to the same object.
    if (listener && !launcher)
        listener(start, plat::win32::InsertHandle(process));
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode)
{
    // The cast rejects handles to other kinds of objects as well as unknown ones; a null exitCode
    // also gives ERROR_INVALID_HANDLE.
    auto object = std::dynamic_pointer_cast<ProcessObject>(plat::win32::LookupHandle(process));
    if (!object || !exitCode)
        return Fail(ERROR_INVALID_HANDLE);
    *exitCode = object->ExitCode();
    return TRUE;
}

HWND HtmlHelpW(HWND, LPCWSTR file, UINT command, DWORD_PTR)
{
    // These cases return null without setting the last error.
    if (!file || !*file || command != HH_DISPLAY_TOPIC)
        return nullptr;
    const std::u16string path(file);
    // hostPath is empty when the file does not exist; RealViewer then fails, while a hook viewer
    // receives the empty path and decides for itself.
    const std::filesystem::path hostPath = plat::MapExistingWindowsPath(plat::Utf16ToUtf8(path));
    plat::win32::HelpViewer viewer;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        viewer = g_viewer;
    }
    const bool opened = viewer ? viewer(path, hostPath) : RealViewer(path, hostPath);
    // The viewer's window lives in its own process; callers only test for null.
    static char viewerWindow;
    // The address of a function-local static is non-null and the same on every call.
    return opened ? reinterpret_cast<HWND>(&viewerWindow) : nullptr;
}

namespace plat::win32 {

void SetProcessLauncher(ProcessLauncher launcher)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_launcher = std::move(launcher);
}

void SetProcessStartListener(ProcessStartListener listener)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_startListener = std::move(listener);
}

void SetHelpViewer(HelpViewer viewer)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_viewer = std::move(viewer);
}

std::vector<std::u16string> SplitCommandLine(std::u16string_view line)
{
    std::vector<std::u16string> out;
    // An empty line gives no arguments; CreateProcessW then uses the program as the only argument.
    if (line.empty())
        return out;
    size_t i = 0;
    out.push_back(FirstToken(line, i));
    for (;;) {
        // Blanks between arguments are skipped, so trailing blanks add no argument; an argument
        // written as "" still yields an empty string.
        while (i < line.size() && (line[i] == u' ' || line[i] == u'\t'))
            ++i;
        if (i >= line.size())
            break;
        std::u16string arg;
        bool quoted = false;
        // Inside quotes, blanks belong to the argument.
        while (i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
            // For example, a\\\"b gives three backslashes before the quote: 3 / 2 = 1 backslash is
            // kept, and the odd count makes the quote literal, giving a\"b.
            if (line[i] == u'\\') {
                size_t slashes = 0;
                while (i < line.size() && line[i] == u'\\') {
                    ++slashes;
                    ++i;
                }
                // With an even count, the quote is left in place so the next pass toggles quoting
                // with it; with an odd count, the quote is consumed here as a literal.
                if (i < line.size() && line[i] == u'"') {
                    arg.append(slashes / 2, u'\\');
                    if (slashes % 2) {
                        arg += u'"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, u'\\');
                }
            } else if (line[i] == u'"') {
                // A doubled quote inside quotes yields one quote and quoting continues; outside
                // quotes, each quote only toggles.
                if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    arg += u'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        out.push_back(std::move(arg));
    }
    return out;
}

} // namespace plat::win32
