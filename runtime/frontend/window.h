#pragma once
// The game window: its thread, its per-tick step, the requests it hands the
// rest of the runtime and the few operations the renderer calls.
#include <atomic>

#include "host/types.h"

// What the window calls of the renderer and of vi, which sit above it.
// Start-up fills the table before window_start; a null entry is skipped
// (answers 0).
struct WindowRendererHooks {
  // Starts the GPU thread and returns once its OpenGL start-up is over.
  void (*gpu_thread_start)();
  // Waits for the GPU thread's capture (writing "<name>.ppm" when a name is
  // given) and answers the hash of the last presented image.
  u64 (*queue_capture)(const char* name);
  // Hands the GPU thread a copy of RGBA8 rows to present.
  void (*queue_cpu_image)(const void* pixels, u32 width, u32 height, u32 row_stride_pixels);
  void (*queue_rt_dump)();
  // Ends a running recording, waiting at most 30 s.
  void (*recording_stop_wait)();
  // Frames presented so far.
  u32 (*present_count)();
};
void window_set_renderer_hooks(const WindowRendererHooks& hooks);

// Main thread: titles the window "<title> - Ambrelune  (F1 help)", starts the
// window thread and waits until the window exists (or the thread found no
// display and runs without one), then starts the GPU thread.
void window_start(const char* title);
// Main thread, every tick: the F3 screenshot and the end of a timed run.
void window_tick();
// Any thread: an error message box captioned "Ambrelune"; it waits for the
// click. The log decides when one may show.
void window_error_box(const char* text);

// The renderer's status in the title (any thread; nothing before the window
// exists).
void window_post_lsfg_status(i32 on, i32 multiplier);
void window_post_recording_status(i32 started);  // 1 started, 0 saved, -1 ended unsaved
// vi's CPU-converted frame, handed to the GPU thread.
void window_present_frame(const void* pixels, u32 width, u32 height, u32 row_stride_pixels);
// The drawable size, at least 1 x 1; 1280 x 720 until the window reports one.
void window_client_size(i32* width, i32* height);
// Whether the GL call queue may have a thread of its own: always.
i32 window_gl_queue_allowed();
// The renderer that draws: 0, OpenGL.
i32 renderer_current();

// Requests, set by the window thread (F7 also by ABL_REC at start) and taken
// by the thread that acts on them.
extern std::atomic<i32> exit_requested;           // Esc, a close: the main loop ends
extern std::atomic<i32> screenshot_requested;     // F3, taken by window_tick
extern std::atomic<i32> record_toggle_requested;  // F7, taken by the renderer
extern std::atomic<i32> full_capture_requested;   // F8, taken by the renderer
// The game window has the keyboard focus ("in the foreground").
extern std::atomic<i32> window_focused;
// host_time_ns right after the window was ready: the timed run and the input
// script count from here. Written once by window_start.
extern u64 window_start_ns;
