// The encoder's speed on game-like frames (a gradient that moves every
// frame, with a block of noise), through the same sink the recorder uses.
// Reported as frames per second; a recording keeps up when this stays above
// its rate (60 at 720p is the aim) with the game and the GPU thread beside it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/recorder/recorder.h"

namespace {

void fill(std::vector<u8>& f, i32 w, i32 h, int n) {
  u32 noise = 0x12345678u + n;
  for (i32 y = 0; y < h; y++)
    for (i32 x = 0; x < w; x++) {
      u8 v = static_cast<u8>(x + y + n * 3);
      if (x < w / 4 && y < h / 4) {
        noise = noise * 1664525u + 1013904223u;
        v = static_cast<u8>(noise >> 24);
      }
      f[static_cast<size_t>(y) * w + x] = v;
    }
  for (size_t i = static_cast<size_t>(w) * h; i < f.size(); i++) f[i] = static_cast<u8>(128 + ((i + n) & 15));
}

void BM_Encode(benchmark::State& state) {
  const i32 w = static_cast<i32>(state.range(0)), h = static_cast<i32>(state.range(1));
  const std::string path = "/tmp/abl_bench_recorder_" + std::to_string(getpid()) + ".mp4";
  const RecorderSinkConfig config{path.c_str(), w, h, 60, recorder_bitrate(w, h, 60), 1};
  const RecorderSinkOps& sink_ops = *recorder_ffmpeg_sink();
  char why[256];
  void* sink = nullptr;
  if (sink_ops.open(config, &sink, why, sizeof why) != 0) {
    state.SkipWithError(why);
    return;
  }
  // A few distinct frames, cycled, so filling them is not measured.
  std::vector<std::vector<u8>> frames(8, std::vector<u8>(static_cast<size_t>(w) * h * 3 / 2));
  for (int i = 0; i < 8; i++) fill(frames[i], w, h, i);
  i64 n = 0;
  for (auto _ : state) {
    if (sink_ops.write(sink, frames[n % 8].data(), n * 166'667, 166'667, why, sizeof why) != 0) {
      state.SkipWithError(why);
      break;
    }
    n++;
  }
  sink_ops.finish(sink, why, sizeof why);
  unlink(path.c_str());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encode)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
