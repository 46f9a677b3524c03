// Stand-ins until the captures land.
#include "renderer/present/capture.h"

std::atomic<i32> recording_active{0};

i32 recording_running() { return 0; }
void gpu_recording_capture_frame(u32, const float*, u32, u32) {}
void screenshot_capture(u32, const float*, u32, u32) {}
void gpu_recording_stop() {}
u64 gpu_present_hash(const char*) { return 0; }
