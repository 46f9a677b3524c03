// The helpers every step uses: the log line, the checks and the kernel calls.
#include "steps.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace sample {

// No bounds check here: the caller must pass an address that lies in guest memory.
u8* guest(GuestContext* ctx, u64 address) { return ctx->memory_base + address; }

u64 say(GuestContext* ctx, const char* format, ...) {
  char text[256] = {};
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // vsnprintf answers the length the whole line needed, so a 300-character line is cut to 255
  // here, and a formatting error counts as 0. The copy below is then at most 256 bytes and ends
  // before the QueryMemory record at 0x300.
  const u64 length = n < 0 ? 0 : (static_cast<u64>(n) < sizeof text ? static_cast<u64>(n) : sizeof text - 1);
  std::memcpy(guest(ctx, tls_text(ctx)), text, length + 1);  // with its terminator, for the break's report
  ctx->x[0] = tls_text(ctx);
  ctx->x[1] = length;
  ctx->services->svc(ctx, svc_output_debug_string);
  return length;
}

namespace {

// Logs the failure and stops the game, the failure's text as the break's data.
bool fail(GuestContext* ctx, const char* what) {
  const u64 length = say(ctx, "FAIL %s", what);
  ctx->x[0] = 0;  // reason 0: not a notice, the run stops
  ctx->x[1] = tls_text(ctx);
  ctx->x[2] = length;
  ctx->services->svc(ctx, svc_break);
  // Should the break return, pc 0 replaces the step's address.
  ctx->pc = 0;
  return false;
}

}  // namespace

// Every `ok` is computed before the call, so an early failure does not keep later conditions from
// being evaluated. Logging overwrites x0 and x1, so read a kernel call's results before checking.
bool check(GuestContext* ctx, std::initializer_list<Check> checks) {
  for (const Check& c : checks) {
    if (!c.ok) return fail(ctx, c.what);
    say(ctx, "ok %s", c.what);
  }
  return true;
}

u64 call(GuestContext* ctx, u32 number, u64 x0, u64 x1, u64 x2, u64 x3) {
  ctx->x[0] = x0;
  ctx->x[1] = x1;
  ctx->x[2] = x2;
  ctx->x[3] = x3;
  ctx->services->svc(ctx, number);
  // Further results stay in ctx->x[1] and up until the next kernel call.
  return ctx->x[0];
}

u64 call6(GuestContext* ctx, u32 number, u64 x0, u64 x1, u64 x2, u64 x3, u64 x4, u64 x5) {
  ctx->x[4] = x4;
  ctx->x[5] = x5;
  return call(ctx, number, x0, x1, x2, x3);
}

// The stack follows from the argument: 0 gets 0x800EC00, 1 gets 0x800E800. Threads alive together
// therefore need different arguments.
u64 create_thread(GuestContext* ctx, u64 entry, u64 argument, u32 priority, i32 core) {
  if (call6(ctx, svc_create_thread, 0, entry, argument, stack_top(static_cast<u32>(argument) + 1), priority,
            static_cast<u64>(static_cast<i64>(core))) != 0)
    return 0;
  return ctx->x[1];
}

// Waits for one handle at a time, so the 30 s bound applies to each thread, not to the whole list.
bool join(GuestContext* ctx, const u32* handles, u32 count) {
  for (u32 i = 0; i < count; i++) {
    word(ctx, tls_handles(ctx)).store(handles[i]);
    if (call(ctx, svc_wait_synchronization, 0, tls_handles(ctx), 1, bounded) != 0) return false;
  }
  return true;
}

bool query_is(GuestContext* ctx, u64 address, u32 type, u32 permission, u32 attribute) {
  const u64 info = tls_query_record(ctx);
  if (call(ctx, svc_query_memory, info, 0, address) != 0) return false;
  // The record holds the attribute at 20, ahead of the permission at 24.
  u32 got_type, got_attribute, got_permission;
  std::memcpy(&got_type, guest(ctx, info + 16), 4);
  std::memcpy(&got_attribute, guest(ctx, info + 20), 4);
  std::memcpy(&got_permission, guest(ctx, info + 24), 4);
  return got_type == type && got_permission == permission && got_attribute == attribute;
}

bool bytes_match(GuestContext* ctx, u64 address, u32 size, u8 (*expected)(u32)) {
  const u8* p = guest(ctx, address);
  for (u32 i = 0; i < size; i++)
    if (p[i] != expected(i)) return false;
  return true;
}

// Indices count from `address`, so first_word 2 starts reading at address + 8; end_word is
// excluded.
bool text_matches(GuestContext* ctx, u64 address, u32 first_word, u32 end_word, u32 (*expected)(u32)) {
  for (u32 i = first_word; i < end_word; i++) {
    u32 w;
    std::memcpy(&w, guest(ctx, address + 4 * static_cast<u64>(i)), 4);
    if (w != expected(i)) return false;
  }
  return true;
}

// A size of 0 answers true.
bool all_zero(GuestContext* ctx, u64 address, u64 size) {
  const u8* p = guest(ctx, address);
  for (u64 i = 0; i < size; i++)
    if (p[i]) return false;
  return true;
}

}  // namespace sample
