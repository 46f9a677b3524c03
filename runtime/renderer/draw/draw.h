#pragma once
// What the draw path memoises of GL state, and its start-up steps, as other
// renderer code needs them. The memos of targets and state are in
// renderer/draw/targets.h; the rest are stand-ins until the draw path lands.
#include "host/types.h"

struct GpuChannel;
struct Surface;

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
// Whether the channel's render-enable predicate lets draws and clears
// through (1 until the draw path lands).
i32 gpu_render_enabled(GpuChannel* channel);
// Makes the channel's constant-buffer table the active one.
void gpu_constbuf_select_channel(GpuChannel* channel);
// A GPU pass opens on the first bound target (statistics and diagnostics).
void gpu_pass_begin(Surface* target);
