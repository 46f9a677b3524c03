// The dispatch loop against a plain loop of indirect calls over the same
// empty functions (the loop's own cost per round: a subtraction, a compare,
// an alignment test and a table load; aim: within 2x), and kernel calls
// without contention through the SVC entry.
#include <benchmark/benchmark.h>

#include "core/memory.h"
#include "kernel/kernel.h"

namespace {

constexpr u64 code_start = 0x8000000;
constexpr u32 function_count = 64;

// An empty translated function: counts down in x0 and goes on at the next slot.
void step(GuestContext* ctx, u64 pc) {
  const u64 next = pc + 4;
  ctx->pc = --ctx->x[0] == 0 ? 0 : (next == code_start + 4 * function_count ? code_start : next);
}

void never_called(GuestContext* ctx, u64) { ctx->pc = 0; }

void* table[function_count];

GuestContext dispatch_context() {
  for (void*& slot : table) slot = reinterpret_cast<void*>(step);
  GuestContext ctx{};
  ctx.dispatch_table = table;
  ctx.code_start = code_start;
  ctx.code_end = code_start + 4 * function_count;
  return ctx;
}

constexpr u64 rounds = 1 << 16;

void BM_DispatchLoop(benchmark::State& state) {
  GuestContext ctx = dispatch_context();
  for (auto _ : state) {
    ctx.x[0] = rounds;
    ctx.pc = code_start;
    kernel_dispatch_loop(&ctx, never_called);
    benchmark::DoNotOptimize(ctx.pc);
  }
  state.SetItemsProcessed(static_cast<i64>(state.iterations() * rounds));
}
BENCHMARK(BM_DispatchLoop);

// The same functions called in turn through a plain function-pointer loop.
void BM_PlainIndirectCalls(benchmark::State& state) {
  GuestContext ctx = dispatch_context();
  GuestFunction functions[function_count];
  for (GuestFunction& f : functions) f = step;
  benchmark::DoNotOptimize(functions);
  for (auto _ : state) {
    ctx.x[0] = rounds;
    ctx.pc = code_start;
    for (u32 i = 0; ctx.pc != 0; i = (i + 1) % function_count) functions[i](&ctx, ctx.pc);
    benchmark::DoNotOptimize(ctx.pc);
  }
  state.SetItemsProcessed(static_cast<i64>(state.iterations() * rounds));
}
BENCHMARK(BM_PlainIndirectCalls);

// The calling thread as a guest thread, for the kernel calls.
GuestThread* guest_self() {
  static GuestThread* self = [] {
    mem_reserve_guest_space();
    GuestThread* t = kernel_thread_create(0, 0, 0, 44, 0);
    kernel_set_current_thread(t);
    return t;
  }();
  return self;
}

void BM_SvcGetCurrentProcessorNumber(benchmark::State& state) {
  GuestContext& ctx = guest_self()->context;
  for (auto _ : state) {
    kernel_svc(&ctx, 0x10);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}
BENCHMARK(BM_SvcGetCurrentProcessorNumber);

// A handle lookup with its reference, the lock and a wake of no one.
void BM_SvcSignalEvent(benchmark::State& state) {
  GuestContext& ctx = guest_self()->context;
  KernelEvent* event = kernel_event_create("bench", 0);
  const u32 handle = kernel_handle_create(&event->header);
  for (auto _ : state) {
    ctx.x[0] = handle;
    kernel_svc(&ctx, 0x11);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
  kernel_handle_close(handle);
}
BENCHMARK(BM_SvcSignalEvent);

}  // namespace

BENCHMARK_MAIN();
