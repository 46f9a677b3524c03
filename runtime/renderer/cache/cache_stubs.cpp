// Stand-ins until render scale, texture binding and the texture cache land.
#include "renderer/cache/cache.h"
#include "renderer/cache/surface.h"

SurfaceTable surface_table = {};

void gpu_render_scale_setup() {}
void gpu_setup_multibind() {}
i32 gpu_multibind_on() { return 0; }
void textures_reset_units() {}
void gpu_cache_evict() {}
float gpu_render_scale_current() { return 1.0f; }
