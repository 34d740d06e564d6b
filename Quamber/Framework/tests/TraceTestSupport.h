// Test support for code that writes the trace: a trace started in the test's
// own system root with chosen settings, and the file's text for checks.
#pragma once

#include "Platform/Base/Clock.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Registry.h"
#include "Quamber/Framework/CmTrace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace cmtest {

inline constexpr LPCWSTR kTraceKey = u"Software\\Corvane\\Quamber";
inline constexpr LPCWSTR kTraceSubKey = u"Software\\Corvane\\Quamber\\Trace";
inline constexpr LPCWSTR kTraceFolder = u"Corvane\\Quamber\\Trace";

inline const LPCWSTR* TraceCategoryNames()
{
    static const LPCWSTR names[] = {u"ERROR", u"INFO", u"UNEX", u"WARN", u"CCOM", u"COMM", u"LIVE"};
    return names;
}

inline void SetTraceSetting(LPCWSTR name, DWORD value)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kTraceSubKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
}

// Starts the trace as the DTM does.
inline void StartDtmTrace()
{
    TraceInit(CSIDL_LOCAL_APPDATA, kTraceFolder, u"Quamber.trc", kTraceKey, 7, TraceCategoryNames(), 3, 5, 30);
}

inline std::filesystem::path TraceFolderPath()
{
    return plat::LocalAppDataFolder() / "Corvane" / "Quamber" / "Trace";
}

inline std::string ReadFileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string TraceText()
{
    return ReadFileText(TraceFolderPath() / "Quamber.trc");
}

// The text with each line's thread id replaced by "TID".
inline std::string MaskThreadIds(const std::string& text)
{
    static const std::regex id(R"((\d\d:\d\d:\d\d\.\d\d\d\|) *\d+\|)");
    return std::regex_replace(text, id, "$1 TID|");
}

// A trace with tracing on (every category, tracking on) for the test's
// lifetime; ends it afterwards.
class EnabledTrace {
public:
    EnabledTrace()
    {
        SetTraceSetting(u"Enabled", 1);
        StartDtmTrace();
    }
    ~EnabledTrace() { TraceTerm(); }
    EnabledTrace(const EnabledTrace&) = delete;
    EnabledTrace& operator=(const EnabledTrace&) = delete;
};

} // namespace cmtest
