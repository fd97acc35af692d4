// Reading an ELF64 shared library's dynamic linking records (DynamicLinking.h).
#include "DynamicLinking.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>

namespace plugin_test {

namespace {

/// `count` records of T read from `offset` of the file; empty when the file is too short.
template <typename T>
std::vector<T> readRecords(std::ifstream& in, std::uint64_t offset, std::uint64_t count) {
  // Sized to `count` first so that the vector's storage is the read target; a count of zero gives
  // an empty vector, which the callers treat as failure or as nothing to read.
  std::vector<T> records(static_cast<size_t>(count));
  // Clears the eof or fail state left by an earlier short read; without it, one failed read would
  // make the seek and every later call fail.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(records.data()), static_cast<std::streamsize>(count * sizeof(T)));
  // A partial read is discarded whole, so callers see either every record or none.
  if (!in) records.clear();
  return records;
}

}  // namespace

bool readDynamicLinking(const std::string& path, DynamicLinking& out) {
  std::ifstream in(path, std::ios::binary);
  // One header record at offset 0; a file shorter than the header fails the check below through
  // `header.empty()`.
  const std::vector<Elf64_Ehdr> header = readRecords<Elf64_Ehdr>(in, 0, 1);
  if (header.empty() || std::memcmp(header[0].e_ident, ELFMAG, SELFMAG) != 0 ||
      header[0].e_ident[EI_CLASS] != ELFCLASS64)
    return false;
  // `e_shnum` records at `e_shoff`; if the table runs past the end of the file, `sections` is
  // empty and the check below returns false.
  const std::vector<Elf64_Shdr> sections = readRecords<Elf64_Shdr>(in, header[0].e_shoff, header[0].e_shnum);
  size_t dynsym = sections.size();
  for (size_t s = 0; s < sections.size(); ++s)
    if (sections[s].sh_type == SHT_DYNSYM) dynsym = s;
  // `sh_link` of the dynamic symbol table is the index of its string table and must name an
  // existing section.
  if (dynsym == sections.size() || sections[dynsym].sh_link >= sections.size()) return false;
  const Elf64_Shdr& strSection = sections[sections[dynsym].sh_link];
  const std::vector<Elf64_Sym> symbols =
      readRecords<Elf64_Sym>(in, sections[dynsym].sh_offset, sections[dynsym].sh_size / sizeof(Elf64_Sym));
  std::vector<char> strings = readRecords<char>(in, strSection.sh_offset, strSection.sh_size);
  if (symbols.empty() || strings.empty()) return false;
  // The extra terminator makes every in-range name offset a terminated C string, even when the
  // table's last string has no terminator of its own.
  strings.push_back('\0');
  for (const Elf64_Sym& sym : symbols) {
    // An out-of-range name offset rejects the file, but `out` is only appended to, so symbols
    // pushed before this point stay in it.
    if (sym.st_name >= strings.size()) return false;
    DynamicLinking::Symbol symbol;
    symbol.name = strings.data() + sym.st_name;
    symbol.definedFunction = ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_shndx != SHN_UNDEF;
    out.symbols.push_back(symbol);
  }
  for (const Elf64_Shdr& section : sections) {
    // Only RELA sections linked to the chosen dynamic symbol table are read; SHT_REL sections are
    // skipped.
    if (section.sh_type != SHT_RELA || section.sh_link != dynsym) continue;
    for (const Elf64_Rela& relocation : readRecords<Elf64_Rela>(in, section.sh_offset, section.sh_size / sizeof(Elf64_Rela))) {
      // The symbol index is the upper 32 bits of `r_info`; for example, `r_info`
      // 0x0000000500000008 gives index 5.
      const size_t index = ELF64_R_SYM(relocation.r_info);
      if (index >= symbols.size()) return false;
      // Index 0 is the null symbol of the table, which relocations naming no symbol carry, so it
      // is not recorded.
      if (index != 0) out.relocatedSymbols.push_back(index);
    }
  }
  for (const Elf64_Shdr& section : sections) {
    // The dynamic section's `sh_link` names the string table that holds the RPATH and RUNPATH
    // strings.
    if (section.sh_type != SHT_DYNAMIC || section.sh_link >= sections.size()) continue;
    const Elf64_Shdr& names = sections[section.sh_link];
    std::vector<char> text = readRecords<char>(in, names.sh_offset, names.sh_size);
    // If the string table could not be read, `text` holds only this terminator, so a `d_val` of 0
    // gives an empty path and any larger value fails.
    text.push_back('\0');
    for (const Elf64_Dyn& entry : readRecords<Elf64_Dyn>(in, section.sh_offset, section.sh_size / sizeof(Elf64_Dyn))) {
      // RPATH and RUNPATH entries go into one list in entry order, without recording which tag
      // each came from.
      if (entry.d_tag != DT_RPATH && entry.d_tag != DT_RUNPATH) continue;
      if (entry.d_un.d_val >= text.size()) return false;
      out.searchPaths.emplace_back(text.data() + entry.d_un.d_val);
    }
  }
  return true;
}

}  // namespace plugin_test
