#pragma once
// Start-up and per-frame steps of the render scale and the texture cache that
// the GPU thread, presentation and the draw path call.
#include "host/types.h"

struct Surface;
struct ShaderEntry;
struct GpuChannel;

// The start-up scale from `resolution` and its uniform buffer.
void gpu_render_scale_setup();
// Forgets what the texture units hold, after other code bound its own.
void textures_reset_units();
// The cache's eviction after each presented frame.
void gpu_cache_evict();
// The scale new render targets get (renderer/cache/render_scale.h); tests
// set it directly.
float gpu_render_scale_current();
void gpu_render_scale_set_for_test(float scale);
// Writes (1/s, 1/s, s, 0) into the render-scale uniform block and binds it;
// `scale` becomes the applied scale. Made on first use at the last binding.
void gpu_render_scale_ubo_update(float scale);

// (gpu_rt_layered_view: renderer/cache/textures.h; the texture binding and
// multi-bind: renderer/draw/binding.h.)
