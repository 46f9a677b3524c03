#include "renderer/glq/glq.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host/host.h"

namespace {
GlWindowHooks window_hooks = {};
HostLock driver_lock;
std::atomic<i32> driver_lock_ready{0};
}  // namespace

thread_local i32 tls_glq_direct = 0;

void glq_set_window_hooks(const GlWindowHooks& hooks) { window_hooks = hooks; }

i32 glq_start() {
  if (getenv("ABL_NO_GLQ")) return 0;
  if (window_hooks.gl_queue_allowed && !window_hooks.gl_queue_allowed()) return 0;
  // No queue to start: the GPU thread makes the context itself.
  return 0;
}

i32 glq_is_active() { return 0; }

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

i32 glq_attach_worker_context() {
  const i32 bound = window_hooks.bind_shared_context ? window_hooks.bind_shared_context() : 0;
  if (bound) tls_glq_direct = 1;
  return bound;
}

void glq_driver_lock_init() {
  if (driver_lock_ready.load(std::memory_order_acquire)) return;
  host_lock_init(&driver_lock);
  driver_lock_ready.store(1, std::memory_order_release);
}

i32 glq_driver_lock() {
  if (!driver_lock_ready.load(std::memory_order_acquire)) return 0;
  host_lock(&driver_lock);
  return 1;
}

void glq_driver_unlock() {
  if (driver_lock_ready.load(std::memory_order_acquire)) host_unlock(&driver_lock);
}

void glq_status_text(char* buffer, u64 size) {
  if (size) snprintf(buffer, size, "off");
}

void glq_report_sync_waits(char* buffer, u64 size, u32) {
  if (size) buffer[0] = 0;
}

u64 glq_gl_thread_cpu_ns() { return 0; }

void glq_watch_fence_insert(u32) {}

i32 glq_watch_fences_poll() { return 0; }

i32 glq_watch_fence_state(u32) { return 0; }
