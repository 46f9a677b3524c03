#pragma once
// Render targets and fixed-function state: the guest's targets bound to the
// draw framebuffer and the Maxwell fixed-function registers sent as GL state
// before every draw and clear, both memoised so an unchanged state costs no
// GL call. GPU thread only.
#include "gpu/gpu_channel.h"
#include "host/types.h"
#include "renderer/cache/surface.h"

struct DrawTargets {
  Surface* colour[8];
  i32 colour_count;  // index of the last bound colour target + 1
  Surface* depth;
  i32 layer_override;  // -1, or a clear's layer during its set-up
  i32 writes_layer;    // the current draw's shaders write the layer
};
extern DrawTargets gpu_draw_targets;

// What the draw framebuffer holds.
struct FboMemo {
  u32 colour[8];
  u32 depth;
  u32 depth_point;
  i32 layer_slot[8];  // -2 whole 2D level 0, -1 layered, else one layer
  i32 valid;
};
extern FboMemo gpu_fbo_memo;

inline constexpr u32 state_key_words = 143;

// What the fixed-function GL state holds.
struct StateMemo {
  u32 key[state_key_words];
  i32 valid;
  i32 groups_valid;
  u32 viewport[16];
  u32 rasteriser[8];
  u32 depth_stencil[20];
  u32 srgb_blend_colour[5];
  u32 blend[8][12];
  u32 restart_line_point[4];
  i32 clip_depth_mode;  // last sent to glClipControl, -1 for none
};
extern StateMemo gpu_state_memo;

// Binds the channel's targets to the draw framebuffer and fills
// gpu_draw_targets.
void gpu_rt_setup(GpuChannel* channel);
// Sends the fixed-function state the registers ask for.
void gpu_state_apply(GpuChannel* channel);

// The render scale of the bound targets, as last set up.
float gpu_rt_bound_scale();

// Scissor 0 over 16/16 spans (minimum low, maximum high) at scale s.
void gpu_scissor_spans(u32 x_span, u32 y_span, float s);

// The vertical flip height for a lower-left origin, or 0.
u32 gpu_origin_height(const u32* regs);
// ABL_NO_ORIGIN, read once.
i32 gpu_no_origin();
// A 16/16 span (minimum low, maximum high) flipped inside `height`; 0: as is.
u32 gpu_clear_rect_clip(u32 range, u32 height);
float gl_fabs(float x);

// ---- Enum maps ----
u32 gpu_compare_func(u32 code);
u32 gpu_stencil_op_to_gl(u32 code);
u32 gpu_blend_equation_to_gl(u32 code);
u32 gpu_blend_factor_to_gl(u32 code);
u32 gpu_cull_face_to_gl(u32 code);
u32 gpu_front_face_to_gl(u32 code);
u32 gpu_polygon_mode_to_gl(u32 code);

// The one title's depth-of-field pass: 1 when the draw must be skipped. The
// fragment program's key, texture count and slots stand for its entry.
struct ShaderTextureSlot;
i32 gpu_title_dof_workaround(GpuChannel* channel, u64 fragment_key, u32 texture_slots,
                             const ShaderTextureSlot* slots, u32 count);

// A register's float.
inline float gpu_reg_float(const u32* regs, u32 index) {
  float f;
  __builtin_memcpy(&f, &regs[index], 4);
  return f;
}

// Tests: both memos invalid, no targets, the once-only lines and cached
// switches read again.
void gpu_targets_reset_for_test();
