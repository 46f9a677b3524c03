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
// Stops a running recording and waits at most 30 s for its end.
void gpu_recording_stop_wait();
