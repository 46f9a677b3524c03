// The GL call queue against a driver whose every function returns at once:
// how many small calls the GPU thread records per second, and the round trip
// of a call that waits for the GL thread.
#include <benchmark/benchmark.h>

#include "gl/gl_api.h"
#include "renderer/glq/glq.h"
#include "renderer/glq/glq_queue.h"
#include "renderer/glq/glq_table.h"

namespace {

#include <cstring>

void APIENTRY nop() {}
GLenum APIENTRY no_error() { return GL_NO_ERROR; }
void* lookup(const char* name) {
  return std::strcmp(name, "glGetError") == 0 ? reinterpret_cast<void*>(no_error) : reinterpret_cast<void*>(nop);
}
i32 startup() {
  if (gl_load_entry_points(lookup) != 1) return 0;
  glq_table_fill(lookup);
  return 1;
}

bool queue_ready() {
  static const bool ready = glq_start_with(glq_ring_capacity, startup) == 1;
  return ready;
}

void BM_GlqRecordSmallCall(benchmark::State& state) {
  if (!queue_ready()) return state.SkipWithError("the queue did not start");
  GLint i = 0;
  for (auto _ : state) gl_api.glViewport(i++ & 7, 0, 1280, 720);
  gl_api.glFinish();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GlqRecordSmallCall);

void BM_GlqWaitingCallRoundTrip(benchmark::State& state) {
  if (!queue_ready()) return state.SkipWithError("the queue did not start");
  for (auto _ : state) benchmark::DoNotOptimize(gl_api.glGetError());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GlqWaitingCallRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
