// The variants that end in the runtime's reports, after every check passed:
// SAMPLE_CRASH writes at guest address 0x10 (a null pointer plus an
// offset) with x0 naming an object with a vtable; SAMPLE_HANG never
// presents an image while an event waiter, an address waiter and a
// spinner run and the main thread loops on SleepThread.
#if defined(SAMPLE_CRASH) || defined(SAMPLE_HANG)

#include <cstring>

#include "steps.h"

namespace sample {
namespace {

#ifdef SAMPLE_CRASH
// In the last page of main's bss.
constexpr u64 object = shared_address + 0x900;  // its first word: the vtable
constexpr u64 vtable = shared_address + 0x940;  // the two heap functions

void step_crash(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u64 functions[2] = {heap_try_alloc_address, heap_free_address};
  std::memcpy(guest(ctx, vtable), functions, sizeof functions);
  std::memcpy(guest(ctx, object), &vtable, 8);
  say(ctx, "writing at guest address 0x10");
  ctx->x[0] = object;
  *reinterpret_cast<volatile u32*>(guest(ctx, 0x10)) = 1;
  ctx->pc = 0;  // not reached: the write crashes
}
const GuestFunction steps[] = {step_crash};
#else
// In the last page of main's bss.
constexpr u64 event_handle = shared_address + 0x980;
constexpr u64 never_set = shared_address + 0x984;  // the address waiter's word, 0 for ever
constexpr u64 spins = shared_address + 0x988;

void entry_event_waiter(GuestContext* ctx, u64) {
  word(ctx, tls_handles(ctx)).store(word(ctx, event_handle).load());
  for (;;) call(ctx, svc_wait_synchronization, 0, tls_handles(ctx), 1, forever);
}

void entry_address_waiter(GuestContext* ctx, u64) {
  for (;;) call(ctx, svc_wait_for_address, never_set, 0, 1, forever);  // while the word is below 1
}

// Spins inside this one function without a kernel call, as a game's busy
// loop does.
void entry_spinner(GuestContext* ctx, u64) {
  for (;;) word(ctx, spins).fetch_add(1, std::memory_order_relaxed);
}

const GuestFunction entries[] = {entry_event_waiter, entry_address_waiter, entry_spinner};
constexpr u64 entries_base = controller_support_address + 0x100;
constexpr u64 entry_address(u32 index) { return entries_base + step_stride * index; }
static_assert(entry_address(2) < entry_area_end);

void step_hang(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  call(ctx, svc_create_event, 0);
  word(ctx, event_handle).store(static_cast<u32>(ctx->x[2]));
  for (u32 i = 0; i < 3; i++) call(ctx, svc_start_thread, create_thread(ctx, entry_address(i), i, 44, -2));
  say(ctx, "hanging: an event waiter, an address waiter and a spinner run");
  for (;;) call(ctx, svc_sleep_thread, 10'000'000);
}
const GuestFunction steps[] = {step_hang};
#endif

}  // namespace

constinit const StepGroup diagnostic_steps = step_group(steps);
#ifdef SAMPLE_HANG
constinit const EntryGroup diagnostic_entries = entry_group(entries_base, entries);
#endif

}  // namespace sample

#endif
