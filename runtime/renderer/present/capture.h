#pragma once
// What presentation and the GPU thread call of the screenshot and recording
// captures. Stand-ins until the captures land: nothing is recorded, and the
// hash of the shown image is 0.
#include <atomic>

#include "host/types.h"

// 1 from the start of a recording until its stop (the GPU thread writes it).
extern std::atomic<i32> recording_active;
// Whether a recording runs now, as the GPU thread sees it.
i32 recording_running();
// Per present, with the whole image's rectangle.
void gpu_recording_capture_frame(u32 texture, const float xf[4], u32 width, u32 height);
void screenshot_capture(u32 texture, const float xf[4], u32 width, u32 height);
void gpu_recording_stop();
// The hash of the image shown last; with a name, also writes "<name>.ppm".
u64 gpu_present_hash(const char* name);
