// Stand-ins until render scale, texture binding, the texture cache, derived
// textures, compute output and write tracking land.
#include "renderer/cache/cache.h"
#include "renderer/cache/compute_output.h"

namespace {
float render_scale = 1.0f;
}

void gpu_render_scale_setup() {}
float gpu_render_scale_current() { return render_scale; }
void gpu_render_scale_set_for_test(float scale) { render_scale = scale; }
void gpu_render_scale_ubo_update(float) {}

