// A 1280x720 block-linear render target written into guest memory before a
// CPU copy, as the DMA engine asks for it, on llvmpipe: synchronously, and at
// scale 2 through the scale-1 copy.
#include <benchmark/benchmark.h>

#include "renderer/cache/cache.h"
#include "renderer/cache/surface.h"
#include "renderer/cache/writeback.h"
#include "support/gpu_flat_memory.h"
#include "support/renderer_objects.h"

namespace {

void BM_FlushTarget1280x720(benchmark::State& state) {
  static const bool ready = testgl::renderer_objects_up() && flatmem::setup();
  if (!ready) {
    state.SkipWithError("no OpenGL 4.3 context");
    return;
  }
  gpu_render_scale_set_for_test(static_cast<float>(state.range(0)));
  // Its own address per scale: a target keeps the scale it was made with.
  const u64 va = flatmem::flat_va + static_cast<u64>(state.range(0)) * 0x400000;
  gpu_rt_get(va, 1280, 720, 0xD5, 4 << 4, 0);
  for (auto _ : state) gpu_rt_flush_to_memory(va);
  gpu_render_scale_set_for_test(1.0f);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1280 * 720 * 4);
}
BENCHMARK(BM_FlushTarget1280x720)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
