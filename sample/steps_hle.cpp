// The library functions the runtime hooks by their names in main's dynamic
// symbols: two heap functions that must never run on two threads at once
// (one calls the other, as the heap's functions do), and the controller
// applet, which the runtime answers with one player instead of the game's
// own function.
#include <cstring>

#include "steps.h"

namespace sample {
namespace {

constexpr u32 heap_threads = 2, heap_rounds = 1000;
constexpr u64 controller_support_x0_marker = 0x5EED;

// The words the heap's callers share, in the last page of main's bss.
constexpr u64 heap_inside = shared_address + 0x800;
constexpr u64 heap_overlaps = shared_address + 0x804;
constexpr u64 heap_calls = shared_address + 0x808;
constexpr u64 heap_nested_returns = shared_address + 0x80C;
constexpr u64 heap_entries = shared_address + 0x810;
constexpr u64 heap_first_call = shared_address + 0x814;
constexpr u64 heap_callers = shared_address + 0x81C;  // workers about to make their calls
constexpr u64 result_info = shared_address + 0x820;  // 8 bytes

// Calls the guest function at `address` through the dispatch table, as a
// translated BL does, returning to `return_to`; true when it came back there.
bool call_guest(GuestContext* ctx, u64 address, u64 return_to) {
  ctx->x[30] = return_to;
  const auto function = reinterpret_cast<GuestFunction>(ctx->dispatch_table[(address - ctx->code_start) / 4]);
  if (!function) return false;
  function(ctx, address);
  return ctx->pc == return_to;
}

// Sleeps in 1 ms steps until the word reaches the value, at most `ms` times.
void wait_until(GuestContext* ctx, u64 address, u32 value, int ms) {
  for (int i = 0; i < ms && word(ctx, address).load() < value; i++) call(ctx, svc_sleep_thread, 1'000'000);
}

// sead::ExpHeap::tryAlloc: marks itself inside and frees through the heap
// before it returns. The first call of all waits for the other worker to
// be on its way in, and then a little more for it to come in, so a heap
// left unlocked shows at once.
void heap_try_alloc(GuestContext* ctx, u64 pc) {
  const u64 back = ctx->x[30];
  if (word(ctx, heap_inside).fetch_add(1) != 0) word(ctx, heap_overlaps).fetch_add(1);
  word(ctx, heap_entries).fetch_add(1);
  if (word(ctx, heap_first_call).exchange(1) == 0) {
    wait_until(ctx, heap_callers, heap_threads, 1000);
    wait_until(ctx, heap_entries, 2, 20);
  }
  if (call_guest(ctx, heap_free_address, pc + 8)) word(ctx, heap_nested_returns).fetch_add(1);
  word(ctx, heap_calls).fetch_add(1);
  word(ctx, heap_inside).fetch_sub(1);
  ctx->x[0] = 0;
  ctx->pc = back;
}

// sead::ExpHeap::free.
void heap_free(GuestContext* ctx, u64) { ctx->pc = ctx->x[30]; }

// The game's own nn::hid::ShowControllerSupport: reaching it means the
// runtime's answer did not replace it. It reports no player.
void controller_support(GuestContext* ctx, u64) {
  if (ctx->x[0] == result_info) std::memcpy(guest(ctx, result_info), "\0\0\0\0\0\0\0\0", 8);
  ctx->x[0] = controller_support_x0_marker;
  ctx->pc = ctx->x[30];
}

void entry_heap_worker(GuestContext* ctx, u64 pc) {
  word(ctx, heap_callers).fetch_add(1);
  for (u32 i = 0; i < heap_rounds; i++) call_guest(ctx, heap_try_alloc_address, pc + 4);
  ctx->pc = 0;
}

const GuestFunction entries[] = {heap_try_alloc, heap_free, controller_support, entry_heap_worker};
constexpr u64 entry_address(u32 index) { return heap_try_alloc_address + step_stride * index; }
static_assert(entry_address(1) == heap_free_address && entry_address(2) == controller_support_address);
static_assert(heap_try_alloc_address >= entry_area && entry_address(3) < entry_area_end);
constexpr u64 heap_worker = entry_address(3);

void step_heap_lock(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  u32 handles[heap_threads];
  for (u32 i = 0; i < heap_threads; i++) handles[i] = static_cast<u32>(create_thread(ctx, heap_worker, i, 44, -2));
  for (u32 h : handles) call(ctx, svc_start_thread, h);
  const bool ended = join(ctx, handles, heap_threads);
  const u32 calls = word(ctx, heap_calls).load();
  if (!check(ctx, {{ended && calls == heap_threads * heap_rounds, "heap: 2 threads x 1000 calls"},
                   {word(ctx, heap_overlaps).load() == 0, "heap: never two calls at once"},
                   {word(ctx, heap_nested_returns).load() == calls, "heap: the nested call returns"}}))
    return;
  for (u32 h : handles) call(ctx, svc_close_handle, h);
  next_step(ctx, pc);
}

void step_controller_support(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  std::memset(guest(ctx, result_info), 0xFF, 8);
  ctx->x[0] = result_info;
  const bool returned = call_guest(ctx, controller_support_address, pc + 4);
  u64 players = 0;
  std::memcpy(&players, guest(ctx, result_info), 8);
  ctx->pc = pc;
  if (!check(ctx, {{returned && ctx->x[0] == 0 && players == 1, "ShowControllerSupport: 1 player, answered at once"}}))
    return;
  next_step(ctx, pc);
}

const GuestFunction steps[] = {step_heap_lock, step_controller_support};

}  // namespace

constinit const StepGroup hle_steps = step_group(steps);
constinit const EntryGroup hle_entries = entry_group(heap_try_alloc_address, entries);

}  // namespace sample
