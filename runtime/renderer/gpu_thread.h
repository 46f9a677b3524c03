#pragma once
// What the rest of the runtime calls of the renderer's GPU thread.
#include "host/types.h"

// Starts the GPU thread (which brings up OpenGL) and waits for it.
void gpu_thread_start();
// 1 while the renderer draws; 0 means command processing works alone.
extern volatile i32 gpu_renderer_active;
// 1 while a video recording runs.
extern volatile i32 recording_active;
void gpu_report_threads();
void gpu_queue_rt_dump();
// Waits for the GPU thread to capture the last presented image (and write
// "<name>.ppm" when a name is given); answers its hash, 0 without a renderer.
u64 gpu_queue_capture(const char* name);
// Presents a copy of RGBA8 rows (nothing without a renderer).
void gpu_queue_cpu_image(const void* pixels, u32 width, u32 height, u32 row_stride_pixels);
// Stops a running recording and waits at most 30 s for its end.
void gpu_recording_stop_wait();
