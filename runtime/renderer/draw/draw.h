#pragma once
// What the draw path memoises of GL state, and its start-up steps, as other
// renderer code needs them. Stand-ins until the draw path lands: there is no
// memo to forget yet.
#include "host/types.h"

// The fixed-function state memo: the next draw sends every state again.
void gpu_state_invalidate();
// The framebuffer-attachment memo, after a texture that may be attached was
// deleted or attached elsewhere.
void gpu_fbo_memo_invalidate();
// The bound-program memo, after other code made its own program current.
void gpu_forget_bound_program();
// The persistent constant-buffer ring; 1 when it is on.
void gpu_setup_constbuf_ring();
i32 gpu_constbuf_ring_on();
