#pragma once
// The guest modules' dynamic symbols, the hooks that replace a few guest
// library functions in the dispatch table (the game's heap under one lock,
// the controller applet answered at once), and the symbolizer of the dumps.
#include "core/code_module.h"
#include "host/types.h"

struct GuestSymbol {
  u64 address;
  u32 name_offset;  // in its module's dynamic string table
  u32 module;       // below hle_max_modules
};
inline constexpr u32 hle_max_modules = 16;
inline constexpr u32 hle_max_symbols_per_module = 2000000;
inline constexpr u32 hle_max_hooks = 32;

// Start-up, once the dispatch table exists and before any guest thread runs.
// ABL_NO_HLE: nothing; ABL_NO_HEAP_LOCK: the controller hooks only.
void hle_install();
// Builds the table from module_descriptor's modules on the first call (not on
// the crash thread, which must not allocate); later calls do nothing. Every
// table and name is read only where it lies inside its module and is mapped.
void hle_load_guest_symbols();
// The table built from these modules instead (tests; replaces any table).
void hle_load_symbols_of(const GuestModule* modules, u32 count);
// The sorted table (null and 0 before it is built).
const GuestSymbol* hle_symbols(u32* count);
// The symbol's name, at most capacity - 1 characters of it, read checked.
void hle_symbol_name(const GuestSymbol& symbol, char* out, u64 capacity);
// -1, 0 or 1 by address (qsort's form).
int hle_symbol_compare(const void* a, const void* b);

// A module's dynamic section as MOD0 names it: the tags the symbols and the
// import report need (offsets from the module's base), every read checked to
// lie inside [base, base + size) in mapped memory. False without a module
// header or dynamic section.
struct HleDynamic {
  u64 base, end;
  u64 symtab, strtab, hash, jmprel, pltrelsz, rela, relasz;
  bool has_symtab, has_strtab, has_hash;
};
bool hle_read_dynamic(const GuestModule& module, HleDynamic* out);
// [address, address + size) inside [base, end) and read whole.
bool hle_read_inside(u64 base, u64 end, u64 address, void* out, u64 size);
// The zero-terminated text at the address, cut at capacity - 1 characters
// and at the end, read checked.
void hle_read_text(u64 address, u64 end, char* out, u64 capacity);

// Whether a mangled name is one of the heap functions run under the lock.
bool hle_is_heap_function(const char* name);
inline constexpr const char* hle_heap_hook_names[9] = {
    "8tryAllocE",     "4freeEPv",        "10tryReallocE", "11resizeFrontE",         "10resizeBackE",
    "6adjustE",       "11getFreeSizeE", "21getMaxAllocatableSizeE", "13getAllocSizeE"};

// The hook entries (recompiled-function form; they leave the next pc in ctx).
void hle_sead_ExpHeap_locked(GuestContext* ctx, u64 pc);
void hle_ShowControllerSupport(GuestContext* ctx, u64 pc);
void hle_ShowController(GuestContext* ctx, u64 pc);
// Heap hooks installed (tests).
u32 hle_heap_hook_count();

// " <name+offset>" for the nearest symbol at or below the address within
// 0x20000 (the name cut at 150 characters), else "". One of four buffers of
// the calling thread, so four results fit in one log call.
const char* hle_symbolize(u64 address);

// Tests: forgets the table, the hooks and the first-use flags.
void hle_reset_for_test();
