// Stand-ins until GPU command processing lands.
#include "gpu/gpu.h"

GpuCounters gpu_counters = {};

void gpu_init() {}
void nvdrv_init() {}
