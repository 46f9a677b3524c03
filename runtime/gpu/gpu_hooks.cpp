#include "gpu/gpu.h"

namespace {
GpuRendererHooks renderer_hooks = {};
}

void gpu_set_renderer_hooks(const GpuRendererHooks& hooks) { renderer_hooks = hooks; }
const GpuRendererHooks& gpu_renderer_hooks() { return renderer_hooks; }

i32 gpu_renderer_is_active() {
  const volatile i32* flag = renderer_hooks.renderer_active;
  return flag && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}
