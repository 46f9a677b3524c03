// Stand-ins until the draw path, constant buffers and the pass statistics land.
#include "renderer/draw/draw.h"

void gpu_forget_bound_program() {}
void gpu_setup_constbuf_ring() {}
i32 gpu_constbuf_ring_on() { return 0; }
i32 gpu_render_enabled(GpuChannel*) { return 1; }
void gpu_constbuf_select_channel(GpuChannel*) {}
void gpu_pass_begin(Surface*) {}
