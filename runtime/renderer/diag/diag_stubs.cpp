// Stand-ins until the diagnostics land.
#include "renderer/diag/diag.h"

void gpu_stats_tick() {}
void gpu_frame_end_stats() {}
void trace_frame_end() {}
void gpu_dump_render_targets() {}
void gpu_trace_request_frame() {}
