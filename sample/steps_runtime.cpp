// What the runtime's services table gives translated code: the system tick,
// the FPCR's rounding modes, and the fallback for an address without a
// translated function.
#include <cmath>

#include "steps.h"

namespace sample {
namespace {

void step_clock(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u64 first = ctx->services->system_tick();
  ctx->services->svc(ctx, svc_get_system_tick);
  const u64 second = ctx->x[0];
  const u64 third = ctx->services->system_tick();
  if (!check(ctx, {{first <= second && second <= third, "system tick monotonic"}})) return;
  next_step(ctx, pc);
}

float divide_under(GuestContext* ctx, u32 rmode) {
  ctx->fpcr = rmode << 22;
  ctx->services->fpcr_changed(ctx);
  volatile float one = 1.0f, three = 3.0f;
  return one / three;
}

void step_fpcr(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const float up = divide_under(ctx, 1);
  const float down = divide_under(ctx, 2);
  divide_under(ctx, 0);
  if (!check(ctx, {{down < up && std::nextafter(down, 1.0f) == up, "FPCR rounding toward +inf and -inf"}})) return;
  next_step(ctx, pc);
}

// Calls the untranslated address as a guest call would, returning to the
// next step: the fallback records it and comes back.
void step_untranslated_call(GuestContext* ctx, u64 pc) {
  ctx->x[30] = pc + step_stride;
  ctx->pc = untranslated_address;
}

const GuestFunction steps[] = {step_clock, step_fpcr, step_untranslated_call};

}  // namespace

constinit const StepGroup runtime_steps = step_group(steps);

}  // namespace sample
