#pragma once
// Loading of the code module (the game's translated code), the runtime
// services it calls, the dispatch table of translated functions and the
// hints file of guest addresses entered without a translated function.
#include "core/code_module.h"
#include "host/host.h"
#include "host/types.h"

// Set by runtime_load_code_module; constant for the life of the process.
extern const ModuleDescriptor* module_descriptor;
// The descriptor's program id, copied by start-up right after the version test.
extern u64 code_module_program_id;
// An ELF module has no linker version to tell a TCC build by: always 0.
extern i32 code_module_is_tcc;

// Built by runtime_build_function_table: one slot per 4-byte guest address of
// [code_start, code_end), at least one; null slots have no translated function.
extern void** dispatch_table;
extern u64 code_start;
extern u64 code_end;
extern GuestFunction fallback_entry;

// Loads "<exe_dir><exe_name>_code.so" (or the setting game_code_path; a bare
// file name is looked up in the current folder) and calls its abl_module
// export. 0, or -1 after logging why. The version test is the caller's.
i32 runtime_load_code_module(const char* exe_dir, const char* exe_name);

// The name the game goes by: the descriptor's title, else exe_name.
const char* runtime_game_title();

// Builds the dispatch table from module_descriptor; a descriptor whose table
// cannot be built ends in fatal_error.
void runtime_build_function_table();

// The guest's FPCR (rounding mode, flush-to-zero) onto the host's MXCSR.
void runtime_set_fpcr(GuestContext* ctx);
// The MXCSR value runtime_set_fpcr installs for `fpcr` over `mxcsr`.
u32 runtime_fpcr_to_mxcsr(u32 fpcr, u32 mxcsr);

// The guest crash dump that the stops below write before their fatal error;
// the kernel's, filled by start-up (null: none).
using GuestCrashHook = void (*)(GuestContext* ctx);
void runtime_set_guest_crash_hook(GuestCrashHook hook);

// The runtime services (the table's entries; the table itself is the
// kernel's, beside kernel_svc).
[[noreturn]] void runtime_unsupported_instruction(GuestContext* ctx, u64 pc, u32 word);
void runtime_interpreter_entry(u64 guest_address);
u64 runtime_system_tick();
[[noreturn]] void runtime_brk(GuestContext* ctx, u64 pc, u32 imm);
void runtime_fpcr_changed(GuestContext* ctx);
void runtime_nop();
void runtime_yield();

// Hints file. runtime_hints_init (start-up, before the crash handlers) keeps
// the path ("<exe_dir><exe_name>.hints"), initialises the lock and registers
// the save as an exit handler.
void runtime_hints_init(const char* path);
// Start-up: every address in the file joins the list (no dedup, not dirty).
void runtime_read_hints();
// Saves the list when it changed since the last save ("<path>.tmp", rename),
// with open, write and rename only (the crash report saves it). On the crash
// thread the lock is only tried: held elsewhere, the save is skipped with a note.
void runtime_write_hints();
// The list's lock (tests of the crash path).
HostLock* runtime_hints_lock_for_test();

// A hints list with its own lock; the runtime keeps one, tests make their own.
struct HintsList {
  u64* entries;
  i32 count;
  i32 capacity;
  i32 dirty;
};
// 1 when the address was new (appended, list dirty), 0 when already listed.
i32 hints_add(HintsList* list, u64 address);
// Appends every non-zero hexadecimal line of the file; 0, or -1 without a file.
i32 hints_read_file(HintsList* list, const char* path);
// Writes the list when dirty; 0 written or nothing to write, -1 on failure
// (the list stays dirty).
i32 hints_write_file(HintsList* list, const char* path);
void hints_free(HintsList* list);
