#pragma once
// The GPU thread's statistics, frame trace and render-target dump. Stand-ins
// until the diagnostics land: nothing is measured, traced or dumped.
#include "host/log.h"
#include "renderer/cache/counters.h"
#include "renderer/diag/trace.h"  // trace_frame_end, gpu_trace_request_frame

// Housekeeping of every loop turn: the statistics when due.
void gpu_stats_tick();
// After each presented frame.
void gpu_frame_end_stats();
// Writes the render targets used last, then traces the next presented frame.
void gpu_dump_render_targets();
