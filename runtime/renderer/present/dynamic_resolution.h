#pragma once
// The dynamic-resolution controller: after each presented frame it closes a
// measuring window of at least 1 s and lowers the render scale when the
// graphics card is the bound, or raises it back once the card idles. GPU
// thread only.
#include "host/types.h"
#include "renderer/cache/render_scale.h"

// What one closed window measured, as shares of its length.
struct DynamicResolutionWindow {
  double fps;
  double wait;  // in buffer swaps
  double busy;  // the GPU thread on work items
  double cpu;   // the GPU thread's own CPU time
  u32 queued_compiles;
  u64 translated_shaders;
};

// The decision after a closed window: the scale to set, or 0 to keep it.
// Updates the cooldown, the raise count, the last lowering and the shader
// count seen; reads the current, target and minimum scales and the test mode
// (already read) from the state. Pure: no clock, no GL.
float gpu_dynamic_resolution_decide(RenderScaleState& state, const DynamicResolutionWindow& window, u64 now_ns);

// Where the controller's step reads its world; the defaults are the real
// ones (host clock, frame counter, the GPU thread's CPU clock, the swap time
// presentation counts, the shader pipeline's queue and count,
// gpu_set_render_scale) except busy_ns, which start-up fills (null reads as
// 0). The totals only grow: a window takes their differences.
struct DynamicResolutionSources {
  u64 (*now)();
  u64 (*frames)();
  u64 (*busy_ns)();
  u64 (*thread_cpu_ns)();  // of the calling thread: the step runs on the GPU thread
  u64 (*swap_total)();     // ns spent in buffer swaps
  u32 (*queued_compiles)();
  u64 (*translated_shaders)();
  i32 (*set_scale)(float scale);
};
DynamicResolutionSources gpu_dynamic_resolution_default_sources();
void gpu_dynamic_resolution_set_sources(const DynamicResolutionSources& sources);

// After every presented frame: nothing unless `dynamic_resolution` is on and
// the driver copies images; opens, closes and judges the window.
void gpu_dynamic_resolution_step();
