// The sample game's code module. Its "translated functions" stand where a
// translated game's would: registered at guest addresses in main's text, they
// reach guest memory through ctx->memory_base and make kernel calls as
// translated code does (arguments in x0..x7, services->svc, results in x0..x2).
// Each step logs "[game] ok ..." through OutputDebugString; a failed check
// logs "[game] FAIL ..." and calls svcBreak, which ends the run with exit 1.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/code_module.h"
#include "sample_layout.h"

#ifndef SAMPLE_DESCRIPTOR_VERSION
#define SAMPLE_DESCRIPTOR_VERSION 1
#endif

namespace {

constexpr u32 svc_set_heap_size = 0x01;
constexpr u32 svc_set_memory_permission = 0x02;
constexpr u32 svc_set_memory_attribute = 0x03;
constexpr u32 svc_map_memory = 0x04;
constexpr u32 svc_unmap_memory = 0x05;
constexpr u32 svc_query_memory = 0x06;
constexpr u32 svc_exit_process = 0x07;
constexpr u32 svc_get_system_tick = 0x1E;
constexpr u32 svc_break = 0x26;
constexpr u32 svc_output_debug_string = 0x27;
constexpr u32 svc_map_physical_memory = 0x2C;
constexpr u32 svc_unmap_physical_memory = 0x2D;

// The places the memory steps use: the heap's fixed start, the alias
// region's (the same in both address-space layouts) and the guest space's end.
constexpr u64 heap_address = 0x100000000;
constexpr u64 alias_address = 0x300000000;
constexpr u64 guest_space_end = 0x2000000000;
constexpr u64 heap_step = 0x200000;  // heap sizes go in 2 MiB steps
// What QueryMemory reports: memory types, permissions and attribute bits.
constexpr u32 type_free = 0, type_normal = 5;
constexpr u32 perm_none = 0, perm_r = 1, perm_rw = 3;
constexpr u32 attr_locked = 1, attr_uncached = 8;

constexpr u64 text_address = sample::main_base + sample::main_text_offset;
// Guest addresses of the steps, in order; the hint step jumps to an address
// that has no translated function.
constexpr u64 step_address(int n) { return text_address + 0x100 * static_cast<u64>(n); }
constexpr u64 untranslated_address = text_address + 0x3000;
constexpr int last_step = 11;  // where the fallback goes on

const RuntimeServices* init_services = nullptr;
int init_calls = 0;

void init(const RuntimeServices* services) {
  // Runs before the modules are mapped: it must not touch guest memory.
  init_services = services;
  init_calls++;
}

u8* guest(GuestContext* ctx, u64 address) { return ctx->memory_base + address; }

void say(GuestContext* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
void say(GuestContext* ctx, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const u64 length = n < 0 ? 0 : (static_cast<u64>(n) < sizeof text ? static_cast<u64>(n) : sizeof text - 1);
  std::memcpy(guest(ctx, sample::scratch_address), text, length);
  ctx->x[0] = sample::scratch_address;
  ctx->x[1] = length;
  ctx->services->svc(ctx, svc_output_debug_string);
}

// Logs the failure and stops the game; returns false for the caller to end
// the thread should the break ever return.
bool fail(GuestContext* ctx, const char* what) {
  say(ctx, "FAIL %s", what);
  ctx->x[0] = 0;  // reason 0: not a notice, the run stops
  ctx->x[1] = ctx->pc;
  ctx->x[2] = 0;
  ctx->services->svc(ctx, svc_break);
  ctx->pc = 0;
  return false;
}

struct Check {
  bool ok;
  const char* what;
};

// Reports each check in order; the first failed one stops the game.
bool check(GuestContext* ctx, std::initializer_list<Check> checks) {
  for (const Check& c : checks) {
    if (!c.ok) return fail(ctx, c.what);
    say(ctx, "ok %s", c.what);
  }
  return true;
}

bool bytes_match(GuestContext* ctx, u64 address, u32 size, u8 (*expected)(u32)) {
  const u8* p = guest(ctx, address);
  for (u32 i = 0; i < size; i++)
    if (p[i] != expected(i)) return false;
  return true;
}

bool text_matches(GuestContext* ctx, u64 address, u32 first_word, u32 end_word) {
  for (u32 i = first_word; i < end_word; i++) {
    u32 w;
    std::memcpy(&w, guest(ctx, address + 4 * static_cast<u64>(i)), 4);
    if (w != sample::text_word(i)) return false;
  }
  return true;
}

bool all_zero(GuestContext* ctx, u64 address, u64 size) {
  const u8* p = guest(ctx, address);
  for (u64 i = 0; i < size; i++)
    if (p[i]) return false;
  return true;
}

// A kernel call with its arguments in x0..x3; answers the result code (x0).
u64 call(GuestContext* ctx, u32 number, u64 x0, u64 x1 = 0, u64 x2 = 0, u64 x3 = 0) {
  ctx->x[0] = x0;
  ctx->x[1] = x1;
  ctx->x[2] = x2;
  ctx->x[3] = x3;
  ctx->services->svc(ctx, number);
  return ctx->x[0];
}

// QueryMemory on one address: the region's memory type, permission and attribute.
bool query_is(GuestContext* ctx, u64 address, u32 type, u32 permission, u32 attribute = 0) {
  const u64 info = sample::scratch_address + 0x800;
  if (call(ctx, svc_query_memory, info, 0, address) != 0) return false;
  u32 got_type, got_attribute, got_permission;
  std::memcpy(&got_type, guest(ctx, info + 16), 4);
  std::memcpy(&got_attribute, guest(ctx, info + 20), 4);
  std::memcpy(&got_permission, guest(ctx, info + 24), 4);
  return got_type == type && got_permission == permission && got_attribute == attribute;
}

// SetHeapSize (size in x1), answering the heap's address in x1.
bool heap_set(GuestContext* ctx, u64 size) {
  return call(ctx, svc_set_heap_size, 0, size) == 0 && ctx->x[1] == heap_address;
}
u8 heap_byte(u32 i) { return static_cast<u8>(i * 31 + 7); }

void step_start(GuestContext* ctx, u64) {
  ctx->pc = 0;
  if (!check(ctx, {{init_calls == 1 && init_services == ctx->services, "init called once with the services table"}}))
    return;
  ctx->pc = step_address(1);
}

void step_main_bytes(GuestContext* ctx, u64) {
  ctx->pc = 0;
  const u64 rodata = sample::main_base + sample::main_rodata_offset;
  const u64 data = sample::main_base + sample::main_data_offset;
  const u64 bss = data + sample::main_data_file_size;
  if (!check(ctx, {{text_matches(ctx, text_address, 0, sample::main_text_size / 4), "main text"},
                   {bytes_match(ctx, rodata, sample::main_rodata_size, sample::main_rodata_byte), "main rodata marker"},
                   {bytes_match(ctx, data, sample::main_data_file_size, sample::main_data_byte), "main data marker"},
                   {all_zero(ctx, bss, sample::scratch_address - bss), "main bss zero"}}))
    return;
  ctx->pc = step_address(2);
}

void step_nro_bytes(GuestContext* ctx, u64) {
  ctx->pc = 0;
  const u64 rodata = sample::nro_base + sample::nro_rodata_offset;
  const u64 tail = sample::nro_base + sample::nro_image_size;
  if (!check(ctx, {{text_matches(ctx, sample::nro_base, 0x80 / 4, sample::nro_text_size / 4), "nro text"},
                   {bytes_match(ctx, rodata, sample::nro_rodata_size, sample::nro_rodata_byte), "nro rodata marker"},
                   {all_zero(ctx, tail, sample::nro_size - sample::nro_image_size), "nro tail past its file zero"}}))
    return;
  ctx->pc = step_address(3);
}

void step_query_memory(GuestContext* ctx, u64) {
  ctx->pc = 0;
  const u64 base = sample::main_base;
  if (!check(ctx, {{query_is(ctx, base + sample::main_text_offset, 3, 5), "QueryMemory text: code, read-execute"},
                   {query_is(ctx, base + sample::main_rodata_offset, 3, 1), "QueryMemory rodata: code, read-only"},
                   {query_is(ctx, base + sample::main_data_offset, 4, 3), "QueryMemory data: code data, read-write"},
                   {query_is(ctx, sample::scratch_address, 4, 3), "QueryMemory bss: code data, read-write"}}))
    return;
  ctx->pc = step_address(4);
}

void step_heap(GuestContext* ctx, u64) {
  ctx->pc = 0;
  const u32 size = 2 * heap_step;
  if (!check(ctx, {{heap_set(ctx, size), "SetHeapSize 0x400000: heap at 0x100000000"}})) return;
  u8* heap = guest(ctx, heap_address);
  for (u32 i = 0; i < size; i++) heap[i] = heap_byte(i);
  if (!check(ctx, {{bytes_match(ctx, heap_address, size, heap_byte), "heap written and read back"},
                   {query_is(ctx, heap_address, type_normal, perm_rw), "QueryMemory heap: normal, read-write"}}))
    return;
  // Shrinking gives the upper half back; growing again brings it in zeroed.
  const bool regrown = heap_set(ctx, heap_step) && heap_set(ctx, size);
  if (!check(ctx, {{regrown && bytes_match(ctx, heap_address, heap_step, heap_byte) &&
                        all_zero(ctx, heap_address + heap_step, heap_step),
                    "heap shrunk and grown again: lower half kept, upper half zeroed"}}))
    return;
  ctx->pc = step_address(5);
}

void step_heap_permission(GuestContext* ctx, u64) {
  ctx->pc = 0;
  // A page in the middle of the heap changes alone: the heap splits around it.
  const u64 page = heap_address + 0x1000;
  if (!check(ctx, {{call(ctx, svc_set_memory_permission, page, 0x1000, perm_r) == 0 &&
                        query_is(ctx, page, type_normal, perm_r) && query_is(ctx, heap_address, type_normal, perm_rw) &&
                        query_is(ctx, page + 0x1000, type_normal, perm_rw),
                    "SetMemoryPermission: one heap page read-only"},
                   {call(ctx, svc_set_memory_permission, page, 0x1000, perm_rw) == 0 &&
                        query_is(ctx, page, type_normal, perm_rw),
                    "SetMemoryPermission: read-write again"},
                   {call(ctx, svc_set_memory_attribute, page, 0x1000, attr_uncached, attr_uncached) == 0 &&
                        query_is(ctx, page, type_normal, perm_rw, attr_uncached),
                    "SetMemoryAttribute: one heap page uncached"},
                   {call(ctx, svc_set_memory_attribute, page, 0x1000, attr_uncached, 0) == 0 &&
                        query_is(ctx, page, type_normal, perm_rw),
                    "SetMemoryAttribute: cached again"}}))
    return;
  ctx->pc = step_address(6);
}

void step_map_memory(GuestContext* ctx, u64) {
  ctx->pc = 0;
  const u32 size = 0x10000;
  if (!check(ctx, {{call(ctx, svc_map_memory, alias_address, heap_address, size) == 0,
                    "MapMemory heap into the alias region"}}))
    return;
  if (!check(ctx, {{bytes_match(ctx, alias_address, size, heap_byte), "MapMemory: the alias holds the heap's bytes"},
                   {query_is(ctx, alias_address, type_normal, perm_rw), "QueryMemory alias: normal, read-write"},
                   {query_is(ctx, heap_address, type_normal, perm_none, attr_locked),
                    "QueryMemory MapMemory source: locked, no access"}}))
    return;
  const u8 written = static_cast<u8>(~heap_byte(5));
  guest(ctx, alias_address)[5] = written;
  if (!check(ctx,
             {{call(ctx, svc_unmap_memory, alias_address, heap_address, size) == 0, "UnmapMemory the alias"},
              {guest(ctx, heap_address)[5] == written, "UnmapMemory: the heap holds what the alias was given"},
              {query_is(ctx, heap_address, type_normal, perm_rw), "QueryMemory MapMemory source: read-write again"},
              {query_is(ctx, alias_address, type_free, perm_none), "QueryMemory alias: free again"}}))
    return;
  // A source running past the guest space's end is answered with an error,
  // and nothing is mapped.
  if (!check(ctx, {{call(ctx, svc_map_memory, alias_address, guest_space_end - 0x1000, 0x2000) != 0 &&
                        query_is(ctx, alias_address, type_free, perm_none),
                    "MapMemory from past the guest space refused"}}))
    return;
  ctx->pc = step_address(7);
}

// MapPhysicalMemory in the alias region: normal read-write pages, zeroed.
bool physical_mapped(GuestContext* ctx, u64 address, u32 size) {
  return call(ctx, svc_map_physical_memory, address, size) == 0 && query_is(ctx, address, type_normal, perm_rw) &&
         all_zero(ctx, address, size);
}
bool physical_unmapped(GuestContext* ctx, u64 address, u32 size) {
  return call(ctx, svc_unmap_physical_memory, address, size) == 0 && query_is(ctx, address, type_free, perm_none);
}

void step_physical_memory(GuestContext* ctx, u64) {
  ctx->pc = 0;
  const u64 address = alias_address + 0x1000000;
  const u32 size = 0x20000;
  if (!check(ctx, {{physical_mapped(ctx, address, size),
                    "MapPhysicalMemory in the alias region: normal, read-write, zeroed"}}))
    return;
  guest(ctx, address)[0] = 0x5A;
  guest(ctx, address)[size - 1] = 0xA5;
  // Unmapped pages give their bytes up: mapped again, they read as zero.
  if (!check(ctx, {{physical_unmapped(ctx, address, size), "UnmapPhysicalMemory: free again"},
                   {physical_mapped(ctx, address, size) && physical_unmapped(ctx, address, size),
                    "MapPhysicalMemory again: what was written is gone"}}))
    return;
  ctx->pc = step_address(8);
}

void step_heap_release(GuestContext* ctx, u64) {
  ctx->pc = 0;
  if (!check(ctx, {{heap_set(ctx, 0) && query_is(ctx, heap_address, type_free, perm_none),
                    "SetHeapSize 0: the heap is free"}}))
    return;
  ctx->pc = step_address(9);
}

void step_clock(GuestContext* ctx, u64) {
  ctx->pc = 0;
  const u64 first = ctx->services->system_tick();
  ctx->services->svc(ctx, svc_get_system_tick);
  const u64 second = ctx->x[0];
  const u64 third = ctx->services->system_tick();
  if (!check(ctx, {{first <= second && second <= third, "system tick monotonic"}})) return;
  ctx->pc = step_address(10);
}

float divide_under(GuestContext* ctx, u32 rmode) {
  ctx->fpcr = rmode << 22;
  ctx->services->fpcr_changed(ctx);
  volatile float one = 1.0f, three = 3.0f;
  return one / three;
}

void step_fpcr(GuestContext* ctx, u64) {
  ctx->pc = 0;
  const float up = divide_under(ctx, 1);
  const float down = divide_under(ctx, 2);
  divide_under(ctx, 0);
  if (!check(ctx, {{down < up && std::nextafter(down, 1.0f) == up, "FPCR rounding toward +inf and -inf"}})) return;
  ctx->pc = untranslated_address;  // through the fallback, which records it
}

void step_end(GuestContext* ctx, u64) {
  ctx->services->nop();
  ctx->services->yield();
  say(ctx, "ok all checks passed");
  ctx->services->svc(ctx, svc_exit_process);
  ctx->pc = 0;
}

// Any guest address without a translated function. The sample's one known
// untranslated address continues at the last step; any other is an error.
void fallback(GuestContext* ctx, u64 pc) {
  ctx->services->interpreter_entry(pc);
  if (pc == untranslated_address) {
    say(ctx, "ok fallback entered at %llx", static_cast<unsigned long long>(pc));
    ctx->pc = step_address(last_step);
    return;
  }
  u32 word = 0;
  if (pc >= text_address && pc < text_address + sample::main_text_size) std::memcpy(&word, guest(ctx, pc), 4);
  ctx->services->unsupported_instruction(ctx, pc, word);
}

const u64 guest_addresses[] = {step_address(0), step_address(1), step_address(2),  step_address(3),
                               step_address(4), step_address(5), step_address(6),  step_address(7),
                               step_address(8), step_address(9), step_address(10), step_address(11)};
void* const host_entries[] = {
    reinterpret_cast<void*>(step_start),        reinterpret_cast<void*>(step_main_bytes),
    reinterpret_cast<void*>(step_nro_bytes),    reinterpret_cast<void*>(step_query_memory),
    reinterpret_cast<void*>(step_heap),         reinterpret_cast<void*>(step_heap_permission),
    reinterpret_cast<void*>(step_map_memory),   reinterpret_cast<void*>(step_physical_memory),
    reinterpret_cast<void*>(step_heap_release), reinterpret_cast<void*>(step_clock),
    reinterpret_cast<void*>(step_fpcr),         reinterpret_cast<void*>(step_end)};
static_assert(sizeof guest_addresses / sizeof guest_addresses[0] == sizeof host_entries / sizeof host_entries[0]);
static_assert(sizeof guest_addresses / sizeof guest_addresses[0] == last_step + 1);

GuestModule make_module(const char* name, u64 base, u64 size, u8 (*build_id_byte)(int), u32 text_offset,
                        u32 text_size, u32 rodata_offset, u32 rodata_size, u32 data_offset, u32 kind) {
  GuestModule m{};
  m.name = name;
  m.base = base;
  m.size = size;
  for (int i = 0; i < 32; i++) m.build_id[i] = build_id_byte(i);
  m.text_offset = text_offset;
  m.text_size = text_size;
  m.rodata_offset = rodata_offset;
  m.rodata_size = rodata_size;
  m.data_offset = data_offset;
  m.kind = kind;
  return m;
}

const GuestModule modules[] = {
    make_module("main", sample::main_base, sample::main_size, sample::main_build_id_byte, sample::main_text_offset,
                sample::main_text_size, sample::main_rodata_offset, sample::main_rodata_size,
                sample::main_data_offset, 0),
    make_module("subsdk0", sample::nro_base, sample::nro_size, sample::nro_build_id_byte, sample::nro_text_offset,
                sample::nro_text_size, sample::nro_rodata_offset, sample::nro_rodata_size, sample::nro_data_offset,
                1),
};

const ModuleDescriptor descriptor = {
    .version = SAMPLE_DESCRIPTOR_VERSION,
    .module_count = sizeof modules / sizeof modules[0],
    .modules = modules,
    .function_count = sizeof guest_addresses / sizeof guest_addresses[0],
    .reserved_20 = 0,
    .guest_addresses = guest_addresses,
    .host_entries = host_entries,
    .fallback_entry = fallback,
    .code_start = text_address,
    .code_end = text_address + sample::main_text_size,
    .title = "Ambrelune sample",
    .program_id = 0x0100AB1000000000ull,
    .main_stack_size = 0,  // the 1 MiB default
    .main_priority = 44,
    .main_core = 0,
    .reserved_92 = 0,
    .init = init,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ModuleDescriptor* abl_module(void) { return &descriptor; }
