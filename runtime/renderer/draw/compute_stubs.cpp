// Stand-ins until the GPU profiler lands.
#include "renderer/draw/compute.h"

void gpu_prof_compute_begin(u64, u64, u32) {}
void gpu_prof_compute_end() {}
i32 gpu_prof_compute_open() { return 0; }
void gpu_prof_compute_buffer_mb(u32) {}
