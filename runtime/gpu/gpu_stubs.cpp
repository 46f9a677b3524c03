// Stand-in until nvdrv lands.
#include "gpu/gpu.h"

void nvdrv_init() {}
