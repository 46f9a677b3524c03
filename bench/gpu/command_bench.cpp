// The command processor: plain 3D register writes through the parser (aim:
// 100 M per second and more), macro steps, a 1280x720 RGBA8 copy into a
// block-linear frame with and without the DMA fast path, and the CPU clear
// of that frame.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "gpu/engines/engines.h"
#include "gpu/gpfifo.h"
#include "gpu/gpu_memory.h"

#include "bench_mapping.h"

namespace {

constexpr u64 guest_address = 0x20000000;
constexpr u64 mapping_size = 32 << 20;
constexpr u64 gpu_address = 0x800000000;
constexpr u64 cmd_offset = 0;                // 8 MiB of command words
constexpr u64 frame_offset = 8 << 20;        // 1280 x 720 block-linear
constexpr u64 picture_offset = 16 << 20;     // 1280 x 720 pitch-linear
constexpr u32 frame_width = 1280, frame_height = 720, frame_bh = 4;

void map_once() {
  static bool mapped = false;
  if (mapped) return;
  bench_map_gpu(guest_address, mapping_size, gpu_address);
  mapped = true;
}

void BM_ParserPlainRegisterWrites(benchmark::State& state) {
  map_once();
  // Batches of 128 incrementing writes to registers without side effects.
  constexpr u32 batches = 8192;
  std::vector<u32> words;
  for (u32 b = 0; b < batches; b++) {
    words.push_back(gpu_method_header(1, 0, 0x700, 128));
    for (u32 i = 0; i < 128; i++) words.push_back(b * 128 + i);
  }
  std::memcpy(mem_host_pointer(guest_address + cmd_offset), words.data(), words.size() * 4);
  const u64 entry = gpfifo_entry(gpu_address + cmd_offset, static_cast<u32>(words.size()));
  for (auto _ : state) gpu_process_gpfifo(&entry, 1, 1);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batches * 128);
}

void BM_MacroSteps(benchmark::State& state) {
  GpuChannel* channel = gpu_channel_get(2);
  // r2 += 1 and branch back, until the step budget ends the call.
  channel->mme_code[0] = 0x1 | 1u << 4 | 2u << 8 | 2u << 11 | 1u << 14;
  channel->mme_code[1] = 0x7 | 1u << 5 | static_cast<u32>(-1) << 14;
  channel->mme_start[0] = 0;
  for (auto _ : state) mme_call_macro(channel, 0, nullptr, 0);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * mme_step_max);
}

// The 1280 x 720 picture into the frame: 720 lines of 1280 4-byte elements.
void dma_frame(benchmark::State& state, bool slow) {
  map_once();
  if (slow)
    setenv("ABL_DMA_SLOW", "1", 1);
  else
    unsetenv("ABL_DMA_SLOW");
  dma_reset_for_test();
  GpuChannel* channel = gpu_channel_get(3);
  const u64 src = gpu_address + picture_offset, dst = gpu_address + frame_offset;
  const u32 regs[][2] = {
      {0x100, static_cast<u32>(src >> 32)}, {0x101, static_cast<u32>(src)}, {0x102, static_cast<u32>(dst >> 32)},
      {0x103, static_cast<u32>(dst)},       {0x104, frame_width * 4},       {0x106, frame_width},
      {0x107, frame_height},                {0x1C2, 3u << 16},              {0x1C3, frame_bh << 4},
      {0x1C4, frame_width},                 {0x1C5, frame_height},          {0x1C6, 1},
  };
  for (auto [m, v] : regs) dma_method(channel, m, v);
  const u32 launch = 1u << 7 | 1u << 9 | 1u << 10;  // pitch source, multi-line, remap
  for (auto _ : state) dma_method(channel, 0xC0, launch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame_width * 4 * frame_height);
  unsetenv("ABL_DMA_SLOW");
  dma_reset_for_test();
}

void BM_DmaToBlockLinearFast(benchmark::State& state) { dma_frame(state, false); }
void BM_DmaToBlockLinearSlow(benchmark::State& state) { dma_frame(state, true); }

void BM_CpuClearFrame(benchmark::State& state) {
  map_once();
  GpuChannel* channel = gpu_channel_get(4);
  const u64 frame = gpu_address + frame_offset;
  const u32 regs[][2] = {
      {0x200, static_cast<u32>(frame >> 32)}, {0x201, static_cast<u32>(frame)}, {0x202, frame_width},
      {0x203, frame_height}, {0x204, 0xD5}, {0x205, frame_bh << 4}, {0x360, 0x3F800000}, {0x361, 0x3F000000},
      {0x363, 0x3F800000},
  };
  for (auto [m, v] : regs) gpu_maxwell3d_method(channel, m, v, 1);
  for (auto _ : state) gpu_maxwell3d_method(channel, 0x674, 0x3C, 1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame_width * 4 * frame_height);
}

BENCHMARK(BM_ParserPlainRegisterWrites)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MacroSteps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DmaToBlockLinearFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DmaToBlockLinearSlow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuClearFrame)->Unit(benchmark::kMillisecond);

}  // namespace
