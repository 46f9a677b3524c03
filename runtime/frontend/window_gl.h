#pragma once
// The OpenGL side of the game window, for the renderer: the contexts, the
// entry-point lookup and the buffer swap.
#include "host/types.h"

// On the calling thread (the GPU thread, once): a core context of 4.6, 4.5,
// 4.4 or 4.3, the first the driver gives, three contexts sharing its
// objects, the main one left current and the swap interval from
// `forced_vsync`. 1 on success; 0 when the window has no OpenGL at all; a
// fatal error when the driver offers only versions below 4.3.
i32 window_create_gl_context();
// Any name answers non-null: decide presence from the version or extensions.
void* window_gl_get_proc(const char* name);
// The main context's thread only.
void window_swap_buffers();
// Makes the next shared context current on the calling thread; each is
// handed out once. 1 on success, 0 when none is left or the bind fails.
i32 window_bind_shared_context();
