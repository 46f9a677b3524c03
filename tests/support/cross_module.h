#pragma once
// The guest module the AArch64 cross toolchain built (tests/support/
// guest_module/) and what binutils say of it, read back for the tests: its
// flat image, its dynamic symbols (readelf --dyn-syms, names also through
// c++filt), its relocations (readelf -r) and its instructions (objdump
// -d). Suites that use it define ABL_GUEST_MODULE_DIR.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

struct CrossModule {
  struct Symbol {
    uint64_t value;
    std::string type, bind, section, name, demangled;  // section "UND" when undefined
  };
  struct Relocation {
    uint64_t offset;
    uint32_t type;
    std::string symbol;
  };
  struct Instruction {
    uint64_t address;
    uint32_t word;
    std::string mnemonic;
    uint64_t operand;  // the first operand read as hex: a branch's target
  };
  std::vector<uint8_t> image;
  std::vector<Symbol> symbols;  // in table order, from index 1
  std::vector<Relocation> relocations;
  std::vector<Instruction> instructions;
};

namespace cross_module_detail {

inline std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

inline uint64_t hex(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 16); }

// "   Num:    Value  Size Type Bind Vis Ndx Name" rows; the name may be
// absent (the null symbol) and, demangled, hold spaces.
inline bool symbol_row(const std::string& line, CrossModule::Symbol* s) {
  std::istringstream in(line);
  std::string num, value, size, vis;
  if (!(in >> num >> value >> size >> s->type >> s->bind >> vis >> s->section) || num.back() != ':' || num == "Num:")
    return false;
  s->value = hex(value);
  std::getline(in, s->name);
  s->name.erase(0, s->name.find_first_not_of(' '));
  return true;
}

}  // namespace cross_module_detail

// False when the fixture was not built (no cross toolchain at configure time).
inline bool cross_module_read(CrossModule* m) {
#ifndef ABL_GUEST_MODULE_DIR
  (void)m;
  return false;
#else
  using namespace cross_module_detail;
  const std::string dir = ABL_GUEST_MODULE_DIR;
  std::ifstream bin(dir + "guest_module.bin", std::ios::binary);
  if (!bin) return false;
  m->image.assign(std::istreambuf_iterator<char>(bin), std::istreambuf_iterator<char>());

  const auto plain = lines_of(dir + "dynsyms.txt");
  const auto demangled = lines_of(dir + "demangled.txt");
  for (size_t i = 0; i < plain.size() && i < demangled.size(); i++) {
    CrossModule::Symbol s, d;
    if (!symbol_row(plain[i], &s) || !symbol_row(demangled[i], &d) || plain[i].find(" 0: ") != std::string::npos)
      continue;
    s.demangled = d.name;
    m->symbols.push_back(s);
  }

  for (const std::string& line : lines_of(dir + "relocations.txt")) {
    const auto w = words_of(line);
    // offset, info, type, symbol value, name, "+", addend
    if (w.size() < 5 || w[2].rfind("R_AARCH64_", 0) != 0) continue;
    m->relocations.push_back({hex(w[0]), static_cast<uint32_t>(hex(w[1]) & 0xFFFFFFFF), w[4]});
  }

  for (const std::string& line : lines_of(dir + "disassembly.txt")) {
    // "  2c:\t94000042 \tbl\t134 <name@plt>"; data words (".word") are no instructions.
    const auto w = words_of(line);
    if (w.size() < 3 || w[0].back() != ':' || w[1].size() != 8 || line.rfind("  ", 0) != 0 || w[2] == ".word")
      continue;
    m->instructions.push_back({hex(w[0]), static_cast<uint32_t>(hex(w[1])), w[2], w.size() > 3 ? hex(w[3]) : 0});
  }
  return !m->image.empty() && !m->symbols.empty();
#endif
}
