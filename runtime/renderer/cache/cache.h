#pragma once
// Start-up and per-frame steps of the render scale, the texture binding and
// the texture cache that the GPU thread and presentation call. Stand-ins until
// those land: nothing is bound, scaled or evicted yet.
#include "host/types.h"

struct Surface;
struct ShaderEntry;
struct GpuChannel;

// The start-up scale from `resolution` and its uniform buffer.
void gpu_render_scale_setup();
// Multi-bind on or off for the texture binding; 1 when it is on.
void gpu_setup_multibind();
i32 gpu_multibind_on();
// Forgets what the texture units hold, after other code bound its own.
void textures_reset_units();
// The cache's eviction after each presented frame.
void gpu_cache_evict();
// The scale new render targets get (1 until render scale lands; tests set it).
float gpu_render_scale_current();
void gpu_render_scale_set_for_test(float scale);
// After the bound targets' scale changed: the render-scale uniform buffer.
void gpu_render_scale_ubo_update(float scale);

// (gpu_rt_layered_view: renderer/cache/textures.h.)
// A shader stage's texture handle of `slot` in the constant bank; 0 until
// texture binding lands.
u32 gpu_texture_handle_read(u32 stage, u32 bank, u32 slot);
// The textures a stage's program samples, and the fragment program's
// images (1 when any is bound: the draw ends with an image barrier).
// Nothing is bound until texture binding lands.
void gpu_bind_textures(GpuChannel* channel, u32 stage, const ShaderEntry* entry);
i32 gpu_bind_fragment_images(GpuChannel* channel, const ShaderEntry* entry);
