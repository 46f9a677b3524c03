// The CPU path of presentation: one block-linear RGBA8 frame converted for
// the window, as vi does for every frame while no renderer runs. It must
// leave room for 60 frames a second on one core (about 4 ms at 1920 x 1080).
#include <benchmark/benchmark.h>

#include <vector>

#include "gpu/gpu_memory.h"
#include "services/vi/vi.h"

namespace {

void convert(benchmark::State& state, u32 width, u32 height, u32 format) {
  constexpr u32 block_height_log2 = 4;
  std::vector<u8> source(gpu_block_linear_size(width * 4, height, block_height_log2));
  for (size_t i = 0; i < source.size(); i++) source[i] = static_cast<u8>(i * 31);
  std::vector<u32> out(u64{width} * height);
  for (auto _ : state) {
    vi_convert_frame_from(source.data(), source.size(), width, height, width * 4, 3, block_height_log2, format,
                          out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * width * height * 4);
}

void BM_ConvertRgba8_1280x720(benchmark::State& s) { convert(s, 1280, 720, 1); }
void BM_ConvertRgba8_1920x1080(benchmark::State& s) { convert(s, 1920, 1080, 1); }
void BM_ConvertBgra8_1920x1080(benchmark::State& s) { convert(s, 1920, 1080, 5); }

}  // namespace

BENCHMARK(BM_ConvertRgba8_1280x720)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertRgba8_1920x1080)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertBgra8_1920x1080)->Unit(benchmark::kMillisecond);
