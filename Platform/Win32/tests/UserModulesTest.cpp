#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Base/WideString.h"
#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Win32/Modules.h"

#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <vector>

// A function this program exports, as kernel32 would offer one.
extern "C" __attribute__((visibility("default"))) int PbModulesTestProbe() { return 42; }

namespace {

using ProbeFunction = int (*)();

TEST(Modules, TheStandInModulesAreTheProgramsOwnFunctions)
{
    for (LPCWSTR name : {u"kernel32.dll", u"KERNEL32", u"Advapi32.DLL"}) {
        HMODULE module = GetModuleHandleW(name);
        ASSERT_NE(module, nullptr);
        auto probe = plat::win32::ProcAs<ProbeFunction>(GetProcAddress(module, "PbModulesTestProbe"));
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(probe(), 42);
    }
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
}

TEST(Modules, MissingModuleAndFunctionSetTheirErrors)
{
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(u"nosuchmodule.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    SetLastError(0);
    EXPECT_EQ(GetProcAddress(GetModuleHandleW(u"kernel32.dll"), "NoSuchFunctionAnywhere"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(u"/no/such/library.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    SetLastError(0);
    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Modules, LoadedLibraryIsFoundByNameUntilItsLastFree)
{
    HMODULE library = LoadLibraryW(u"libm.so.6");
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(GetModuleHandleW(u"libm.so.6"), library);
    using Cos = double (*)(double);
    auto cosine = plat::win32::ProcAs<Cos>(GetProcAddress(library, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_TRUE(FreeLibrary(library));
}

} // namespace

namespace {

class ModuleFileNames : public plat::testing::SystemRootTest {};

TEST_F(ModuleFileNames, AWindowsPathLoadsTheFileBelowTheRootAndKeepsItsName)
{
    // libm stands in for a module installed below the system root.
    const auto folder = root_.Path() / "Program Files" / "Maker";
    std::filesystem::create_directories(folder);
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&PbModulesTestProbe), &info), 0);
    void* libm = dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libm, nullptr);
    link_map* map = nullptr;
    ASSERT_EQ(dlinfo(libm, RTLD_DI_LINKMAP, &map), 0);
    std::filesystem::create_symlink(map->l_name, folder / "math.dll");
    dlclose(libm);

    HMODULE module = LoadLibraryW(u"C:\\Program Files\\Maker\\math.dll");
    ASSERT_NE(module, nullptr);
    const std::u16string expected = u"C:\\Program Files\\Maker\\math.dll";
    WCHAR name[MAX_PATH] = {};
    EXPECT_EQ(GetModuleFileNameW(module, name, MAX_PATH), expected.size());
    EXPECT_EQ(std::u16string(name), expected);

    WCHAR shortBuffer[8] = {};
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(module, shortBuffer, 8), 8u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(shortBuffer), u"C:\\Prog");
    EXPECT_TRUE(FreeLibrary(module));

    EXPECT_EQ(LoadLibraryW(u"C:\\..\\escape.dll"), nullptr);
}

TEST_F(ModuleFileNames, TheProgramAndLibrariesLoadedOtherwiseHaveTheLoadersNames)
{
    WCHAR name[4096] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, name, 4096), 0u);
    EXPECT_NE(std::u16string(name).find(u"pb_win32_user_tests"), std::u16string::npos);

    HMODULE libm = GetModuleHandleW(u"libm.so.6");
    ASSERT_NE(libm, nullptr);
    ASSERT_GT(GetModuleFileNameW(libm, name, 4096), 0u);
    EXPECT_NE(std::u16string(name).find(u"libm.so.6"), std::u16string::npos);
}

} // namespace

// The entry-point module reports here.
namespace {
std::vector<DWORD> g_entryCalls;
BOOL g_attachResult = TRUE;
} // namespace
extern "C" __attribute__((visibility("default"))) void PbEntryPointCalled(DWORD reason)
{
    g_entryCalls.push_back(reason);
}
extern "C" __attribute__((visibility("default"))) BOOL PbEntryPointAttachResult() { return g_attachResult; }

namespace {

class EntryPoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_entryCalls.clear();
        g_attachResult = TRUE;
    }
    std::u16string path_ = plat::Utf8ToUtf16(PB_TEST_ENTRY_MODULE);
};

TEST_F(EntryPoints, TheFirstLoadAttachesAndTheLastFreeDetachesBeforeUnloading)
{
    HMODULE first = LoadLibraryW(path_.c_str());
    ASSERT_NE(first, nullptr);
    HMODULE second = LoadLibraryW(path_.c_str());
    ASSERT_EQ(second, first);
    EXPECT_EQ(g_entryCalls, std::vector<DWORD>{DLL_PROCESS_ATTACH});
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_EQ(g_entryCalls, std::vector<DWORD>{DLL_PROCESS_ATTACH});
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(g_entryCalls, (std::vector<DWORD>{DLL_PROCESS_ATTACH, DLL_PROCESS_DETACH}));
    EXPECT_EQ(GetModuleHandleW(path_.c_str()), nullptr);
}

// A pinned library stays, whatever frees it: its entry point hears no
// detach. (In a child process: the pin lasts until the process ends.)
TEST_F(EntryPoints, APinnedLibraryStaysUntilTheProcessEnds)
{
    EXPECT_EXIT(
        {
            HMODULE loaded = LoadLibraryW(path_.c_str());
            const FARPROC entry = GetProcAddress(loaded, "DllMain");
            HMODULE pinned = nullptr;
            const bool ok = entry &&
                            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                               reinterpret_cast<LPCWSTR>(entry), &pinned) &&
                            pinned == loaded && FreeLibrary(loaded) && FreeLibrary(loaded) &&
                            g_entryCalls == std::vector<DWORD>{DLL_PROCESS_ATTACH} &&
                            GetModuleHandleW(path_.c_str()) == loaded;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    HMODULE module = nullptr;
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, path_.c_str(), &module)) << "by name: not supported";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(EntryPoints, ARefusedAttachFailsTheLoadAfterADetach)
{
    g_attachResult = FALSE;
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(path_.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
    EXPECT_EQ(g_entryCalls, (std::vector<DWORD>{DLL_PROCESS_ATTACH, DLL_PROCESS_DETACH}));
    EXPECT_EQ(GetModuleHandleW(path_.c_str()), nullptr);

    g_attachResult = TRUE;
    HMODULE module = LoadLibraryW(path_.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(FreeLibrary(module));
}

} // namespace
