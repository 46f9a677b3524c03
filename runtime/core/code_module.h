#pragma once
// The binary contract between the runtime and the code module (the game's
// translated code, built separately): field order, widths and offsets are
// fixed, so every record is checked below.
#include <cstddef>

#include "host/types.h"

struct GuestContext;
struct GuestThread;
struct RuntimeServices;

// A translated guest function: runs guest code from `pc` and leaves the next
// guest pc in ctx->pc (0 ends the thread).
using GuestFunction = void (*)(GuestContext* ctx, u64 pc);

struct GuestModule {
  const char* name;  // file name in exefs without extension
  u64 base;          // guest address where it is mapped
  u64 size;          // all segments plus the zero-filled rest
  u8 build_id[32];
  u32 text_offset;
  u32 text_size;
  u32 rodata_offset;
  u32 rodata_size;
  u32 data_offset;  // data runs from here to base + size
  u8 reserved_76[8];
  u32 kind;  // 0 NSO in exefs, 1 NRO in exefs, 2 NRO loaded by the game through ro
};

struct ModuleDescriptor {
  u32 version;  // must be 1
  u32 module_count;
  const GuestModule* modules;  // modules[0] holds the main entry
  u32 function_count;
  u32 reserved_20;
  const u64* guest_addresses;
  void* const* host_entries;
  GuestFunction fallback_entry;
  u64 code_start;  // dispatch-table range [code_start, code_end)
  u64 code_end;
  const char* title;  // may be null
  u64 program_id;
  u32 main_stack_size;  // 0 = code_module_default_main_stack_size
  u32 main_priority;
  u32 main_core;
  u32 reserved_92;
  void (*init)(const RuntimeServices* services);  // may be null
};

struct RuntimeServices {
  void (*svc)(GuestContext* ctx, u32 number);
  void (*unsupported_instruction)(GuestContext* ctx, u64 pc, u32 word);
  void (*interpreter_entry)(u64 guest_address);
  u64 (*system_tick)();
  void (*brk)(GuestContext* ctx, u64 pc, u32 imm);
  void (*fpcr_changed)(GuestContext* ctx);
  void (*nop)();
  void (*yield)();
};

// The AArch64 register block of one guest thread. The runtime writes only x0,
// x1 (main thread), sp, pc, tpidrro_el0 and the block from memory_base on at
// creation, plus the kernel calls' results; the module owns the rest.
struct GuestContext {
  u64 x[31];
  u64 sp;
  u64 pc;
  u8 module_108[16];
  u8 v[32][16];  // at 0x118, not 16-aligned: plain bytes on purpose
  u32 fpcr;
  u8 module_31c[12];
  u64 tpidrro_el0;
  u8 module_330[32];
  u8* memory_base;
  void** dispatch_table;
  u64 code_start;
  u64 code_end;
  const RuntimeServices* services;
  GuestThread* thread;
  u8 module_380[72];
};

// The code module's one export, defined there as
//   extern "C" const ModuleDescriptor* abl_module(void);
using AblModuleFn = const ModuleDescriptor* (*)();
inline constexpr const char* code_module_export = "abl_module";
inline constexpr u32 code_module_version = 1;

// The main thread's stack when the descriptor asks for none (0): 1 MiB.
inline constexpr u64 code_module_default_main_stack_size = 0x100000;
inline u64 code_module_main_stack_size(const ModuleDescriptor& descriptor) {
  return descriptor.main_stack_size ? descriptor.main_stack_size : code_module_default_main_stack_size;
}

static_assert(sizeof(GuestModule) == 88);
static_assert(offsetof(GuestModule, name) == 0);
static_assert(offsetof(GuestModule, base) == 8);
static_assert(offsetof(GuestModule, size) == 16);
static_assert(offsetof(GuestModule, build_id) == 24);
static_assert(offsetof(GuestModule, text_offset) == 56);
static_assert(offsetof(GuestModule, text_size) == 60);
static_assert(offsetof(GuestModule, rodata_offset) == 64);
static_assert(offsetof(GuestModule, rodata_size) == 68);
static_assert(offsetof(GuestModule, data_offset) == 72);
static_assert(offsetof(GuestModule, reserved_76) == 76);
static_assert(offsetof(GuestModule, kind) == 84);

static_assert(sizeof(ModuleDescriptor) == 104);
static_assert(offsetof(ModuleDescriptor, version) == 0);
static_assert(offsetof(ModuleDescriptor, module_count) == 4);
static_assert(offsetof(ModuleDescriptor, modules) == 8);
static_assert(offsetof(ModuleDescriptor, function_count) == 16);
static_assert(offsetof(ModuleDescriptor, guest_addresses) == 24);
static_assert(offsetof(ModuleDescriptor, host_entries) == 32);
static_assert(offsetof(ModuleDescriptor, fallback_entry) == 40);
static_assert(offsetof(ModuleDescriptor, code_start) == 48);
static_assert(offsetof(ModuleDescriptor, code_end) == 56);
static_assert(offsetof(ModuleDescriptor, title) == 64);
static_assert(offsetof(ModuleDescriptor, program_id) == 72);
static_assert(offsetof(ModuleDescriptor, main_stack_size) == 80);
static_assert(offsetof(ModuleDescriptor, main_priority) == 84);
static_assert(offsetof(ModuleDescriptor, main_core) == 88);
static_assert(offsetof(ModuleDescriptor, reserved_92) == 92);
static_assert(offsetof(ModuleDescriptor, init) == 96);

static_assert(sizeof(RuntimeServices) == 64);
static_assert(offsetof(RuntimeServices, svc) == 0);
static_assert(offsetof(RuntimeServices, unsupported_instruction) == 8);
static_assert(offsetof(RuntimeServices, interpreter_entry) == 16);
static_assert(offsetof(RuntimeServices, system_tick) == 24);
static_assert(offsetof(RuntimeServices, brk) == 32);
static_assert(offsetof(RuntimeServices, fpcr_changed) == 40);
static_assert(offsetof(RuntimeServices, nop) == 48);
static_assert(offsetof(RuntimeServices, yield) == 56);

static_assert(sizeof(GuestContext) == 0x3C8);
static_assert(offsetof(GuestContext, x) == 0x000);
static_assert(offsetof(GuestContext, sp) == 0x0F8);
static_assert(offsetof(GuestContext, pc) == 0x100);
static_assert(offsetof(GuestContext, module_108) == 0x108);
static_assert(offsetof(GuestContext, v) == 0x118);
static_assert(offsetof(GuestContext, fpcr) == 0x318);
static_assert(offsetof(GuestContext, module_31c) == 0x31C);
static_assert(offsetof(GuestContext, tpidrro_el0) == 0x328);
static_assert(offsetof(GuestContext, module_330) == 0x330);
static_assert(offsetof(GuestContext, memory_base) == 0x350);
static_assert(offsetof(GuestContext, dispatch_table) == 0x358);
static_assert(offsetof(GuestContext, code_start) == 0x360);
static_assert(offsetof(GuestContext, code_end) == 0x368);
static_assert(offsetof(GuestContext, services) == 0x370);
static_assert(offsetof(GuestContext, thread) == 0x378);
static_assert(offsetof(GuestContext, module_380) == 0x380);
