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
};
void glq_set_window_hooks(const GlWindowHooks& hooks);

// <0 failed, 0 the queue is off (the caller makes the context), >0 the GL
// thread owns the context. Always 0 here.
i32 glq_start();
// The window's context on the calling thread; 0 without hooks.
i32 glq_create_context();
void* glq_get_proc_address(const char* name);
void glq_swap_buffers();
// 1280 x 720 without hooks.
void glq_client_size(i32* width, i32* height);
