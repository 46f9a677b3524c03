// The heap hook's cost: a translated heap function called directly against
// the same function reached through the runtime's wrapper (the hook's
// lookup and the recursive lock around the call), on one thread and on two
// at once. The hooks are installed as start-up does, over the symbols of
// the sample game's main module.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "core/hle.h"
#include "core/memory.h"
#include "core/recompiled_code.h"
#include "host/log.h"
#include "module_symbols.h"

namespace {

// An empty heap function: returns 0 to its caller.
void heap_function(GuestContext* ctx, u64) {
  ctx->x[0] = 0;
  ctx->pc = ctx->x[30];
}

bool install_hooks() {
  static const bool installed = [] {
    using namespace sample;
    mem_reserve_guest_space();
    if (mem_map(main_base, main_size, mem_state_code, mem_perm_rx) != 0) return false;
    mem_write32(main_base + 4, main_mod0_offset);
    main_rodata_write(mem_host_pointer(main_base + main_rodata_offset));
    static GuestModule module{};
    module.name = "main";
    module.base = main_base;
    module.size = main_size;
    static ModuleDescriptor descriptor{};
    descriptor.module_count = 1;
    descriptor.modules = &module;
    module_descriptor = &descriptor;
    static std::vector<void*> table(main_size / 4);
    table[(heap_try_alloc_address - main_base) / 4] = reinterpret_cast<void*>(heap_function);
    table[(heap_free_address - main_base) / 4] = reinterpret_cast<void*>(heap_function);
    dispatch_table = table.data();
    code_start = main_base;
    code_end = main_base + main_size;
    log_redirect = std::fopen("/dev/null", "w");  // the "hle:" lines
    hle_install();
    log_redirect = nullptr;
    return hle_heap_hook_count() == 2;
  }();
  return installed;
}

// Calls the heap function at its guest address through `call`, as a BL would.
void run_calls(benchmark::State& state, GuestFunction call) {
  GuestContext ctx{};
  for (auto _ : state) {
    ctx.x[30] = 0x8000040;
    call(&ctx, sample::heap_try_alloc_address);
    benchmark::DoNotOptimize(ctx.pc);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HeapFunctionCalledDirectly(benchmark::State& state) {
  GuestFunction call = heap_function;
  benchmark::DoNotOptimize(call);
  run_calls(state, call);
}
BENCHMARK(BM_HeapFunctionCalledDirectly);

// Through the dispatch table's entry, as the dispatch loop calls it.
void BM_HeapFunctionThroughTheLock(benchmark::State& state) {
  if (!install_hooks()) {
    state.SkipWithError("the hooks were not installed");
    return;
  }
  run_calls(state, reinterpret_cast<GuestFunction>(dispatch_table[(sample::heap_try_alloc_address - code_start) / 4]));
}
BENCHMARK(BM_HeapFunctionThroughTheLock)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
