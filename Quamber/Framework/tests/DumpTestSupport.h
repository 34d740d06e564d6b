// Test support for the XML dump: switches in the registry and the dump file
// read back as UTF-8 text.
#pragma once

#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"
#include "Platform/Win32/Registry.h"
#include "Quamber/Framework/CmDump.h"
#include "Quamber/Framework/CmToolkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace cmtest {

inline constexpr LPCWSTR kDumpKey = u"Software\\Corvane\\Quamber\\Dump";

inline void SetDumpSwitch(LPCWSTR name, DWORD value)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_CURRENT_USER, kDumpKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
}

inline std::filesystem::path DumpFilePath()
{
    return plat::LocalAppDataFolder() / "Corvane" / "Quamber" / "Dump" / "dump.txt";
}

// The raw bytes of the dump file.
inline std::string DumpBytes()
{
    std::ifstream in(DumpFilePath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file's text after its byte-order mark, as UTF-8 (line ends kept).
inline std::string DumpText()
{
    const std::string bytes = DumpBytes();
    if (bytes.size() < 2)
        return {};
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                      static_cast<unsigned char>(bytes[i + 1]) << 8);
    return plat::Utf16ToUtf8(text);
}

// The toolkit and the dump started for a test, ended afterwards.
class DumpSession {
public:
    DumpSession()
    {
        CmToolkitInitialize();
        DumpInit();
    }
    ~DumpSession()
    {
        DumpTerm();
        CmToolkitTerminate();
    }
    DumpSession(const DumpSession&) = delete;
    DumpSession& operator=(const DumpSession&) = delete;
};

} // namespace cmtest
