#include "Kravel/Kravel32/tests/ExportedSymbols.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace kravel::testing {
namespace {

std::vector<char> ReadFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
const T* At(const std::vector<char>& file, size_t offset)
{
    if (offset + sizeof(T) > file.size())
        return nullptr;
    return reinterpret_cast<const T*>(file.data() + offset);
}

bool IsToolchainSymbol(const std::string& name)
{
    return name == "_init" || name == "_fini" || name.rfind("__", 0) == 0;
}

} // namespace

std::set<std::string> ExportedSymbols(const char* libraryPath)
{
    std::set<std::string> names;
    const std::vector<char> file = ReadFile(libraryPath);
    const auto* eh = At<Elf64_Ehdr>(file, 0);
    if (eh == nullptr || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) {
        ADD_FAILURE() << libraryPath << " is not a 64-bit ELF file";
        return names;
    }
    for (size_t i = 0; i < eh->e_shnum; ++i) {
        const auto* sh = At<Elf64_Shdr>(file, eh->e_shoff + i * eh->e_shentsize);
        if (sh == nullptr || sh->sh_type != SHT_DYNSYM)
            continue;
        const auto* strtab = At<Elf64_Shdr>(file, eh->e_shoff + sh->sh_link * eh->e_shentsize);
        if (strtab == nullptr)
            continue;
        for (size_t off = 0; off + sizeof(Elf64_Sym) <= sh->sh_size; off += sizeof(Elf64_Sym)) {
            const auto* sym = At<Elf64_Sym>(file, sh->sh_offset + off);
            if (sym == nullptr || sym->st_shndx == SHN_UNDEF)
                continue;
            const int bind = ELF64_ST_BIND(sym->st_info);
            const int type = ELF64_ST_TYPE(sym->st_info);
            if ((bind != STB_GLOBAL && bind != STB_WEAK) || (type != STT_FUNC && type != STT_OBJECT))
                continue;
            if (strtab->sh_offset + sym->st_name >= file.size())
                continue;
            const std::string name = file.data() + strtab->sh_offset + sym->st_name;
            if (!IsToolchainSymbol(name))
                names.insert(name);
        }
    }
    return names;
}

} // namespace kravel::testing
