// The library exports exactly its documented C functions, under their plain names.
#include "Kravel/Kravel32/Dremic.h"
#include "Kravel/Kravel32/tests/ExportedSymbols.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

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
    void* lib = dlopen(DREMIC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const std::string& name : kExported) {
        EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
    }
    // The names resolve to the functions this program was linked against.
    EXPECT_EQ(dlsym(lib, "dmtl_get_dp_def_bus_param"), reinterpret_cast<void*>(&dmtl_get_dp_def_bus_param));
    EXPECT_EQ(dlsym(lib, "ccrl_resrces_add_entry"), reinterpret_cast<void*>(&ccrl_resrces_add_entry));
    dlclose(lib);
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
