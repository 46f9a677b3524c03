// The read-back of 16 MiB of compute output on llvmpipe, in ms per submit:
// synchronous (the submit copies it into guest memory before it ends) against
// asynchronous (the submit only fences the staging copy; the write into
// guest memory, paused out of the timing, comes at a later poll).
#include <benchmark/benchmark.h>

#include <GL/glcorearb.h>

#include <vector>

#include "gl/gl_api.h"
#include "renderer/draw/compute.h"
#include "support/gpu_flat_memory.h"
#include "support/renderer_objects.h"

namespace {

constexpr u32 output_bytes = 16u << 20;

void BM_ComputeReadback16MiB(benchmark::State& state) {
  if (!testgl::renderer_objects_up() || !flatmem::setup()) {
    state.SkipWithError("no OpenGL 4.3 context");
    return;
  }
  const bool asynchronous = state.range(0) != 0;
  gpu_compute_dispatch_reset_for_test();
  gpu_compute_set_hooks({.on_gpu_thread = [] { return 1; }, .syncpoint_increment = nullptr, .now_ns = nullptr});
  std::vector<u32> words(output_bytes / 4);
  for (u32 i = 0; i < words.size(); i++) words[i] = i * 3 + 1;
  GLuint buffer = 0;
  gl_api.glGenBuffers(1, &buffer);
  gl_api.glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  gl_api.glBufferData(GL_SHADER_STORAGE_BUFFER, output_bytes, words.data(), GL_DYNAMIC_COPY);
  for (auto _ : state) {
    gpu_compute_queue_readback(buffer, output_bytes, flatmem::flat_va, 0, 0);
    if (asynchronous) {
      gpu_compute_sync();
      state.PauseTiming();
      gpu_compute_readback_finish(1);
      state.ResumeTiming();
    } else {
      gpu_compute_readback_sync();
    }
  }
  gl_api.glDeleteBuffers(1, &buffer);
  gpu_compute_dispatch_reset_for_test();
  gpu_compute_set_hooks({});
  flatmem::teardown();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * output_bytes);
}
BENCHMARK(BM_ComputeReadback16MiB)->ArgName("asynchronous")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
