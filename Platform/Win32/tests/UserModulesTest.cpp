#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Win32/Modules.h"

#include <gtest/gtest.h>

// A function this program exports, as kernel32 would offer one.
extern "C" __attribute__((visibility("default"))) int PbModulesTestProbe() { return 42; }

namespace {

using ProbeFunction = int (*)();

TEST(Modules, TheStandInModulesAreTheProgramsOwnFunctions)
{
    for (LPCWSTR name : {u"kernel32.dll", u"KERNEL32", u"Advapi32.DLL"}) {
        HMODULE module = GetModuleHandleW(name);
        ASSERT_NE(module, nullptr);
        auto probe = reinterpret_cast<ProbeFunction>(GetProcAddress(module, "PbModulesTestProbe"));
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
    auto cosine = reinterpret_cast<Cos>(GetProcAddress(library, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_TRUE(FreeLibrary(library));
}

} // namespace
