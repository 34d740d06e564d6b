// A registry value read and write through the Win32 API, on a store in a
// temporary system root of its own.
#include "Platform/Base/SystemRoot.h"
#include "Platform/Win32/Registry.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

class BenchRoot {
public:
    BenchRoot()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pbbench-XXXXXX").string();
        if (mkdtemp(pattern.data())) {
            path_ = pattern;
            setenv(plat::kSystemRootVariable, path_.c_str(), 1);
        }
    }
    ~BenchRoot()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }

private:
    std::filesystem::path path_;
};

HKEY OpenBenchKey(benchmark::State& state)
{
    static BenchRoot root;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        state.SkipWithError("cannot create the key");
    return key;
}

void BM_RegQueryValueDword(benchmark::State& state)
{
    HKEY key = OpenBenchKey(state);
    DWORD value = 42;
    RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    for (auto _ : state) {
        DWORD type = 0, size = sizeof value;
        benchmark::DoNotOptimize(
            RegQueryValueExW(key, u"Value", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size));
    }
    RegCloseKey(key);
}
BENCHMARK(BM_RegQueryValueDword);

void BM_RegSetValueDword(benchmark::State& state)
{
    HKEY key = OpenBenchKey(state);
    DWORD value = 0;
    for (auto _ : state) {
        ++value;
        benchmark::DoNotOptimize(
            RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
    }
    RegCloseKey(key);
}
BENCHMARK(BM_RegSetValueDword);

} // namespace
