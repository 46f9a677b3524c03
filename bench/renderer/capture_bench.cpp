// The captures on llvmpipe: a recording frame converted to NV12 and read
// back (ms per frame, the recorder replaced by a sink that drops it), and the
// F8 PNG at 1920 x 1080 at zlib level 1 against level 0, which stores the
// blocks uncompressed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "core/settings.h"
#include "frontend/window.h"
#include "host/log.h"
#include "present_window.h"
#include "renderer/present/capture.h"

namespace {

// A clock that moves only when ops.host_now is called, 20,000,000 ns (20 ms) a call, so frame
// times do not depend on how fast the machine runs.
u64 bench_host_ns = 0;

void BM_RecordingFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  if (!bench_present_window(w, h)) {
    state.SkipWithError("no OpenGL 4.3 context");
    return;
  }
  std::vector<u32> pixels(size_t(w) * h);
  // The odd multiplier scatters neighbouring pixels and the OR makes each one opaque: pixel 0 is
  // 0xFF000000, pixel 1 is 0x9E3779B1 | 0xFF000000 = 0xFF3779B1.
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = 0xFF000000u | static_cast<u32>(i * 2654435761u);
  GLuint texture = 0;
  gl_api.glGenTextures(1, &texture);
  gl_api.glBindTexture(GL_TEXTURE_2D, texture);
  gl_api.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, w, h);
  gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  RecordingOps ops = gpu_recording_default_ops();
  ops.start = [](const char*, i32, i32, i32) { return 1; };
  ops.audio_begin = [](u64) {};
  ops.push_video = [](const u8* nv12, i64, i64) { benchmark::DoNotOptimize(nv12[0]); };
  ops.stop = [] { return 1; };
  ops.failed = [] { return 0; };
  ops.host_now = [] { return bench_host_ns += 20'000'000; };  // never within the 15.5 ms gate
  gpu_recording_set_ops(ops);
  settings.smooth_recording = 0;
  presented_stamp = 0;
  static constexpr float xf[4] = {0, 1, 1, -1};
  // This only leaves a request. The capture call after it is expected to act on it, and doing that
  // before the loop keeps the start of the recording out of the timing.
  record_toggle_requested.store(1);
  gpu_recording_capture_frame(texture, xf, static_cast<u32>(w), static_cast<u32>(h));
  if (!recording_running()) {
    state.SkipWithError("the recording did not start");
    return;
  }
  for (auto _ : state) {
    gpu_recording_capture_frame(texture, xf, static_cast<u32>(w), static_cast<u32>(h));
    // Draining inside the loop makes its cost part of the frame's time.
    gpu_recording_drain(1);
  }
  // The stop comes before the default operations return, so whatever it calls still reaches the
  // sink.
  gpu_recording_stop();
  gpu_recording_set_ops(gpu_recording_default_ops());
  gl_api.glDeleteTextures(1, &texture);
  // NV12 takes 12 bits a pixel, a full luma plane and a half-size chroma pair: 1280 x 720 gives
  // 1,382,400 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 3 / 2);
}
// Wall time is reported because llvmpipe rasterizes on worker threads, which the CPU time of the
// calling thread would miss.
BENCHMARK(BM_RecordingFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

// A picture like a game's: flat areas and gradients with a little noise.
std::vector<u8> game_like_picture(u32 w, u32 h) {
  std::vector<u8> rgba(size_t{w} * h * 4);
  u32 seed = 1;
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      // A linear congruential step that relies on unsigned wrap-around. The fixed seed gives the
      // same picture every run, and the top three bits give noise of 0 to 7.
      seed = seed * 1664525u + 1013904223u;
      const u8 noise = static_cast<u8>(seed >> 29);
      u8* p = rgba.data() + (size_t{y} * w + x) * 4;
      // The top third has flat bands 160 pixels wide in steps of 32. The cast wraps: at x = 1280
      // the band value is 8 * 32 = 256, stored as 0.
      p[0] = static_cast<u8>(y < h / 3 ? (x / 160) * 32 : x * 255 / w + noise);
      p[1] = static_cast<u8>(y * 255 / h + noise);
      p[2] = static_cast<u8>(y > 2 * h / 3 ? 96 : 255 - x * 255 / w);
      p[3] = 255;
    }
  return rgba;
}

void BM_ScreenshotPng(benchmark::State& state) {
  constexpr u32 w = 1920, h = 1080;
  const int level = static_cast<int>(state.range(0));
  const std::vector<u8> picture = game_like_picture(w, h);
  char name[64];
  // The process id keeps two runs at the same time from writing one file.
  std::snprintf(name, sizeof name, "/tmp/abl_bench_shot_%d.png", static_cast<int>(getpid()));
  FILE* quiet = std::fopen("/dev/null", "w");
  FILE* previous = log_redirect;
  log_redirect = quiet;  // one line a picture
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration hands over a new job with its own heap copy of the picture, and nothing here
    // touches either after the call.
    auto* job = static_cast<ScreenshotJob*>(std::calloc(1, sizeof(ScreenshotJob)));
    job->pixels = static_cast<u8*>(std::malloc(picture.size()));
    std::memcpy(job->pixels, picture.data(), picture.size());
    job->width = w;
    job->height = h;
    std::snprintf(job->name, sizeof job->name, "%s", name);
    state.ResumeTiming();
    if (!screenshot_write_png_level(job, level)) {
      state.SkipWithError("the PNG was not written");
      // Leaving the loop rather than the function lets the code below restore the log and remove
      // the file.
      break;
    }
  }
  // Restored before the close, so the log never points at a closed stream.
  log_redirect = previous;
  if (quiet) std::fclose(quiet);
  if (FILE* f = std::fopen(name, "rb")) {
    std::fseek(f, 0, SEEK_END);
    // Every iteration writes the same name, so this is the size of the last picture, in units of
    // 1,000,000 bytes.
    state.counters["file_MB"] = static_cast<double>(std::ftell(f)) / 1e6;
    std::fclose(f);
  }
  std::remove(name);
}
BENCHMARK(BM_ScreenshotPng)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
