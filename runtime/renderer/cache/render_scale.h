#pragma once
// The render scale: every render target is drawn at its guest size times one
// scale, fragment shaders read it from a small uniform block, and a change
// re-creates every scaled target at the new size with its contents blitted
// over. The dynamic-resolution controller (renderer/present) keeps its window
// here too. GPU thread only.
#include "host/types.h"

struct RenderScaleState {
  float target_scale;     // `resolution`, 0.25..4
  i32 dynamic;            // `dynamic_resolution`
  float dynamic_minimum;  // `dynamic_resolution_min`, 0.25..1
  float current_scale;    // of every render target; new ones are made at it
  float applied_scale;    // in the uniform block now
  u32 uniform_buffer;     // 0 until the first update made it
  // The controller's measuring window.
  u64 window_start;  // 0: none open
  u64 window_frames;
  u64 window_busy;
  u64 window_thread_cpu;
  u64 window_present;  // the swap-time total at the window start
  i32 cooldown;
  i32 raise_count;
  u64 last_lowering;
  u64 shader_count_seen;
  i32 test_mode;  // ABL_RES_TEST: 1 or 0, -1 until read
};
extern RenderScaleState render_scale_state;

// What a scale change reaches above the cache; start-up fills it (a null
// entry does nothing).
struct RenderScaleHooks {
  // A render target's texture was replaced (what was shown last follows it).
  void (*texture_replaced)(u32 old_texture, u32 new_texture);
  // A line for the performance file, when it is open.
  void (*performance_line)(const char* line);
};
void gpu_render_scale_set_hooks(const RenderScaleHooks& hooks);

// n at the current scale: max(1, n x scale + 0.5).
i32 gpu_scaled_size(u32 n);
// Re-creates every scaled render target (live, or discarded and still
// re-adoptable) at `scale`; the number re-created. A target whose new storage
// cannot be made keeps its texture and its old scale.
i32 gpu_set_render_scale(float scale);
// At a frame end: a `resolution` moved by more than 0.01 from the current
// scale, with `dynamic_resolution` off, is applied.
void gpu_render_scale_live_change();
// The applied scale the uniform block holds.
float gpu_render_scale_applied();
// Takes `resolution`, `dynamic_resolution` and `dynamic_resolution_min` into
// the state as the settings reader left them.
void gpu_render_scale_read_settings();

// Tests: the state as at load, the settings taken as they stand, no buffer.
void gpu_render_scale_reset_for_test();
