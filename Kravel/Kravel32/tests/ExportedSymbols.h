// The functions and objects a shared library defines in its dynamic symbol
// table, read from the file: what a program can find in it by name.
#pragma once

#include <set>
#include <string>

namespace kravel::testing {

// Global and weak functions and objects the library defines, without the
// symbols the toolchain and the sanitizer runtimes add to every library.
// Records a test failure when the file is not a 64-bit ELF file.
std::set<std::string> ExportedSymbols(const char* libraryPath);

} // namespace kravel::testing
