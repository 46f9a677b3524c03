#pragma once
// What every step of the sample game uses. A step is a translated function
// at its own guest address in main's text; the steps run one after another,
// each checking one thing and logging "[game] ok ..." through
// OutputDebugString. A failed check logs "[game] FAIL ..." and calls
// svcBreak, which ends the run with exit 1.
#include <atomic>
#include <initializer_list>

#include "core/code_module.h"
#include "sample_layout.h"

namespace sample {

// The kernel calls the steps make.
inline constexpr u32 svc_set_heap_size = 0x01;
inline constexpr u32 svc_set_memory_permission = 0x02;
inline constexpr u32 svc_set_memory_attribute = 0x03;
inline constexpr u32 svc_map_memory = 0x04;
inline constexpr u32 svc_unmap_memory = 0x05;
inline constexpr u32 svc_query_memory = 0x06;
inline constexpr u32 svc_exit_process = 0x07;
inline constexpr u32 svc_create_thread = 0x08;
inline constexpr u32 svc_start_thread = 0x09;
inline constexpr u32 svc_exit_thread = 0x0A;
inline constexpr u32 svc_sleep_thread = 0x0B;
inline constexpr u32 svc_get_thread_priority = 0x0C;
inline constexpr u32 svc_set_thread_priority = 0x0D;
inline constexpr u32 svc_get_thread_core_mask = 0x0E;
inline constexpr u32 svc_signal_event = 0x11;
inline constexpr u32 svc_clear_event = 0x12;
inline constexpr u32 svc_map_shared_memory = 0x13;
inline constexpr u32 svc_unmap_shared_memory = 0x14;
inline constexpr u32 svc_create_transfer_memory = 0x15;
inline constexpr u32 svc_close_handle = 0x16;
inline constexpr u32 svc_reset_signal = 0x17;
inline constexpr u32 svc_wait_synchronization = 0x18;
inline constexpr u32 svc_cancel_synchronization = 0x19;
inline constexpr u32 svc_arbitrate_lock = 0x1A;
inline constexpr u32 svc_arbitrate_unlock = 0x1B;
inline constexpr u32 svc_wait_process_wide_key_atomic = 0x1C;
inline constexpr u32 svc_signal_process_wide_key = 0x1D;
inline constexpr u32 svc_get_system_tick = 0x1E;
inline constexpr u32 svc_connect_to_named_port = 0x1F;
inline constexpr u32 svc_send_sync_request = 0x21;
inline constexpr u32 svc_send_sync_request_with_user_buffer = 0x22;
inline constexpr u32 svc_get_thread_id = 0x25;
inline constexpr u32 svc_break = 0x26;
inline constexpr u32 svc_output_debug_string = 0x27;
inline constexpr u32 svc_get_info = 0x29;
inline constexpr u32 svc_map_physical_memory = 0x2C;
inline constexpr u32 svc_unmap_physical_memory = 0x2D;
inline constexpr u32 svc_get_thread_context3 = 0x33;
inline constexpr u32 svc_wait_for_address = 0x34;
inline constexpr u32 svc_signal_to_address = 0x35;
inline constexpr u32 svc_create_event = 0x45;

// The heap's fixed start, and the end of the guest space.
inline constexpr u64 heap_address = 0x100000000;
inline constexpr u64 guest_space_end = 0x2000000000;

// What QueryMemory reports: memory types, permissions and attribute bits.
inline constexpr u32 type_free = 0, type_code = 3, type_code_data = 4, type_normal = 5;
inline constexpr u32 perm_none = 0, perm_r = 1, perm_rw = 3, perm_rx = 5;
inline constexpr u32 attr_locked = 1, attr_uncached = 8;

// Where the steps sit: one every 16 bytes from the start of main's text, in
// the order of the list in sample_code.cpp. A step keeps its own address in
// ctx->pc while it runs, as translated code keeps the guest pc for the
// kernel calls and the dumps; one that passes goes on at the next step.
inline constexpr u64 text_address = main_base + main_text_offset;
inline constexpr u64 step_stride = 0x10;
inline constexpr u64 step_address(u32 index) { return text_address + step_stride * index; }
inline void next_step(GuestContext* ctx, u64 pc) { ctx->pc = pc + step_stride; }
// The one address with no translated function, past every step: a step that
// jumps there with its return address in x30 comes back through the fallback.
inline constexpr u64 untranslated_address = text_address + 0x3000;
inline constexpr u32 max_steps = (untranslated_address - text_address) / step_stride;

// One subsystem's steps in the order they run: each subsystem's file gives
// one group (constinit, so it is whole before any start-up code reads it),
// and the list in sample_code.cpp names the groups.
struct StepGroup {
  const GuestFunction* steps;
  u32 count;
};
template <u32 N>
constexpr StepGroup step_group(const GuestFunction (&steps)[N]) {
  return {steps, N};
}
extern const StepGroup module_steps;   // steps_modules.cpp
extern const StepGroup memory_steps;   // steps_memory.cpp
extern const StepGroup runtime_steps;  // steps_runtime.cpp
extern const StepGroup kernel_steps;   // steps_kernel.cpp
extern const StepGroup ipc_steps;      // steps_ipc.cpp
extern const StepGroup hid_steps;      // steps_hid.cpp
extern const StepGroup vi_steps;       // steps_vi.cpp
extern const StepGroup service_steps;  // steps_services.cpp
extern const StepGroup storage_steps;  // steps_storage.cpp
extern const StepGroup audio_steps;    // steps_audio.cpp
extern const StepGroup audren_steps;   // steps_audren.cpp
extern const StepGroup hle_steps;      // steps_hle.cpp
extern const StepGroup nvdrv_steps;    // steps_nvdrv.cpp
extern const StepGroup coherence_steps;  // steps_coherence.cpp
extern const StepGroup vi_buffer_steps;  // steps_vi.cpp (the frame buffers, once the GPU's steps ran)
extern const StepGroup applet_steps;   // steps_applets.cpp
extern const StepGroup ro_steps;       // steps_ro.cpp
extern const StepGroup diagnostic_steps;  // steps_diagnostics.cpp (the crash and hang variants)

// Translated functions that are no steps, such as the entries of the guest
// threads a step starts: a file's group sits at a base address of its own
// past the untranslated address, 16 bytes apart, and the list in
// sample_code.cpp names the groups.
struct EntryGroup {
  u64 base;
  const GuestFunction* entries;
  u32 count;
};
template <u32 N>
constexpr EntryGroup entry_group(u64 base, const GuestFunction (&entries)[N]) {
  return {base, entries, N};
}
inline constexpr u64 entry_area = untranslated_address + step_stride;
inline constexpr u64 entry_area_end = text_address + main_text_size;
extern const EntryGroup kernel_entries;  // steps_kernel.cpp
extern const EntryGroup vi_entries;      // steps_vi.cpp

// Waits for vi's frame loop, when it runs; false (and the game stopped) when
// it does not end.
bool join_frame_loop(GuestContext* ctx);
// Called by the frame loop after each present (steps_stats.cpp).
void stall_once_for_statistics(GuestContext* ctx);
extern const EntryGroup hle_entries;     // steps_hle.cpp
extern const EntryGroup diagnostic_entries;  // steps_diagnostics.cpp (the hang variant)
extern const EntryGroup ro_entries;      // steps_ro.cpp (in the ro module's text)

// Ends the game through am's ISelfController Exit, as a game does; false when
// the game opened no am (then it ends itself with ExitProcess).
bool am_exit(GuestContext* ctx);

// The main thread's own handle, which it finds in x1 when it starts.
extern u32 main_thread_handle;

u8* guest(GuestContext* ctx, u64 address);
// The calling thread's own places in its TLS page (past the 0x100 bytes the
// system keeps): the text it logs, its QueryMemory record, the handles it waits on.
inline u64 tls_text(GuestContext* ctx) { return ctx->tpidrro_el0 + 0x100; }
inline u64 tls_query_record(GuestContext* ctx) { return ctx->tpidrro_el0 + 0x300; }
inline u64 tls_handles(GuestContext* ctx) { return ctx->tpidrro_el0 + 0x400; }
// Logs one line through OutputDebugString; answers the text's length.
u64 say(GuestContext* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));

struct Check {
  bool ok;
  const char* what;
};
// Reports each check in order; the first failed one stops the game and
// answers false (pc 0, should the break ever return).
bool check(GuestContext* ctx, std::initializer_list<Check> checks);

// A kernel call with its arguments in x0..x3; answers the result code (x0).
u64 call(GuestContext* ctx, u32 number, u64 x0, u64 x1 = 0, u64 x2 = 0, u64 x3 = 0);
// The same with x4 and x5 (CreateThread).
u64 call6(GuestContext* ctx, u32 number, u64 x0, u64 x1, u64 x2, u64 x3, u64 x4, u64 x5);
// QueryMemory on one address: the region's memory type, permission and attribute.
bool query_is(GuestContext* ctx, u64 address, u32 type, u32 permission, u32 attribute = 0);

inline constexpr u64 forever = ~0ull;              // a time-out of -1
inline constexpr u64 bounded = 30'000'000'000ull;  // only a lost wake-up takes this long

// A guest word as the game's atomics see it.
inline std::atomic_ref<u32> word(GuestContext* ctx, u64 address) {
  return std::atomic_ref<u32>(*reinterpret_cast<u32*>(guest(ctx, address)));
}

// Nominal guest stack tops: the translated functions here keep their frames
// on the host stack.
constexpr u64 stack_top(u32 i) { return shared_address - 0x400 * u64{i}; }
// CreateThread with stack_top(argument + 1); answers the handle, or 0.
u64 create_thread(GuestContext* ctx, u64 entry, u64 argument, u32 priority, i32 core);
// Waits for each thread to end; true when all did in time.
bool join(GuestContext* ctx, const u32* handles, u32 count);

bool bytes_match(GuestContext* ctx, u64 address, u32 size, u8 (*expected)(u32));
bool text_matches(GuestContext* ctx, u64 address, u32 first_word, u32 end_word, u32 (*expected)(u32));
bool all_zero(GuestContext* ctx, u64 address, u64 size);

}  // namespace sample
