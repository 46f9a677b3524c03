#include "renderer/glq/glq.h"

namespace {
GlWindowHooks window_hooks = {};
}  // namespace

void glq_set_window_hooks(const GlWindowHooks& hooks) { window_hooks = hooks; }

i32 glq_start() { return 0; }

i32 glq_create_context() { return window_hooks.create_context ? window_hooks.create_context() : 0; }

void* glq_get_proc_address(const char* name) { return window_hooks.get_proc ? window_hooks.get_proc(name) : nullptr; }

void glq_swap_buffers() {
  if (window_hooks.swap_buffers) window_hooks.swap_buffers();
}

void glq_client_size(i32* width, i32* height) {
  i32 w = 1280, h = 720;
  if (window_hooks.client_size) window_hooks.client_size(&w, &h);
  *width = w < 1 ? 1 : w;
  *height = h < 1 ? 1 : h;
}
