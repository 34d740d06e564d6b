// The library exports exactly its documented C functions, under their plain names.
#include "Kravel/Kravel32/Dremic.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

const std::set<std::string> kExported = {
    "dmtl_get_dp_def_bus_param",
    "dmtl_get_fdlif_def_bus_param",
    "dmtl_get_fmb_def_bus_param",
    "dmtl_get_fms_fm7_def_bus_param",
    "ccrl_resrces_init",
    "ccrl_resrces_add_entry",
};

std::vector<char> readFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
const T* at(const std::vector<char>& file, size_t offset)
{
    if (offset + sizeof(T) > file.size()) return nullptr;
    return reinterpret_cast<const T*>(file.data() + offset);
}

// Names of the functions and objects the library defines in its dynamic symbol table.
std::set<std::string> definedDynamicSymbols(const std::vector<char>& file)
{
    std::set<std::string> names;
    const auto* eh = at<Elf64_Ehdr>(file, 0);
    if (eh == nullptr || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) {
        ADD_FAILURE() << "not a 64-bit ELF file";
        return names;
    }
    for (size_t i = 0; i < eh->e_shnum; ++i) {
        const auto* sh = at<Elf64_Shdr>(file, eh->e_shoff + i * eh->e_shentsize);
        if (sh == nullptr || sh->sh_type != SHT_DYNSYM) continue;
        const auto* strtab = at<Elf64_Shdr>(file, eh->e_shoff + sh->sh_link * eh->e_shentsize);
        if (strtab == nullptr) continue;
        for (size_t off = 0; off + sizeof(Elf64_Sym) <= sh->sh_size; off += sizeof(Elf64_Sym)) {
            const auto* sym = at<Elf64_Sym>(file, sh->sh_offset + off);
            if (sym == nullptr || sym->st_shndx == SHN_UNDEF) continue;
            const int bind = ELF64_ST_BIND(sym->st_info);
            const int type = ELF64_ST_TYPE(sym->st_info);
            if ((bind != STB_GLOBAL && bind != STB_WEAK) || (type != STT_FUNC && type != STT_OBJECT)) continue;
            if (strtab->sh_offset + sym->st_name >= file.size()) continue;
            names.insert(file.data() + strtab->sh_offset + sym->st_name);
        }
    }
    return names;
}

// Symbols the toolchain and the sanitizer runtimes add to every shared library.
bool isToolchainSymbol(const std::string& name)
{
    return name == "_init" || name == "_fini" || name.rfind("__", 0) == 0;
}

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
    const std::vector<char> file = readFile(DREMIC_LIBRARY_PATH);
    ASSERT_FALSE(file.empty());
    std::set<std::string> own;
    for (const std::string& name : definedDynamicSymbols(file)) {
        if (!isToolchainSymbol(name)) own.insert(name);
    }
    EXPECT_EQ(own, kExported);
}

TEST(DremicExports, LibraryFileName)
{
    const std::string path = DREMIC_LIBRARY_PATH;
    EXPECT_TRUE(path.ends_with("/libDremic.so")) << path;
}

}  // namespace
