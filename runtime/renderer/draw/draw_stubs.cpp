// Stand-ins until the draw path lands.
#include "renderer/draw/draw.h"

void gpu_state_invalidate() {}
void gpu_fbo_memo_invalidate() {}
void gpu_forget_bound_program() {}
void gpu_setup_constbuf_ring() {}
i32 gpu_constbuf_ring_on() { return 0; }
