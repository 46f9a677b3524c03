// Stand-ins until the diagnostics land.
#include "renderer/diag/diag.h"

void gpu_stats_tick() {}
void gpu_frame_end_stats() {}
void gpu_dump_render_targets() {}
