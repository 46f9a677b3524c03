/*
 * Forwards window operations through a set of hooks, each call falling back to a fixed answer when
 * its hook is unset, and decides whether the GL queue may start. glq_start hands window_gl_startup
 * to the ring code, which runs it on the GL thread. Once the queue is active, name lookups answer
 * the table's wrappers; before that they go to the window. The driver lock has to be initialised
 * before locking has any effect.
 */
#include "renderer/glq/glq.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl/gl_api.h"
#include "host/host.h"
#include "host/log.h"
#include "renderer/glq/glq_queue.h"
#include "renderer/glq/glq_ring_state.h"
#include "renderer/glq/glq_table.h"

namespace {
GlWindowHooks window_hooks = {};
HostLock driver_lock;
std::atomic<i32> driver_lock_ready{0};

// On the GL thread: the window's context, the entry points, then the table.
i32 window_gl_startup() {
  if (!glq_create_context()) return 0;
  if (gl_load_entry_points(glq_window_proc) != 1) return 0;
  // Reached only with a current context and loaded entry points; an earlier 0 makes glq_start_with
  // answer -1.
  glq_table_fill(glq_window_proc);
  return 1;
}
}  // namespace

thread_local i32 tls_glq_direct = 0;

void glq_set_window_hooks(const GlWindowHooks& hooks) { window_hooks = hooks; }

void* glq_window_proc(const char* name) { return window_hooks.get_proc ? window_hooks.get_proc(name) : nullptr; }

void glq_window_swap() {
  if (window_hooks.swap_buffers) window_hooks.swap_buffers();
}

i32 glq_start() {
  if (getenv("ABL_NO_GLQ")) return 0;
  if (window_hooks.gl_queue_allowed && !window_hooks.gl_queue_allowed()) return 0;
  return glq_start_with(glq_ring_capacity, window_gl_startup);
}

i32 glq_is_active() { return glq_ring.active.load(std::memory_order_acquire) ? 1 : 0; }

i32 glq_create_context() { return window_hooks.create_context ? window_hooks.create_context() : 0; }

void* glq_get_proc_address(const char* name) {
  if (!glq_is_active()) {
    // The window answers non-null for any name: a function the context
    // lacks is told from its version and extensions.
    if (gl_is_optional_function(name) && !gl_context_has(gl_context_info(glq_window_proc), name)) return nullptr;
    return glq_window_proc(name);
  }
  // A known name whose real entry is null answers null, so callers never get a wrapper with
  // nothing behind it.
  if (const GlqTableRow* row = glq_find_row(name)) return *row->real_entry ? row->wrapper : nullptr;
  // The plain load stops the counter from growing for good; the fetch_add settles races, so at
  // most eight names are logged.
  if (glq_ring.unknown_names.load(std::memory_order_relaxed) < 8 &&
      glq_ring.unknown_names.fetch_add(1, std::memory_order_relaxed) < 8) {
    log_printf(1, "glq: %s is not in the queue table (called directly)\n", name);
  }
  return glq_window_proc(name);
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
  // Released after the initialisation, so a thread that reads 1 also sees a usable lock.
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
