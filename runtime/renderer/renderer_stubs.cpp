// Stand-ins until the renderer lands: no GPU thread, nothing recorded.
#include "renderer/gpu_thread.h"

volatile i32 gpu_renderer_active = 0;
volatile i32 recording_active = 0;

void gpu_thread_start() {}
void gpu_report_threads() {}
void gpu_queue_rt_dump() {}
u64 gpu_queue_capture(const char*) { return 0; }
void gpu_queue_cpu_image(const void*, u32, u32, u32) {}
void gpu_recording_stop_wait() {}
