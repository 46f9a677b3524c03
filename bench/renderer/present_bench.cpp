// A CPU image presented on llvmpipe: the upload, the blit into a window-sized
// framebuffer and the driver finishing both, per frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "gl/gl_api.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/present/present.h"
#include "support/gl_context.h"
#include "support/gl_window.h"

namespace {

bool set_up(int width, int height) {
  static bool ready = testgl::context_ready() && gl_load_entry_points(testgl::proc) == 1 &&
                      gpu_present_program_create() == 1;
  if (!ready) return false;
  if (!gpu_objects.blit_vertex_array) gl_api.glGenVertexArrays(1, &gpu_objects.blit_vertex_array);
  testgl::use_as_window(width, height);
  static GLuint target = 0;
  if (target) gl_api.glDeleteTextures(1, &target);
  gl_api.glGenTextures(1, &target);
  gl_api.glBindTexture(GL_TEXTURE_2D, target);
  gl_api.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, width, height);
  if (!gpu_present_target) gl_api.glGenFramebuffers(1, &gpu_present_target);
  gl_api.glBindFramebuffer(GL_FRAMEBUFFER, gpu_present_target);
  gl_api.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
  return true;
}

void BM_PresentCpuImage(benchmark::State& state) {
  const u32 w = static_cast<u32>(state.range(0)), h = static_cast<u32>(state.range(1));
  if (!set_up(static_cast<int>(w), static_cast<int>(h))) {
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
