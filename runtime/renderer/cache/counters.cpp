#include "renderer/cache/counters.h"

RendererCounters renderer_counters = {};

// Stand-in until the frame trace lands.
void gpu_trace_printf(const char*, ...) {}
