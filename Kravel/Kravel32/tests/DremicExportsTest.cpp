// The library exports exactly its documented C functions, under their plain names.
#include "Kravel/Kravel32/Dremic.h"
#include "Kravel/Kravel32/tests/ExportedSymbols.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/WideString.h"
#include "Platform/Win32/Modules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

const std::set<std::string> kExported = {
    "dmtl_get_dp_def_bus_param",
    "dmtl_get_fdlif_def_bus_param",
    "dmtl_get_fmb_def_bus_param",
    "dmtl_get_fms_fm7_def_bus_param",
    "ccrl_resrces_init",
    "ccrl_resrces_add_entry",
};

TEST(DremicExports, EveryDocumentedFunctionResolvesByName)
{
    HMODULE lib = LoadLibraryW(plat::Utf8ToUtf16(DREMIC_LIBRARY_PATH).c_str());
    ASSERT_NE(lib, nullptr) << GetLastError();
    for (const std::string& name : kExported) {
        EXPECT_NE(GetProcAddress(lib, name.c_str()), nullptr) << name;
    }
    // The names resolve to the functions this program was linked against.
    EXPECT_EQ(plat::win32::ProcAs<decltype(&dmtl_get_dp_def_bus_param)>(GetProcAddress(lib, "dmtl_get_dp_def_bus_param")),
              &dmtl_get_dp_def_bus_param);
    EXPECT_EQ(plat::win32::ProcAs<decltype(&ccrl_resrces_add_entry)>(GetProcAddress(lib, "ccrl_resrces_add_entry")),
              &ccrl_resrces_add_entry);
    FreeLibrary(lib);
}

TEST(DremicExports, NothingElseIsExported)
{
    EXPECT_EQ(kravel::testing::ExportedSymbols(DREMIC_LIBRARY_PATH), kExported);
}

TEST(DremicExports, LibraryFileName)
{
    const std::string path = DREMIC_LIBRARY_PATH;
    EXPECT_TRUE(path.ends_with("/libDremic.so")) << path;
}

}  // namespace
