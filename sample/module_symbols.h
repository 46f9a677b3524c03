#pragma once
// Main's rodata as the data generator writes it and the sample compares it:
// the marker, then what a linked module carries for its dynamic linker and
// the runtime reads for its hooks and dumps: the MOD0 header, the dynamic
// section (offsets from the module's base), a SysV hash table and the
// dynamic symbols with their names.
#include <cstring>

#include "sample_layout.h"

namespace sample {

struct ModuleSymbol {
  const char* name;
  u64 address;
};

// "nnMain" names the steps after the first, the module's entry at offset 0,
// where no symbol can stand (a value of 0 means undefined).
inline constexpr ModuleSymbol main_symbols[] = {
    {"nnMain", main_base + main_text_offset + 0x10},
    {"_ZN4sead7ExpHeap8tryAllocEmi", heap_try_alloc_address},
    {"_ZN4sead7ExpHeap4freeEPv", heap_free_address},
    {"_ZN2nn3hid21ShowControllerSupportEPNS0_27ControllerSupportResultInfoERKNS0_20ControllerSupportArgE",
     controller_support_address},
};
inline constexpr u32 main_symbol_count = sizeof main_symbols / sizeof main_symbols[0];

// Where each table lies in rodata.
inline constexpr u32 mod0_at = main_dynamic_area;
inline constexpr u32 dynamic_at = main_dynamic_area + 0x40;
inline constexpr u32 hash_at = main_dynamic_area + 0x100;
inline constexpr u32 symtab_at = main_dynamic_area + 0x200;
inline constexpr u32 strtab_at = main_dynamic_area + 0x400;
inline constexpr u32 strtab_room = main_rodata_size - strtab_at;

// Writes main's whole rodata (main_rodata_size bytes).
inline void main_rodata_write(u8* out) {
  for (u32 i = 0; i < main_dynamic_area; i++) out[i] = main_rodata_byte(i);
  std::memset(out + main_dynamic_area, 0, main_rodata_size - main_dynamic_area);
  const auto put32 = [out](u32 at, u32 v) { std::memcpy(out + at, &v, 4); };
  const auto put64 = [out](u32 at, u64 v) { std::memcpy(out + at, &v, 8); };
  const u64 rodata = main_rodata_offset;  // offsets below are from the module's base

  // MOD0: magic, then offsets from the header itself (dynamic, bss start and end).
  const u32 mod0 = main_mod0_offset;
  std::memcpy(out + mod0_at, "MOD0", 4);
  put32(mod0_at + 4, static_cast<u32>(rodata + dynamic_at - mod0));
  put32(mod0_at + 8, main_data_offset + main_data_file_size - mod0);
  put32(mod0_at + 12, static_cast<u32>(main_size - mod0));

  // Symbols from index 1 (0 is the null symbol), names from offset 1.
  u32 name_at = 1;
  for (u32 i = 0; i < main_symbol_count; i++) {
    const u32 s = symtab_at + 24 * (i + 1);
    const u64 length = std::strlen(main_symbols[i].name);
    if (name_at + length + 1 > strtab_room) break;
    std::memcpy(out + strtab_at + name_at, main_symbols[i].name, length + 1);
    put32(s, name_at);
    out[s + 4] = 0x12;  // global function
    out[s + 6] = 1;     // defined in section 1
    put64(s + 8, main_symbols[i].address - main_base);
    put64(s + 16, 16);
    name_at += static_cast<u32>(length + 1);
  }

  // One bucket whose chain runs through every symbol.
  const u32 symbols = main_symbol_count + 1;
  put32(hash_at, 1);
  put32(hash_at + 4, symbols);
  put32(hash_at + 8, 1);
  for (u32 i = 1; i < symbols; i++) put32(hash_at + 12 + 4 * i, i + 1 < symbols ? i + 1 : 0);

  const u64 dynamic[][2] = {
      {4, rodata + hash_at},            // DT_HASH
      {5, rodata + strtab_at},          // DT_STRTAB
      {6, rodata + symtab_at},          // DT_SYMTAB
      {10, name_at},                    // DT_STRSZ
      {11, 24},                         // DT_SYMENT
      {0, 0},
  };
  for (u32 i = 0; i < sizeof dynamic / sizeof dynamic[0]; i++) {
    put64(dynamic_at + 16 * i, dynamic[i][0]);
    put64(dynamic_at + 16 * i + 8, dynamic[i][1]);
  }
}

}  // namespace sample
