// A CPU image presented on llvmpipe: the upload, the blit into a window-sized
// framebuffer and the driver finishing both, per frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "present_window.h"

namespace {

void BM_PresentCpuImage(benchmark::State& state) {
  const u32 w = static_cast<u32>(state.range(0)), h = static_cast<u32>(state.range(1));
  if (!bench_present_window(static_cast<int>(w), static_cast<int>(h))) {
    state.SkipWithError("no OpenGL 4.3 context");
    return;
  }
  std::vector<u32> pixels(size_t{w} * h);
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = 0xFF000000u | static_cast<u32>(i * 2654435761u);
  for (auto _ : state) {
    gpu_present_cpu_image(pixels.data(), w, h);
    gl_api.glFinish();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pixels.size() * 4));
}
BENCHMARK(BM_PresentCpuImage)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
