// A render-scale change of 20 targets on llvmpipe (16 colour, 4 depth, the
// sizes a game keeps around), each iteration 1 -> 1.5 or back, finished.
#include <benchmark/benchmark.h>

#include "gl/gl_api.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/render_scale.h"
#include "renderer/cache/surface.h"
#include "support/gpu_flat_memory.h"
#include "support/renderer_objects.h"

namespace {

void BM_ScaleChange20Targets(benchmark::State& state) {
  static const bool ready = testgl::renderer_objects_up() && flatmem::setup();
  if (!ready) {
    state.SkipWithError("no OpenGL 4.3 context");
    return;
  }
  gpu_surface_table_reset_for_test();
  gpu_render_scale_reset_for_test();
  for (u32 i = 0; i < 20; i++) {
    // Targets 4, 9, 14 and 19 are depth; the first ten targets, two of them depth, are 1280 x 720
    // and the rest 640 x 360.
    const bool depth = i % 5 == 4;
    const u32 w = i < 10 ? 1280 : 640, h = i < 10 ? 720 : 360;
    gpu_rt_get(flatmem::flat_va + u64{i} * 0x40000, w, h, depth ? 0x14 : 0xD5, 0x1000, depth ? 1 : 0);
  }
  float scale = 1.0f;
  for (auto _ : state) {
    // Both values are exact in binary, so the comparison is reliable. The first iteration goes to
    // 1.5.
    scale = scale == 1.0f ? 1.5f : 1.0f;
    benchmark::DoNotOptimize(gpu_set_render_scale(scale));
    // Waits for the GL work of the change, so that it counts in this iteration.
    gl_api.glFinish();
  }
  // An odd number of iterations ends at 1.5, so the scale is reset along with the targets.
  gpu_surface_table_reset_for_test();
  gpu_render_scale_reset_for_test();
}
BENCHMARK(BM_ScaleChange20Targets)->Unit(benchmark::kMillisecond);

}  // namespace
