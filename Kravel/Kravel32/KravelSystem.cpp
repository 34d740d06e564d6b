// The library's few system questions.
#include "Kravel/Kravel32/KravelSystem.h"

#include "Platform/Win32/CodePage.h"
#include "Platform/Win32/Modules.h"

#include <cstring>
#include <string_view>

namespace kravel {

HANDLE OpenDevice(const char* name, DWORD access, DWORD share, DWORD disposition)
{
    // The library's names are narrow text: the ANSI code page gives their wide form.
    WCHAR wide[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, MAX_PATH) == 0)
        return INVALID_HANDLE_VALUE;
    return CreateFileW(wide, access, share, nullptr, disposition, 0, nullptr);
}

BOOL QueryWow64()
{
    // The 32-bit subsystem exists only where kernel32 offers the function.
    using IsWow64ProcessFunction = BOOL (*)(HANDLE process, BOOL* wow64);
    HMODULE kernel32 = GetModuleHandleW(u"kernel32.dll");
    auto* isWow64Process =
        kernel32 ? plat::win32::ProcAs<IsWow64ProcessFunction>(GetProcAddress(kernel32, "IsWow64Process")) : nullptr;
    if (isWow64Process == nullptr)
        return FALSE;
    const HANDLE currentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
    BOOL wow64 = FALSE;
    if (!isWow64Process(currentProcess, &wow64))
        return FALSE;
    return wow64 != FALSE ? TRUE : FALSE;
}

bool IsDeviceNamespaceName(const char* name)
{
    constexpr std::string_view kPrefix = "\\\\.\\";
    const std::string_view text(name);
    if (text.size() <= kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix)
        return false;
    // A drive ("C:"), a stream or a "/" would reach the file system; "." and
    // ".." would be folded away before the name reaches the namespace.
    const std::string_view path = text.substr(kPrefix.size());
    if (path.find_first_of(":/") != std::string_view::npos)
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace kravel
