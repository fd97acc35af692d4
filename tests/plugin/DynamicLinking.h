#pragma once
// Reading an ELF64 shared library's dynamic linking records: its dynamic symbols, the symbols
// its relocations name, and the run-time search paths it carries.
#include <cstddef>
#include <string>
#include <vector>

namespace plugin_test {

/// The dynamic symbols of an ELF64 shared library, the symbols its dynamic relocations name and
/// the library search paths (RPATH and RUNPATH entries) of its dynamic section.
struct DynamicLinking {
  struct Symbol {
    std::string name;
    bool definedFunction = false;
  };
  std::vector<Symbol> symbols;
  std::vector<std::size_t> relocatedSymbols;  ///< index into symbols, once per relocation
  std::vector<std::string> searchPaths;       ///< as written in the library, in its order
};

/// Reads the dynamic symbol table, every relocation section that refers to it and the search
/// paths; false when the file is not a well-formed ELF64 library.
bool readDynamicLinking(const std::string& path, DynamicLinking& out);

}  // namespace plugin_test
