#pragma once
// The GL call queue's switch and the two driver operations that go around it:
// the entry-point lookup and the buffer swap. The queue stays off in this
// program, so the GPU thread makes the context itself and both operations go
// straight to the window's. Start-up points the window hooks at the frontend;
// tests point them at a context of their own.
#include "host/types.h"

struct GlWindowHooks {
  // On the calling thread: 1 with a 4.3 core context current, 0 without one.
  i32 (*create_context)();
  // Any name may answer non-null: presence is decided from the version or
  // the extension list.
  void* (*get_proc)(const char* name);
  void (*swap_buffers)();
  // The drawable size; each side at least 1.
  void (*client_size)(i32* width, i32* height);
  // 0 when the window cannot hand its context to a GL thread; null allows it.
  i32 (*gl_queue_allowed)() = nullptr;
  // The next context sharing the main one's objects, current on the calling
  // thread: 1, or 0 when none is left or the bind failed.
  i32 (*bind_shared_context)() = nullptr;
};
void glq_set_window_hooks(const GlWindowHooks& hooks);

// <0 failed, 0 the queue is off (the caller makes the context), >0 the GL
// thread owns the context and the GlApi slots hold the queue's wrappers.
// 0 at once with ABL_NO_GLQ in the environment (always so in the game) or
// when the window does not allow the queue.
i32 glq_start();
// 1 once the queue runs; never while it is off.
i32 glq_is_active();
// The window's context on the calling thread; 0 without hooks.
i32 glq_create_context();
// Null for a function the context lacks (told from its version and
// extensions, since the window answers any name); with the queue on, the
// queue's wrapper for a name in its table.
void* glq_get_proc_address(const char* name);
// With the queue on, lets the caller run at most one frame ahead of the GL
// thread.
void glq_swap_buffers();
// 1280 x 720 without hooks.
void glq_client_size(i32* width, i32* height);

// A compiler thread's context: the window's next shared context, and the
// thread marked as one that calls the driver itself. 1 with a context current.
i32 glq_attach_worker_context();
// Set on threads that call the driver themselves even while the queue runs.
extern thread_local i32 tls_glq_direct;

// The lock under which compiling and drawing take turns inside the driver
// (driver-exclusive mode). Until initialised glq_driver_lock takes nothing
// and answers 0; call glq_driver_unlock only after an answer of 1.
void glq_driver_lock_init();
i32 glq_driver_lock();
void glq_driver_unlock();

// The GL thread's state for the hang report, the calls waited on longest
// since the last report, and the GL thread's CPU time at its last swap.
// While the queue is off: "off", an empty text, 0.
void glq_status_text(char* buffer, u64 size);
void glq_report_sync_waits(char* buffer, u64 size, u32 frames);
u64 glq_gl_thread_cpu_ns();

// The GPU passes' watch fences, 64 slots by pass modulo 64; nothing to
// watch while the queue is off. The state: -1 the slot belongs to another
// pass now, 1 signalled, 0 not yet. The poll answers 1 once the GL thread
// polled (within 200 ms).
void glq_watch_fence_insert(u32 pass);
i32 glq_watch_fences_poll();
i32 glq_watch_fence_state(u32 pass);
