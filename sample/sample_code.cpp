// The sample game's code module. Its "translated functions" stand where a
// translated game's would: registered at guest addresses in main's text, they
// reach guest memory through ctx->memory_base and make kernel calls as
// translated code does (arguments in x0..x7, services->svc, results in x0..x2).
// The game is a list of steps (steps.h), one file of them per subsystem:
// this file holds the list, the first and the last step, and the module's
// descriptor.
#include <cstring>

#include "steps.h"

#ifndef SAMPLE_DESCRIPTOR_VERSION
#define SAMPLE_DESCRIPTOR_VERSION 1
#endif

namespace sample {

u32 main_thread_handle = 0;

namespace {

// Every subsystem's steps, in the order the game runs them. A subsystem
// adds its file of steps and its line here.
const StepGroup* const step_groups[] = {
    &module_steps,
    &memory_steps,
    &runtime_steps,
    &kernel_steps,
    &ipc_steps,
    &hid_steps,
    &vi_steps,
    &service_steps,
    &storage_steps,
    &audio_steps,
#ifndef SAMPLE_HANG
    // Its 1.6 s of voices would bring the hang variant close to the report's 6 s.
    &audren_steps,
#endif
    &hle_steps,
#ifndef SAMPLE_RT_ASYNC
    &nvdrv_steps,
#endif
#ifndef SAMPLE_HANG
    // Before any frame is shown: its reads of a target fall in one frame, and
    // the frame loop's submissions never wait behind them. The hang report
    // counts the submits of the GPU's own steps only.
    &coherence_steps,
    // After the GPU's own checks, which count on a GPU no one else uses yet.
    // The hang variant never presents: its report is of a game without frames.
    &vi_buffer_steps,
#endif
    &applet_steps,
    &ro_steps,
#if defined(SAMPLE_CRASH) || defined(SAMPLE_HANG)
    &diagnostic_steps,
#endif
};

// The translated functions that are no steps.
const EntryGroup* const entry_groups[] = {
    &kernel_entries,
    &vi_entries,
    &hle_entries,
    &ro_entries,
#ifdef SAMPLE_HANG
    &diagnostic_entries,
#endif
};

const RuntimeServices* init_services = nullptr;
int init_calls = 0;

void init(const RuntimeServices* services) {
  // Runs before the modules are mapped: it must not touch guest memory.
  init_services = services;
  init_calls++;
}

void step_start(GuestContext* ctx, u64 pc) {
  main_thread_handle = static_cast<u32>(ctx->x[1]);
  ctx->pc = pc;
  if (!check(ctx, {{init_calls == 1 && init_services == ctx->services, "init called once with the services table"}}))
    return;
  next_step(ctx, pc);
}

void step_end(GuestContext* ctx, u64) {
  ctx->services->nop();
  ctx->services->yield();
#ifndef SAMPLE_STAYS
  // The frame loop's frames belong to the run the game checks.
  if (!join_frame_loop(ctx)) return;
#endif
  say(ctx, "ok all checks passed");
#ifdef SAMPLE_STAYS
  // Kept running, as a game that never ends does (the settings-reload test).
  for (;;) call(ctx, svc_sleep_thread, 100000000);
#else
  if (!am_exit(ctx)) ctx->services->svc(ctx, svc_exit_process);
  ctx->pc = 0;
#endif
}

// Any guest address without a translated function. The sample's one known
// untranslated address returns to x30 as the function there would; any
// other is an error.
void fallback(GuestContext* ctx, u64 pc) {
  ctx->services->interpreter_entry(pc);
  if (pc == untranslated_address) {
    say(ctx, "ok fallback entered at %llx", static_cast<unsigned long long>(pc));
    ctx->pc = ctx->x[30];
    return;
  }
  u32 word = 0;
  if (pc >= text_address && pc < text_address + main_text_size) std::memcpy(&word, guest(ctx, pc), 4);
  ctx->services->unsupported_instruction(ctx, pc, word);
}

// The dispatch arrays: the first step, every group's steps, the last step,
// at consecutive step addresses, then the entry groups at their own. Steps
// beyond the room before the untranslated address are left out, and the
// game fails where they stood; so are entries outside the entry area and
// the ro module's text.
constexpr u32 max_functions = max_steps + (entry_area_end - entry_area) / step_stride;
struct FunctionTable {
  u64 guest_addresses[max_functions];
  void* host_entries[max_functions];
  u32 count = 0;
  u32 step_count = 0;

  void add(u64 address, GuestFunction function) {
    guest_addresses[count] = address;
    host_entries[count] = reinterpret_cast<void*>(function);
    count++;
  }
  void add_step(GuestFunction step) {
    if (step_count == max_steps) return;
    add(step_address(step_count++), step);
  }
};

FunctionTable make_table() {
  FunctionTable table;
  table.add_step(step_start);
  for (const StepGroup* group : step_groups)
    for (u32 i = 0; i < group->count; i++) table.add_step(group->steps[i]);
  table.add_step(step_end);
  for (const EntryGroup* group : entry_groups)
    for (u32 i = 0; i < group->count; i++) {
      const u64 address = group->base + step_stride * i;
      const bool in_ro_module = address >= ro_module_base && address < ro_module_base + nro_text_size;
      if (((address >= entry_area && address < entry_area_end) || in_ro_module) && table.count < max_functions)
        table.add(address, group->entries[i]);
    }
  return table;
}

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
    make_module("main", main_base, main_size, main_build_id_byte, main_text_offset, main_text_size,
                main_rodata_offset, main_rodata_size, main_data_offset, 0),
    make_module("subsdk0", nro_base, nro_size, nro_build_id_byte, nro_text_offset, nro_text_size, nro_rodata_offset,
                nro_rodata_size, nro_data_offset, 1),
    make_module("ro_module", ro_module_base, ro_module_size, ro_build_id_byte, nro_text_offset, nro_text_size,
                nro_rodata_offset, nro_rodata_size, nro_data_offset, 2),
};

const FunctionTable functions = make_table();

const ModuleDescriptor descriptor = {
    .version = SAMPLE_DESCRIPTOR_VERSION,
    .module_count = sizeof modules / sizeof modules[0],
    .modules = modules,
    .function_count = functions.count,
    .reserved_20 = 0,
    .guest_addresses = functions.guest_addresses,
    .host_entries = functions.host_entries,
    .fallback_entry = fallback,
    .code_start = text_address,
    .code_end = ro_module_base + ro_module_size,  // main's text up to the ro module's end
    .title = "Ambrelune sample",
    .program_id = program_id,
    .main_stack_size = 0,  // the 1 MiB default
    .main_priority = 44,
    .main_core = 0,
    .reserved_92 = 0,
    .init = init,
};

}  // namespace
}  // namespace sample

extern "C" __attribute__((visibility("default"))) const ModuleDescriptor* abl_module(void) {
  return &sample::descriptor;
}
