/*
 * Holds the renderer's counters and stage times and sends trace text to one shared sink, which
 * drops it until gpu_trace_sink_set gets a file.
 */
#include "renderer/cache/counters.h"

#include <cstdarg>

RendererCounters renderer_counters = {};
GpuStageTimes gpu_stage_times = {};

namespace {

struct TraceSink {
  i32 active;
  FILE* text_file;
  const char* folder;
};
TraceSink sink = {};

}  // namespace

void gpu_texture_lookup_ns(u64 ns) { gpu_stage_times.frame[gpu_stage_scratch] += ns; }

void gpu_trace_printf(const char* format, ...) {
  if (!sink.active || !sink.text_file) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(sink.text_file, format, args);
  va_end(args);
}

void gpu_trace_line(const char* text) {
  if (!sink.active || !sink.text_file || !text) return;
  std::fputs(text, sink.text_file);
}

i32 gpu_trace_active() { return sink.active; }
const char* gpu_trace_folder() { return sink.active ? sink.folder : nullptr; }

void gpu_trace_sink_set(FILE* text_file, const char* folder) {
  // Only the pointers are kept, so the file and the folder string must stay valid until the sink
  // is set again. A null file turns tracing off.
  sink.text_file = text_file;
  sink.folder = folder;
  sink.active = text_file != nullptr;
}
