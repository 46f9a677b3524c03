// What the renderer's statistics see of the sample: one slow frame, 130 ms
// between two presents, 6 s into the frame loop.
#include "steps.h"

namespace sample {

namespace {
constexpr u64 ticks_per_second = 19'200'000;
constexpr u64 stall_after = 6 * ticks_per_second;
constexpr u64 stall_ns = 130'000'000;
}  // namespace

void stall_once_for_statistics(GuestContext* ctx) {
  static u64 start = 0;
  static bool stalled = false;
  if (stalled) return;
  const u64 now = call(ctx, svc_get_system_tick, 0);
  if (!start) start = now;
  if (now - start < stall_after) return;
  stalled = true;
  call(ctx, svc_sleep_thread, stall_ns);
}

}  // namespace sample
