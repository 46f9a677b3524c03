/*
 * Holds one hook table, copied in whole and read by reference without a lock.
 */
#include "gpu/gpu.h"

namespace {
GpuRendererHooks renderer_hooks = {};
}

void gpu_set_renderer_hooks(const GpuRendererHooks& hooks) { renderer_hooks = hooks; }
const GpuRendererHooks& gpu_renderer_hooks() { return renderer_hooks; }

i32 gpu_renderer_is_active() {
  // Any nonzero flag comes back as 1.
  return renderer_hooks.renderer_active && renderer_hooks.renderer_active() != 0;
}
